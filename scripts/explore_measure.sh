#!/usr/bin/env bash
# Measures what the explorer's inputs in FOLDER... reach on the firmware:
# each input run once by the explorer that `make explore` built in
# BUILD_DIR, its lines and edges counted (JOBS processes, each on a share),
# the lines written to WORK/coverage-N.info and summed up by
# scripts/explore_coverage.py (RIDES=FILE.info: also against those lines).
#
# Usage: scripts/explore_measure.sh BUILD_DIR WORK JOBS FOLDER...
set -euo pipefail

build=$1
work=$2
jobs=$3
shift 3
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
rm -f "$work"/coverage-*.info "$work"/coverage-*.info.edges "$work"/coverage-*.log
mapfile -t inputs < <(find "$@" -type f | sort)
for ((j = 0; j < jobs; ++j)); do
  part=()
  for ((i = j; i < ${#inputs[@]}; i += jobs)); do part+=("${inputs[i]}"); done
  [ ${#part[@]} -eq 0 ] && continue
  NERK_EXPLORE_START=${NERK_EXPLORE_START:-} NERK_EXPLORE_COVERAGE="$work/coverage-$j.info" \
    "$build/tests/fuzz/fuzz_explorer" -runs=0 "${part[@]}" >"$work/coverage-$j.log" 2>&1 &
done
wait
python3 "$repo/scripts/explore_coverage.py" "$work" "$work"/coverage-*.info ${RIDES:+--rides "$RIDES"}
