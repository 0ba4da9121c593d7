# SPDX-License-Identifier: MIT
# The ABI of the shared library against the baseline of the release
# (abi/libqv.so.1.abi, written by abidw): abidiff, which reads both through
# the debug information, reports every exported function or variable that
# is gone or whose type changed, down to the types it reaches. Types that the
# public header does not define (the hash map's inside, behind an opaque
# pointer) are no caller's business: the header's folder (HEADERS) says which
# types are public. Names added since the baseline break no caller.
#   ACTION=check   fails on any reported change
#   ACTION=update  writes the baseline anew, for a release that means to
#                  change the ABI (a new major version)
#   cmake -DACTION=... -DABIDIFF=... -DABIDW=... -DLIBRARY=... -DHEADERS=... -DBASELINE=... -P CheckAbi.cmake
cmake_minimum_required(VERSION 3.25)
if(ACTION STREQUAL "update")
  execute_process(COMMAND "${ABIDW}" --no-corpus-path --no-comp-dir-path
      --out-file "${BASELINE}" "${LIBRARY}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed (${rc})")
  endif()
  message(STATUS "ABI baseline written: ${BASELINE}")
  return()
endif()
if(NOT EXISTS "${BASELINE}")
  message(FATAL_ERROR "no ABI baseline ${BASELINE}: callers' ABI goes unchecked")
endif()
execute_process(COMMAND "${ABIDIFF}" --no-added-syms --headers-dir2 "${HEADERS}"
    "${BASELINE}" "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE report)
# abidiff's status is a set of bits: 1 an error of its own, 2 a usage error,
# 4 a change of the ABI, 8 a change that is incompatible for certain.
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI differs from ${BASELINE} (abidiff status ${rc}):\n${report}")
endif()
message(STATUS "the ABI is the baseline's:\n${report}")
