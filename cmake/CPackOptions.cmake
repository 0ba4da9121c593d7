# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
# The Debian packages lay the files out as the build was configured: for
# /usr, GNUInstallDirs puts the library in the multiarch folder and qv.pc
# names /usr. A build for another prefix would give packages of another
# layout, so cpack stops and says how to configure.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QV_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages need a build configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr; this one is for ${CPACK_QV_INSTALL_PREFIX}")
endif()
# The source archive holds what git tracks, which only git knows: cpack's
# source package would take the work tree as it lies.
if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME OR CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "The source archive is made from the tracked files: "
    "cmake --build <build folder> --target dist")
endif()
# The packages' time stamps: the last commit's, unless the caller set its own.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_QV_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QV_SOURCE_DATE_EPOCH}")
endif()
