#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program under valgrind's memcheck in an empty folder of its own:
# any memory error, and any block lost for good (definitely or indirectly),
# fails the run. What the library keeps reachable at exit by design (its
# registries) is no leak. Output of valgrind itself goes to valgrind.log.
#   .ci/valgrind.sh <program> [arguments...]
set -euo pipefail
program="$(realpath "$1")"; shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! valgrind --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --log-file=valgrind.log "$program" "$@" >stdout.txt 2>stderr.txt; then
  cat valgrind.log >&2
  echo "valgrind: $program failed (see above)" >&2
  exit 1
fi
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|in use at exit' valgrind.log
