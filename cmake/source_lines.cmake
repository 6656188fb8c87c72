# Line by line searches of source files, shared by the checks that keep the host's byte order
# and the operating system out of the core.

# The text of `path` with ;, [ and ] written as <semicolon>, <open> and <close>, so that it splits
# into one list item per line: semicolons and brackets would cut or join the items otherwise.
function(read_escaped_source path out_var)
  file(READ "${path}" text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Reports each line of the escaped `text` whose code (comments left out) matches one of the
# patterns in the list variable `patterns_var`, as "{name}:{line}: {what}: {the line}", and adds
# the number of such lines to the variable `found_var`.
function(report_matching_lines text name what patterns_var found_var)
  set(found ${${found_var}})
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "//.*$" "" code "${line}")
    foreach(pattern IN LISTS ${patterns_var})
      if(code MATCHES "${pattern}")
        string(REPLACE "<semicolon>" ";" shown "${line}")
        string(REPLACE "<open>" "[" shown "${shown}")
        string(REPLACE "<close>" "]" shown "${shown}")
        string(STRIP "${shown}" shown)
        message(NOTICE "${name}:${number}: ${what}: ${shown}")
        math(EXPR found "${found} + 1")
        break()
      endif()
    endforeach()
  endforeach()
  set(${found_var} ${found} PARENT_SCOPE)
endfunction()
