#!/usr/bin/env python3
"""Merges the explorer's lcov tracefiles (one per core of the measuring pass)
and prints the firmware's lines and edges that the corpus reaches; with
--rides RIDES (a tracefile or a folder of them), also the share of the lines
the hand-written rides reach.

Usage: explore_coverage.py WORK_DIR PART.info... [--rides RIDES.info]
"""
import os
import re
import sys


def lines_hit(paths):
    hit, all_lines = set(), set()
    for path in paths:
        source = None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("SF:"):
                    source = line[3:].strip()
                elif line.startswith("DA:") and source:
                    number, count = line[3:].split(",")[:2]
                    all_lines.add((source, int(number)))
                    if int(count) > 0:
                        hit.add((source, int(number)))
    return hit, all_lines


def main():
    args = sys.argv[1:]
    rides = None
    if "--rides" in args:
        i = args.index("--rides")
        rides = args[i + 1]
        del args[i:i + 2]
    work, parts = args[0], args[1:]
    hit, all_lines = lines_hit(parts)
    union, sessions = None, 0
    for part in parts:
        try:
            with open(part + ".edges", "rb") as f:
                reached = f.read()
        except OSError:
            continue
        union = bytearray(reached) if union is None else bytearray(
            a | b for a, b in zip(union, reached))
        log = part[:-len(".info")] + ".log"
        try:
            m = re.search(r"measured (\d+) sessions", open(log, encoding="utf-8").read())
            sessions += int(m.group(1)) if m else 0
        except OSError:
            pass
    edges = sum(1 for b in union if b) if union else 0
    print(f"explore: the corpus reaches {len(hit)} of the firmware's {len(all_lines)} lines"
          f" ({100.0 * len(hit) / max(len(all_lines), 1):.1f} %) and {edges} edges"
          f" ({sessions} sessions measured)")
    if rides:
        # A folder of tracefiles (bench/explore_rides.sh) or one.
        ride_files = [os.path.join(rides, f) for f in sorted(os.listdir(rides))
                      if f.endswith(".info")] if os.path.isdir(rides) else [rides]
        ride_hit, _ = lines_hit(ride_files)
        both = len(ride_hit & hit)
        print(f"explore: {both} of the {len(ride_hit)} lines the hand-written rides reach"
              f" ({100.0 * both / max(len(ride_hit), 1):.1f} %)")
    with open(f"{work}/lines.txt", "w", encoding="utf-8") as out:
        for source, number in sorted(hit):
            out.write(f"{source}:{number}\n")


if __name__ == "__main__":
    main()
