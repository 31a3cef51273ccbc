# Makes BOOKLIFT.ZIP (freedos.cmake says what it holds) the same bytes from
# every checkout and build of this version:
#
#   cmake -DPROGRAM=BOOKLIFT.COM -DTEXTS=DIR -DTOP=CHECKOUT -DSTAGE=DIR -DZIP=BOOKLIFT.ZIP \
#         -DEPOCH=SECONDS -P freedos-zip.cmake
#
# TEXTS holds BOOKLIFT.LSM, README.TXT, LICENSE.TXT and SOURCES.LST (the
# sources' paths in TOP, one a line). The zip's members take their modes from
# the files, so the stage's are set here whatever the umask (a source keeps
# its owner's execute bit, as git keeps it); their times are
# SOURCE_DATE_EPOCH's, or EPOCH, in UTC (a zip's times are local DOS times).
# The entries of a folder come in the order the file system lists it: each
# folder but DOC\BOOKLIFT\ holds one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
endif()
set(ENV{TZ} UTC0)

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/APPINFO ${STAGE}/BIN ${STAGE}/DOC/BOOKLIFT ${STAGE}/SOURCE/BOOKLIFT ${STAGE}/sources)
file(COPY_FILE ${TEXTS}/BOOKLIFT.LSM ${STAGE}/APPINFO/BOOKLIFT.LSM)
file(COPY_FILE ${PROGRAM} ${STAGE}/BIN/BOOKLIFT.COM)
file(COPY_FILE ${TEXTS}/README.TXT ${STAGE}/DOC/BOOKLIFT/README.TXT)
file(COPY_FILE ${TEXTS}/LICENSE.TXT ${STAGE}/DOC/BOOKLIFT/LICENSE.TXT)

file(STRINGS ${TEXTS}/SOURCES.LST sources)
foreach(source IN LISTS sources)
  get_filename_component(folder ${source} DIRECTORY)
  file(COPY ${TOP}/${source} DESTINATION ${STAGE}/sources/${folder})
endforeach()
execute_process(COMMAND find . -type f -perm -u+x WORKING_DIRECTORY ${STAGE}/sources OUTPUT_VARIABLE programs
                COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${programs}" programs)
string(REPLACE "\n" ";" programs "${programs}")
list(TRANSFORM programs PREPEND ${STAGE}/sources/)
file(CHMOD_RECURSE ${STAGE} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${programs} ${STAGE}/BIN/BOOKLIFT.COM PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The sources' zip lists each file, in SOURCES.LST's order; the package
# holds the folders too, as FreeDOS's own packages do.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${STAGE}/SOURCE/BOOKLIFT/SOURCES.ZIP --format=zip -- ${sources}
                WORKING_DIRECTORY ${STAGE}/sources COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${STAGE}/SOURCE/BOOKLIFT/SOURCES.ZIP PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
get_filename_component(folder ${ZIP} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- APPINFO BIN DOC SOURCE/BOOKLIFT
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
