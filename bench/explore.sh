#!/usr/bin/env bash
# The explorer against random sessions from the same decoder without
# feedback, both on the snapshot start point, for SECONDS (default 600) on
# JOBS cores (default 4) each: sessions a second a core, and the firmware's
# edges and lines that each one's kept inputs reach, measured alike
# (scripts/explore_measure.sh). With RIDES=FILE.info (the hand-written
# rides' lines: bench/explore_rides.sh), also the share of those.
#
# Usage: bench/explore.sh EXPLORE_BUILD BUILD [SECONDS [JOBS]]
#   EXPLORE_BUILD: where `make explore` built (clang, libFuzzer)
#   BUILD: the normal build (for bench/explore_random)
set -euo pipefail

explore_build=$1
build=$2
seconds=${3:-600}
jobs=${4:-4}
repo=$(cd "$(dirname "$0")/.." && pwd)
out="$explore_build/bench-explore"
rm -rf "$out"
mkdir -p "$out/random"

echo "bench/explore: the explorer and random sessions, $seconds s on $jobs cores each"
NERK_EXPLORE_START=started EXPLORE_WORK="$out/guided" \
  "$repo/scripts/explore.sh" "$explore_build" "$seconds" "$jobs" >"$out/guided.txt" 2>&1 &
for ((j = 0; j < jobs; ++j)); do
  "$build/bench/explore_random" "$seconds" "$out/random/corpus-$j" "$((j + 1))" \
    >"$out/random/run-$j.txt" 2>&1 &
done
wait || true
echo "guided (libFuzzer, the firmware's coverage):"
sed 's/^/  /' "$out/guided.txt"
echo "random (no feedback):"
cat "$out"/random/run-*.txt | sed 's/^/  /'
NERK_EXPLORE_START=started "$repo/scripts/explore_measure.sh" "$explore_build" "$out/random" "$jobs" \
  "$out"/random/corpus-* | sed 's/^/  /'
