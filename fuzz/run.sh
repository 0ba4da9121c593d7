#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes every harness (or the ones named) for a bounded time each, side by
# side: as many at once as the machine has cores (QV_FUZZ_JOBS=N for fewer).
#
#   fuzz/run.sh                 60 seconds per harness, as CI does
#   fuzz/run.sh 3600 base64     one hour on the Base64 harness
#
# New inputs go to build/fuzz/corpus/<name>/; the committed seeds in
# fuzz/corpus/<name>/ are read, never written. Each harness writes its log to
# build/fuzz/logs/<name>.log, shown when it ends: its closing lines, or the
# whole log when it failed. A crash leaves its input in
# build/fuzz/artifacts/<name>/ and fails the run, after the other harnesses
# have ended. To keep what a long run found:
# fuzz_<name> -merge=1 fuzz/corpus/<name> build/fuzz/corpus/<name>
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
  [[ -x "build/fuzz/fuzz/fuzz_$h" ]] || { echo "no harness $h" >&2; exit 2; }
done

jobs="${QV_FUZZ_JOBS:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "QV_FUZZ_JOBS must be a count" >&2; exit 2; }
logs="build/fuzz/logs"
mkdir -p "$logs"
printf '==== fuzz: %d harnesses, %s s each, %d at once ====\n' "${#harnesses[@]}" "$seconds" "$jobs"

fuzz_one() {
  local h="$1"
  local exe="build/fuzz/fuzz/fuzz_$h" work="build/fuzz/corpus/$h" artifacts="build/fuzz/artifacts/$h"
  mkdir -p "$work" "$artifacts"
  local dict=()
  [[ -f "fuzz/$h.dict" ]] && dict=("-dict=fuzz/$h.dict")
  # A single input that runs for 10 s counts as a hang.
  exec "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "fuzz/corpus/$h" >"$logs/$h.log" 2>&1
}

declare -A running=()
failed=()
# Waits for one harness to end and shows its log.
reap() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  local h="${running[$pid]}"
  unset "running[$pid]"
  if ((rc == 0)); then
    printf '\n==== fuzz %s: %s s, passed ====\n' "$h" "$seconds"
    tail -n 12 "$logs/$h.log"
  else
    printf '\n==== fuzz %s: FAILED (exit %d), %s ====\n' "$h" "$rc" "$logs/$h.log"
    cat "$logs/$h.log"
    failed+=("$h")
  fi
}

for h in "${harnesses[@]}"; do
  while ((${#running[@]} >= jobs)); do reap; done
  fuzz_one "$h" &
  running[$!]="$h"
done
while ((${#running[@]})); do reap; done

if ((${#failed[@]})); then
  printf '\nfuzz: %d of %d harnesses failed: %s\n' "${#failed[@]}" "${#harnesses[@]}" "${failed[*]}" >&2
  exit 1
fi
printf '\nfuzz: all %d harnesses passed\n' "${#harnesses[@]}"
