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
