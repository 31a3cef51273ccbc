# Makes the Debian package's changelog from CHANGELOG.md, so that the two
# never differ: one entry per released version, its items as the entry's
# items ("Added: ...", "Changed: ...", "Fixed: ..."), wrapped to Debian's
# width. CHANGELOG.md gives each version its day; Debian wants each entry
# later than the one before, so the versions of one day are given noon UTC
# and a minute more each, in the order they came out.
#
#   cmake -DSOURCE=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=booklift \
#         -DMAINTAINER="Name <address>" -P debian-changelog.cmake

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
booklift_read_changelog(${SOURCE})
string(ASCII 31 semicolon)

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

# Appends `item` to `text`, wrapped: "  * " first, then four blanks.
macro(add_item item)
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
endmacro()

set(text "")
list(LENGTH BOOKLIFT_CHANGELOG_VERSIONS count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last})
  list(GET BOOKLIFT_CHANGELOG_VERSIONS ${index} version)
  set(date ${BOOKLIFT_CHANGELOG_DATE_${version}})
  # Its place among the versions of its day, the first of them 0.
  set(minute 0)
  math(EXPR older "${index} + 1")
  if(older LESS count)
    foreach(other RANGE ${older} ${last})
      list(GET BOOKLIFT_CHANGELOG_VERSIONS ${other} earlier)
      if(BOOKLIFT_CHANGELOG_DATE_${earlier} STREQUAL date)
        math(EXPR minute "${minute} + 1")
      endif()
    endforeach()
  endif()
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" parts "${date}")
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  set(day_text ${CMAKE_MATCH_3})
  day_of_week(${year} ${month} ${day} weekday)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  if(minute LESS 10)
    set(minute "0${minute}")
  endif()
  string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
  foreach(item IN LISTS BOOKLIFT_CHANGELOG_ITEMS_${version})
    add_item("${item}")
  endforeach()
  string(APPEND text "\n -- ${MAINTAINER}  ${weekday}, ${day_text} ${month_name} ${year} 12:${minute}:00 +0000\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
string(REPLACE "${semicolon}" ";" text "${text}")
file(WRITE ${OUTPUT} "${text}")
