#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints line coverage of source/ per unit (source/<unit>/...) and per file:
from gcov's JSON (the test suite) and from llvm-cov's export summary (the fuzz
corpora). A line counts once per file, however many objects compile it."""
import argparse
import json
import os
from collections import defaultdict


def relative(path, root):
    """The path from the project root. Sources are compiled with their root
    mapped away, so a tool that joins them to the (mapped) build folder gives
    build/<preset>/source/...: that prefix goes too."""
    path = os.path.normpath(path)
    if os.path.isabs(path) and path.startswith(root + os.sep):
        path = path[len(root) + 1:]
    parts = path.split(os.sep)
    if len(parts) > 2 and parts[0] == "build" and parts[2] in ("source", "include"):
        path = os.sep.join(parts[2:])
    return path


def unit_of(path):
    parts = path.split(os.sep)
    return parts[1] if len(parts) > 2 else parts[-1]


def gcov_lines(path, root):
    """file -> (lines, covered), from one JSON document per line of input."""
    counts = defaultdict(dict)
    with open(path) as f:
        for text in f:
            text = text.strip()
            if not text:
                continue
            for entry in json.loads(text)["files"]:
                name = relative(entry["file"], root)
                if not name.startswith("source" + os.sep):
                    continue
                for line in entry["lines"]:
                    n = line["line_number"]
                    counts[name][n] = max(counts[name].get(n, 0), line["count"])
    return {name: (len(lines), sum(1 for c in lines.values() if c > 0))
            for name, lines in counts.items()}


def llvm_lines(path, root):
    result = {}
    with open(path) as f:
        data = json.load(f)
    for entry in data["data"][0]["files"]:
        name = relative(entry["filename"], root)
        if not name.startswith("source" + os.sep):
            continue
        lines = entry["summary"]["lines"]
        result[name] = (lines["count"], lines["covered"])
    return result


def percent(pair):
    total, covered = pair
    return f"{100.0 * covered / total:5.1f}% {covered:5d}/{total:<5d}" if total else "    -           "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--gcov", required=True)
    ap.add_argument("--llvm", required=True)
    args = ap.parse_args()
    root = os.path.normpath(args.root)
    tests = gcov_lines(args.gcov, root)
    fuzz = llvm_lines(args.llvm, root)

    def by_unit(files):
        units = defaultdict(lambda: [0, 0])
        for name, (total, covered) in files.items():
            units[unit_of(name)][0] += total
            units[unit_of(name)][1] += covered
        return {u: tuple(v) for u, v in units.items()}

    header = f"{'':34} {'tests':>18}   {'fuzz corpora':>18}"
    print("Line coverage of source/ (tests: gcov lines; fuzz corpora: llvm-cov lines)")
    print(header)
    tu, fu = by_unit(tests), by_unit(fuzz)
    for unit in sorted(set(tu) | set(fu)):
        print(f"{unit:34} {percent(tu.get(unit, (0, 0)))}   {percent(fu.get(unit, (0, 0)))}")
    total = lambda d: (sum(v[0] for v in d.values()), sum(v[1] for v in d.values()))
    print(f"{'all of source/':34} {percent(total(tests))}   {percent(total(fuzz))}")
    print()
    print("Per file")
    for name in sorted(set(tests) | set(fuzz)):
        print(f"{name:34} {percent(tests.get(name, (0, 0)))}   {percent(fuzz.get(name, (0, 0)))}")


if __name__ == "__main__":
    main()
