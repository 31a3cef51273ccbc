# What the Debian package holds beside the program, in the places and forms
# Debian's policy asks for (lintian checks them): the man page, the README,
# the DOS build's notes and the documents the README names for a user
# (doc/safety.md, doc/dos.md, doc/platforms.md), compressed; the copyright
# file in Debian's machine-readable form; and a changelog in Debian's form,
# made from CHANGELOG.md.
set(BOOKLIFT_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
set(BOOKLIFT_DEB_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/booklift)
file(MAKE_DIRECTORY ${BOOKLIFT_DEB_DIR})

# The man page names the documents where this package puts them.
set(BOOKLIFT_MAN_LICENCE ".IR /usr/share/doc/booklift/copyright .")
set(BOOKLIFT_MAN_DOCUMENTS "the README of booklift,
.IR /usr/share/doc/booklift/README.md.gz ,
the DOS build's notes,
.IR /usr/share/doc/booklift/README.DOS.txt.gz ,
and how the promise is kept on each file system and platform,
.IR safety.md.gz ,
.I dos.md.gz
and
.I platforms.md.gz
beside them.")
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

# Compressed as Debian wants them, without a name or a time in the gzip header.
set(compressed)
foreach(document ${BOOKLIFT_DEB_DIR}/booklift.1 ${BOOKLIFT_DEB_DIR}/README.DOS.txt ${CMAKE_SOURCE_DIR}/README.md
                 ${CMAKE_SOURCE_DIR}/doc/safety.md ${CMAKE_SOURCE_DIR}/doc/dos.md ${CMAKE_SOURCE_DIR}/doc/platforms.md)
  get_filename_component(name ${document} NAME)
  add_custom_command(OUTPUT ${BOOKLIFT_DEB_DIR}/${name}.gz
    COMMAND gzip -9n -c ${document} > ${BOOKLIFT_DEB_DIR}/${name}.gz
    DEPENDS ${document})
  list(APPEND compressed ${BOOKLIFT_DEB_DIR}/${name}.gz)
endforeach()
add_custom_command(OUTPUT ${BOOKLIFT_DEB_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${BOOKLIFT_DEB_DIR}/changelog
          -DPACKAGE=booklift "-DMAINTAINER=${BOOKLIFT_CONTACT}" -P ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
  COMMAND gzip -9n -f ${BOOKLIFT_DEB_DIR}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
          ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake
  VERBATIM)
add_custom_target(debian_files ALL
  DEPENDS ${compressed} ${BOOKLIFT_DEB_DIR}/changelog.gz)

install(TARGETS booklift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BOOKLIFT_DEB_DIR}/booklift.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
list(FILTER compressed EXCLUDE REGEX "/booklift[.]1[.]gz$")
install(FILES ${BOOKLIFT_DEB_DIR}/copyright ${BOOKLIFT_DEB_DIR}/changelog.gz ${compressed}
        DESTINATION ${BOOKLIFT_DEB_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(DEFINED BOOKLIFT_DEB_ARCH)
  # Another architecture's program (arm64, armhf under qemu-user; i386, which
  # this machine runs but whose C library it knows only as the cross
  # compiler's, libc6-i386-cross): dpkg-shlibdeps would name that package,
  # not the one the target installs. The dependency is the newest glibc
  # symbol version that the program asks for, read from the built program
  # when the package is made.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOOKLIFT_DEB_ARCH})
  set(CPACK_BOOKLIFT_PACKAGED_TOOL ${CMAKE_BINARY_DIR}/booklift) # cpack passes on only CPACK_ names
else()
  # This machine's own: dpkg-shlibdeps (dpkg-dev) says what it needs.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE BOOKLIFT_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    set(BOOKLIFT_DEB_ARCH unknown) # cpack then fails, as it does without dpkg
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOOKLIFT_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(BOOKLIFT_DEB_HOST ON) # which tests/packages installs
endif()
set(BOOKLIFT_PACKAGE_FILE booklift_${PROJECT_VERSION}_${BOOKLIFT_DEB_ARCH}.deb)
