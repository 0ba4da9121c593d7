# SPDX-License-Identifier: MIT
# Build C (and C++) for 64-bit Windows as Microsoft's toolchain does, with
# Debian's packages alone: clang-cl and lld-link (clang-tools-14, lld-14) in MSVC
# mode, the C headers of mingw-w64 (mingw-w64-x86-64-dev) on the Universal C
# Runtime, and MSVC-style import libraries of ucrtbase.dll and kernel32.dll
# that llvm-dlltool (llvm-14) makes from module-definition files.
#
# mingw-w64's own .def files are not in Debian's binary packages; its import
# libraries, which were made from them, are: the .def files are written from
# their symbol tables (every __imp_ name is one export), once per build tree.
#
# Microsoft's static startup code and its vcruntime are not to be had either,
# so programs bring their own entry point (mainCRTStartup) and the compiler
# checks build a static library instead of a program.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/clang-cl.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QV_MSVC_LLVM_SUFFIX "-14")
find_program(CMAKE_C_COMPILER NAMES clang-cl${QV_MSVC_LLVM_SUFFIX} clang-cl REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl${QV_MSVC_LLVM_SUFFIX} clang-cl REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link${QV_MSVC_LLVM_SUFFIX} lld-link REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib${QV_MSVC_LLVM_SUFFIX} llvm-lib REQUIRED)
find_program(QV_MSVC_DLLTOOL NAMES llvm-dlltool${QV_MSVC_LLVM_SUFFIX} llvm-dlltool REQUIRED)
find_program(QV_MSVC_NM NAMES x86_64-w64-mingw32-nm llvm-nm${QV_MSVC_LLVM_SUFFIX} REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_MT "" CACHE FILEPATH "no manifest tool: programs run without a manifest")

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(QV_MINGW_ROOT /usr/x86_64-w64-mingw32)
if(NOT QV_MSVC_SYSTEM_LIBS)
  set(QV_MSVC_SYSTEM_LIBS "${CMAKE_BINARY_DIR}/msvc-system-libs")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_MSVC_SYSTEM_LIBS)

# The import library of one system DLL, from mingw-w64's lib<name>.a.
function(qv_msvc_system_import_library name)
  set(lib "${QV_MSVC_SYSTEM_LIBS}/${name}.lib")
  if(EXISTS "${lib}")
    return()
  endif()
  execute_process(COMMAND "${QV_MSVC_NM}" "${QV_MINGW_ROOT}/lib/lib${name}.a"
    OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
  if(NOT rc EQUAL 0 OR NOT imports)
    message(FATAL_ERROR "no import symbols in ${QV_MINGW_ROOT}/lib/lib${name}.a: "
      "install mingw-w64-x86-64-dev")
  endif()
  set(names "")
  foreach(entry IN LISTS imports)
    string(REGEX REPLACE "^[0-9a-f]+ I __imp_" "" entry "${entry}")
    list(APPEND names "${entry}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(JOIN names "\n  " body)
  file(WRITE "${QV_MSVC_SYSTEM_LIBS}/${name}.def" "LIBRARY ${name}.dll\nEXPORTS\n  ${body}\n")
  execute_process(COMMAND "${QV_MSVC_DLLTOOL}" -m i386:x86-64
      -d "${QV_MSVC_SYSTEM_LIBS}/${name}.def" -l "${lib}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${QV_MSVC_DLLTOOL} could not make ${lib}")
  endif()
endfunction()
file(MAKE_DIRECTORY "${QV_MSVC_SYSTEM_LIBS}")
qv_msvc_system_import_library(ucrtbase)
qv_msvc_system_import_library(kernel32)

# _UCRT: mingw-w64's headers declare the Universal CRT's functions (stdout is
# __acrt_iob_func(1)), not msvcrt.dll's. /Zl and /nodefaultlib: no library
# of Microsoft's is named or looked for; /GS-: the stack cookie lives in the
# static runtime that is missing.
set(QV_MSVC_FLAGS "/GS- /Zl -D_UCRT -imsvc ${QV_MINGW_ROOT}/include")
set(CMAKE_C_FLAGS_INIT "${QV_MSVC_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QV_MSVC_FLAGS} /EHs-c- /GR-")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "/manifest:no /incremental:no /nodefaultlib /entry:mainCRTStartup /libpath:${QV_MSVC_SYSTEM_LIBS} ucrtbase.lib kernel32.lib")

set(CMAKE_FIND_ROOT_PATH "${QV_MINGW_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
