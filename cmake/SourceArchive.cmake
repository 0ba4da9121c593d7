# SPDX-License-Identifier: MIT
# The source archive, OUT (qv-<version>.tar.gz), of what git tracks at the
# commit checked out in SOURCE_DIR, under one folder PREFIX (qv-<version>/):
# no untracked or ignored file, no build folder, whatever else the work tree
# holds. git writes every entry with the commit's time and no owner of this
# machine, and gzip -n keeps name and time out of its header, so one commit
# gives the same bytes wherever it is checked out. Changes that are not
# committed are not in the archive: a warning names them.
#   cmake -DGIT=git -DGZIP=gzip -DSOURCE_DIR=... -DOUT=... -DPREFIX=qv-1.0.0/ -P SourceArchive.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE_DIR} is no git checkout with a commit: the source archive is made "
    "from what git tracks")
endif()
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
  OUTPUT_VARIABLE changed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(changed)
  message(WARNING "The source archive holds commit ${commit}; these changes are not in it:\n${changed}")
endif()
set(tar "${OUT}.part.tar")
file(REMOVE "${tar}" "${tar}.gz")
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" archive --format=tar "--prefix=${PREFIX}"
    -o "${tar}" "${commit}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git archive failed (${rc})")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -f "${tar}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed (${rc})")
endif()
file(RENAME "${tar}.gz" "${OUT}")
message(STATUS "Source archive: ${OUT} (commit ${commit})")
