#!/usr/bin/env bash
# The firmware's lines that the hand-written rides reach: every scenario of
# tests/scenarios run with --coverage, one tracefile each in OUT_DIR, for
# bench/explore.sh and scripts/explore_measure.sh (RIDES=OUT_DIR).
#
# Usage: bench/explore_rides.sh BUILD OUT_DIR
set -euo pipefail

build=$1
out=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
n=0
while IFS= read -r ride; do
  n=$((n + 1))
  "$build/sim/s3cev40-sim" --scenario "$ride" --coverage "$out/ride-$n.info" \
    --out-dir "$out/screens" >/dev/null 2>&1 || echo "explore_rides: $ride did not pass" >&2
done < <(find "$repo/tests/scenarios" -name '*.yaml' | sort)
echo "explore_rides: $n rides measured in $out"
