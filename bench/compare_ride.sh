#!/bin/sh
# Two builds of s3cev40-sim side by side on a ride from power-on (the
# scenario tests/data/debug/first_pulses.yaml, about 11 s of virtual time),
# alternating, RUNS pairs; prints each one's median wall time in ms.
#   bench/compare_ride.sh OTHER_BUILD/sim/s3cev40-sim build/sim/s3cev40-sim
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SIM_A SIM_B" >&2; exit 2; }
ride=$(cd "$(dirname "$0")/.." && pwd)/tests/data/debug/first_pulses.yaml
runs=${RUNS:-9}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ $i -lt "$runs" ]; do
    for sim in "$1" "$2"; do
        start=$(date +%s%N)
        "$sim" --scenario "$ride" --out-dir "$out" >/dev/null
        end=$(date +%s%N)
        echo "$sim $(( (end - start) / 1000000 ))" >>"$out/times"
    done
    i=$((i + 1))
done
for sim in "$1" "$2"; do
    median=$(grep -F "$sim " "$out/times" | awk '{print $NF}' | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    echo "$sim: median $median ms of $runs rides"
done
