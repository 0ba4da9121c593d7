# SPDX-License-Identifier: MIT
# Cross-build for 64-bit Windows with Debian's mingw-w64, POSIX-threads flavour
# (packages g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64), and run
# what it builds under Wine (packages wine, wine64).
#
#   cmake --preset windows        (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix drivers select the libstdc++ built on winpthreads, which gives the
# library pthread keys and mutexes and std::thread to the tests.
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
# CMake cannot guess the binutils prefix from a driver named *-posix.
set(CMAKE_AR ${QV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${QV_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QV_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${QV_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${QV_MINGW_TRIPLE}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthreads go into each binary, so that the DLL and
# the programs import nothing but system DLLs and run without a runtime folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine, in a prefix of the build's own. Wine-Mono and
# Wine-Gecko are not wanted: without the overrides a new prefix asks to
# download them. Nor is Wine's debugger: a program that crashes in a thread
# other than its first would end with status 0 once it has printed its
# backtrace; without it the crash ends the program with a failing status (the
# "Unhandled page fault" line with its address is still printed).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QV_WINE NAMES wine)
  find_program(QV_WINESERVER NAMES wineserver)
  if(QV_WINE AND QV_WINESERVER)
    set(QV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
    set(QV_WINE_ENV "WINEPREFIX=${QV_WINEPREFIX}" "WINEDEBUG=-all"
      "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d")
    set(CMAKE_CROSSCOMPILING_EMULATOR env ${QV_WINE_ENV} "${QV_WINE}")
  endif()
endif()
