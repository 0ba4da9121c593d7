# SPDX-License-Identifier: MIT
# Starts a persistent wineserver for a prefix, or stops it.
#   cmake -DWINE=... -DWINESERVER=... -DWINEPREFIX=... -DACTION=start|stop [-DLINGER=s]
#         -P WineServer.cmake
set(ENV{WINEPREFIX} "${WINEPREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml,winedbg.exe=d")
# A server that test discovery started exits with its last client and cannot
# be made persistent; end it first. Nothing else of this build runs yet.
# The kill only signals: wait until that server is gone, or the new one would
# find it still running and not start, and the tests would meet a dying one.
execute_process(COMMAND "${WINESERVER}" --kill RESULT_VARIABLE ignored
  OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${WINESERVER}" --wait RESULT_VARIABLE ignored
  OUTPUT_QUIET ERROR_QUIET)
if(ACTION STREQUAL "start")
  # What starts here lives on in the background: the server, and the system
  # processes (services, explorer, ...) that the first program brings up. They
  # must not hold the pipes that ctest reads a test's output from, or that
  # test would not end before its timeout; so the first program runs here.
  execute_process(COMMAND "${WINESERVER}" --persistent=${LINGER} RESULT_VARIABLE rc
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineserver --persistent=${LINGER} failed: ${rc}")
  endif()
  execute_process(COMMAND "${WINE}" cmd.exe /c exit RESULT_VARIABLE rc
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Wine cannot run a program in ${WINEPREFIX}: ${rc}")
  endif()
  message(STATUS "wineserver for ${WINEPREFIX} persists until the run ends")
endif()
