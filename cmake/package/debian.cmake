# What the Debian package holds beside the program, in the places and forms
# Debian's policy asks for (lintian checks them): the man page, the README
# and the DOS build's notes, compressed; the copyright file in Debian's
# machine-readable form; and a changelog in Debian's form, made from
# CHANGELOG.md.
set(BOOKLIFT_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
set(BOOKLIFT_DEB_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/booklift)
file(MAKE_DIRECTORY ${BOOKLIFT_DEB_DIR})

configure_file(${CMAKE_SOURCE_DIR}/doc/booklift.1.in ${BOOKLIFT_DEB_DIR}/booklift.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/doc/readme-dos.txt ${BOOKLIFT_DEB_DIR}/README.DOS.txt @ONLY)

# The licence's text, from LICENSE: its paragraphs after the copyright line,
# each line indented by one blank and each empty one a lone dot.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Permission" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(BOOKLIFT_LICENSE_TEXT " ${license}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${BOOKLIFT_DEB_DIR}/copyright @ONLY)

set(compressed)
foreach(name booklift.1 README.DOS.txt)
  add_custom_command(OUTPUT ${BOOKLIFT_DEB_DIR}/${name}.gz
    COMMAND gzip -9n -c ${BOOKLIFT_DEB_DIR}/${name} > ${BOOKLIFT_DEB_DIR}/${name}.gz
    DEPENDS ${BOOKLIFT_DEB_DIR}/${name})
  list(APPEND compressed ${BOOKLIFT_DEB_DIR}/${name}.gz)
endforeach()
add_custom_command(OUTPUT ${BOOKLIFT_DEB_DIR}/README.md.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/README.md > ${BOOKLIFT_DEB_DIR}/README.md.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
add_custom_command(OUTPUT ${BOOKLIFT_DEB_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${BOOKLIFT_DEB_DIR}/changelog
          -DPACKAGE=booklift "-DMAINTAINER=${BOOKLIFT_CONTACT}" -P ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
  COMMAND gzip -9n -f ${BOOKLIFT_DEB_DIR}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
          ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
  VERBATIM)
add_custom_target(debian_files ALL
  DEPENDS ${compressed} ${BOOKLIFT_DEB_DIR}/README.md.gz ${BOOKLIFT_DEB_DIR}/changelog.gz)

install(TARGETS booklift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BOOKLIFT_DEB_DIR}/booklift.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${BOOKLIFT_DEB_DIR}/copyright ${BOOKLIFT_DEB_DIR}/changelog.gz ${BOOKLIFT_DEB_DIR}/README.md.gz
              ${BOOKLIFT_DEB_DIR}/README.DOS.txt.gz
        DESTINATION ${BOOKLIFT_DEB_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows the target's C library only as the cross compiler's
  # (libc6-arm64-cross), not as the package the target installs: the
  # dependency is the newest glibc symbol version that the program asks for,
  # read from the built program when the package is made.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOOKLIFT_DEB_ARCH})
  set(CPACK_BOOKLIFT_PACKAGED_TOOL ${CMAKE_BINARY_DIR}/booklift) # cpack passes on only CPACK_ names
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian-depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
