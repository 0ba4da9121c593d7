# Starts a persistent wineserver for a prefix, or stops it.
#   cmake -DWINESERVER=... -DWINEPREFIX=... -DACTION=start|stop [-DLINGER=s] -P WineServer.cmake
set(ENV{WINEPREFIX} "${WINEPREFIX}")
set(ENV{WINEDEBUG} "-all")
# A server that test discovery started exits with its last client and cannot
# be made persistent; end it first. Nothing else of this build runs yet.
execute_process(COMMAND "${WINESERVER}" --kill RESULT_VARIABLE ignored)
if(ACTION STREQUAL "start")
  execute_process(COMMAND "${WINESERVER}" --persistent=${LINGER} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineserver --persistent=${LINGER} failed: ${rc}")
  endif()
  message(STATUS "wineserver for ${WINEPREFIX} persists until the run ends")
endif()
