# What the tests hold a name's invisible characters against: the format characters and the white
# space of the Unicode Character Database, as Debian's unicode-data package installs it, read
# into a header in the build folder. A copy of the program's table made by hand would carry a
# slip in it into the tests, where it would pass.
set(UNICODE_DATA_DIR /usr/share/unicode CACHE PATH
  "Where UnicodeData.txt and PropList.txt are: Debian's package unicode-data puts them here")
foreach(file UnicodeData.txt PropList.txt)
  if(NOT EXISTS ${UNICODE_DATA_DIR}/${file})
    message(FATAL_ERROR "${UNICODE_DATA_DIR}/${file} is missing: the tests take Unicode's "
      "format characters and white space from it. Install the Debian package unicode-data, or "
      "set UNICODE_DATA_DIR to a folder of the Unicode Character Database.")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${UNICODE_DATA_DIR}/UnicodeData.txt ${UNICODE_DATA_DIR}/PropList.txt)

# The format characters: the lines of category Cf, a run of consecutive code points as one
# range. A "<..., First>" line and the "<..., Last>" line after it stand for every code point
# between them; file(STRINGS) keeps each line's semicolons escaped, so a line is one element.
file(STRINGS ${UNICODE_DATA_DIR}/UnicodeData.txt format_lines REGEX "^[0-9A-F]+;[^;]*;Cf;")
set(format_ranges)
set(run_first)
set(run_last)
set(run_next -1)
set(open_first)
foreach(line IN LISTS format_lines)
  string(REGEX MATCH "^([0-9A-F]+);([^;]*);" fields "${line}")
  set(hex ${CMAKE_MATCH_1})
  set(name "${CMAKE_MATCH_2}")
  math(EXPR point "0x${hex}")
  if(name MATCHES ", Last>$")
    if("${open_first}" STREQUAL "")
      message(FATAL_ERROR "UnicodeData.txt: ${hex} ends a range that no First line began")
    endif()
    set(open_first)
  else()
    if(NOT "${open_first}" STREQUAL "")
      message(FATAL_ERROR "UnicodeData.txt: the range from ${open_first} has no Last line")
    endif()
    if(NOT point EQUAL run_next)
      if(NOT "${run_first}" STREQUAL "")
        list(APPEND format_ranges "{0x${run_first}, 0x${run_last}}")
      endif()
      set(run_first ${hex})
    endif()
    if(name MATCHES ", First>$")
      set(open_first ${hex})
    endif()
  endif()
  set(run_last ${hex})
  math(EXPR run_next "${point} + 1")
endforeach()
if(NOT "${open_first}" STREQUAL "")
  message(FATAL_ERROR "UnicodeData.txt: the range from ${open_first} has no Last line")
endif()
if("${run_first}" STREQUAL "")
  message(FATAL_ERROR "${UNICODE_DATA_DIR}/UnicodeData.txt lists no character of category Cf")
endif()
list(APPEND format_ranges "{0x${run_first}, 0x${run_last}}")
list(JOIN format_ranges ",\n    " format_ranges)

# The White_Space characters above ASCII, each as its UTF-8 bytes: the names hold them so.
file(STRINGS ${UNICODE_DATA_DIR}/PropList.txt space_lines REGEX "^[0-9A-F.]+ *; White_Space ")
set(unicode_spaces)
foreach(line IN LISTS space_lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" fields "${line}")
  math(EXPR first "0x${CMAKE_MATCH_1}")
  set(last ${first})
  if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
    math(EXPR last "0x${CMAKE_MATCH_3}")
  endif()
  foreach(point RANGE ${first} ${last})
    if(point LESS 128)
      continue()
    elseif(point LESS 2048)
      set(bytes "0xc0 | ${point} >> 6" "0x80 | (${point} & 0x3f)")
    elseif(point LESS 65536)
      set(bytes "0xe0 | ${point} >> 12" "0x80 | (${point} >> 6 & 0x3f)" "0x80 | (${point} & 0x3f)")
    else()
      set(bytes "0xf0 | ${point} >> 18" "0x80 | (${point} >> 12 & 0x3f)"
        "0x80 | (${point} >> 6 & 0x3f)" "0x80 | (${point} & 0x3f)")
    endif()
    set(literal)
    foreach(byte IN LISTS bytes)
      math(EXPR byte "${byte}" OUTPUT_FORMAT HEXADECIMAL)
      string(REPLACE "0x" "\\x" byte ${byte})
      string(APPEND literal ${byte})
    endforeach()
    math(EXPR code "${point}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING ${code} 2 -1 code)
    string(TOUPPER ${code} code)
    string(LENGTH ${code} digits)
    while(digits LESS 4)
      string(PREPEND code 0)
      math(EXPR digits "${digits} + 1")
    endwhile()
    list(APPEND unicode_spaces "\"${literal}\",  // U+${code}")
  endforeach()
endforeach()
if(NOT unicode_spaces)
  message(FATAL_ERROR "${UNICODE_DATA_DIR}/PropList.txt lists no White_Space above ASCII")
endif()
list(JOIN unicode_spaces "\n    " unicode_spaces)

# The data's version, from PropList.txt's first line ("# PropList-15.0.0.txt"), for the reader of
# a failure: the program's table is Unicode 15's.
file(STRINGS ${UNICODE_DATA_DIR}/PropList.txt version_line LIMIT_COUNT 1 REGEX "^# PropList-")
string(REGEX REPLACE "^# PropList-(.*)\\.txt$" "\\1" unicode_version "${version_line}")
message(STATUS "The tests' Unicode data: ${UNICODE_DATA_DIR}, version ${unicode_version}")

set(unicode_data_header ${CMAKE_CURRENT_BINARY_DIR}/unicode_data/unicode_data.h)
file(CONFIGURE OUTPUT ${unicode_data_header} @ONLY CONTENT [=[
#pragma once

// Made when the build is configured, by tests/unicode_data.cmake, from
// @UNICODE_DATA_DIR@/UnicodeData.txt and PropList.txt (Unicode @unicode_version@).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace expected {

// Unicode's format characters (General_Category Cf), as ranges of code points.
inline const std::vector<std::pair<std::uint32_t, std::uint32_t>> format_characters = {
    @format_ranges@,
};

// The UTF-8 forms of the Unicode White_Space characters above ASCII.
inline const std::vector<std::string> unicode_spaces = {
    @unicode_spaces@
};

}  // namespace expected
]=])

add_library(unicode-data INTERFACE)
target_include_directories(unicode-data INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/unicode_data)
