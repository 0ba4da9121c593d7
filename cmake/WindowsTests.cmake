# SPDX-License-Identifier: MIT
# Windows-only checks of the DLL and the Wine set-up the tests run in.
# Included from tests/CMakeLists.txt on WIN32.

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "The Windows tests run under Wine, which was not found: "
    "install wine and wine64, or configure with -DQV_BUILD_TESTS=OFF to build the DLL only.")
endif()

# The DLL exports exactly the names on the one list and imports system DLLs only.
add_test(NAME library.DllExportsTheListAndImportsSystemDllsOnly
  COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:qv>
    -DLIST=${QV_EXPORT_LIST}
    -DOBJDUMP=${CMAKE_OBJDUMP}
    -DWINDRES=${CMAKE_RC_COMPILER}
    -DVERSION=${PROJECT_VERSION}
    -P "${PROJECT_SOURCE_DIR}/cmake/CheckDll.cmake")

# docs/windows.md lists every DLL that the DLL imports.
add_test(NAME docs.WindowsPageListsEveryImportOfTheDll
  COMMAND ${CMAKE_COMMAND} -DCHECK=windows-imports "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    -DLIBRARY=$<TARGET_FILE:qv> -DOBJDUMP=${CMAKE_OBJDUMP}
    -P "${PROJECT_SOURCE_DIR}/cmake/CheckPages.cmake")

# A host's own threads (CreateThread, not winpthreads) end without leaving
# their error states in the DLL. Beside the DLL, which it loads.
add_executable(windows_host_threads "${PROJECT_SOURCE_DIR}/tests/windows/host_threads.c")
target_compile_options(windows_host_threads PRIVATE ${QV_WARNINGS} ${QV_PREFIX_MAPS})
target_link_libraries(windows_host_threads PRIVATE qv)
set_target_properties(windows_host_threads PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
add_test(NAME library.HostThreadsLeaveNoErrorStateInTheDll
  COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:windows_host_threads>"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    -P "${PROJECT_SOURCE_DIR}/tests/windows/host_threads.cmake"
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")

include("${PROJECT_SOURCE_DIR}/cmake/WindowsHostTests.cmake")

if(NOT QV_WINEPREFIX)
  return()  # a caller-given emulator: nothing of Wine to prepare
endif()

# A new prefix takes Wine several seconds to set up; make it once, at build
# time, so that test discovery and the first tests do not pay for it.
add_custom_command(
  OUTPUT "${QV_WINEPREFIX}/system.reg"
  COMMAND env ${QV_WINE_ENV} "${QV_WINE}" wineboot --init
  COMMAND env ${QV_WINE_ENV} "${QV_WINESERVER}" --wait
  COMMENT "Setting up the Wine prefix"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS "${QV_WINEPREFIX}/system.reg")
add_dependencies(qv_tests wine_prefix)

# Every Wine process needs the prefix's wineserver; one that stays up for the
# whole run saves starting a new one for each of the many test processes.
# Its persistence ends by itself a while after the last client if the run is
# cut short.
set(QV_WINESERVER_LINGER_SECONDS 120)
add_test(NAME wine.StartServer
  COMMAND ${CMAKE_COMMAND}
    "-DWINE=${QV_WINE}" "-DWINESERVER=${QV_WINESERVER}" "-DWINEPREFIX=${QV_WINEPREFIX}"
    -DACTION=start -DLINGER=${QV_WINESERVER_LINGER_SECONDS}
    -P "${PROJECT_SOURCE_DIR}/cmake/WineServer.cmake")
add_test(NAME wine.StopServer
  COMMAND ${CMAKE_COMMAND}
    "-DWINESERVER=${QV_WINESERVER}" "-DWINEPREFIX=${QV_WINEPREFIX}"
    -DACTION=stop
    -P "${PROJECT_SOURCE_DIR}/cmake/WineServer.cmake")
set_tests_properties(wine.StartServer PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.StopServer PROPERTIES FIXTURES_CLEANUP wine)
# Every test of this folder so far (the example's runs among them) joins; the
# gtest cases, discovered only when ctest runs, join through QV_TEST_PROPERTIES.
get_property(qv_folder_tests DIRECTORY PROPERTY TESTS)
list(REMOVE_ITEM qv_folder_tests wine.StartServer wine.StopServer)
if(qv_folder_tests)
  set_tests_properties(${qv_folder_tests} PROPERTIES FIXTURES_REQUIRED wine)
endif()
