#!/bin/sh
# `make run`: the firmware on the board model, paced to the wall clock, with
# the serial console on the terminal; the demonstration image until the
# firmware is built. NERK_RUN_TIME sets how long (virtual time, default 3s).
set -eu
build=${1:-build}
sim=$build/sim/s3cev40-sim
image=$build/arm/firmware/nerk.elf
if [ ! -f "$image" ]; then
    image=$build/arm/tests-arm/devices.elf
    echo "(no firmware image yet: running the demonstration image $image)"
fi
exec "$sim" --until "${NERK_RUN_TIME:-3s}" --realtime --stats "$image"
