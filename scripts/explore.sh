#!/usr/bin/env bash
# Runs the explorer that `make explore` built in BUILD_DIR under libFuzzer for
# SECONDS on JOBS cores (libFuzzer's -fork), from the committed seeds
# (tests/fuzz/corpus/explorer) and the corpus of earlier runs, then measures
# what the corpus reaches and prints the findings.
#
#   BUILD_DIR/explore/corpus     the inputs that added coverage (kept between runs)
#   BUILD_DIR/explore/findings   NAME.yaml (replay: s3cev40-sim --scenario NAME.yaml
#                                --stop-on abort,undefined,unhandled,fatal,watchdog)
#                                and NAME.input (the session's bytes)
#   BUILD_DIR/explore/log.txt    libFuzzer's log
#   BUILD_DIR/explore/coverage.info  the firmware's lines the corpus reaches
#
# Usage: scripts/explore.sh BUILD_DIR SECONDS JOBS   (EXPLORE_WORK: another folder)
set -euo pipefail

build=$1
seconds=$2
jobs=$3
repo=$(cd "$(dirname "$0")/.." && pwd)
harness="$build/tests/fuzz/fuzz_explorer"
work="${EXPLORE_WORK:-$build/explore}"
if [ ! -x "$harness" ]; then
  echo "explore: no explorer in $build/tests/fuzz (make explore builds it)" >&2
  exit 2
fi
mkdir -p "$work/corpus" "$work/findings" "$work/artifacts"
export NERK_EXPLORE_FINDINGS="$work/findings"
before=$(ls "$work/findings" | grep -c '\.yaml$' || true)

options=(-max_total_time="$seconds" -timeout=600 -rss_limit_mb=2048 -max_len=128
         -dict="$repo/tests/fuzz/explorer.dict" -artifact_prefix="$work/artifacts/"
         -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
folders=("$work/corpus" "$repo/tests/fuzz/corpus/explorer")
echo "explore: $seconds s on $jobs cores (log: $work/log.txt)"
status=0
"$harness" "${options[@]}" "${folders[@]}" >"$work/log.txt" 2>&1 || status=$?

# The last line of libFuzzer's progress: the sessions run, and the time.
last=$(grep -E '^#[0-9]+: ' "$work/log.txt" | tail -1 || true)
runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
elapsed=$(sed -n 's/.* time: *\([0-9]*\)s.*/\1/p' <<<"$last")
awk -v runs="${runs:-0}" -v t="${elapsed:-0}" -v jobs="$jobs" -v corpus="$(ls "$work/corpus" | wc -l)" \
  'BEGIN { r = t > 0 ? runs / t : 0
           printf "explore: %d sessions in %d s: %.1f a second on %d cores, %.2f a core; corpus of %d inputs\n",
                  runs, t, r, jobs, r / jobs, corpus }'

# What the corpus reaches, measured on each input once.
"$repo/scripts/explore_measure.sh" "$build" "$work" "$jobs" "$work/corpus" \
  "$repo/tests/fuzz/corpus/explorer"
found=$(ls "$work/findings" | grep -c '\.yaml$' || true)
echo "explore: $found findings ($((found - before)) new) in $work/findings"
for f in "$work/findings"/*.yaml; do
  [ -e "$f" ] || continue
  echo "  $(basename "$f"): $(sed -n '1s/^# Found by the explorer: //p' "$f")"
done
exit $(( found > before ? 1 : (status > 1 ? 1 : 0) ))
