#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, and only the
# missing ones. Quiet when everything is there; nothing comes from elsewhere.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev libelf-dev libpng-dev libyaml-cpp-dev
  libgtest-dev
  # the board page: its HTTP server and JSON, and the browser test's Chromium
  libcpp-httplib-dev nlohmann-json3-dev chromium
)
# Node.js and npm for the browser test, unless they are there already (a
# Node.js from elsewhere brings its own npm, which Debian's npm would clash with).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
