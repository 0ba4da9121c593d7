# SPDX-License-Identifier: MIT
# Windows hosts of the DLL as others build them: a C host in MSVC mode against
# qv.lib, and the installed package as mingw-w64 consumers use it.
# Included from cmake/WindowsTests.cmake.
include(ExternalProject)

# ---------------------------------------------------------------- MSVC mode
# clang-cl, lld-link and llvm-dlltool, in their own project with the toolchain
# file cmake/clang-cl.cmake; configured and built as part of this build.
foreach(tool clang-cl lld-link llvm-dlltool)
  string(MAKE_C_IDENTIFIER "QV_HOST_${tool}" var)
  string(TOUPPER "${var}" var)
  find_program(${var} NAMES ${tool}-14 ${tool})
  if(NOT ${var})
    message(FATAL_ERROR "The MSVC-mode host needs ${tool} (packages clang-tools-14, lld-14, llvm-14): "
      "install them, or configure with -DQV_BUILD_TESTS=OFF to build the DLL only.")
  endif()
endforeach()
set(QV_MSVC_HOST_DIR "${PROJECT_BINARY_DIR}/msvc-host")
ExternalProject_Add(msvc_host
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/tests/msvc"
  BINARY_DIR "${QV_MSVC_HOST_DIR}"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/clang-cl.cmake"
    -DCMAKE_BUILD_TYPE=Release
    "-DQV_INCLUDE_DIR=${PROJECT_SOURCE_DIR}/include"
    "-DQV_IMPORT_LIBRARY=${QV_MSVC_IMPORT_LIBRARY}"
    "-DQV_DLL=$<TARGET_FILE:qv>"
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  DEPENDS qv qv_msvc_import_library)

add_test(NAME msvc.HostSeesTheLibraryLinesInCallOrder
  COMMAND ${CMAKE_COMMAND} "-DHOST=${QV_MSVC_HOST_DIR}/msvc_host.exe"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/msvc-host/run"
    "-DEXPECTED=${PROJECT_SOURCE_DIR}/tests/msvc/expected-output.txt"
    -P "${PROJECT_SOURCE_DIR}/tests/msvc/check_output.cmake")

# The same host built through the installed CMake package: qv::qv gives an
# MSVC-mode build qv.lib.
add_test(NAME msvc.PackageHostLinksQvLib
  COMMAND ${CMAKE_COMMAND} "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
    "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/msvc-package-host"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    -P "${PROJECT_SOURCE_DIR}/tests/msvc/package_host.cmake")

# ---------------------------------------------------------------- the package
add_test(NAME package.InstallHoldsWhatAWindowsDeveloperShips
  COMMAND ${CMAKE_COMMAND}
    "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
    "-DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/package/prefix"
    "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/package"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DVERSION=${PROJECT_VERSION}"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "-DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}"
    "-DCC=${CMAKE_C_COMPILER}"
    "-DOBJDUMP=${CMAKE_OBJDUMP}"
    "-DWINDRES=${CMAKE_RC_COMPILER}"
    -P "${PROJECT_SOURCE_DIR}/tests/windows/package.cmake")

# x64 has one calling convention; a 32-bit build, which has several, is
# refused by the header rather than left to guess.
add_test(NAME msvc.HeaderRefusesA32BitBuild
  COMMAND "${QV_HOST_CLANG_CL}" --target=i686-pc-windows-msvc /nologo /Zs -D_UCRT
    -imsvc /usr/x86_64-w64-mingw32/include "-I${PROJECT_SOURCE_DIR}/include"
    -- "${PROJECT_SOURCE_DIR}/tests/msvc/header_check.c")
set_tests_properties(msvc.HeaderRefusesA32BitBuild PROPERTIES
  PASS_REGULAR_EXPRESSION "error: \"libqv-1.dll is for 64-bit Windows \\(x64\\) only\"")
