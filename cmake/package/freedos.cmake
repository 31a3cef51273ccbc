# BOOKLIFT.ZIP, the FreeDOS package, in the layout FreeDOS's package tools
# install: APPINFO\BOOKLIFT.LSM (the package's record), BIN\BOOKLIFT.COM,
# DOC\BOOKLIFT\ with README.TXT and LICENSE.TXT, and SOURCE\BOOKLIFT\ with
# the project's sources as a zip of their own. Only 8.3 upper-case names, the
# texts in CR LF, the archives deflated. Built beside the other DOS zip, in
# packages/.
set(stage ${CMAKE_BINARY_DIR}/freedos)
set(zip ${CMAKE_BINARY_DIR}/packages/BOOKLIFT.ZIP)

# The record's date is the day of this version's entry in CHANGELOG.md.
set(BOOKLIFT_ENTERED ${BOOKLIFT_DATE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/BOOKLIFT.LSM.in ${stage}/APPINFO/BOOKLIFT.LSM @ONLY NEWLINE_STYLE DOS)
configure_file(${CMAKE_SOURCE_DIR}/doc/readme-dos.txt ${stage}/DOC/BOOKLIFT/README.TXT @ONLY NEWLINE_STYLE DOS)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${stage}/DOC/BOOKLIFT/LICENSE.TXT @ONLY NEWLINE_STYLE DOS)

# The sources: the rooms of the project and the files at its top.
set(rooms .ci bench cmake doc fuzz os phonebook sample tests upgrade)
list(TRANSFORM rooms PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM rooms APPEND /*)
file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${rooms})
file(GLOB top CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/*.md ${CMAKE_SOURCE_DIR}/*.txt
     ${CMAKE_SOURCE_DIR}/*.json ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/.clang-* ${CMAKE_SOURCE_DIR}/.editorconfig)
list(APPEND sources ${top})

# (SOURCE/BOOKLIFT, not SOURCE: that alone is a word of add_custom_command's.)
add_custom_command(OUTPUT ${zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/BIN ${stage}/SOURCE/BOOKLIFT ${CMAKE_BINARY_DIR}/packages
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:booklift> ${stage}/BIN/BOOKLIFT.COM
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_SOURCE_DIR}
          ${CMAKE_COMMAND} -E tar cf ${stage}/SOURCE/BOOKLIFT/SOURCES.ZIP --format=zip -- ${sources}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- APPINFO BIN DOC SOURCE/BOOKLIFT
  DEPENDS booklift ${stage}/APPINFO/BOOKLIFT.LSM ${stage}/DOC/BOOKLIFT/README.TXT ${stage}/DOC/BOOKLIFT/LICENSE.TXT
          ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(freedos_package ALL DEPENDS ${zip})
