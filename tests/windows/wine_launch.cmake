# SPDX-License-Identifier: MIT
# The Wine launcher retries a run only when Wine failed to start the program:
# status 53 and nothing on either stream. Every other result counts at once,
# and the run that counts hands its output on byte for byte. The log names
# each retry, and a silent failure that counted.
#   -DLAUNCHER=<cmake/WineLaunch.sh> -DWORKDIR=<scratch folder>
# A stand-in for Wine plays each case: it counts its runs in a file, "fails to
# start" (exits 53, silent) until run number START, then prints and exits.
cmake_minimum_required(VERSION 3.25)  # empty fields of the case rows count
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
set(stand_in [=[
n=$(cat "$1" 2>/dev/null || echo 0); n=$((n + 1)); echo "$n" > "$1"
if [ "$n" -lt "$2" ]; then exit 53; fi
[ -n "$4" ] && printf "$4" "$n"
[ -n "$5" ] && printf "$5" >&2
exit "$3"
]=])
file(WRITE "${WORKDIR}/stand-in.sh" "${stand_in}")

# name | run at which it starts | its exit status | stdout format | stderr |
# runs expected | status expected | stdout expected | retries logged |
# silent failures logged
set(cases
  "starts_at_once|1|0|ran %d\\r\\n|warn\\n|1|0|ran 1\r\n|0|0"
  "starts_on_the_third_run|3|7|ran %d\\r\\n|err\\n|3|7|ran 3\r\n|2|0"
  "never_starts|99|0|||3|53||2|1"
  "fails_silently_with_another_status|1|1|||1|1||0|1"
  "exits_silently_with_success|1|0|||1|0||0|0"
  "exits_53_after_printing|1|53|ran %d\\n||1|53|ran 1\n|0|0"
  "exits_53_printing_on_stderr_only|1|53||late\\n|1|53||0|0")
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/ReadBytes.cmake")
set(failures "")
function(expect name what got want)
  if(NOT got STREQUAL want)
    set(failures "${failures}${name}: ${what} is [${got}], not [${want}]\n" PARENT_SCOPE)
  endif()
endfunction()
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 start)
  list(GET f 2 exit_status)
  list(GET f 3 out_format)
  list(GET f 4 err_text)
  list(GET f 5 want_runs)
  list(GET f 6 want_status)
  list(GET f 7 want_out)
  list(GET f 8 want_retries)
  list(GET f 9 want_silent)
  string(REPLACE "\\n" "\n" want_err "${err_text}")
  set(base "${WORKDIR}/${name}")
  # Through files: execute_process's own capture would drop the CR of CR LF.
  execute_process(
    COMMAND sh "${LAUNCHER}" "${base}.log" sh "${WORKDIR}/stand-in.sh" "${base}.runs" "${start}"
      "${exit_status}" "${out_format}" "${err_text}"
    OUTPUT_FILE "${base}.out" ERROR_FILE "${base}.err" RESULT_VARIABLE status)
  read_bytes("${base}.out" out)
  read_bytes("${base}.err" err)
  file(READ "${base}.runs" runs)
  string(STRIP "${runs}" runs)
  set(retries 0)
  set(silent 0)
  if(EXISTS "${base}.log")
    file(STRINGS "${base}.log" logged REGEX "^attempt ")
    list(LENGTH logged retries)
    file(STRINGS "${base}.log" logged REGEX "^failed without output")
    list(LENGTH logged silent)
  endif()
  expect(${name} "runs" "${runs}" "${want_runs}")
  expect(${name} "status" "${status}" "${want_status}")
  expect(${name} "stdout" "${out}" "${want_out}")
  expect(${name} "stderr" "${err}" "${want_err}")
  expect(${name} "retries logged" "${retries}" "${want_retries}")
  expect(${name} "silent failures logged" "${silent}" "${want_silent}")
endforeach()
# Both streams into one file, as "> log 2>&1" joins them: the lines keep the
# order in which the program wrote them.
file(WRITE "${WORKDIR}/interleaved.sh" "printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2\\n'\n")
execute_process(
  COMMAND sh "${LAUNCHER}" "${WORKDIR}/joined.log" sh "${WORKDIR}/interleaved.sh"
  OUTPUT_FILE "${WORKDIR}/joined.txt" ERROR_FILE "${WORKDIR}/joined.txt" RESULT_VARIABLE status)
read_bytes("${WORKDIR}/joined.txt" joined)
expect(joined_streams "status" "${status}" "0")
expect(joined_streams "output" "${joined}" "out 1\nerr 1\nout 2\n")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
