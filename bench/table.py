#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Run qv_bench and print each library figure beside its peer from the same run.

    cmake --workflow --preset bench && python3 bench/table.py

Every benchmark runs in repetitions (10 unless --repetitions says otherwise);
the table quotes medians. A ratio is library throughput divided by peer
throughput, so above 1 the library is faster. --json reads the results of an
earlier run instead of running the benchmarks again (the last run's results are
kept beside the executable, in qv_bench.json, and those of the AddressSanitizer
peer, qv_bench_asan, in qv_bench_asan.json).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.join(HERE, "..", "build", "bench", "bench", "qv_bench")
# The peer built with -fsanitize=address, beside qv_bench.
ASAN_BINARY_NAME = "qv_bench_asan"

# (work, library benchmark, peer benchmark, peer, target); a target of None
# marks a row shown for scale only.
ROWS = [
    ("QV_HashmapGet, 1,000 keys", "BM_QV_HashmapGet/1000", "BM_StdUnorderedMapGet/1000",
     "std::unordered_map", 1.0),
    ("QV_HashmapGet, 100,000 keys", "BM_QV_HashmapGet/100000", "BM_StdUnorderedMapGet/100000",
     "std::unordered_map", 1.0),
    ("QV_HashmapPut, fresh map, 1,000 keys", "BM_QV_HashmapPut/1000", "BM_StdUnorderedMapPut/1000",
     "std::unordered_map", 1.0),
    ("QV_HashmapPut, fresh map, 100,000 keys", "BM_QV_HashmapPut/100000",
     "BM_StdUnorderedMapPut/100000", "std::unordered_map", 1.0),
    ("QV_ErrPutError+SetErrorData, 1 thread", "BM_QvErrPutErrorWithText/real_time/threads:1",
     "BM_OpenSslErrRaiseData/real_time/threads:1", "ERR_raise_data", 5.0),
    ("QV_ErrPutError+SetErrorData, 8 threads", "BM_QvErrPutErrorWithText/real_time/threads:8",
     "BM_OpenSslErrRaiseData/real_time/threads:8", "ERR_raise_data", 5.0),
]
# The tracked allocator against malloc, against AddressSanitizer's allocator
# (qv_bench_asan, the same loop) and against its own one-thread figure. Each
# multi-thread figure is the total of all threads.
QV_PAIR = "BM_QV_DebugMallocFree32"
ASAN_PAIR = "BM_AsanMallocFree32"
MALLOC_PAIR = "BM_MallocFree32"


def threads(name, n):
    return f"{name}/real_time/threads:{n}"


ROWS += [
    ("QV_DebugMalloc+Free 32 B, 1 thread", threads(QV_PAIR, 1), threads(MALLOC_PAIR, 1),
     "malloc+free", 0.125),
    ("QV_DebugMalloc+Free 32 B, 1 thread", threads(QV_PAIR, 1), threads(ASAN_PAIR, 1),
     "ASan malloc+free", 1.5),
]
for n in (2, 8, 16):
    # No target for several threads: every registration and release takes the
    # registry's one mutex, so threads take turns and cannot pass one thread.
    # The rows show what the turns cost (NOTES says so under the table).
    for suffix, label in (("", "one site"), ("_SitePerThread", "a site per thread")):
        lib = threads(QV_PAIR + suffix, n)
        work = f"QV_DebugMalloc+Free 32 B, {n} threads, {label} (scale*)"
        ROWS.append((work, lib, threads(QV_PAIR, 1), "own 1-thread figure", None))
        ROWS.append((work, lib, threads(ASAN_PAIR, n), f"ASan malloc+free, {n} threads", None))
    ROWS.append((f"malloc+free 32 B, {n} threads (scale)", threads(MALLOC_PAIR, n),
                 threads(MALLOC_PAIR, 1), "own 1-thread figure", None))
for op, ossl, mbed in (("Encode", "EVP_EncodeBlock", "mbedtls_base64_encode"),
                       ("Decode", "EVP_DecodeBlock", "mbedtls_base64_decode")):
    for size, label in ((1024, "1 KiB"), (65536, "64 KiB")):
        ROWS.append((f"QV_Base64{op}, {label}", f"BM_Base64{op}_QV/{size}",
                     f"BM_Base64{op}_OpenSSL/{size}", ossl, 1.0))
        ROWS.append((f"QV_Base64{op}, {label}", f"BM_Base64{op}_QV/{size}",
                     f"BM_Base64{op}_mbedTLS/{size}", mbed, 10.0))
for op, ossl in (("Hex2Str", "OPENSSL_buf2hexstr_ex"), ("Str2Hex", "OPENSSL_hexstr2buf_ex")):
    for size, label in ((1024, "1 KiB"), (65536, "64 KiB")):
        ROWS.append((f"QV_{op}, {label}", f"BM_{op}_QV/{size}", f"BM_{op}_OpenSSL/{size}", ossl, 1.0))
ROWS += [
    ("QV_ReadCfg, key on line 998 of 1,000", "BM_Read_QV_ReadCfg", "BM_Read_inih_ini_parse_stream",
     "ini_parse_stream, stopped", 2.0),
    ("QV_WriteCfg of that key", "BM_Write_QV_WriteCfg/real_time",
     "BM_Write_PlainRewriteThroughRename/real_time", "rewrite via temp+rename", 0.9),
    ("QV_WriteCfg of that key (scale)", "BM_Write_QV_WriteCfg/real_time",
     "BM_Write_PlainRewriteThroughRenameSyncedFolder/real_time", "temp+rename, folder flushed", None),
    ("QV_WriteCfg of that key, in place, journaled (scale)", "BM_Write_QV_WriteCfg_InPlace/real_time",
     "BM_Write_PlainRewriteThroughRename/real_time", "rewrite via temp+rename", None),
    ("QV_Crc32, 65,535 bytes", "BM_Crc32_QV", "BM_Crc32_ReferenceBitwise",
     "branchless bitwise loop", 1.0),
    ("QV_Crc32, 65,535 bytes (scale)", "BM_Crc32_QV", "BM_Crc32_zlib", "zlib crc32", None),
    ("QV_InsertfileOff 16 B at 0, 64 MiB", "BM_InsertfileOff/67108864", "BM_PreadPwriteLoop/67108864",
     "512-B pread/pwrite loop", 1.0),
    ("QV_InsertfileOff 16 B at 0, 64 MiB (scale)", "BM_InsertfileOff/67108864",
     "BM_WholeTailCopy/67108864", "whole-tail read+write", None),
    ("QV_CheckMemLeak, 1,000 live sites (scale)", "BM_QV_CheckMemLeak/1000",
     "BM_PrintfReportLines/1000", "printf of like lines", None),
]

ROWS += [
    ("QV_DebugMalloc+Free round at one site of 100,000 live blocks, after a discard",
     "BM_QV_RoundAtOneSiteAfterDiscard/100000", "BM_QV_RoundAtOneSite/100000", "the same round, no discard", 0.5),
    ("QV_DebugMalloc+Free round at one site of 1,000,000 live blocks, after a discard",
     "BM_QV_RoundAtOneSiteAfterDiscard/1000000", "BM_QV_RoundAtOneSite/1000000", "the same round, no discard",
     0.5),
]

# Bounds on one figure of a benchmark: (what, benchmark, counter, unit, at
# most, statistic); None marks a figure shown for scale only. "max" is the
# worst of the repetitions; "min", the best, is for the longest single
# allocation, where a wait of the index's own recurs at the same allocation
# in every repetition and the machine's own hiccups do not.
SCALE = "BM_QV_IndexAtScale/10000000/iterations:1"
MALLOC_SCALE = "BM_MallocAtScale/10000000/iterations:1"
LIMITS = [
    ("index of live blocks: bytes per block at 10,000,000 live 16-B blocks", SCALE, "index_bytes_per_block", "B", 48,
     "max"),
    ("index of live blocks: bytes per block at its worst, 1,000,000 to 10,000,000", SCALE,
     "worst_index_bytes_per_block", "B", 48, "max"),
    ("longest single QV_DebugMalloc up to 10,000,000 live blocks, best run", SCALE, "longest_alloc_us", "us", 1000,
     "min"),
    ("longest single QV_DebugMalloc up to 10,000,000 live blocks, worst run (scale)", SCALE, "longest_alloc_us", "us",
     None, "max"),
    ("largest single allocation of the index of live blocks", SCALE, "largest_index_alloc_KiB", "KiB", 4096, "max"),
    ("most slots of the index one allocation visited (scale)", SCALE, "longest_index_step_slots", "slots", None,
     "max"),
    ("longest single malloc of the same blocks, best run (scale)", MALLOC_SCALE, "longest_alloc_us", "us", None, "min"),
    ("longest single malloc of the same blocks, worst run (scale)", MALLOC_SCALE, "longest_alloc_us", "us", None,
     "max"),
]

# Printed under the table.
NOTES = [
    "* No target: the tracked allocator registers and releases every block under the "
    "registry's one mutex, so several threads take turns and cannot pass one thread, "
    "nor the allocators that keep a cache per thread.",
]


def rate(entry):
    """Throughput of one median entry and its unit."""
    if "items_per_second" in entry:
        return entry["items_per_second"], "items/s"
    if "bytes_per_second" in entry:
        return entry["bytes_per_second"], "B/s"
    scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1.0}[entry.get("time_unit", "ns")]
    return scale / entry["real_time"], "calls/s"


def human(value, unit):
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= factor:
            return f"{value / factor:.3g} {prefix}{unit}"
    return f"{value:.3g} {unit}"


def statistic(results, name):
    """The given statistic of every benchmark that computes it (its one entry without repetitions)."""
    figures = {b["run_name"]: b for b in results["benchmarks"]
               if b.get("run_type") == "iteration" and not b.get("error_occurred")}
    figures.update({b["run_name"]: b for b in results["benchmarks"] if b.get("aggregate_name") == name})
    return figures


def limits_table(results):
    header = ("bound", "figure", "at most", "")
    lines = []
    for what, bench, counter, unit, bound, stat in LIMITS:
        entry = statistic(results, stat).get(bench)
        if entry is None or counter not in entry:
            lines.append((what, "not run", "-", ""))
            continue
        value = entry[counter]
        if bound is None:
            lines.append((what, f"{value:.4g} {unit}", "-", "scale"))
        else:
            lines.append((what, f"{value:.4g} {unit}", f"{bound:g} {unit}", "met" if value <= bound else "NOT MET"))
    widths = [max(len(row[i]) for row in [header] + lines) for i in range(len(header))]
    fmt = "| " + " | ".join(f"{{:{'<' if i == 0 else '>'}{w}}}" for i, w in enumerate(widths)) + " |"
    print()
    print(fmt.format(*header))
    print("|" + "|".join(("-" * (w + 2)) if i == 0 else ("-" * (w + 1) + ":") for i, w in enumerate(widths)) + "|")
    for row in lines:
        print(fmt.format(*row))
    met = sum(1 for row in lines if row[3] == "met")
    bounds = sum(1 for row in lines if row[3] in ("met", "NOT MET"))
    print(f"{met} of {bounds} bounds met")


def medians(results):
    """The median entry of every benchmark (its one entry when it ran without repetitions)."""
    figures = {b["run_name"]: b for b in results["benchmarks"]
               if b.get("run_type") == "iteration" and not b.get("error_occurred")}
    figures.update({b["run_name"]: b for b in results["benchmarks"] if b.get("aggregate_name") == "median"})
    return figures


def run(binary, repetitions, min_time, bench_filter, out_path, verbose, interleave):
    # Each benchmark runs its repetitions back to back by default, in a steady
    # state of its own. Interleaving spreads a busy spell of a shared machine
    # over a library row and its peer alike, but lets each repetition inherit
    # the caches and the heap of whatever ran before it.
    cmd = [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
           f"--benchmark_enable_random_interleaving={'true' if interleave else 'false'}",
           f"--benchmark_out={out_path}", "--benchmark_out_format=json"]
    if min_time:
        cmd.append(f"--benchmark_min_time={min_time}")
    if bench_filter:
        cmd.append(f"--benchmark_filter={bench_filter}")
    print("running:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=None if verbose else subprocess.DEVNULL)


def table(figures, context):
    header = ("work", "library", "peer", "peer figure", "ratio", "target", "")
    lines = []
    for work, lib, peer, peer_name, target in ROWS:
        if lib not in figures or peer not in figures:
            shown = [human(*rate(figures[name])) if name in figures else "not run" for name in (lib, peer)]
            lines.append((work, shown[0], peer_name, shown[1], "-", "-", ""))
            continue
        lib_rate, unit = rate(figures[lib])
        peer_rate, _ = rate(figures[peer])
        ratio = lib_rate / peer_rate
        if target is None:
            verdict, target_text = "scale", "-"
        else:
            verdict, target_text = ("met" if ratio >= target else "NOT MET"), f">= {target:g}"
        lines.append((work, human(lib_rate, unit), peer_name, human(peer_rate, unit), f"{ratio:.2f}",
                      target_text, verdict))
    widths = [max(len(row[i]) for row in [header] + lines) for i in range(len(header))]
    if context:
        print(f"{context.get('date', '')}  {context.get('num_cpus', '?')} CPUs  load "
              f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}  "
              f"medians of {context.get('repetitions', '?')}")
    fmt = "| " + " | ".join(f"{{:{'<' if i in (0, 2) else '>'}{w}}}" for i, w in enumerate(widths)) + " |"
    print(fmt.format(*header))
    print("|" + "|".join(("-" * (w + 1) + ":") if i not in (0, 2) else ("-" * (w + 2))
                         for i, w in enumerate(widths)) + "|")
    for row in lines:
        print(fmt.format(*row))
    met = sum(1 for row in lines if row[6] == "met")
    targets = sum(1 for row in lines if row[6] in ("met", "NOT MET"))
    print(f"{met} of {targets} targets met")
    for note in NOTES:
        print(note)


def load(path):
    with open(path) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--min-time", default="0.2", help="seconds per repetition (benchmark_min_time)")
    parser.add_argument("--filter", default="", help="benchmark_filter regex: run only some rows")
    parser.add_argument("--json", help="table of an earlier run's JSON output instead of a new run")
    parser.add_argument("--verbose", action="store_true", help="show the benchmark's own console output")
    parser.add_argument("--interleave", action="store_true",
                        help="run the repetitions of all benchmarks interleaved in random order")
    args = parser.parse_args()

    if args.json:
        results = load(args.json)
        asan_json = os.path.join(os.path.dirname(os.path.abspath(args.json)), ASAN_BINARY_NAME + ".json")
        if os.path.exists(asan_json):
            results["benchmarks"] += load(asan_json)["benchmarks"]
    else:
        if args.repetitions < 10:
            print("note: fewer than 10 repetitions; the figures are not the ones to quote", file=sys.stderr)
        binary = os.path.abspath(args.binary)
        results = {"benchmarks": []}
        for exe in (binary, os.path.join(os.path.dirname(binary), ASAN_BINARY_NAME)):
            path = exe + ".json"
            try:
                run(exe, args.repetitions, args.min_time, args.filter, path, args.verbose, args.interleave)
            except (OSError, subprocess.CalledProcessError) as e:
                sys.exit(f"table.py: {exe}: {e} (build it with: cmake --workflow --preset bench)")
            # A filter that matches nothing in a program leaves its output empty.
            part = load(path) if os.path.getsize(path) else {"benchmarks": []}
            results.setdefault("context", part.get("context", {}))
            results["benchmarks"] += part["benchmarks"]
    context = dict(results.get("context", {}))
    reps = {b.get("repetitions") for b in results["benchmarks"] if "repetitions" in b}
    context["repetitions"] = max(reps) if reps else 1
    table(medians(results), context)
    limits_table(results)


if __name__ == "__main__":
    main()
