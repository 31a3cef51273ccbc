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

# The time of the packages' files, as seconds since 1970 into `out`: the
# environment's SOURCE_DATE_EPOCH where it is set (reproducible-builds.org),
# else noon UTC of `date` (YYYY-MM-DD, this version's day in CHANGELOG.md),
# the same day in every time zone but the farthest and the time of the
# Debian changelog's entry.
function(booklift_source_date_epoch date out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" parts "${date}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  # Days since 1970-01-01 of a Gregorian date, with the year begun in March
  # so that the leap day comes last (Howard Hinnant's days_from_civil).
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + 12 * 3600")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
