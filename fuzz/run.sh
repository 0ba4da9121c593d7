#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes every harness (or the ones named) for a bounded time each.
#
#   fuzz/run.sh                 60 seconds per harness, as CI does
#   fuzz/run.sh 3600 base64     one hour on the Base64 harness
#
# New inputs go to build/fuzz/corpus/<name>/; the committed seeds in
# fuzz/corpus/<name>/ are read, never written. A crash leaves its input in
# build/fuzz/artifacts/<name>/ and fails the run. To keep what a long run
# found: fuzz_<name> -merge=1 fuzz/corpus/<name> build/fuzz/corpus/<name>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: fuzz/run.sh [seconds] [harness ...]" >&2; exit 2; }
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if (($#)); then
  harnesses=("$@")
else
  harnesses=()
  for f in fuzz/*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

for h in "${harnesses[@]}"; do
  exe="build/fuzz/fuzz/fuzz_$h"
  [[ -x "$exe" ]] || { echo "no harness $h" >&2; exit 2; }
  work="build/fuzz/corpus/$h" artifacts="build/fuzz/artifacts/$h"
  mkdir -p "$work" "$artifacts"
  dict=()
  [[ -f "fuzz/$h.dict" ]] && dict=("-dict=fuzz/$h.dict")
  printf '\n==== fuzz %s: %s s ====\n' "$h" "$seconds"
  # A single input that runs for 10 s counts as a hang.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "fuzz/corpus/$h"
done
