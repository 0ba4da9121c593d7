# SPDX-License-Identifier: MIT
# The section-3 manual pages: one page per family of the header (qv_files,
# qv_profiles, ...) and QVAPI.h itself, each name of an export, a type or a
# status code a link to its family's page. They live in the source tree,
# man/man3, made from the header's comments by doxygen, so that every
# machine installs them, with the development files, into
# ${CMAKE_INSTALL_MANDIR}/man3, whatever tools it has. Included on every
# system but Windows.
#
# Where doxygen is installed, the build makes them again in <build>/man/man3
# (target man) and a test compares them with the source tree's; the target
# man-update writes them into the source tree after a change of the header.
# Another doxygen than the one that made the committed pages lays them out
# otherwise: man/doxygen-version names that one, and the comparison is left to
# a machine that has it.
include(GNUInstallDirs)
set(QV_MAN_SOURCE_DIR "${PROJECT_SOURCE_DIR}/man/man3")
if(QV_INSTALL AND QV_INSTALL_DEV)
  install(DIRECTORY "${QV_MAN_SOURCE_DIR}" DESTINATION "${CMAKE_INSTALL_MANDIR}" COMPONENT dev)
endif()
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
file(STRINGS "${PROJECT_SOURCE_DIR}/man/doxygen-version" QV_MAN_DOXYGEN LIMIT_COUNT 1)
if(NOT DOXYGEN_FOUND)
  qv_summary("man pages" "installed from man/man3, not compared with the header: doxygen was not found")
  return()
elseif(NOT DOXYGEN_VERSION STREQUAL QV_MAN_DOXYGEN)
  qv_summary("man pages" "installed from man/man3, not compared with the header: they come from "
    "doxygen ${QV_MAN_DOXYGEN}, this is ${DOXYGEN_VERSION}")
else()
  qv_summary("man pages" "installed from man/man3, compared with the header (doxygen ${DOXYGEN_VERSION})")
endif()

# The pages carry the release's date, from CHANGELOG.md, not the day they
# were made.
file(READ "${PROJECT_SOURCE_DIR}/CHANGELOG.md" QV_MAN_CHANGELOG)
string(REGEX MATCH "\n## \\[${PROJECT_VERSION}\\] - ([0-9]+-[0-9]+-[0-9]+)" QV_MAN_DATE_LINE "${QV_MAN_CHANGELOG}")
set(QV_MAN_DATE "${CMAKE_MATCH_1}")
set(QV_MAN_DIR "${PROJECT_BINARY_DIR}/man/man3")
set(QV_MAN_STAMP "${PROJECT_BINARY_DIR}/man/pages.stamp")
add_custom_command(OUTPUT "${QV_MAN_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${PROJECT_BINARY_DIR}/man" "${PROJECT_BINARY_DIR}/man-doxygen"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man-doxygen"
  COMMAND ${CMAKE_COMMAND} -E env "QV_DOCS_DIR=${PROJECT_BINARY_DIR}/man-doxygen"
    "QV_VERSION=${PROJECT_VERSION}" "${DOXYGEN_EXECUTABLE}" cmake/man.doxyfile
  COMMAND ${CMAKE_COMMAND} "-DIN=${PROJECT_BINARY_DIR}/man-doxygen/man/man3"
    "-DOUT=${QV_MAN_DIR}" "-DLIST=${QV_EXPORT_LIST}" "-DDATE=${QV_MAN_DATE}"
    -P "${PROJECT_SOURCE_DIR}/cmake/MakeManPages.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${QV_MAN_STAMP}"
  DEPENDS include/QVAPI.h Doxyfile cmake/man.doxyfile cmake/MakeManPages.cmake
    "${QV_EXPORT_LIST}" CHANGELOG.md
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Manual pages: ${QV_MAN_DIR}"
  VERBATIM)
add_custom_target(man ALL DEPENDS "${QV_MAN_STAMP}")
add_custom_target(man-update
  COMMAND ${CMAKE_COMMAND} -DACTION=update "-DBUILT=${QV_MAN_DIR}" "-DTREE=${PROJECT_SOURCE_DIR}/man"
    "-DDOXYGEN_VERSION=${DOXYGEN_VERSION}" -P "${PROJECT_SOURCE_DIR}/cmake/ManPagesInTree.cmake"
  DEPENDS man
  COMMENT "Manual pages written into ${QV_MAN_SOURCE_DIR}"
  VERBATIM)
