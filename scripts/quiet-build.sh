#!/usr/bin/env bash
# `make run`'s build, quiet: its output goes to LOG, shown (its last lines)
# only when the build fails; the terminal gets one line saying how far it is
# (on a terminal the line counts up in place; elsewhere a line a stage).
#   scripts/quiet-build.sh BUILD_DIR JOBS TARGET LOG
set -uo pipefail
build=$1 jobs=$2 target=$3 log=$4

progress() {
  local stage="the build" shown_stage="" percent=0 line
  while IFS= read -r line; do
    case $line in
      *"Performing build step for 'arm_images'"*) stage="the firmware and the ARM images" ;;
      *"Built target arm_images"*) stage="the board model" ;;
    esac
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] && percent=${BASH_REMATCH[1]}
    if [ -t 1 ]; then
      printf '\r  %s: %3d%%\033[K' "$stage" "$percent"
    elif [ "$stage" != "$shown_stage" ]; then
      echo "  $stage"
    fi
    shown_stage=$stage
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
}

cmake --build "$build" -j "$jobs" --target "$target" 2>&1 | tee "$log" | progress
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log"
  echo "make run: the build failed (all of it in $log)"
fi
exit "$status"
