# SPDX-License-Identifier: MIT
# Packages, from a build folder of libqv's own build (cmake/Install.cmake
# includes this file):
#   cpack -G DEB   the Debian packages libqv1 (the runtime component) and
#                  libqv-dev (the dev component). Configure with
#                  -DCMAKE_INSTALL_PREFIX=/usr, so that the library goes to
#                  the multiarch folder, /usr/lib/<multiarch>, as
#                  GNUInstallDirs chooses for /usr.
#   cmake --build <dir> --target dist
#                  qv-<version>.tar.gz, the tracked sources under one folder
#                  qv-<version>/ that add_subdirectory and FetchContent build.
set(QV_PACKAGE_CONTACT "libqv maintainers <maintainers@libqv.example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and an address in angle brackets")

set(CPACK_PACKAGE_NAME qv)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the libqv authors")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_QV_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake")

# ---------------------------------------------------------------- sources
# The source archive qv-<version>.tar.gz, of what git tracks at the checked-out
# commit (cmake/SourceArchive.cmake): `cmake --build <dir> --target dist`.
# cpack's own source package would take whatever lies in the work tree, so its
# configuration stops and points here (cmake/CPackOptions.cmake).
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "qv-${PROJECT_VERSION}")
find_package(Git QUIET)
find_program(QV_GZIP gzip)
if(GIT_FOUND AND QV_GZIP AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  set(QV_CAN_DIST ON)
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} "-DGIT=${GIT_EXECUTABLE}" "-DGZIP=${QV_GZIP}"
      "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUT=${PROJECT_BINARY_DIR}/qv-${PROJECT_VERSION}.tar.gz"
      "-DPREFIX=qv-${PROJECT_VERSION}/" -P "${PROJECT_SOURCE_DIR}/cmake/SourceArchive.cmake"
    COMMENT "Source archive of the tracked files: qv-${PROJECT_VERSION}.tar.gz"
    VERBATIM)
  qv_summary("source archive" "the dist target, from the tracked files")
else()
  set(QV_CAN_DIST OFF)
  qv_summary("source archive" "no dist target: it needs git, gzip and a git checkout")
endif()

# Every package's time stamps are those of the last commit unless
# SOURCE_DATE_EPOCH says otherwise, so that one commit packs into the same
# bytes on any day (cpack reads it in cmake/CPackOptions.cmake).
set(QV_SOURCE_DATE_EPOCH "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE QV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_QV_SOURCE_DATE_EPOCH "${QV_SOURCE_DATE_EPOCH}")
# The patterns and descriptions reach cpack as written here.
set(CPACK_VERBATIM_VARIABLES ON)

# ---------------------------------------------------------------- Debian
set(QV_DEB_RUNTIME "libqv${PROJECT_VERSION_MAJOR}")
set(QV_DEB_DEV "libqv-dev")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
# Manual pages go in compressed; the library without its .comment section,
# and without the licence file beside the copyright file.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianManPages.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/DebianTidy.cmake")
set(CPACK_QV_OBJCOPY "${CMAKE_OBJCOPY}")

set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${QV_DEB_RUNTIME}")
# The library of one architecture installs beside that of another (its files
# are all under the multiarch folder). CPack writes no Multi-Arch field of
# its own: the line goes in after the section's, in the same paragraph.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
# What the library needs of the C library, as dpkg-shlibdeps reads it from
# the symbol versions it uses.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# Each description's first line is the package's synopsis.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "C-callable utility routines: hash map, allocator, errors, files, codecs
libqv is a library of C-callable utility routines: a string-keyed hash map,
a tracked debugging allocator with a leak report, a per-thread error queue
with an error-string registry and renderer, file access by path, INI-style
profiles, and hex, Base64 and CRC-32 helpers. It needs nothing at run time
but the C library.

This package holds the shared library libqv.so.${PROJECT_VERSION_MAJOR}.")
# shlibs tells dpkg-shlibdeps which package a program linked against
# libqv.so.1 needs: this one, at this version or later (any 1.x adds names
# only). The trigger has the loader's cache rebuilt once dpkg is done.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack 3.25 also writes a postinst and a postrm that call ldconfig for any
# library under /usr/lib: redundant beside the trigger, and harmless (lintian
# warns maintscript-calls-ldconfig). Scripts of the package's own would stop
# that, and be empty (lintian warns of those too).
file(WRITE "${PROJECT_BINARY_DIR}/debian/${QV_DEB_RUNTIME}/triggers" "activate-noawait ldconfig\n")
# The symbols file, from the one list of exports: every name came with 1.0.0
# under its version node.
file(STRINGS "${QV_EXPORT_LIST}" QV_EXPORT_NAMES REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
set(QV_DEB_SYMBOLS "libqv.so.${PROJECT_VERSION_MAJOR} ${QV_DEB_RUNTIME} #MINVER#\n")
string(APPEND QV_DEB_SYMBOLS "* Build-Depends-Package: ${QV_DEB_DEV}\n")
string(APPEND QV_DEB_SYMBOLS " ${QV_SYMBOL_VERSION}@${QV_SYMBOL_VERSION} 1.0.0\n")
foreach(name IN LISTS QV_EXPORT_NAMES)
  string(APPEND QV_DEB_SYMBOLS " ${name}@${QV_SYMBOL_VERSION} 1.0.0\n")
endforeach()
file(WRITE "${PROJECT_BINARY_DIR}/debian/${QV_DEB_RUNTIME}/symbols" "${QV_DEB_SYMBOLS}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/debian/${QV_DEB_RUNTIME}/triggers"
  "${PROJECT_BINARY_DIR}/debian/${QV_DEB_RUNTIME}/symbols")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${QV_DEB_DEV}")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QV_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "libqv development files: C-callable utility routines
libqv is a library of C-callable utility routines: a string-keyed hash map,
a tracked debugging allocator with a leak report, a per-thread error queue
with an error-string registry and renderer, file access by path, INI-style
profiles, and hex, Base64 and CRC-32 helpers.

This package holds what a program that uses libqv is built with: the header
QVAPI.h, the link to the library, the pkg-config file qv.pc, the CMake
package of find_package(qv), and the pages on the formats and status codes.")

# Each package's own documentation folder holds its copyright file, in
# Debian's machine-readable form, from LICENSE, and its changelog. The
# packages are native ones (their version is libqv's), so the changelog is
# changelog.gz, one entry per release, dated as CHANGELOG.md dates it.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" QV_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" QV_COPYRIGHT_LINE "${QV_LICENSE}")
set(QV_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" QV_LICENSE_TERMS "${QV_LICENSE}")
string(STRIP "${QV_LICENSE_TERMS}" QV_LICENSE_TERMS)
string(REPLACE "\n\n" "\n.\n" QV_LICENSE_TERMS "${QV_LICENSE_TERMS}")
string(REPLACE "\n" "\n " QV_LICENSE_TERMS "${QV_LICENSE_TERMS}")
set(QV_DEB_COPYRIGHT "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libqv

Files: *
Copyright: ${QV_COPYRIGHT}
License: Expat
 ${QV_LICENSE_TERMS}
")

file(READ "${PROJECT_SOURCE_DIR}/CHANGELOG.md" QV_CHANGELOG)
string(REGEX MATCH "\n## \\[${PROJECT_VERSION}\\] - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])"
  QV_RELEASE_LINE "${QV_CHANGELOG}")
if(NOT QV_RELEASE_LINE)
  message(FATAL_ERROR "CHANGELOG.md has no entry '## [${PROJECT_VERSION}] - <date>'")
endif()
# The weekday of the release date (Sakamoto's rule), for the changelog's
# RFC 5322 date.
math(EXPR QV_YEAR "${CMAKE_MATCH_1}")
math(EXPR QV_MONTH "${CMAKE_MATCH_2}")
math(EXPR QV_DAY "${CMAKE_MATCH_3}")
set(QV_MONTH_OFFSETS 0 3 2 5 0 3 5 1 4 6 2 4)
set(QV_MONTH_NAMES Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR QV_MONTH_INDEX "${QV_MONTH} - 1")
list(GET QV_MONTH_OFFSETS ${QV_MONTH_INDEX} QV_OFFSET)
list(GET QV_MONTH_NAMES ${QV_MONTH_INDEX} QV_MONTH_NAME)
set(QV_Y ${QV_YEAR})
if(QV_MONTH LESS 3)
  math(EXPR QV_Y "${QV_Y} - 1")
endif()
math(EXPR QV_WEEKDAY "(${QV_Y} + ${QV_Y} / 4 - ${QV_Y} / 100 + ${QV_Y} / 400 + ${QV_OFFSET} + ${QV_DAY}) % 7")
set(QV_WEEKDAY_NAMES Sun Mon Tue Wed Thu Fri Sat)
list(GET QV_WEEKDAY_NAMES ${QV_WEEKDAY} QV_WEEKDAY_NAME)
string(LENGTH "0${QV_DAY}" QV_DAY_LENGTH)
math(EXPR QV_DAY_START "${QV_DAY_LENGTH} - 2")
string(SUBSTRING "0${QV_DAY}" ${QV_DAY_START} 2 QV_DAY_2)
set(QV_DEB_CHANGELOG "libqv (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}. The changes are listed in CHANGELOG.md, which
    ${QV_DEB_DEV} installs under /usr/${QV_DOC_DIR}.

 -- ${QV_PACKAGE_CONTACT}  ${QV_WEEKDAY_NAME}, ${QV_DAY_2} ${QV_MONTH_NAME} ${QV_YEAR} 00:00:00 +0000
")

find_program(QV_GZIP gzip)
foreach(component runtime dev)
  if(component STREQUAL "runtime")
    set(package "${QV_DEB_RUNTIME}")
  else()
    set(package "${QV_DEB_DEV}")
  endif()
  set(folder "${PROJECT_BINARY_DIR}/debian/${package}")
  file(WRITE "${folder}/copyright" "${QV_DEB_COPYRIGHT}")
  file(WRITE "${folder}/changelog" "${QV_DEB_CHANGELOG}")
  set(installed "${folder}/copyright")
  if(QV_GZIP)
    # Debian's way: the highest compression, no name or time stamp inside.
    execute_process(COMMAND "${QV_GZIP}" -9 -n -c "${folder}/changelog"
      OUTPUT_FILE "${folder}/changelog.gz" RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      list(APPEND installed "${folder}/changelog.gz")
    endif()
  endif()
  # Only in the packages (a component's own install), not in a plain install.
  install(FILES ${installed}
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
