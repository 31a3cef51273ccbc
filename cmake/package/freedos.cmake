# BOOKLIFT.ZIP, the FreeDOS package, in the layout FreeDOS's package tools
# install: APPINFO\BOOKLIFT.LSM (the package's record), BIN\BOOKLIFT.COM,
# DOC\BOOKLIFT\ with README.TXT and LICENSE.TXT, and SOURCE\BOOKLIFT\ with
# the project's sources as a zip of their own. Only 8.3 upper-case names, the
# texts in CR LF, the archives deflated. Built beside the other DOS zip, in
# packages/, by freedos-zip.cmake.
set(texts ${CMAKE_BINARY_DIR}/freedos-texts)
set(zip ${CMAKE_BINARY_DIR}/packages/BOOKLIFT.ZIP)

# The record's date is the day of this version's entry in CHANGELOG.md.
set(BOOKLIFT_ENTERED ${BOOKLIFT_DATE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/BOOKLIFT.LSM.in ${texts}/BOOKLIFT.LSM @ONLY NEWLINE_STYLE DOS)
configure_file(${CMAKE_SOURCE_DIR}/doc/readme-dos.txt ${texts}/README.TXT @ONLY NEWLINE_STYLE DOS)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${texts}/LICENSE.TXT @ONLY NEWLINE_STYLE DOS)

# The sources: the rooms of the project and the files at its top.
set(rooms .ci bench cmake doc fuzz os phonebook sample tests upgrade)
list(TRANSFORM rooms PREPEND ${CMAKE_SOURCE_DIR}/)
list(TRANSFORM rooms APPEND /*)
file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${rooms})
file(GLOB top CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/*.md ${CMAKE_SOURCE_DIR}/*.txt
     ${CMAKE_SOURCE_DIR}/*.json ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/.clang-* ${CMAKE_SOURCE_DIR}/.editorconfig)
list(APPEND sources ${top})
list(SORT sources)
string(REPLACE ";" "\n" listed "${sources}")
file(CONFIGURE OUTPUT ${texts}/SOURCES.LST CONTENT "${listed}\n")
list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE source_files)

add_custom_command(OUTPUT ${zip}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:booklift> -DTEXTS=${texts} -DTOP=${CMAKE_SOURCE_DIR}
          -DSTAGE=${CMAKE_BINARY_DIR}/freedos -DZIP=${zip} -DEPOCH=${BOOKLIFT_EPOCH}
          -P ${CMAKE_CURRENT_LIST_DIR}/freedos-zip.cmake
  DEPENDS booklift ${texts}/BOOKLIFT.LSM ${texts}/README.TXT ${texts}/LICENSE.TXT ${texts}/SOURCES.LST
          ${source_files} ${CMAKE_CURRENT_LIST_DIR}/freedos-zip.cmake
  VERBATIM)
add_custom_target(freedos_package ALL DEPENDS ${zip})
