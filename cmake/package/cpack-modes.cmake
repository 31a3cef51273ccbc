# A package's modes, whatever the umask of the build that makes it: cpack
# makes its folders and files with the modes the umask leaves, which the
# package would keep (under umask 077, folders of 0700, and lintian's
# warnings). cpack runs this twice:
#
# - once it has installed the package's files into its staging folder, before
#   it packs them (CPACK_PRE_BUILD_SCRIPTS): each folder there (usr/,
#   usr/bin/, ...) is given 0755, the mode of every folder a release holds
#   (the files' are install()'s own);
# - once it has made the packages (CPACK_POST_BUILD_SCRIPTS, which names them
#   in CPACK_PACKAGE_FILES): a .deb is an ar archive whose header of each
#   member (debian-binary, control.tar.gz, data.tar.gz) holds the mode of the
#   temporary file it was made from; each is given 100644, as dpkg-deb
#   writes it.
if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
  set(folders "")
  foreach(path IN LISTS staged)
    if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
      list(APPEND folders ${path})
    endif()
  endforeach()
  if(folders)
    file(CHMOD ${folders} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
         WORLD_EXECUTE)
  endif()
  return()
endif()

# The ar header of a member: name (16 bytes), time (12), owner (6), group
# (6), mode (8, octal), size (10), "`\n"; after "!<arch>\n", one a member, each
# member's data padded to an even length.
set(mode ${CPACK_TOPLEVEL_DIRECTORY}/ar-mode)
file(WRITE ${mode} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  file(SIZE ${package} size)
  set(at 8)
  while(at LESS size)
    file(READ ${package} header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member's header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd of=${package} bs=1 seek=${mode_at} conv=notrunc status=none INPUT_FILE ${mode}
                    COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
