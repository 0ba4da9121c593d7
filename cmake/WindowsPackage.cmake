# SPDX-License-Identifier: MIT
# What a Windows developer expects beside libqv-1.dll: a version resource, an
# import library for Microsoft's linker, the module-definition file, and a
# stripped DLL whose debug information stays in a file of its own.
# Included from CMakeLists.txt on WIN32, after cmake/Install.cmake. A static
# build has no DLL: none of this applies to libqv.a (a version resource in it
# would clash with the host's own).
if(NOT QV_SHARED)
  return()
endif()

# ---------------------------------------------------------------- version resource
enable_language(RC)
configure_file("${PROJECT_SOURCE_DIR}/cmake/qv.rc.in" "${PROJECT_BINARY_DIR}/qv.rc" @ONLY)
target_sources(qv PRIVATE "${PROJECT_BINARY_DIR}/qv.rc")

# ---------------------------------------------------------------- qv.lib
# From the same qv.def that the DLL is linked with, so that the two import
# libraries and the DLL name the same exports.
find_program(QV_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(QV_LLVM_DLLTOOL)
  set(QV_MSVC_IMPORT_LIBRARY "${PROJECT_BINARY_DIR}/qv.lib")
  add_custom_command(OUTPUT "${QV_MSVC_IMPORT_LIBRARY}"
    COMMAND "${QV_LLVM_DLLTOOL}" -m i386:x86-64 -d "${PROJECT_BINARY_DIR}/qv.def"
      -l "${QV_MSVC_IMPORT_LIBRARY}"
    DEPENDS "${PROJECT_BINARY_DIR}/qv.def"
    COMMENT "Making the import library qv.lib for Microsoft's linker"
    VERBATIM)
  # Made by default where it is installed or tested; a parent project's build
  # that only runs the DLL does without it.
  set(QV_MSVC_IMPORT_LIBRARY_ALL "")
  if(PROJECT_IS_TOP_LEVEL OR (QV_INSTALL AND QV_INSTALL_DEV))
    set(QV_MSVC_IMPORT_LIBRARY_ALL ALL)
  endif()
  add_custom_target(qv_msvc_import_library ${QV_MSVC_IMPORT_LIBRARY_ALL}
    DEPENDS "${QV_MSVC_IMPORT_LIBRARY}")
  if(QV_INSTALL AND QV_INSTALL_DEV)
    install(FILES "${QV_MSVC_IMPORT_LIBRARY}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
  endif()
else()
  message(WARNING "llvm-dlltool (package llvm-14) not found: the install holds no qv.lib")
endif()
if(QV_INSTALL AND QV_INSTALL_DEV)
  install(FILES "${PROJECT_BINARY_DIR}/qv.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
endif()

# ---------------------------------------------------------------- debug information
# The build's DLL keeps everything; its debug sections are also copied into
# libqv-1.dll.debug beside it, and the installed DLL is stripped, with a debug
# link that names that file (and its CRC) for a debugger to find.
set(QV_DLL_DEBUG_FILE "$<TARGET_FILE_DIR:qv>/$<TARGET_FILE_NAME:qv>.debug")
# objcopy writes a PE file with the time of its run in the header unless
# SOURCE_DATE_EPOCH names one: 0, as the linker leaves the DLL
# (--no-insert-timestamp), so that every build writes the same bytes.
add_custom_command(TARGET qv POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:qv>" "${QV_DLL_DEBUG_FILE}"
  COMMENT "Keeping the DLL's debug information in libqv-1.dll.debug"
  VERBATIM)
if(NOT QV_INSTALL)
  return()
endif()
install(CODE "
  set(dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:qv>\")
  set(ENV{SOURCE_DATE_EPOCH} 0)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
      \"--add-gnu-debuglink=${QV_DLL_DEBUG_FILE}\" \"\${dll}\"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not strip \${dll}\")
  endif()
  message(STATUS \"Stripped: \${dll}, debug link to $<TARGET_FILE_NAME:qv>.debug\")
" COMPONENT runtime)
