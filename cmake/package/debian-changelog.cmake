# Makes the Debian package's changelog from CHANGELOG.md, so that the two
# never differ: one entry per "## VERSION (YYYY-MM-DD HH:MM)" section (the
# time in UTC, so that entries of one day keep their order), its "- " items
# as the entry's items, wrapped to Debian's width.
#
#   cmake -DSOURCE=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=booklift \
#         -DMAINTAINER="Name <address>" -P debian-changelog.cmake

# Semicolons would split CMake's lists: they travel as a mark of their own.
string(ASCII 31 semicolon)
file(READ ${SOURCE} source)
string(REPLACE ";" "${semicolon}" source "${source}")
string(REPLACE "\n" ";" lines "${source}")

# The day of the week of a date, for the entry's RFC 2822 time (Zeller).
function(day_of_week year month day out)
  if(month LESS 3)
    math(EXPR month "${month} + 12")
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR k "${year} % 100")
  math(EXPR j "${year} / 100")
  math(EXPR h "(${day} + (13 * (${month} + 1)) / 5 + ${k} + ${k} / 4 + ${j} / 4 + 5 * ${j}) % 7")
  list(GET names ${h} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()
set(names Sat Sun Mon Tue Wed Thu Fri)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

set(text "")
set(item "")
set(entry_end "")
# Adds the item gathered so far, wrapped: "  * " first, then four blanks.
macro(flush_item)
  if(NOT item STREQUAL "")
    string(REGEX REPLACE " +" ";" words "${item}")
    set(line "  *")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" width)
      if(width GREATER 79)
        string(APPEND text "${line}\n")
        set(line "    ${word}")
      else()
        set(line "${line} ${word}")
      endif()
    endforeach()
    string(APPEND text "${line}\n")
    set(item "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9.]+) \\(([0-9]+)-([0-9]+)-([0-9]+) ([0-9][0-9]:[0-9][0-9])\\)")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    set(day_text ${CMAKE_MATCH_4})
    set(time ${CMAKE_MATCH_5})
    flush_item()
    string(APPEND text "${entry_end}")
    day_of_week(${year} ${month} ${day} weekday)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(entry_end "\n -- ${MAINTAINER}  ${weekday}, ${day_text} ${month_name} ${year} ${time}:00 +0000\n\n")
  elseif(line MATCHES "^- (.*)")
    set(first "${CMAKE_MATCH_1}") # flush_item's own matching overwrites it
    flush_item()
    set(item "${first}")
  elseif(line MATCHES "^  +(.*)" AND NOT item STREQUAL "")
    set(item "${item} ${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_item()
string(APPEND text "${entry_end}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
string(REPLACE "${semicolon}" ";" text "${text}")
file(WRITE ${OUTPUT} "${text}")
