# SPDX-License-Identifier: MIT
# Runs the host-threads program and checks that the DLL released every thread's
# error state: the leak report counts 0 blocks and lists no site.
#   -DPROGRAM=<program> [-DEMULATOR=<runner>]
execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  OUTPUT_FILE host-threads-stdout.raw ERROR_FILE host-threads-stderr.raw
  RESULT_VARIABLE rc)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ReadBytes.cmake")
read_bytes(host-threads-stdout.raw out)
read_bytes(host-threads-stderr.raw err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program exited with ${rc}\n${out}${err}")
endif()
# Standard error is a text-mode stream: the CR LF arrives as CR CR LF.
if(NOT err STREQUAL "mem use cnt:0\r\r\n" OR NOT out STREQUAL "")
  message(FATAL_ERROR "threads left tracked blocks behind:\n${err}${out}")
endif()
message(STATUS "every host thread's error state went with it")
