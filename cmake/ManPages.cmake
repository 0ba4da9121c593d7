# SPDX-License-Identifier: MIT
# The section-3 manual pages: one page per family of the header (qv_files,
# qv_profiles, ...) and QVAPI.h itself, each name of an export, a type or a
# status code a link to its family's page, all compressed as Debian installs
# manual pages. Built with the library; installed with the development files
# into ${CMAKE_INSTALL_MANDIR}/man3. Included where doxygen was found.
include(GNUInstallDirs)
find_program(QV_GZIP gzip)
set(QV_MAN_DIR "${PROJECT_BINARY_DIR}/man/man3")
set(QV_MAN_STAMP "${PROJECT_BINARY_DIR}/man/pages.stamp")
add_custom_command(OUTPUT "${QV_MAN_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${PROJECT_BINARY_DIR}/man" "${PROJECT_BINARY_DIR}/man-doxygen"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man-doxygen"
  COMMAND ${CMAKE_COMMAND} -E env "QV_DOCS_DIR=${PROJECT_BINARY_DIR}/man-doxygen"
    "QV_VERSION=${PROJECT_VERSION}" "${DOXYGEN_EXECUTABLE}" cmake/man.doxyfile
  COMMAND ${CMAKE_COMMAND} "-DIN=${PROJECT_BINARY_DIR}/man-doxygen/man/man3"
    "-DOUT=${QV_MAN_DIR}" "-DLIST=${QV_EXPORT_LIST}" "-DGZIP=${QV_GZIP}"
    -P "${PROJECT_SOURCE_DIR}/cmake/MakeManPages.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${QV_MAN_STAMP}"
  DEPENDS include/QVAPI.h Doxyfile cmake/man.doxyfile cmake/MakeManPages.cmake
    "${QV_EXPORT_LIST}"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Manual pages: ${QV_MAN_DIR}"
  VERBATIM)
add_custom_target(man ALL DEPENDS "${QV_MAN_STAMP}")
if(QV_INSTALL AND QV_INSTALL_DEV)
  install(DIRECTORY "${QV_MAN_DIR}" DESTINATION "${CMAKE_INSTALL_MANDIR}" COMPONENT dev)
endif()
