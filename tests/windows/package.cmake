# SPDX-License-Identifier: MIT
# Installs the Windows build into an empty prefix and checks what a Windows
# developer gets: the stripped DLL with its version resource and a debug link
# to the debug file that stays beside the build, both import libraries, the
# .def, the header, and the CMake package and pkg-config file, which a
# mingw-w64 C host then uses, built both ways and run.
#   -DBUILD_DIR= -DPREFIX= -DWORKDIR= -DSOURCE_DIR= -DVERSION= -DEMULATOR=
#   -DTOOLCHAIN= -DCC= -DOBJDUMP= -DWINDRES=
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")

set(shipped
  bin/libqv-1.dll lib/libqv.dll.a lib/qv.lib lib/qv.def include/QVAPI.h
  lib/cmake/qv/qvConfig.cmake lib/cmake/qv/qvConfigVersion.cmake lib/pkgconfig/qv.pc)
foreach(file IN LISTS shipped)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the install holds no ${file}")
  endif()
endforeach()
# The debug information is no part of the package.
file(GLOB_RECURSE debug_files "${PREFIX}/*.debug")
if(debug_files)
  message(FATAL_ERROR "debug files installed: ${debug_files}")
endif()
if(NOT EXISTS "${BUILD_DIR}/libqv-1.dll.debug")
  message(FATAL_ERROR "no libqv-1.dll.debug beside the build's DLL")
endif()

string(REGEX REPLACE "objdump$" "objcopy" objcopy "${OBJDUMP}")
run("the check of the installed DLL" "${CMAKE_COMMAND}"
  "-DLIBRARY=${PREFIX}/bin/libqv-1.dll" "-DLIST=${SOURCE_DIR}/cmake/exports.txt"
  "-DOBJDUMP=${OBJDUMP}" "-DWINDRES=${WINDRES}" "-DVERSION=${VERSION}"
  -DSTRIPPED=1 "-DOBJCOPY=${objcopy}" -DDEBUG_LINK=libqv-1.dll.debug
  -P "${SOURCE_DIR}/cmake/CheckDll.cmake")
# The debug file holds what the installed DLL lacks.
execute_process(COMMAND "${OBJDUMP}" -h "${BUILD_DIR}/libqv-1.dll.debug" OUTPUT_VARIABLE headers)
if(NOT headers MATCHES "\\.debug_info")
  message(FATAL_ERROR "libqv-1.dll.debug holds no .debug_info")
endif()

include("${SOURCE_DIR}/cmake/ReadBytes.cmake")
# A consumer prints its line on standard output and the empty leak report on
# standard error, each through a text-mode stream.
function(check_consumer program)
  file(COPY "${PREFIX}/bin/libqv-1.dll" DESTINATION "${WORKDIR}/run")
  execute_process(COMMAND ${EMULATOR} "${program}" WORKING_DIRECTORY "${WORKDIR}/run"
    OUTPUT_FILE "${WORKDIR}/run/out.raw" ERROR_FILE "${WORKDIR}/run/err.raw"
    RESULT_VARIABLE rc)
  read_bytes("${WORKDIR}/run/out.raw" out)
  read_bytes("${WORKDIR}/run/err.raw" err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "C consumer: ok\r\n" OR NOT err STREQUAL "mem use cnt:0\r\r\n")
    message(FATAL_ERROR "${program} exited with ${rc}, printing:\n${out}${err}")
  endif()
endfunction()

# Through find_package, with the same cross toolchain.
run("configuring the consumer with find_package(qv)" "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}/tests/consumers/c" -B "${WORKDIR}/cmake" -G Ninja
  "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dqv_DIR=${PREFIX}/lib/cmake/qv"
  -DCMAKE_CROSSCOMPILING_EMULATOR=)
run("building the consumer" "${CMAKE_COMMAND}" --build "${WORKDIR}/cmake")
check_consumer("${WORKDIR}/cmake/c_consumer.exe")

# Through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/lib/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qv
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config found no qv in ${PREFIX}/lib/pkgconfig")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run("building the consumer with pkg-config's flags" "${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror
  "${SOURCE_DIR}/tests/consumers/c/consumer.c" ${flags} -o "${WORKDIR}/c_pc.exe")
check_consumer("${WORKDIR}/c_pc.exe")
message(STATUS "the package holds the Windows files, and mingw-w64 hosts build and run from it")
