#!/usr/bin/env bash
# The benchmark's loops (bench/arm/loops.S) and the firmware's own
# lcd_putchar_x2 on QEMU, for a side-by-side figure with model_bench:
# versatilepb, 256 MiB of RAM (the images' addresses), semihosting exit.
# Each loop runs with N and 2N passes and the difference is taken, so that
# QEMU's start-up is left out; medians of five, with plain TCG and with
# -icount shift=0 (an instruction a nanosecond, counted exactly).
#   bench/qemu_loops.sh [BUILD_DIR]
# Nothing to do (status 0) when qemu-system-arm is not installed: it is for
# benchmarks only, never for tests.
set -euo pipefail
build=${1:-build}
command -v qemu-system-arm >/dev/null || { echo "qemu_loops: qemu-system-arm is not installed (apt-get install qemu-system-arm)"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
loops=$build/arm/bench-arm/loops.elf
firmware=$build/arm/firmware/nerk.elf
for f in "$loops" "$firmware"; do
  [ -f "$f" ] || { echo "qemu_loops: $f is missing: build first (make build)" >&2; exit 1; }
done
work=$build/bench/qemu
mkdir -p "$work"

# name  image  symbol  passes  instructions-a-pass
# (the pixel run's instructions as our core counts the same calls: 64 screens
# of lcd_putchar_x2, 101104640, about 1579760 a screen)
workloads=(
  "compute $loops compute 20000000 8"
  "alu $loops alu 20000000 8"
  "pixel $firmware _Z14lcd_putchar_x2tthc 256 1579760"
)

stub() {  # name image symbol passes pixel? -> an ELF
  local out=$work/$1-$4.elf defs=()
  [ "$1" = pixel ] && defs=(-Wa,--defsym,PIXEL=1)
  local address
  address=$(arm-none-eabi-nm "$2" | awk -v s="$3" '$3 == s { print $1 }')
  [ -n "$address" ] || { echo "qemu_loops: no $3 in $2" >&2; exit 1; }
  arm-none-eabi-gcc -nostdlib -nostartfiles -Wl,-Ttext=0x00010000 -Wl,-e,_start \
    -Wl,--defsym,LOOP=0x$address -Wa,--defsym,PASSES=$4 "${defs[@]}" \
    "$here/qemu/start.S" -o "$out"
  echo "$out"
}

seconds() {  # image stub [qemu options...]
  local image=$1 elf=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  QEMU_AUDIO_DRV=none qemu-system-arm -M versatilepb -audiodev none,id=none -m 256M -nographic -monitor none -serial none \
    -semihosting -kernel "$elf" -device loader,file="$image" "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-8s %-16s %10s %10s\n" workload qemu "wall s" MIPS
for w in "${workloads[@]}"; do
  read -r name image symbol passes per_pass <<<"$w"
  one=$(stub "$name" "$image" "$symbol" "$passes")
  two=$(stub "$name" "$image" "$symbol" $((2 * passes)))
  for mode in tcg icount; do
    opts=()
    [ "$mode" = icount ] && opts=(-icount shift=0)
    diffs=()
    for _ in 1 2 3 4 5; do
      a=$(seconds "$image" "$one" "${opts[@]}")
      b=$(seconds "$image" "$two" "${opts[@]}")
      diffs+=("$(echo "$b - $a" | bc -l)")
    done
    wall=$(printf "%s\n" "${diffs[@]}" | median)
    mips=$(echo "$passes * $per_pass / $wall / 1000000" | bc -l)
    printf "%-8s %-16s %10.3f %10.1f\n" "$name" "$mode" "$wall" "$mips"
  done
done
