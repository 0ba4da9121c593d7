#!/bin/sh
# SPDX-License-Identifier: MIT
# The tests' emulator under Wine: runs one Windows program and retries it only
# when Wine failed to start it.
#
#   sh WineLaunch.sh RETRY_LOG WINE_COMMAND... PROGRAM [ARGUMENTS...]
#
# On a busy machine Wine now and then cannot start a process at all. A process
# that Wine cannot start ends with the low 8 bits of the loader's NTSTATUS as
# its exit status: 53 for STATUS_DLL_NOT_FOUND (0xC0000135), which is what
# Wine 8 returns both when the program's file cannot be opened and when a DLL
# it imports cannot be loaded; with WINEDEBUG=-all the latter prints nothing.
# The programs the tests run all print before they end and none exits with 53
# of its own, so "status 53 and no output on either stream" is a start failure
# and nothing else. Any other result, failures included, is the program's own
# and counts as it is.
#
# The program's output is held until the run that counts, then written out
# byte for byte, standard output and standard error each to its own stream, or
# both in the order written where they lead to the same file.
# Each retry is noted in RETRY_LOG, never in the output, which tests compare;
# so is a silent failure with another status, which counts, so that a start
# failure of another kind shows there too.

log=$1
shift

# Wine's exit status for a process it could not start (see above).
start_failure=53
attempts=3

out=$(mktemp) || exit 125
err=$(mktemp) || { rm -f "$out"; exit 125; }
trap 'rm -f "$out" "$err"' EXIT

# Where both streams lead to one file (a log of "> log 2>&1"), they are held in
# one file too, so that their lines keep the order in which they were written.
joined=false
if [ /dev/stdout -ef /dev/stderr ]; then joined=true; fi

attempt=1
while :; do
    if $joined; then
        "$@" >"$out" 2>&1
    else
        "$@" >"$out" 2>"$err"
    fi
    status=$?
    if [ "$status" -ne "$start_failure" ] || [ -s "$out" ] || [ -s "$err" ] ||
        [ "$attempt" -ge "$attempts" ]; then
        break
    fi
    printf 'attempt %d of %d: Wine did not start it (status %d, no output): %s\n' \
        "$attempt" "$attempts" "$status" "$*" >>"$log"
    attempt=$((attempt + 1))
done

if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
    printf 'failed without output (status %d), counted: %s\n' "$status" "$*" >>"$log"
fi

cat "$out"
cat "$err" >&2
exit "$status"
