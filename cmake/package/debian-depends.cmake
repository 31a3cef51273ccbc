# Read by cpack-project.cmake as a .deb of another architecture is made: the C
# library the cross-built program needs, as dpkg-shlibdeps would say it for
# a native one, "libc6 (>= 2.N)" with N the newest GLIBC_2.N its symbols ask.
file(STRINGS ${CPACK_BOOKLIFT_PACKAGED_TOOL} versions REGEX "^GLIBC_2\\.[0-9]+$")
set(newest 0)
foreach(version IN LISTS versions)
  string(REGEX REPLACE "^GLIBC_2\\." "" minor ${version})
  if(minor GREATER newest)
    set(newest ${minor})
  endif()
endforeach()
if(newest EQUAL 0)
  message(FATAL_ERROR "${CPACK_BOOKLIFT_PACKAGED_TOOL} asks for no GLIBC_2.N symbol version")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.${newest})")
