# SPDX-License-Identifier: MIT
# Turns doxygen's manual pages (IN) into the installed set (OUT): the pages of
# the families and of QVAPI.h as they are, and for each QV_ name a symbolic
# link to its family's page, as Debian's policy prefers to doxygen's ".so"
# pages. doxygen's pages for the members of a structure ("code", "text")
# would claim names that other packages' pages use: they are left out. With
# GZIP, every page is compressed as Debian's packages install them
# (gzip -9n: no name or time in the header). Every name on the export list
# (LIST) must have its page.
# DATE (the release's, YYYY-MM-DD) takes the place of the day of the run in
# each page's title line, so that the pages change only with the header.
#   cmake -DIN=... -DOUT=... -DLIST=cmake/exports.txt [-DGZIP=gzip] [-DDATE=...] -P MakeManPages.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(suffix "")
if(GZIP)
  set(suffix ".gz")
endif()

file(GLOB pages RELATIVE "${IN}" "${IN}/*.3")
set(names "")
set(links "")
foreach(page IN LISTS pages)
  file(STRINGS "${IN}/${page}" first LIMIT_COUNT 1)
  if(first MATCHES "^\\.so man3/(.+)$")
    set(target "${CMAKE_MATCH_1}")
    if(page MATCHES "^QV_")
      list(APPEND links "${page}|${target}")
    endif()
  elseif(page MATCHES "^(QV|qv_|QVAPI)")
    # A family's page says, as a page of section 3 does, which header
    # declares its functions.
    file(READ "${IN}/${page}" text)
    if(page MATCHES "^qv_")
      string(REPLACE ".SH SYNOPSIS\n.br\n.PP\n"
        ".SH SYNOPSIS\n.br\n.PP\n\\fC#include <QVAPI\\&.h>\\fP\n.br\n.PP\n" text "${text}")
    endif()
    if(DATE)
      string(REGEX REPLACE "^(\\.TH \"[^\"]*\" 3) \"[^\"]*\"" "\\1 \"${DATE}\"" text "${text}")
    endif()
    file(WRITE "${IN}/${page}" "${text}")
    if(GZIP)
      execute_process(COMMAND "${GZIP}" -9n -c "${IN}/${page}"
        OUTPUT_FILE "${OUT}/${page}${suffix}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${GZIP} failed on ${page}")
      endif()
    else()
      file(COPY "${IN}/${page}" DESTINATION "${OUT}")
    endif()
    list(APPEND names "${page}")
  else()
    message(FATAL_ERROR "${page}: a manual page under a name that is not the library's")
  endif()
endforeach()
foreach(link IN LISTS links)
  string(REPLACE "|" ";" link "${link}")
  list(GET link 0 name)
  list(GET link 1 target)
  if(NOT EXISTS "${OUT}/${target}${suffix}")
    message(FATAL_ERROR "${name} leads to ${target}, which has no page")
  endif()
  file(CREATE_LINK "${target}${suffix}" "${OUT}/${name}${suffix}" SYMBOLIC)
  list(APPEND names "${name}")
endforeach()

file(STRINGS "${LIST}" exports REGEX "^QV_")
set(missing "")
foreach(export IN LISTS exports)
  if(NOT "${export}.3" IN_LIST names)
    list(APPEND missing "${export}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "exports without a manual page: ${missing}")
endif()
