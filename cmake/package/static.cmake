# booklift-VERSION-linux-x86_64-static.tar.gz, for any Linux on x86-64: the
# static program, its man page, the README and the licence, in one folder.
# The man page names the documents beside it, where this tarball puts them.
set(BOOKLIFT_MAN_LICENCE ".I LICENSE
beside the program.")
set(BOOKLIFT_MAN_DOCUMENTS "the README of booklift,
.IR README.md ,
beside the program.")
configure_file(${CMAKE_SOURCE_DIR}/doc/booklift.1.in ${CMAKE_BINARY_DIR}/booklift.1 @ONLY)
install(TARGETS booklift RUNTIME DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/booklift.1 README.md LICENSE DESTINATION .)
set(CPACK_GENERATOR TGZ)
set(CPACK_SYSTEM_NAME linux-x86_64-static)
set(BOOKLIFT_PACKAGE_FILE booklift-${PROJECT_VERSION}-linux-x86_64-static.tar.gz)
