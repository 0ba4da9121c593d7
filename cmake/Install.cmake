# SPDX-License-Identifier: MIT
# Install rules: the header, the library (shared with its soname links, or
# static), a pkg-config file and a CMake package, all of which carry the one
# project version, and the licence with the documentation.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qv")
set(QV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS qv EXPORT qvTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/QVAPI.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# ---------------------------------------------------------------- CMake package
install(EXPORT qvTargets
  NAMESPACE qv::
  FILE qvTargets.cmake
  DESTINATION "${QV_CMAKE_PACKAGE_DIR}")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/qvConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/qvConfig.cmake"
  INSTALL_DESTINATION "${QV_CMAKE_PACKAGE_DIR}")
# The soname follows the major number, so any 1.x satisfies a request for 1.y
# with y no greater than x.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qvConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/qvConfig.cmake"
  "${PROJECT_BINARY_DIR}/qvConfigVersion.cmake"
  DESTINATION "${QV_CMAKE_PACKAGE_DIR}")

# ---------------------------------------------------------------- pkg-config
# The .pc file finds its prefix from its own place, so the tree can be
# installed with `cmake --install --prefix` anywhere and moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QV_PC_UP "/prefix/${QV_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" QV_PC_UP "${QV_PC_UP}")
  set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_UP}")
  set(QV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static library brings its own needs to the link line (Libs.private, which
# pkg-config --static adds) and the header's static switch to every compile
# line: a static build installs no shared library that could be meant.
if(QV_SHARED)
  set(QV_PC_CFLAGS "")
  set(QV_PC_LIBS_PRIVATE "")
else()
  set(QV_PC_CFLAGS " -DQV_STATIC")
  set(QV_PC_LIBS_PRIVATE "-pthread")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/qv.pc.in" "${PROJECT_BINARY_DIR}/qv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv.pc" DESTINATION "${QV_PKGCONFIG_DIR}")

# ---------------------------------------------------------------- documentation
# The header points at these pages for the formats and the status codes.
file(GLOB QV_DOC_PAGES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
  "${PROJECT_SOURCE_DIR}/CHANGELOG.md" ${QV_DOC_PAGES}
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# ---------------------------------------------------------------- Debian package
# Only for libqv's own build: inside another project, packaging is that
# project's.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# `cpack -G DEB` in a build folder: one package with the library and its
# development files, installed under /usr. The library needs the C library
# only; its newest symbol version is GLIBC_2.34 (pthread functions moved into
# libc there), which dpkg-shlibdeps would also find, but that tool belongs to
# dpkg-dev, which a plain build machine lacks.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libqv)
set(CPACK_PACKAGE_VENDOR "the libqv authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "C-callable utility routines: hash map, tracked allocator, error queue, files, profiles, hex, Base64, CRC-32")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the libqv authors")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
include(CPack)
