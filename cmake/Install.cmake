# SPDX-License-Identifier: MIT
# Install rules, in two components:
#   runtime  the shared library (libqv.so.1 with its soname link; libqv-1.dll)
#            and the licence: what a program linked against it needs to start.
#            A parent project's install carries it too (QV_INSTALL).
#   dev      the header, the link library (libqv.so link, libqv.a, the import
#            libraries), the pkg-config file, the CMake package and the pages;
#            only with QV_INSTALL_DEV. Reference pages that the build makes
#            belong here too.
# All of them carry the one project version. A shared and a static build may
# be installed into the same prefix: each has its own CMake target file, and
# the pkg-config file is the same from both.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qv")
set(QV_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# Named here rather than taken from CMAKE_INSTALL_DOCDIR, which names the
# project that first loaded GNUInstallDirs: a parent's, in a parent's build.
set(QV_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/qv")
if(QV_SHARED)
  set(QV_LINKAGE shared)
else()
  set(QV_LINKAGE static)
endif()

# ---------------------------------------------------------------- library
# The include folder reaches the package's target through the target's own
# INSTALL_INTERFACE; an INCLUDES DESTINATION here would list it a second time.
if(QV_INSTALL_DEV)
  install(TARGETS qv EXPORT qv-${QV_LINKAGE}-targets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
elseif(QV_SHARED)
  # The library that the parent's programs load, and nothing to link with.
  install(TARGETS qv
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_SKIP
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev EXCLUDE_FROM_ALL)
endif()
# The licence goes wherever the library goes. A static library is part of the
# parent's program, whose own licence files are the parent's affair.
if(QV_SHARED OR QV_INSTALL_DEV)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${QV_DOC_DIR}" COMPONENT runtime)
endif()
if(NOT QV_INSTALL_DEV)
  return()
endif()

install(FILES "${QV_INCLUDE_DIR}/QVAPI.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

# ---------------------------------------------------------------- CMake package
# qv-shared-targets.cmake or qv-static-targets.cmake, each defining qv::qv;
# qvConfig.cmake loads one of them (see there for the choice).
install(EXPORT qv-${QV_LINKAGE}-targets
  NAMESPACE qv::
  FILE qv-${QV_LINKAGE}-targets.cmake
  DESTINATION "${QV_CMAKE_PACKAGE_DIR}"
  COMPONENT dev)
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
  DESTINATION "${QV_CMAKE_PACKAGE_DIR}"
  COMPONENT dev)

# ---------------------------------------------------------------- pkg-config
# Installed for /usr (a distribution's package), the .pc names /usr, so that
# pkg-config recognises the system folders and leaves -I/usr/include and
# -L/usr/lib/<multiarch> out. Anywhere else it finds its prefix from its own
# place, so the tree can be installed with `cmake --install --prefix` and
# moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QV_PC_PREFIX "/usr")
  else()
    file(RELATIVE_PATH QV_PC_UP "/prefix/${QV_PKGCONFIG_DIR}" "/prefix")
    string(REGEX REPLACE "/$" "" QV_PC_UP "${QV_PC_UP}")
    set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_UP}")
  endif()
  set(QV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# One file for the shared and the static library: what a static link needs
# beyond -lqv (the thread library; on Windows the synchronization library of
# WaitOnAddress) and the header's static switch are private, added by
# pkg-config --static.
set(QV_PC_LIBS_PRIVATE "-pthread")
foreach(lib IN LISTS QV_SYSTEM_LIBS)
  string(APPEND QV_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/qv.pc.in" "${PROJECT_BINARY_DIR}/qv.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv.pc" DESTINATION "${QV_PKGCONFIG_DIR}" COMPONENT dev)

# ---------------------------------------------------------------- documentation
# The header points at these pages for the formats and the status codes.
file(GLOB QV_DOC_PAGES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  "${PROJECT_SOURCE_DIR}/SECURITY.md" ${QV_DOC_PAGES}
  DESTINATION "${QV_DOC_DIR}" COMPONENT dev)

# ---------------------------------------------------------------- packages
# Only for libqv's own build: inside another project, packaging is that
# project's.
if(PROJECT_IS_TOP_LEVEL)
  include("${PROJECT_SOURCE_DIR}/cmake/Package.cmake")
endif()
