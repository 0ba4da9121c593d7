#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line coverage of source/, unit by unit: by the test suite (GCC and gcov) and
# by the committed fuzz corpora replayed once (clang's source-based coverage).
# A map of what is not exercised, with no target to meet.
#
#   bash .ci/coverage.sh          both, and the table
#   QV_COVERAGE_JOBS=4 bash .ci/coverage.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${QV_COVERAGE_JOBS:-$(nproc)}"

# The test suite, every test in a process of its own: gcov merges the counts.
cmake --preset coverage --fresh >/dev/null
find build/coverage -name '*.gcda' -delete
cmake --build --preset coverage -j "$jobs"
ctest --preset coverage -j "$jobs" --output-on-failure >build/coverage/ctest.log ||
  { tail -50 build/coverage/ctest.log; exit 1; }
tests_json=build/coverage/lines.json
# The tests' own objects hold the copies of inline library functions that the
# linker may keep; only lines of source/ are counted.
find build/coverage/CMakeFiles/qv_objects.dir build/coverage/tests -name '*.gcda' -print0 |
  xargs -0 gcov --json-format --stdout >"$tests_json"

# Each harness over its seed corpus, as the fuzz preset's Seeds tests do.
cmake --preset fuzz-coverage --fresh >/dev/null
cmake --build --preset fuzz-coverage -j "$jobs"
profiles=build/fuzz-coverage/profiles
rm -rf "$profiles" && mkdir -p "$profiles"
objects=()
for harness in fuzz/*.cpp; do
  name="$(basename "$harness" .cpp)"
  exe="build/fuzz-coverage/fuzz/fuzz_$name"
  LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" "$exe" -runs=0 "fuzz/corpus/$name" \
    >/dev/null 2>&1 || { echo "fuzz_$name failed on its seeds" >&2; exit 1; }
  objects+=(-object "$exe")
done
llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
fuzz_json=build/fuzz-coverage/summary.json
llvm-cov-14 export -summary-only -instr-profile="$profiles/all.profdata" "${objects[@]}" >"$fuzz_json"

python3 .ci/coverage.py --root "$root" --gcov "$tests_json" --llvm "$fuzz_json"
