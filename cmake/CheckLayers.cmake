# SPDX-License-Identifier: MIT
# Fails when a file of the library reaches past its layer, or when a file name
# under source/ no longer says by itself which file it is:
#   - only source/platform/ includes <pthread.h>; <windows.h> too, but for a
#     unit's own Windows file (name_windows.cpp, built for Windows alone), as
#     the profiles unit keeps its replace protocol for each system beside it;
#   - only source/debug/ includes debug/block.h, the registry's insides (the
#     tests, benchmarks and fuzz harnesses may: they are outside the library);
#   - no base name repeats under source/, but for a header and the source file
#     of the same name beside it.
# SOURCE_DIR is the tree to check: the project's, or a scratch copy of it.
if(NOT IS_DIRECTORY "${SOURCE_DIR}/source")
  message(FATAL_ERROR "SOURCE_DIR=${SOURCE_DIR} holds no source/ folder")
endif()

set(failures "")

# Every file of the library and of what ships beside it.
file(GLOB_RECURSE shipped RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/source/*" "${SOURCE_DIR}/include/*" "${SOURCE_DIR}/examples/*")
list(SORT shipped)

foreach(file IN LISTS shipped)
  if(NOT file MATCHES "\\.(h|c|cpp)$")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" header "${line}")
    string(TOLOWER "${header}" lower)
    if(lower STREQUAL "pthread.h" AND NOT file MATCHES "^source/platform/")
      string(APPEND failures "  ${file} includes <${header}>: only source/platform/ may\n")
    endif()
    if(lower STREQUAL "windows.h" AND NOT file MATCHES "^source/platform/"
        AND NOT file MATCHES "^source/[^/]+/[^/]+_windows\\.cpp$")
      string(APPEND failures
        "  ${file} includes <${header}>: only source/platform/ and a unit's _windows.cpp may\n")
    endif()
    if(header STREQUAL "debug/block.h" AND NOT file MATCHES "^source/debug/")
      string(APPEND failures "  ${file} includes debug/block.h: only source/debug/ and the tests may\n")
    endif()
  endforeach()
endforeach()

# Base names: a name may stand for one file, or for a header and its source
# file in the same folder.
file(GLOB_RECURSE library RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/source/*")
list(SORT library)
set(names "")
foreach(file IN LISTS library)
  get_filename_component(stem "${file}" NAME_WE)
  string(MAKE_C_IDENTIFIER "${stem}" key)
  list(APPEND names "${stem}")
  list(APPEND "holders_${key}" "${file}")
endforeach()
list(REMOVE_DUPLICATES names)
foreach(stem IN LISTS names)
  string(MAKE_C_IDENTIFIER "${stem}" key)
  set(holders ${holders_${key}})
  list(LENGTH holders count)
  if(count EQUAL 1)
    continue()
  endif()
  if(count EQUAL 2)
    list(GET holders 0 first)
    list(GET holders 1 second)
    get_filename_component(first_dir "${first}" DIRECTORY)
    get_filename_component(second_dir "${second}" DIRECTORY)
    get_filename_component(first_ext "${first}" LAST_EXT)
    get_filename_component(second_ext "${second}" LAST_EXT)
    set(exts "${first_ext}${second_ext}")
    if(first_dir STREQUAL second_dir AND (exts STREQUAL ".cpp.h" OR exts STREQUAL ".h.cpp"))
      continue()
    endif()
  endif()
  list(JOIN holders ", " holder_text)
  string(APPEND failures "  the name ${stem} stands for more than one file: ${holder_text}\n")
endforeach()

if(failures)
  message(FATAL_ERROR "Layers and names under ${SOURCE_DIR}:\n${failures}")
endif()
