#!/usr/bin/env bash
# Runs every fuzz harness that `make fuzz` built in BUILD_DIR under libFuzzer
# for SECONDS each, one after the other, starting from the committed seeds
# (tests/fuzz/corpus/NAME) and the inputs that once failed
# (tests/fuzz/regressions/NAME). New inputs stay in BUILD_DIR/fuzz/NAME/corpus;
# a crash, hang or leak goes to BUILD_DIR/fuzz/NAME/findings and the run
# ends with status 1.
#
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [NAME...]   (default: every harness)
set -euo pipefail

build=$1
seconds=$2
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for harness in "$build"/tests/fuzz/fuzz_*; do names+=("${harness##*/fuzz_}"); done
fi

status=0
for name in "${names[@]}"; do
  harness="$build/tests/fuzz/fuzz_$name"
  if [ ! -x "$harness" ]; then
    echo "fuzz: no harness $name in $build/tests/fuzz" >&2
    exit 2
  fi
  work="$build/fuzz/$name"
  mkdir -p "$work/corpus" "$work/findings"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$work/findings/")
  [ -f "$repo/tests/fuzz/$name.dict" ] && options+=(-dict="$repo/tests/fuzz/$name.dict")
  folders=("$work/corpus" "$repo/tests/fuzz/corpus/$name")
  [ -d "$repo/tests/fuzz/regressions/$name" ] && folders+=("$repo/tests/fuzz/regressions/$name")

  echo "fuzz: $name for $seconds s (log: $work/log.txt)"
  if ! "$harness" "${options[@]}" "${folders[@]}" >"$work/log.txt" 2>&1; then status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -1)
  echo "fuzz: $name: ${runs:-?} runs, corpus of $(ls "$work/corpus" | wc -l) new inputs"
  for finding in "$work/findings"/*; do
    [ -e "$finding" ] || continue
    status=1
    echo "fuzz: $name FOUND $finding"
  done
done
if [ $status -ne 0 ]; then
  echo "fuzz: each finding above is an input that crashes, hangs or leaks; once it is fixed," \
       "copy it into tests/fuzz/regressions/NAME/ so that make test replays it" >&2
fi
exit $status
