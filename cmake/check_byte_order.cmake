# Keeps the host's byte order out of the core: outside src/core/format/byte_order.hpp (and the
# platform layer, which deals in the system's own structures), no source under src/core copies
# bytes into or out of a multi-byte variable, views a byte buffer through a pointer to multi-byte
# numbers, or asks which order the host has.  Multi-byte values of the file format go through the
# little-endian helpers of byte_order.hpp (the row length prefix through its high-byte-first
# ones), columns in memory through load_host.  Runs as a test (ctest), or by hand:
#
#   cmake -DSOURCE_DIR=. -P cmake/check_byte_order.cmake
#
# Comments are left out of the search.  Copies between byte buffers (memcpy(out, text.data(),
# n)) are not multi-byte values and pass.
include("${CMAKE_CURRENT_LIST_DIR}/source_lines.cmake")

if(NOT DEFINED SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(_numbers "(std::)?(u?int(16|32|64)_t|float|double|char16_t|char32_t|wchar_t|(unsigned )?(short|int|long))")
set(_patterns
    # memcpy(&value, ...) and memcpy(..., &value, ...): a variable's own bytes.
    "memcpy[ \t]*\\([ \t]*&"
    "memcpy[ \t]*\\([^,]*,[ \t]*&"
    # A byte buffer seen as numbers: reinterpret_cast<const std::uint32_t*>(bytes) and the like.
    "_cast[ \t]*<[ \t]*(const[ \t]+)?${_numbers}([ \t]+const)?[ \t]*\\*[ \t]*>"
    # The host's order, asked or undone.
    "std::endian|byteswap|__builtin_bswap|_byteswap_|[^A-Za-z0-9_](hton|ntoh)[sl][ \t]*\\(|[^A-Za-z0-9_]bswap_(16|32|64)")

file(GLOB_RECURSE _sources "${SOURCE_DIR}/src/core/*.cpp" "${SOURCE_DIR}/src/core/*.hpp"
     "${SOURCE_DIR}/src/core/*.inc")
set(_found 0)
foreach(_source IN LISTS _sources)
  file(RELATIVE_PATH _name "${SOURCE_DIR}" "${_source}")
  if(_name MATCHES "^src/core/(format/byte_order\\.hpp|platform/.*)$")
    continue()
  endif()
  read_escaped_source("${_source}" _text)
  # Arrays of multi-byte numbers declared in this file: memcpy to or from one of them is a copy
  # of multi-byte values too (std::uint64_t words[4]; std::memcpy(words, bytes, 32)).
  set(_file_patterns ${_patterns})
  string(REGEX MATCHALL "${_numbers}[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*<open>" _arrays "${_text}")
  set(_names "")
  foreach(_array IN LISTS _arrays)
    string(REGEX REPLACE "^.*[ \t]([A-Za-z_][A-Za-z0-9_]*)[ \t]*<open>$" "\\1" _name_only "${_array}")
    list(APPEND _names "${_name_only}")
  endforeach()
  if(_names)
    list(REMOVE_DUPLICATES _names)
    list(JOIN _names "|" _names)
    list(APPEND _file_patterns "memcpy[ \t]*\\([ \t]*(${_names})[ \t]*,"
         "memcpy[ \t]*\\([^,]*,[ \t]*(${_names})[ \t]*[,+)]")
  endif()
  report_matching_lines("${_text}" "${_name}" "bytes taken in the host's order" _file_patterns _found)
endforeach()
list(LENGTH _sources _count)
if(_found GREATER 0)
  message(FATAL_ERROR "${_found} line(s) of the core depend on the host's byte order; use the "
                      "helpers of src/core/format/byte_order.hpp")
endif()
message(STATUS "byte order: ${_count} core sources checked, every multi-byte value through "
               "src/core/format/byte_order.hpp")
