#!/usr/bin/env bash
# The board model's layers (sim/CMakeLists.txt builds one library a layer):
# a file under sim/ includes only folders of its own layer or below, so that
# each library links only to the ones under it. Prints one line for each
# include that goes up, or for a folder without a layer, and fails.
#   scripts/check-layers.sh [SIM_DIR]
set -euo pipefail
sim=${1:-$(dirname "$0")/../sim}

# Lowest first; folders of one layer may include each other.
layer_of() {
  case $1 in
    core) echo 0 ;;
    loader) echo 1 ;;
    cpu | devices) echo 2 ;;
    bus) echo 3 ;;
    board) echo 4 ;;
    image | waveform | debug | profile) echo 5 ;;
    scenario) echo 6 ;;
    web) echo 7 ;;
    run) echo 8 ;;
    cli) echo 9 ;;
    testing) echo 10 ;;  # test support: above the program, never in it
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  relative=${file#"$sim"/}
  folder=${relative%%/*}
  [[ $relative == */* ]] || folder=cli  # main.cpp
  own=$(layer_of "$folder")
  if [[ -z $own ]]; then
    echo "$relative: the folder $folder/ has no layer (scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r line included; do
    target=$(layer_of "$included")
    if [[ -z $target ]]; then
      echo "$relative:$line: includes $included/, a folder without a layer"
      status=1
    elif ((target > own)); then
      echo "$relative:$line: $folder/ includes $included/, a layer above it"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_0-9]*/' "$file" |
    sed 's|^\([0-9]*\):[^"]*"\([a-z_0-9]*\)/.*|\1:\2|')
done < <(find "$sim" -name '*.cpp' -print0 -o -name '*.h' -print0)
exit $status
