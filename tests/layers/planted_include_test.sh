#!/usr/bin/env bash
# The layer check on small trees: a file in each case is given one include,
# and the check must pass or fail with the line that names it.
#   planted_include_test.sh CHECK WORK_DIR
set -euo pipefail
check=$1
work=$2

failures=0
# case: file, its include, what the check must print ("" for a pass)
run_case() {
  local file=$1 include=$2 expected=$3
  rm -rf "$work"
  mkdir -p "$work/core" "$work/board" "$work/run"
  echo '#pragma once' >"$work/core/clock.h"
  printf '#include "core/clock.h"\n' >"$work/board/board.h"
  printf '#include "board/board.h"\n' >"$work/run/plain_run.cpp"
  mkdir -p "$(dirname "$work/$file")"
  printf '#include <string>\n#include "%s"\n' "$include" >>"$work/$file"
  local output status=0
  output=$("$check" "$work") || status=$?
  if [[ -z $expected && $status -ne 0 ]]; then
    echo "FAIL: $file including $include: the check failed: $output"
    failures=$((failures + 1))
  elif [[ -n $expected && ($status -eq 0 || $output != *"$expected"*) ]]; then
    echo "FAIL: $file including $include: expected \"$expected\", got (status $status) \"$output\""
    failures=$((failures + 1))
  fi
}

run_case core/clock.h core/line.h ""
run_case run/plain_run.cpp core/clock.h ""
run_case main.cpp run/plain_run.h ""
run_case core/clock.h board/board.h "core/clock.h:3: core/ includes board/, a layer above it"
run_case devices/uart.cpp run/plain_run.h "devices/uart.cpp:2: devices/ includes run/, a layer above it"
run_case run/plain_run.cpp testing/target.h "run/plain_run.cpp:3: run/ includes testing/, a layer above it"
run_case board/board.h gadgets/gadget.h "board/board.h:3: includes gadgets/, a folder without a layer"
run_case gadgets/gadget.cpp core/clock.h "gadgets/gadget.cpp: the folder gadgets/ has no layer"

if ((failures == 0)); then
  rm -rf "$work"
  echo "layer check: every case as expected"
fi
exit $((failures > 0))
