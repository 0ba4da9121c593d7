# SPDX-License-Identifier: MIT
# Runs the example program in an empty folder and compares what it prints on
# standard output and standard error, byte for byte, with the expected files.
# Only the line numbers that follow a source file name (site tags, error-text
# sites, trace lines) may differ: they read @LINE@ in the expected files, so
# that editing a source file does not break the comparison.
#   -DEXAMPLE=<program> [-DEMULATOR=<runner>] -DWORKDIR=<folder>
#   -DEXPECTED_STDOUT=<file> -DEXPECTED_STDERR=<file> [-DTEXT_MODE_STREAMS=1]
# TEXT_MODE_STREAMS: standard output and error are text-mode streams that turn
# every LF into CR LF (Windows), so a host sees CR CR LF where the library
# writes CR LF; the expected files hold what the library writes.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
# Through files, not variables: execute_process would drop the CR of CR LF.
execute_process(COMMAND ${EMULATOR} "${EXAMPLE}"
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_FILE "${WORKDIR}/../example-stdout.raw"
  ERROR_FILE "${WORKDIR}/../example-stderr.raw"
  RESULT_VARIABLE rc)
include("${CMAKE_CURRENT_LIST_DIR}/ReadBytes.cmake")
read_bytes("${WORKDIR}/../example-stdout.raw" out)
read_bytes("${WORKDIR}/../example-stderr.raw" err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example exited with ${rc}\n${out}${err}")
endif()
# A host's walk-through cleans up after itself.
file(GLOB left RELATIVE "${WORKDIR}" "${WORKDIR}/*")
if(left)
  message(FATAL_ERROR "the example left files behind: ${left}")
endif()

function(normalise text result)
  # "src:examples/memory.c44", "files.cpp:123", "files.cpp,QV_Writefile,123"
  string(REGEX REPLACE "(\\.(c|cpp|h)(:|,[A-Za-z_0-9]+,)?)[0-9]+" "\\1@LINE@" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

set(failed "")
foreach(stream stdout stderr)
  if(stream STREQUAL "stdout")
    set(actual "${out}")
    set(expected_file "${EXPECTED_STDOUT}")
  else()
    set(actual "${err}")
    set(expected_file "${EXPECTED_STDERR}")
  endif()
  normalise("${actual}" actual)
  read_bytes("${expected_file}" expected)
  if(TEXT_MODE_STREAMS)
    string(REPLACE "\n" "\r\n" expected "${expected}")
  endif()
  if(NOT actual STREQUAL expected)
    file(WRITE "${WORKDIR}/actual-${stream}.txt" "${actual}")
    list(APPEND failed "${stream}")
    message(STATUS "${stream} differs from ${expected_file}; it was written to "
      "${WORKDIR}/actual-${stream}.txt:\n${actual}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the example's ${failed} differ from the expected output")
endif()
message(STATUS "the example printed what was expected")
