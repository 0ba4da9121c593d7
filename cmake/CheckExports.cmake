# SPDX-License-Identifier: MIT
# Checks the dynamic section of the shared library, one aspect per CHECK:
#   exports   it defines exactly the names on the export list
#   versions  each of them carries the version node VERSION
#   needed    it needs no library beyond the C runtime (NEEDED entries)
#   calls     it makes no call of its own exports: the library calls its own
#             operations directly, and a call of a QV_ function from inside
#             would show as a call through the PLT
# Run with -DCHECK=... -DLIBRARY=... and -DLIST, -DNM, -DOBJDUMP, -DVERSION as
# the check needs them.
file(STRINGS "${LIST}" expected REGEX "^QV_")
list(SORT expected)

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(report_difference actual)
  if(NOT actual STREQUAL expected)
    set(extra ${actual})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${actual})
    message(FATAL_ERROR "${ARGN}\n  not on the list: ${extra}\n  missing: ${missing}")
  endif()
endfunction()

if(CHECK STREQUAL "exports")
  run_tool(lines "${NM}" -D --defined-only "${LIBRARY}")
  set(actual "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"; version nodes show as absolute symbols (type A).
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
      if(NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND actual "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  list(SORT actual)
  report_difference("${actual}" "export mismatch")
  list(LENGTH actual n)
  message(STATUS "${n} exports, as listed")

elseif(CHECK STREQUAL "versions")
  run_tool(lines "${OBJDUMP}" -T "${LIBRARY}")
  set(actual "")
  foreach(line IN LISTS lines)
    # "<address> g    DF .text  <size>  <version>  <name>": defined functions
    # only; the version node itself is an absolute object.
    if(line MATCHES "^[0-9a-fA-F]+ g +DF \\.text[ \t]+[0-9a-fA-F]+ +([^ ]+) +([^ ]+)$")
      if(CMAKE_MATCH_1 STREQUAL "${VERSION}")
        list(APPEND actual "${CMAKE_MATCH_2}")
      else()
        message(FATAL_ERROR "${CMAKE_MATCH_2} carries version '${CMAKE_MATCH_1}', not ${VERSION}")
      endif()
    endif()
  endforeach()
  list(SORT actual)
  report_difference("${actual}" "exports with version ${VERSION}")
  list(LENGTH actual n)
  message(STATUS "${n} exports, each with version ${VERSION}")

elseif(CHECK STREQUAL "needed")
  run_tool(lines "${OBJDUMP}" -p "${LIBRARY}")
  # A C host must not pull in the C++ runtime (libstdc++, libgcc_s) through
  # the library; libpthread and libm only where the toolchain keeps them apart.
  set(allowed "libc\\.so\\.[0-9]+|libpthread\\.so\\.[0-9]+|libm\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+")
  set(needed "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *NEEDED +([^ ]+)$")
      set(library "${CMAKE_MATCH_1}")
      list(APPEND needed "${library}")
      if(NOT library MATCHES "^(${allowed})$")
        message(FATAL_ERROR "${LIBRARY} needs ${library}")
      endif()
    endif()
  endforeach()
  if(NOT needed)
    message(FATAL_ERROR "no NEEDED entry read from ${LIBRARY}")
  endif()
  message(STATUS "needs ${needed}, nothing else")

elseif(CHECK STREQUAL "calls")
  execute_process(COMMAND "${OBJDUMP}" -d "${LIBRARY}" OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -d failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "<QV_[A-Za-z0-9_]*@plt>" calls "${text}")
  if(calls)
    list(REMOVE_DUPLICATES calls)
    message(FATAL_ERROR "the library calls its own exports: ${calls}")
  endif()
  if(NOT text MATCHES "@plt>")
    message(FATAL_ERROR "no PLT call at all in ${LIBRARY}: the check reads the wrong disassembly")
  endif()
  message(STATUS "no call of an export from inside the library")

else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()
