#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the demo need, when anything is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev libx11-dev libxres-dev liboscpack-dev
  xvfb xauth x11-utils x11-apps xdotool trayer openbox fonts-dejavu-core imagemagick dbus-daemon
  g++-mingw-w64-i686-posix
  clang libclang-rt-14-dev
  libevdev-dev libudev-dev libmtdev-dev umockdev libumockdev-dev evemu-tools
  libqt5websockets5-dev # the WebSocket transport of TUIO bundles
  chromium nodejs npm   # the browser test: headless Chromium with the npm tuio-client package
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
