# The one reader of CHANGELOG.md, for everything made from it: the Debian
# package's changelog, the man page's date and the FreeDOS package's record.
# Its form is Keep a Changelog's: "## [Unreleased]" first, then a section
# "## [VERSION] - YYYY-MM-DD" a version, the newest first, with groups
# "### Added", "### Changed", "### Fixed" of "- " items, whose lines go on
# indented.
#
#   booklift_read_changelog(FILE)
#
# sets, in the caller's scope, BOOKLIFT_CHANGELOG_VERSIONS (the released
# versions, the newest first), and for each VERSION BOOKLIFT_CHANGELOG_DATE_VERSION
# (YYYY-MM-DD) and BOOKLIFT_CHANGELOG_ITEMS_VERSION (a list of "Group: item",
# one line each, their semicolons as the character 31, which CMake's lists
# leave alone). Unreleased changes are left out: nothing is made of them.

function(booklift_read_changelog file)
  string(ASCII 31 semicolon)
  file(READ ${file} source)
  string(REPLACE ";" "${semicolon}" source "${source}")
  string(REPLACE "\n" ";" lines "${source}")
  set(versions "")
  set(version "")
  set(group "")
  set(item "")
  set(items "")
  # Ends the item gathered so far, and the version's items at a new section.
  macro(end_item)
    if(NOT item STREQUAL "" AND NOT version STREQUAL "")
      list(APPEND items "${group}: ${item}")
    endif()
    set(item "")
  endmacro()
  macro(end_version)
    end_item()
    if(NOT version STREQUAL "")
      set(BOOKLIFT_CHANGELOG_ITEMS_${version} "${items}" PARENT_SCOPE)
    endif()
    set(items "")
  endmacro()
  foreach(line IN LISTS lines)
    if(line MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
      set(matched_version ${CMAKE_MATCH_1})
      set(matched_date ${CMAKE_MATCH_2})
      end_version()
      set(version ${matched_version})
      list(APPEND versions ${version})
      set(BOOKLIFT_CHANGELOG_DATE_${version} ${matched_date} PARENT_SCOPE)
      set(group "")
    elseif(line MATCHES "^## ")
      end_version()
      set(version "") # Unreleased, or a heading of no version
    elseif(line MATCHES "^### (.+)$")
      set(matched_group "${CMAKE_MATCH_1}")
      end_item()
      set(group "${matched_group}")
    elseif(line MATCHES "^- (.*)$")
      set(first "${CMAKE_MATCH_1}") # end_item's own matching would overwrite it
      end_item()
      set(item "${first}")
    elseif(line MATCHES "^  +(.*)$" AND NOT item STREQUAL "")
      set(item "${item} ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  end_version()
  set(BOOKLIFT_CHANGELOG_VERSIONS "${versions}" PARENT_SCOPE)
endfunction()

# The date of `version`'s section into `out`; stops the configuration where
# CHANGELOG.md has none, so that no package goes out without its entry.
function(booklift_changelog_date file version out)
  booklift_read_changelog(${file})
  if(NOT DEFINED BOOKLIFT_CHANGELOG_DATE_${version})
    message(FATAL_ERROR "CHANGELOG.md has no section \"## [${version}] - YYYY-MM-DD\"")
  endif()
  set(${out} ${BOOKLIFT_CHANGELOG_DATE_${version}} PARENT_SCOPE)
endfunction()
