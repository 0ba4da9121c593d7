# SPDX-License-Identifier: MIT
# read_bytes(<path> <var>): a file's bytes as they are. file(READ) of text and
# execute_process output would both drop the CR of CR LF, so go through hex.
function(read_bytes path result)
  file(READ "${path}" hex HEX)
  string(REGEX MATCHALL ".." codes "${hex}")
  set(text "")
  foreach(code IN LISTS codes)
    math(EXPR code "0x${code}")
    string(ASCII ${code} char)
    string(APPEND text "${char}")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()
