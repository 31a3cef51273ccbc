# A release in one command: every package of every platform, built from this
# checkout, in one folder with its SHA256SUMS:
#
#   cmake -P cmake/package/release.cmake [-DOUTPUT=FOLDER]
#
# run from anywhere, into build/release/ of the checkout unless OUTPUT says
# otherwise. Each platform is configured by its preset, without the tests and
# the benchmarks, in a tree of its own beside the folder (FOLDER-trees/), so
# that the trees the tests use are left as they are; the packages are what
# the package* workflow presets make, and those presets' tests check them.
# Two runs give the same bytes (tests/packages/reproducible_test.sh holds
# them to it): where SOURCE_DATE_EPOCH is not set, every time in the packages
# is the day of this version in CHANGELOG.md.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
if(NOT DEFINED OUTPUT)
  set(OUTPUT ${source}/build/release)
endif()
get_filename_component(OUTPUT ${OUTPUT} ABSOLUTE BASE_DIR ${source})

# The configure presets of the packages, and what each makes.
set(presets default linux-i686 linux-aarch64 linux-armhf linux-static windows dos)

file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT})
foreach(preset IN LISTS presets)
  message(STATUS "release: ${preset}")
  set(tree ${OUTPUT}-trees/${preset})
  # A package left in the tree by an older version would be taken too.
  file(REMOVE_RECURSE ${tree}/packages)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${preset} -B ${tree} -DBOOKLIFT_TESTS=OFF
                          -DBOOKLIFT_BENCHMARKS=OFF
                  WORKING_DIRECTORY ${source} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target package
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB made LIST_DIRECTORIES false ${tree}/packages/*.deb ${tree}/packages/*.zip ${tree}/packages/*.ZIP
       ${tree}/packages/*.tar.gz)
  if(NOT made)
    message(FATAL_ERROR "release: ${preset} made no package in ${tree}/packages")
  endif()
  file(COPY ${made} DESTINATION ${OUTPUT})
endforeach()

# SHA256SUMS, as sha256sum writes it and `sha256sum -c SHA256SUMS` reads it.
file(GLOB packages LIST_DIRECTORIES false RELATIVE ${OUTPUT} ${OUTPUT}/*)
list(SORT packages)
set(sums "")
foreach(package IN LISTS packages)
  file(SHA256 ${OUTPUT}/${package} sum)
  string(APPEND sums "${sum}  ${package}\n")
endforeach()
file(WRITE ${OUTPUT}/SHA256SUMS "${sums}")
message(STATUS "release: ${OUTPUT}\n${sums}")
