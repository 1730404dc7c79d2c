#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and only the
# missing ones. Quiet when everything is there; nothing comes from elsewhere.
# Without root (and without sudo) it installs nothing: it says in one line
# what is missing and the command that installs it, and fails.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  # the toolchain's C library, for the semihosting test's image (rdimon)
  libnewlib-arm-none-eabi
  libunicorn-dev libelf-dev libdw-dev libpng-dev libyaml-cpp-dev
  libgtest-dev
  # the tests read the scenario suite's JUnit report with an XML parser
  libtinyxml2-dev
  # snapshot files: compressed with zstd
  libzstd-dev
  # the core's translator: its x86-64 code generator (header-only)
  libxbyak-dev
  # make coverage: lcov merges the tracefiles and genhtml renders them
  lcov
  # the debugging tools: the trace's disassembler, and the debugger the tests attach
  libcapstone-dev gdb-multiarch
  # .ci/run's formatting check
  clang-format
  # the board page: its HTTP server and JSON, and the browser test's Chromium
  libcpp-httplib-dev nlohmann-json3-dev chromium
  # npm fetches the browser test's playwright-core over HTTPS
  ca-certificates
)
# `bootstrap.sh fuzz` (make fuzz): also clang and its libFuzzer.
[ "${1:-}" = fuzz ] && packages+=(clang libclang-rt-dev)
# Node.js and npm for the browser test, unless they are there already (a
# Node.js from elsewhere brings its own npm, which Debian's npm would clash with).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install="apt-get install --no-install-recommends ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "bootstrap: missing Debian packages: ${missing[*]}; as root, run: apt-get update && $install" >&2
    exit 1
  fi
  sudo="sudo"
fi

echo "bootstrap: installing ${missing[*]}"
# Through env: sudo would drop the variable. What apt and debconf say is
# shown only when they fail.
apt() {
  local out
  out=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1) || {
    echo "$out" >&2
    echo "bootstrap: apt-get $1 failed" >&2
    return 1
  }
}
apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
