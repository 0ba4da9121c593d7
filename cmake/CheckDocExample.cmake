# SPDX-License-Identifier: MIT
# Runs one program of a page in an empty folder of its own and compares what
# it prints, and the files it leaves, with the page (see DocExamples.cmake).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE out_text ERROR_VARIABLE err_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}\n${out_text}\n${err_text}")
endif()

string(REPLACE "," ";" kinds "${KINDS}")
set(failed OFF)
foreach(kind IN LISTS kinds)
  if(kind STREQUAL "stdout")
    set(actual "${out_text}")
  elseif(kind STREQUAL "stderr")
    set(actual "${err_text}")
  elseif(kind STREQUAL "stdout+stderr")
    set(actual "${out_text}${err_text}")
  elseif(kind MATCHES "^file:(.+)$")
    file(READ "${WORKDIR}/${CMAKE_MATCH_1}" actual)
  endif()
  string(REPLACE "\r" "" actual "${actual}")
  file(READ "${EXPECTED}.${kind}" expected)
  # The line of a record's source file moves with every edit above it; the
  # file name is the contract, so a page may show any line there.
  set(line_after_file "(source/[A-Za-z0-9_/]+\\.cpp:)[0-9]+")
  string(REGEX REPLACE "${line_after_file}" "\\1N" actual "${actual}")
  string(REGEX REPLACE "${line_after_file}" "\\1N" expected "${expected}")
  if(NOT actual STREQUAL expected)
    file(WRITE "${WORKDIR}/actual.${kind}" "${actual}")
    message(SEND_ERROR "${kind} differs from the page:\n--- the page\n${expected}--- the program\n${actual}---")
    set(failed ON)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "as the page shows: ${KINDS}")
endif()
