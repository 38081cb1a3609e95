#!/usr/bin/env bash
# Installs what building the programs and running the demo need, when anything is missing. The tools that
# only the tests need come from scripts/install-test-deps.sh, which scripts/test.sh runs; it names them as
# arguments, installed here together with the build's own.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libx11-dev libxres-dev liboscpack-dev
  libevdev-dev libudev-dev libmtdev-dev
  # Wayland: the client library and wayland-scanner for the front-window protocol, and Qt's Wayland platform.
  libwayland-dev qtwayland5
  libqt5websockets5-dev # the WebSocket transport of TUIO bundles
  "$@"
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
