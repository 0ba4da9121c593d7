# SPDX-License-Identifier: MIT
# Holds the header, the pages and the presets to what they say, one aspect per
# CHECK:
#   header-modes     the header names, as the oldest languages it compiles
#                    in, the oldest modes its compile test uses (LOWEST_C,
#                    LOWEST_CXX), and no other
#   header-threads   the header says once what calls on one file may expect:
#                    "not coordinated" once, and never of profiles, whose
#                    writers take turns
#   presets          every preset that a page or .ci/run names exists, of
#                    the kind the command takes; no command configures a
#                    preset with options of its own, which would stay in that
#                    preset's cache and change what its workflow builds
#   test-jobs        no test preset fixes the number of tests run at once:
#                    CTEST_PARALLEL_LEVEL (or -j) makes it follow the machine
#   reference        doxygen's reference opens with the README and holds every
#                    page of docs/, each link leading to a file of the reference
#   man              the development component installs a manual page for
#                    every export into MANDIR/man3, each one that man reads
#                    without a warning
#   man-no-doxygen   a build without doxygen installs them too
#   summary          configure ends with what the build will and will not
#                    do, and why (here without doxygen)
#   no-doxygen       configured without doxygen, the project says that the
#                    docs target is absent, and why
#   windows-imports  docs/windows.md lists exactly the DLLs that the built
#                    DLL imports (objdump -p)
#   cmake -DCHECK=... -DSOURCE_DIR=... [-DHEADER= -DPRESETS= -DPAGES=
#         -DLOWEST_C= -DLOWEST_CXX= -DDOXYGEN= -DWORKDIR= -DBUILD_DIR= -DLIST=
#         -DMANDIR= -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER= -DLIBRARY=
#         -DOBJDUMP=] -P CheckPages.cmake
# The header, the presets and the pages default to those of SOURCE_DIR; the
# check can be pointed at other versions of them.
cmake_minimum_required(VERSION 3.25)
if(NOT HEADER)
  set(HEADER "${SOURCE_DIR}/include/QVAPI.h")
endif()
if(NOT PRESETS)
  set(PRESETS "${SOURCE_DIR}/CMakePresets.json")
endif()
if(NOT PAGES)
  file(GLOB PAGES "${SOURCE_DIR}/README.md" "${SOURCE_DIR}/docs/*.md" "${SOURCE_DIR}/.ci/run")
endif()

set(failures "")
macro(fail)
  string(APPEND failures "\n  " ${ARGN})
endmacro()

function(run_or_fail out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text of the header's comments, one line, without the leading stars.
function(header_prose out)
  file(READ "${HEADER}" text)
  string(REGEX REPLACE "\n[ \t]*\\*+[ \t]?" "\n" text "${text}")
  string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "header-modes")
  header_prose(text)
  # "C89 on", "(C99)": the oldest language a claim names.
  string(REGEX MATCHALL "C(\\+\\+)?[0-9][0-9x] on|\\(C(\\+\\+)?[0-9][0-9x]\\)" claims "${text}")
  set(c_claims "")
  set(cxx_claims "")
  foreach(claim IN LISTS claims)
    string(REGEX REPLACE "[() ]|on$" "" mode "${claim}")
    string(TOLOWER "${mode}" mode)
    if(mode MATCHES "^c\\+\\+")
      list(APPEND cxx_claims "${mode}")
    else()
      list(APPEND c_claims "${mode}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES c_claims)
  list(REMOVE_DUPLICATES cxx_claims)
  if(NOT c_claims STREQUAL LOWEST_C)
    string(REPLACE ";" ", " c_claims "${c_claims}")
    fail("the header names as its oldest C: ${c_claims}; its compile test starts at ${LOWEST_C}")
  endif()
  if(NOT cxx_claims STREQUAL LOWEST_CXX)
    string(REPLACE ";" ", " cxx_claims "${cxx_claims}")
    fail("the header names as its oldest C++: ${cxx_claims}; its compile test starts at ${LOWEST_CXX}")
  endif()

elseif(CHECK STREQUAL "header-threads")
  header_prose(text)
  # Sentences and the clauses of a list end at "." or ";".
  string(REGEX MATCHALL "[^.;]*coordinated[^.;]*" clauses "${text}")
  set(denials "")
  foreach(clause IN LISTS clauses)
    if(clause MATCHES "not coordinated")
      list(APPEND denials "${clause}")
    endif()
    string(TOLOWER "${clause}" lower)
    if(lower MATCHES "profile")
      fail("the header says of profiles:${clause}")
    endif()
  endforeach()
  list(LENGTH denials n)
  if(NOT n EQUAL 1)
    string(REPLACE ";" "\n   " denials "${denials}")
    fail("the header says ${n} times that calls on one file are not coordinated:\n   ${denials}")
  endif()

elseif(CHECK STREQUAL "presets")
  file(READ "${PRESETS}" json)
  foreach(kind configure build test workflow)
    set(names_${kind} "")
    string(JSON n ERROR_VARIABLE none LENGTH "${json}" ${kind}Presets)
    if(none)
      continue()
    endif()
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${json}" ${kind}Presets ${i} name)
      list(APPEND names_${kind} "${name}")
    endforeach()
  endforeach()
  foreach(page IN LISTS PAGES)
    get_filename_component(page_name "${page}" NAME)
    # A command goes on after a backslash, and in prose a code span may wrap
    # onto the next line: such lines are read as one. A command ends at the
    # end of its code span, at a shell operator or at a comment.
    file(STRINGS "${page}" lines)
    set(commands "")
    set(fenced OFF)
    set(joined "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*```")
        if(fenced)
          set(fenced OFF)
        else()
          set(fenced ON)
        endif()
        set(joined "")
        continue()
      endif()
      string(APPEND joined " ${line}")
      string(REGEX REPLACE "[^`]" "" ticks "${joined}")
      string(LENGTH "${ticks}" nticks)
      math(EXPR odd "${nticks} % 2")
      if(joined MATCHES "\\\\$" OR (NOT fenced AND odd))
        string(REGEX REPLACE "\\\\$" "" joined "${joined}")
        continue()
      endif()
      string(REGEX MATCHALL "(cmake --workflow|cmake --build|ctest|cmake) --preset[= ][A-Za-z0-9_-]+[^`&|#]*"
        found "${joined}")
      list(APPEND commands ${found})
      set(joined "")
    endforeach()
    foreach(command IN LISTS commands)
      string(REGEX MATCH "^(cmake --workflow|cmake --build|ctest|cmake) --preset[= ]([A-Za-z0-9_-]+)(.*)$" _ "${command}")
      set(tool "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      set(rest "${CMAKE_MATCH_3}")
      if(tool STREQUAL "cmake --workflow")
        set(kind workflow)
      elseif(tool STREQUAL "cmake --build")
        set(kind build)
      elseif(tool STREQUAL "ctest")
        set(kind test)
      else()
        set(kind configure)
      endif()
      if(NOT name IN_LIST names_${kind})
        fail("${page_name}: `${tool} --preset ${name}` names no ${kind} preset")
      endif()
      if(kind STREQUAL "configure" AND rest MATCHES "(^| )-D")
        fail("${page_name}: `cmake --preset ${name}${rest}` gives the folder of preset "
          "${name} options of its own, which stay in its cache")
      endif()
    endforeach()
  endforeach()

elseif(CHECK STREQUAL "test-jobs")
  file(READ "${PRESETS}" json)
  string(JSON n LENGTH "${json}" testPresets)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" testPresets ${i} name)
    string(JSON jobs ERROR_VARIABLE none GET "${json}" testPresets ${i} execution jobs)
    if(NOT none)
      fail("test preset ${name} runs ${jobs} tests at once whatever the machine")
    endif()
  endforeach()

elseif(CHECK STREQUAL "reference")
  file(REMOVE_RECURSE "${WORKDIR}")
  file(MAKE_DIRECTORY "${WORKDIR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "QV_DOCS_DIR=${WORKDIR}" "QV_VERSION=0"
      "${DOXYGEN}" Doxyfile
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "doxygen failed (${rc}):\n${log}")
  endif()
  set(html "${WORKDIR}/html")
  file(READ "${html}/index.html" index)
  # The README's title heads the front page, and each of its sections is there.
  file(STRINGS "${SOURCE_DIR}/README.md" readme_title LIMIT_COUNT 1 REGEX "^# ")
  string(REGEX REPLACE "^# " "" readme_title "${readme_title}")
  if(NOT index MATCHES "<div class=\"title\">${readme_title} *</div>")
    fail("the front page is not titled '${readme_title}', the README's title")
  endif()
  file(STRINGS "${SOURCE_DIR}/README.md" sections REGEX "^## ")
  foreach(section IN LISTS sections)
    string(REGEX REPLACE "^## " "" section "${section}")
    if(NOT index MATCHES "[>\n]${section}</h[1-6]>")
      fail("the front page has no section '${section}' of the README")
    endif()
  endforeach()
  # Every page of docs/ is a page of the reference, linked from the front page.
  file(GLOB docs_pages RELATIVE "${SOURCE_DIR}/docs" "${SOURCE_DIR}/docs/*.md")
  foreach(page IN LISTS docs_pages)
    string(REGEX REPLACE "\\.md$" "" stem "${page}")
    string(REPLACE "-" "_" stem "${stem}")
    if(NOT EXISTS "${html}/md_docs_${stem}.html")
      fail("docs/${page} is no page of the reference (md_docs_${stem}.html)")
    endif()
    string(FIND "${index}" "href=\"md_docs_${stem}.html\"" at)
    if(at EQUAL -1)
      fail("the front page does not link docs/${page}")
    endif()
  endforeach()
  # A link that doxygen did not resolve stays Markdown, or leads nowhere.
  file(GLOB shown "${html}/index.html" "${html}/md_*.html")
  foreach(file IN LISTS shown)
    get_filename_component(name "${file}" NAME)
    file(READ "${file}" text)
    string(REGEX MATCHALL "\\]\\([^)]*\\)" raw "${text}")
    if(raw)
      fail("${name} shows links as Markdown: ${raw}")
    endif()
    string(REGEX MATCHALL "href=\"[^\"]*\"" hrefs "${text}")
    foreach(href IN LISTS hrefs)
      # Another site's address, or a place in the same page.
      if(href MATCHES "^href=\"([a-z]+:|#)")
        continue()
      endif()
      string(REGEX REPLACE "^href=\"([^\"#]*).*$" "\\1" target "${href}")
      if(NOT EXISTS "${html}/${target}")
        fail("${name} links ${target}, which the reference does not hold")
      endif()
    endforeach()
  endforeach()

elseif(CHECK STREQUAL "man")
  file(REMOVE_RECURSE "${WORKDIR}")
  run_or_fail(log "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORKDIR}" --component dev)
  find_program(MAN man)
  file(STRINGS "${LIST}" exports REGEX "^QV_")
  set(man3 "${WORKDIR}/${MANDIR}/man3")
  foreach(export IN LISTS exports)
    set(page "${man3}/${export}.3")
    if(NOT EXISTS "${page}")
      fail("no manual page ${MANDIR}/man3/${export}.3")
      continue()
    endif()
    file(READ "${page}" text)
    if(NOT text MATCHES "(^|\n)\\.TH " OR NOT text MATCHES "fB${export}\\\\fP")
      fail("${export}.3 is no manual page that shows ${export}")
    endif()
  endforeach()
  # Each page once: the names are links to the pages of the families. man
  # reads each without a warning, and lexgrog finds its NAME line, from which
  # whatis and apropos answer.
  find_program(LEXGROG lexgrog)
  if(MAN)
    file(GLOB pages LIST_DIRECTORIES false "${man3}/*.3")
    foreach(page IN LISTS pages)
      if(IS_SYMLINK "${page}")
        continue()
      endif()
      execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
          "${MAN}" --warnings -l "${page}"
        OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE rc)
      get_filename_component(name "${page}" NAME)
      if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
        fail("man ${name}: ${rc} ${warnings}")
      endif()
      if(LEXGROG)
        execute_process(COMMAND "${LEXGROG}" "${page}" OUTPUT_VARIABLE whatis RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0 OR NOT whatis MATCHES " - [^\n]")
          fail("${name} has no NAME line that whatis can read: ${whatis}")
        endif()
      endif()
    endforeach()
  endif()

elseif(CHECK STREQUAL "no-doxygen")
  file(REMOVE_RECURSE "${WORKDIR}")
  run_or_fail(log "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORKDIR}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF)
  file(REMOVE_RECURSE "${WORKDIR}")
  if(NOT log MATCHES "-- No docs target[^\n]*: doxygen was not found")
    fail("configured without doxygen, the project does not say that the docs target is absent and why:\n${log}")
  endif()

elseif(CHECK STREQUAL "summary")
  # Configured where doxygen is missing, with the tests: the account at the
  # end says which checks are left out, and why.
  file(REMOVE_RECURSE "${WORKDIR}")
  run_or_fail(log "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORKDIR}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_EXAMPLES=OFF)
  file(REMOVE_RECURSE "${WORKDIR}")
  string(REGEX REPLACE "^.*\n-- libqv [0-9.]+: what this build does\n" "" summary "${log}")
  if(summary STREQUAL log)
    fail("configure gives no account of what the build does:\n${log}")
  endif()
  foreach(expected
      "--   library +libqv"
      "--   tests +on"
      "--   header checks +with gcc, g\\+\\+(, clang, clang\\+\\+, every language mode| \\([0-9]+ left out: [^\n]+ not found)"
      "--   reference +none: doxygen was not found"
      "--   man pages +installed from man/man3, not compared with the header: doxygen was not found"
      "--   Wine +not used: "
      "--   fuzzers +off: QV_BUILD_FUZZ=OFF")
    if(NOT summary MATCHES "(^|\n)${expected}")
      fail("the account at the end of configure lacks '${expected}':\n${summary}")
    endif()
  endforeach()

elseif(CHECK STREQUAL "man-no-doxygen")
  # A fresh machine (no doxygen) builds, installs the development files, and
  # has a page for every export.
  file(REMOVE_RECURSE "${WORKDIR}")
  run_or_fail(log "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORKDIR}/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF)
  run_or_fail(log "${CMAKE_COMMAND}" --build "${WORKDIR}/build")
  run_or_fail(log "${CMAKE_COMMAND}" --install "${WORKDIR}/build" --prefix "${WORKDIR}/prefix" --component dev)
  file(STRINGS "${LIST}" exports REGEX "^QV_")
  set(missing "")
  foreach(export IN LISTS exports)
    if(NOT EXISTS "${WORKDIR}/prefix/${MANDIR}/man3/${export}.3")
      list(APPEND missing "${export}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${WORKDIR}")
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    fail("without doxygen, the development files have no manual page of: ${missing}")
  endif()

elseif(CHECK STREQUAL "windows-imports")
  run_or_fail(dump "${OBJDUMP}" -p "${LIBRARY}")
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
  set(imports "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    list(APPEND imports "${dll}")
  endforeach()
  list(SORT imports)
  # The page's table of imports: the rows after its marker, the DLL of each
  # in the first cell.
  file(STRINGS "${SOURCE_DIR}/docs/windows.md" page_lines)
  set(listed "")
  set(in_table OFF)
  foreach(line IN LISTS page_lines)
    if(line STREQUAL "<!-- imports -->")
      set(in_table ON)
    elseif(in_table AND line MATCHES "^\\| `([^`]+\\.dll)`")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
      list(APPEND listed "${dll}")
    elseif(in_table AND NOT line MATCHES "^\\|" AND listed)
      break()
    endif()
  endforeach()
  list(SORT listed)
  if(NOT listed STREQUAL imports)
    string(REPLACE ";" ", " listed "${listed}")
    string(REPLACE ";" ", " imports "${imports}")
    fail("docs/windows.md lists the imports (${listed}); the DLL imports ${imports}")
  endif()

else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()

if(failures)
  message(FATAL_ERROR "${CHECK}:${failures}")
endif()
message(STATUS "${CHECK}: as the pages say")
