# SPDX-License-Identifier: MIT
# The programs shown in the Markdown pages are built and run, and what they
# print is compared with what the pages say they print, so the pages cannot
# drift from the library. A page marks them with HTML comments, which do not
# render:
#
#   <!-- example: NAME -->           before the ```c block of a program
#   <!-- output: NAME stdout -->     before the block of its standard output
#   <!-- output: NAME stderr -->     ... of its standard error
#   <!-- output: NAME stdout+stderr --> ... of the two, one after the other
#   <!-- output: NAME file F -->     ... of the file F it leaves behind
#
# Each program is compiled as src/app/main.c: that is its __FILE__ in what it
# prints. Pages cannot show a CR, so the comparison drops every CR of the
# output, unless the marker ends in "as cat -A shows it" (before the -->):
# the block then shows each CR as ^M and each line end as $, as `cat -A`
# prints them, and the line ends are compared too.

# The fenced block that follows position `at` in `text`, with its last line
# end; empty when there is none.
function(qv_block_after text at out)
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "```" open)
  if(open EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" first_line_end)
  math(EXPR body_start "${first_line_end} + 1")
  string(SUBSTRING "${rest}" ${body_start} -1 rest)
  string(FIND "${rest}" "\n```" close)
  if(close EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR length "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${length} body)
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# Leaves an unchanged file alone, so that a reconfigure rebuilds nothing.
function(qv_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

function(qv_add_doc_examples)
  set(dir "${PROJECT_BINARY_DIR}/doc-examples")
  foreach(page IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${page}")
    get_filename_component(page_name "${page}" NAME_WE)
    file(READ "${page}" text)
    string(REGEX MATCHALL "<!-- (example|output): [^>]* -->" markers "${text}")
    set(names "")
    foreach(marker IN LISTS markers)
      string(FIND "${text}" "${marker}" at)
      string(LENGTH "${marker}" marker_length)
      math(EXPR after "${at} + ${marker_length}")
      qv_block_after("${text}" ${after} body)
      if(body STREQUAL "")
        message(FATAL_ERROR "${page}: no block after ${marker}")
      endif()
      if(marker MATCHES "^<!-- example: ([A-Za-z0-9_-]+) -->$")
        set(name "${CMAKE_MATCH_1}")
        list(APPEND names "${name}")
        set(qv_kinds_${name} "")
        qv_write_if_changed("${dir}/${page_name}/${name}.c" "${body}")
      elseif(marker MATCHES "^<!-- output: ([A-Za-z0-9_-]+) (stdout|stderr|stdout\\+stderr|file [A-Za-z0-9_.-]+)( as cat -A shows it)? -->$")
        set(name "${CMAKE_MATCH_1}")
        set(shown "${CMAKE_MATCH_3}")
        string(REPLACE " " ":" kind "${CMAKE_MATCH_2}")
        if(shown)
          string(APPEND kind ":cat-A")
        endif()
        list(APPEND qv_kinds_${name} "${kind}")
        qv_write_if_changed("${dir}/${page_name}/${name}.${kind}" "${body}")
      else()
        message(FATAL_ERROR "${page}: cannot read ${marker}")
      endif()
    endforeach()
    foreach(name IN LISTS names)
      if(NOT qv_kinds_${name})
        message(FATAL_ERROR "${page}: example ${name} shows no output")
      endif()
      set(target doc_${page_name}_${name})
      string(REPLACE "-" "_" target "${target}")
      add_executable(${target} "${dir}/${page_name}/${name}.c")
      # The pages show a program's own site as a host's file would be named.
      target_compile_options(${target} PRIVATE ${QV_WARNINGS}
        "-fmacro-prefix-map=${dir}/${page_name}/${name}.c=src/app/main.c")
      target_link_libraries(${target} PRIVATE qv)
      string(REPLACE ";" "," kinds "${qv_kinds_${name}}")
      add_test(NAME docs.${page_name}.${name}
        COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>"
          "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
          "-DEXPECTED=${dir}/${page_name}/${name}" "-DKINDS=${kinds}"
          "-DWORKDIR=${dir}/${page_name}/${name}.run"
          -P "${PROJECT_SOURCE_DIR}/cmake/CheckDocExample.cmake")
    endforeach()
  endforeach()
endfunction()
