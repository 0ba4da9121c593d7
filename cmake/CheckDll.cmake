# SPDX-License-Identifier: MIT
# Reads a DLL's export and import tables with objdump -p: the DLL must export
# exactly the names on the export list, under its own name, and import nothing
# but system DLLs (the compiler's runtime libraries are linked in statically).
# With WINDRES and VERSION, its version resource must carry that version; with
# STRIPPED, it must hold no debug section, only a debug link to DEBUG_LINK.
#   cmake -DLIBRARY=... -DLIST=... -DOBJDUMP=... [-DWINDRES=... -DVERSION=1.2.3]
#         [-DSTRIPPED=1 -DOBJCOPY=... -DDEBUG_LINK=libqv-1.dll.debug] -P CheckDll.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")

# Windows ships these with the system; a DLL of the compiler (libgcc_s_seh-1,
# libstdc++-6, libwinpthread-1) would have to travel with libqv-1.dll.
set(system_dlls_regex "^(kernel32|msvcrt|ucrtbase|ntdll|advapi32|user32|api-ms-win-[a-z0-9-]+)\\.dll$")

set(exports "")
set(imports "")
set(dll_name "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^Name[ \t]+[0-9a-fA-F]+[ \t]+(.+)$")
    set(dll_name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failures "")
if(NOT dll_name STREQUAL "libqv-1.dll")
  string(APPEND failures "\n  the export table names the DLL '${dll_name}', not libqv-1.dll")
endif()

file(STRINGS "${LIST}" expected REGEX "^QV_")
list(SORT exports)
list(SORT expected)
if(NOT exports STREQUAL expected)
  set(extra ${exports})
  if(expected)
    list(REMOVE_ITEM extra ${expected})
  endif()
  set(missing ${expected})
  if(exports)
    list(REMOVE_ITEM missing ${exports})
  endif()
  string(APPEND failures "\n  exported but not on the list: ${extra}\n  on the list but not exported: ${missing}")
endif()

if(NOT imports)
  string(APPEND failures "\n  no import table found")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "${system_dlls_regex}")
    string(APPEND failures "\n  imports ${dll}, which is no system DLL")
  endif()
endforeach()

# The version resource as Explorer's Details tab and GetFileVersionInfo read it.
if(WINDRES AND VERSION)
  execute_process(COMMAND "${WINDRES}" -i "${LIBRARY}" -O rc
    OUTPUT_VARIABLE rc_text RESULT_VARIABLE rc ERROR_VARIABLE rc_error)
  if(NOT rc EQUAL 0)
    string(APPEND failures "\n  no resources read: ${rc_error}")
  else()
    string(REPLACE "." ", " numbers "${VERSION}")
    foreach(expected IN ITEMS
        "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0" "FILETYPE 0x2"
        "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
        "VALUE \"OriginalFilename\", \"libqv-1.dll\"" "VALUE \"ProductName\", \"libqv\""
        "VALUE \"LegalCopyright\", \"Copyright (c) the libqv authors. MIT License.\"")
      string(FIND "${rc_text}" "${expected}" at)
      if(at EQUAL -1)
        string(APPEND failures "\n  the version resource lacks: ${expected}")
      endif()
    endforeach()
  endif()
endif()

if(STRIPPED)
  execute_process(COMMAND "${OBJDUMP}" -h "${LIBRARY}" OUTPUT_VARIABLE headers)
  string(REGEX MATCHALL "\\.debug_[a-z_]+" debug_sections "${headers}")
  if(debug_sections)
    string(APPEND failures "\n  debug sections left: ${debug_sections}")
  endif()
  # The section holds the file name, NUL-padded, then the file's CRC.
  get_filename_component(scratch "${LIBRARY}.debuglink" ABSOLUTE)
  execute_process(COMMAND "${OBJCOPY}" "--dump-section=.gnu_debuglink=${scratch}"
      "${LIBRARY}" "${scratch}.copy"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  set(link "")
  if(rc EQUAL 0 AND EXISTS "${scratch}")
    file(READ "${scratch}" hex HEX)
    string(REGEX MATCHALL ".." codes "${hex}")
    foreach(code IN LISTS codes)
      if(code STREQUAL "00")
        break()
      endif()
      math(EXPR code "0x${code}")
      string(ASCII ${code} char)
      string(APPEND link "${char}")
    endforeach()
  endif()
  file(REMOVE "${scratch}" "${scratch}.copy")
  if(NOT link STREQUAL DEBUG_LINK)
    string(APPEND failures "\n  the debug link names '${link}', not ${DEBUG_LINK}")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${LIBRARY}:${failures}")
endif()
list(LENGTH exports n)
message(STATUS "${dll_name}: ${n} exports, as listed; imports ${imports}")
