# SPDX-License-Identifier: MIT
# Runs the MSVC-mode host in an empty folder with standard output and standard
# error leading to one file, as a console or `host.exe > log 2>&1` joins them,
# and compares that file byte for byte with expected-output.txt: the host's
# lines and the library's in the order of the calls.
#   -DHOST=<msvc_host.exe> [-DEMULATOR=<runner>] -DWORKDIR=<folder> -DEXPECTED=<file>
# The expected file holds the bytes as the two C runtimes are given them; both
# streams are in text mode, which writes every LF as CR LF. Line numbers after
# a source file name read @LINE@.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
set(log "${WORKDIR}/../msvc-host-output.raw")
execute_process(COMMAND ${EMULATOR} "${HOST}"
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_FILE "${log}" ERROR_FILE "${log}"
  RESULT_VARIABLE rc)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ReadBytes.cmake")
read_bytes("${log}" actual)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host exited with ${rc}\n${actual}")
endif()
string(REGEX REPLACE "(\\.(c|cpp)[:,])[0-9]+" "\\1@LINE@" actual "${actual}")
read_bytes("${EXPECTED}" expected)
string(REPLACE "\n" "\r\n" expected "${expected}")
if(NOT actual STREQUAL expected)
  file(WRITE "${WORKDIR}/../msvc-host-actual.txt" "${actual}")
  message(FATAL_ERROR "the host's output differs from ${EXPECTED}; it was written to "
    "${WORKDIR}/../msvc-host-actual.txt:\n${actual}")
endif()
message(STATUS "the host's lines and the library's arrived in call order")
