#!/bin/sh
# The demonstration: boots the firmware on the board model, answers the
# start-up dialogues, rides through the five pages and writes a picture of
# each page (page0.png .. page4.png) and the console transcript
# (console.txt) into OUT_DIR.
#
#   scripts/demo.sh [BUILD_DIR] [OUT_DIR]     (defaults: build, out/demo)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
out=${2:-out/demo}
sim=$build/sim/s3cev40-sim
if [ ! -x "$sim" ]; then
    echo "demo: no board model at $sim (build first: make build)" >&2
    exit 1
fi
mkdir -p "$out"
rm -f "$out"/page[0-4].png "$out"/console.txt
"$sim" --scenario "$root/scripts/demo.scenario.yaml" --out-dir "$out" --uart-out "$out/console.txt"
echo "demo: pages in $out/page0.png .. $out/page4.png, console in $out/console.txt"
