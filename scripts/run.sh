#!/bin/sh
# `make run`: the firmware on the board model in real time behind the board
# page (its address is printed; Ctrl-C stops). With --no-ui: the headless
# runner instead, the serial console on the terminal, for NERK_RUN_TIME of
# virtual time (default: until Ctrl-C). Further arguments go to s3cev40-sim.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
sim=$build/sim/s3cev40-sim
image=$build/arm/firmware/nerk.elf

ui=yes
for arg in "$@"; do [ "$arg" = "--no-ui" ] && ui=no; done
if [ $ui = yes ]; then
    exec "$sim" --ui "$@" "$image"
fi
if [ -n "${NERK_RUN_TIME:-}" ]; then
    exec "$sim" --until "$NERK_RUN_TIME" --realtime --stats "$@" "$image"
fi
exec "$sim" "$@" "$image"
