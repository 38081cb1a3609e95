#!/usr/bin/env bash
# Installs what the tests and the benchmarks need on top of scripts/install-deps.sh, when anything is
# missing: test frameworks, the virtual desktop and its tools, the Windows cross compilers and wine, clang for
# the sanitizers, emulated input devices, and the package tools (lintian, systemd-analyze,
# desktop-file-validate).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils x11-apps xdotool trayer openbox fonts-dejavu-core imagemagick dbus-daemon
  # The Windows platform code: linked 32-bit, and run 64-bit under wine.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  umockdev libumockdev-dev evemu-tools
  # A headless sway session with native (foot) and XWayland (xterm) windows for the Wayland tests.
  sway xwayland foot xterm
  # Headless GNOME Shell (with its AppIndicator extension) and KWin, with native windows from weston's demo
  # clients (foot crashes on KWin's virtual output).
  gnome-shell gnome-shell-extension-appindicator kwin-wayland weston
  # The browser test: headless Chromium with the npm tuio-client package.
  chromium
  # The narrow-path test: a network namespace with a veth pair of a small MTU.
  iproute2
  # The Debian package's test: build, check and install it, verify the unit and the desktop entries.
  dpkg-dev fakeroot file lintian systemd desktop-file-utils
)

bash scripts/install-deps.sh "${packages[@]}"

# Node.js and npm for the browser test's page. A machine may have them from elsewhere (a Node.js whose
# package brings npm, which then conflicts with Debian's npm): only a missing npm is installed.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
