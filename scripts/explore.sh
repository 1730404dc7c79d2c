#!/usr/bin/env bash
# Runs the explorer that `make explore` built in BUILD_DIR under libFuzzer for
# SECONDS on JOBS cores, from the committed seeds (tests/fuzz/corpus/explorer)
# and the corpus of earlier runs, then measures what the corpus reaches and
# prints the findings.
#
# JOBS libFuzzer workers share the corpus folder (-jobs/-workers: each takes
# up what the others add). -fork measured slower: its jobs are short, and
# each one runs its share of the corpus again before it searches. A worker
# ends on a new finding (a crash, as a fuzzing service wants it); another
# takes its place, and the whole stops at the time.
#
#   BUILD_DIR/explore/corpus     the inputs that added coverage (kept between runs)
#   BUILD_DIR/explore/findings   NAME.yaml (replay: s3cev40-sim --scenario NAME.yaml
#                                --stop-on abort,undefined,unhandled,fatal,watchdog)
#                                and NAME.input (the session's bytes)
#   BUILD_DIR/explore/log.txt    libFuzzer's log (its workers': logs/fuzz-N.log)
#   BUILD_DIR/explore/coverage.info  the firmware's lines the corpus reaches
#
# Usage: scripts/explore.sh BUILD_DIR SECONDS JOBS   (EXPLORE_WORK: another folder)
set -euo pipefail

build=$1
seconds=$2
jobs=$3
repo=$(cd "$(dirname "$0")/.." && pwd)
harness="$(cd "$build" && pwd)/tests/fuzz/fuzz_explorer"
work="${EXPLORE_WORK:-$build/explore}"
if [ ! -x "$harness" ]; then
  echo "explore: no explorer in $build/tests/fuzz (make explore builds it)" >&2
  exit 2
fi
mkdir -p "$work/corpus" "$work/findings" "$work/artifacts"
work=$(cd "$work" && pwd)
rm -rf "$work/logs"
mkdir -p "$work/logs"
export NERK_EXPLORE_FINDINGS="$work/findings"
before=$(ls "$work/findings" | grep -c '\.yaml$' || true)

# Workers that end early (a new finding) are replaced: up to 64 a core.
options=(-max_total_time="$seconds" -timeout=600 -rss_limit_mb=2048 -max_len=128
         -dict="$repo/tests/fuzz/explorer.dict" -artifact_prefix="$work/artifacts/"
         -jobs=$((jobs * 64)) -workers="$jobs")
folders=("$work/corpus" "$repo/tests/fuzz/corpus/explorer")
echo "explore: $seconds s on $jobs cores (log: $work/log.txt)"
status=0
started=$(date +%s)
# The workers write logs/fuzz-N.log where they start; the time's end stops
# them all (timeout signals its whole process group; SIGTERM, as the
# workers' parent waits for them in system(), which ignores SIGINT).
(cd "$work/logs" && timeout -k 10 "$seconds" "$harness" "${options[@]}" "${folders[@]}") \
  >"$work/log.txt" 2>&1 || status=$?
[ "$status" -eq 124 ] && status=0  # the time ran out, as meant
elapsed=$(($(date +%s) - started))

# Each worker's last line of progress: its sessions run.
runs=0
for log in "$work"/logs/fuzz-*.log; do
  [ -e "$log" ] || continue
  n=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -n 's/^#\([0-9]*\).*/\1/p')
  runs=$((runs + ${n:-0}))
done
awk -v runs="$runs" -v t="$elapsed" -v jobs="$jobs" -v corpus="$(ls "$work/corpus" | wc -l)" \
  'BEGIN { r = t > 0 ? runs / t : 0
           printf "explore: %d sessions in %d s: %.1f a second on %d cores, %.2f a core; corpus of %d inputs\n",
                  runs, t, r, jobs, r / jobs, corpus }'
cat "$work"/logs/fuzz-*.log >>"$work/log.txt" 2>/dev/null || true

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
