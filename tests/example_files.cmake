# SPDX-License-Identifier: MIT
# Runs the example program and checks what its file demo prints: the failed
# range read's status on standard output, and on standard error the record
# rendered in words, naming the reporting file and a line.
#   -DEXAMPLE=<program> [-DEMULATOR=<runner>] [-DTEXT_MODE_STREAMS=1]
# TEXT_MODE_STREAMS: the streams turn every LF into CR LF (Windows).
# Through files and their hex: reading output as text would drop the CR of CR LF.
execute_process(COMMAND ${EMULATOR} "${EXAMPLE}"
  OUTPUT_FILE example-files-stdout.raw ERROR_FILE example-files-stderr.raw
  RESULT_VARIABLE rc)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/ReadBytes.cmake")
read_bytes(example-files-stdout.raw out)
read_bytes(example-files-stderr.raw err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "example exited with ${rc}\n${out}\n${err}")
endif()
if(TEXT_MODE_STREAMS)
  set(lf "\r\n")
else()
  set(lf "\n")
endif()
string(FIND "${out}" "QV_ReadFileOff(qv_demo_files.bin, 4, 16): 0x0A000007${lf}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no failed range read on standard output:\n${out}")
endif()
# The only record, so the text is its line and the closing CR LF.
set(line "QVAPI:QV_ReadFileOff:SAR_FILEERR\\[\\(qv_demo_files\\.bin\\)read off\\(4\\),len\\(16\\),size\\(10\\) error\\]:source/QVAPI/splice\\.cpp:[1-9][0-9]*\r${lf}\r${lf}")
if(NOT err MATCHES "(^|\n)${line}")
  message(FATAL_ERROR "the error text is not the range failure's:\n${err}")
endif()
if(EXISTS qv_demo_files.bin)
  message(FATAL_ERROR "the demo left its file behind")
endif()
