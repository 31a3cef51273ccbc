# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
#
# Every time in a package is SOURCE_DATE_EPOCH's where it is set, else the
# configuration's (this version's day in CHANGELOG.md): cpack's archives take
# their members' times from it, and a zip's times are DOS times, in local
# time, so they are written in UTC.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BOOKLIFT_EPOCH})
endif()
set(ENV{TZ} UTC0)
# A .deb of another architecture: its dependency on the C library.
if(DEFINED CPACK_BOOKLIFT_PACKAGED_TOOL)
  include(${CMAKE_CURRENT_LIST_DIR}/debian-depends.cmake)
endif()
