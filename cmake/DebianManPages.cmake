# SPDX-License-Identifier: MIT
# Run by cpack before it builds the Debian packages (CPACK_PRE_BUILD_SCRIPTS):
# Debian keeps manual pages compressed, with gzip -9n, so each page that the
# install put under share/man goes into the package as <page>.gz. Links
# between pages are pointed at the compressed names.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(QV_GZIP gzip REQUIRED)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(page IN LISTS files)
  if(NOT page MATCHES "/share/man/" OR page MATCHES "\\.gz$")
    continue()
  endif()
  if(IS_SYMLINK "${page}")
    file(READ_SYMLINK "${page}" target)
    file(REMOVE "${page}")
    file(CREATE_LINK "${target}.gz" "${page}.gz" SYMBOLIC)
  else()
    execute_process(COMMAND "${QV_GZIP}" -9 -n -f "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip could not compress ${page}")
    endif()
  endif()
endforeach()
