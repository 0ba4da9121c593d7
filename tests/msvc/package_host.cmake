# SPDX-License-Identifier: MIT
# Installs the Windows build into an empty prefix, builds the MSVC-mode host
# of tests/msvc/package through find_package(qv), and checks that its link
# took qv.lib (not mingw-w64's libqv.dll.a) and that it runs as the host that
# links qv.lib by name does: the same output, byte for byte.
#   -DBUILD_DIR= -DWORKDIR= -DSOURCE_DIR= [-DEMULATOR=]
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()
set(prefix "${WORKDIR}/prefix")
run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run("configuring the host with find_package(qv)" "${CMAKE_COMMAND}"
  -S "${SOURCE_DIR}/tests/msvc/package" -B "${WORKDIR}/build" -G Ninja
  "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/clang-cl.cmake" -DCMAKE_BUILD_TYPE=Release
  "-Dqv_DIR=${prefix}/lib/cmake/qv")
run("building the host" "${CMAKE_COMMAND}" --build "${WORKDIR}/build")
file(READ "${WORKDIR}/build/build.ninja" ninja)
string(REGEX MATCH "build msvc_package_host\\.exe[^\n]*\n([ ]+[^\n]*\n)*" link "${ninja}")
if(NOT link MATCHES "[/\\\\]qv\\.lib" OR link MATCHES "libqv\\.dll\\.a")
  message(FATAL_ERROR "the MSVC-mode host did not link qv.lib through qv::qv:\n${link}")
endif()
file(COPY "${prefix}/bin/libqv-1.dll" DESTINATION "${WORKDIR}/build")
# Not through run(): the emulator is a list, which one argument must keep.
execute_process(COMMAND "${CMAKE_COMMAND}" "-DHOST=${WORKDIR}/build/msvc_package_host.exe"
    "-DEMULATOR=${EMULATOR}" "-DWORKDIR=${WORKDIR}/run"
    "-DEXPECTED=${SOURCE_DIR}/tests/msvc/expected-output.txt"
    -P "${SOURCE_DIR}/tests/msvc/check_output.cmake"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host's run failed:\n${out}")
endif()
message(STATUS "find_package(qv) in MSVC mode links qv.lib, and the host runs")
