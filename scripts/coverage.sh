#!/usr/bin/env bash
# make coverage: the firmware tests and the scenarios run with line coverage
# on (NERK_COVERAGE_DIR: every board writes its tracefile), the tracefiles
# merged with lcov into BUILD_DIR/coverage/nerk.info, the firmware's sources
# kept, and the HTML report rendered there with genhtml.
#
#   scripts/coverage.sh BUILD_DIR      (JOBS=N: tests run at once)
#
# Exit status: the tests' (the report is made either way).
set -euo pipefail

build=${1:-build}
jobs=${JOBS:-$(nproc)}
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$build/coverage
rm -rf "$out"
mkdir -p "$out/traces"
traces=$(cd "$out/traces" && pwd)

status=0
NERK_COVERAGE_DIR=$traces ctest --test-dir "$build" -L '^(firmware|scenario)$' -j "$jobs" \
  --output-on-failure >"$out/tests.log" 2>&1 || status=$?
# The tests' verdict, and the failures if any (all of it in tests.log).
sed -n '/tests passed\|tests failed/,$p' "$out/tests.log" | grep -v '^$' | head -n 20

shopt -s nullglob
inputs=()
for trace in "$traces"/*.info; do inputs+=(-a "$trace"); done
[ ${#inputs[@]} -gt 0 ] || { echo "make coverage: no tracefile was written" >&2; exit 1; }
branches=(--rc lcov_branch_coverage=1)
lcov --quiet "${branches[@]}" "${inputs[@]}" -o "$out/all.info"
lcov --quiet "${branches[@]}" --extract "$out/all.info" "$repo/firmware/*" -o "$out/nerk.info"
genhtml --quiet "${branches[@]}" --demangle-cpp --title "Nerk firmware" \
  --output-directory "$out" "$out/nerk.info"
lcov "${branches[@]}" --summary "$out/nerk.info"
echo "make coverage: ${#inputs[@]} tracefiles; the report is $out/index.html"
exit $status
