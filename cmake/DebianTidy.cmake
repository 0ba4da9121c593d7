# SPDX-License-Identifier: MIT
# Run by cpack before it builds the Debian packages (CPACK_PRE_BUILD_SCRIPTS),
# on what the install put in the packages' folders:
# - the shared library loses its .comment section (the compilers' and
#   linker's version strings), as Debian's own packages strip it;
# - the licence that a plain install puts beside the library stays out: each
#   package's copyright file holds its text, where Debian looks for it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  if(file MATCHES "/lib/[^/]+/libqv\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    execute_process(COMMAND "${CPACK_QV_OBJCOPY}" --remove-section=.comment "${file}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy could not take .comment out of ${file}")
    endif()
  elseif(file MATCHES "/share/doc/qv/LICENSE$")
    file(REMOVE "${file}")
    get_filename_component(folder "${file}" DIRECTORY)
    file(GLOB left "${folder}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
