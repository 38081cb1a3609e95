#!/usr/bin/env bash
# The Windows platform code (src/platform/win), built with mingw from the same sources with the project's
# warnings as errors, into tests/platform/windows/platform_test.cpp:
#   check-windows.sh              links it 32-bit, as the driver is (package g++-mingw-w64-i686-posix);
#   check-windows.sh --run FOLDER builds it for x86_64 (g++-mingw-w64-x86-64-posix) and runs it under wine64,
#                                 with a wine prefix of its own in FOLDER (kept for the next run: the first
#                                 start of a prefix is slow) and a private X server (Xvfb).
# Exits 77 when the compiler, wine or Xvfb is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build() { # compiler, output; the objects go beside the output, through ccache where there is one
  local cxx=$1 out=$2 objects=() source object
  local launcher
  launcher=$(command -v ccache || true)
  for source in src/platform/win/*.cpp tests/platform/windows/platform_test.cpp; do
    object="${out%.exe}-$(basename "${source%.cpp}").o"
    $launcher "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -municode -Isrc/platform -c "$source" \
      -o "$object"
    objects+=("$object")
  done
  "$cxx" -municode "${objects[@]}" -static -lpsapi -lshell32 -luser32 -o "$out"
}

if [ "${1:-}" != --run ]; then
  cxx=${MINGW_CXX:-i686-w64-mingw32-g++-posix}
  if ! command -v "$cxx" >/dev/null; then
    echo "$cxx is not installed (package g++-mingw-w64-i686-posix)"
    exit 77
  fi
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  build "$cxx" "$out/platform_test.exe"
  echo "Windows platform code compiles and links ($cxx)"
  exit 0
fi

folder=${2:?"usage: $0 [--run FOLDER]"}
cxx=${MINGW64_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is not installed (package g++-mingw-w64-x86-64-posix)"
  exit 77
fi
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || [ ! -x /usr/lib/wine/wineserver64 ] || wineserver=/usr/lib/wine/wineserver64
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "wine64 is not installed (package wine64)"
  exit 77
fi
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
build "$cxx" "$folder/platform_test.exe"

if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed (package xvfb)"
  exit 77
fi

# A prefix of this folder's own, quiet, without the .NET and browser add-ons (it would offer to download
# them) and menu entries. Wine's windows go to a private X server: without one wine has no foreground window.
export WINEPREFIX="$folder/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WAYLAND_DISPLAY
# Programs left in this prefix by a run that was cut short would answer for this one.
"$wineserver" -k 2>/dev/null || true
rm -f "$folder/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$folder/display" 2>/dev/null &
xvfb=$!
# The prefix's wine server lives on a few seconds after its last program: end it, and only it, on the way
# out, then the X server.
finish() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap finish EXIT
for _ in $(seq 300); do
  [ -s "$folder/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
display=$(head -n 1 "$folder/display" 2>/dev/null || true)
if [ -z "$display" ]; then
  echo "Xvfb did not start"
  exit 1
fi
export DISPLAY=":$display"
started=$(date +%s)
status=0
"$wine" "$folder/platform_test.exe" || status=$?
echo "Windows platform code ran under $("$wine" --version) in $(($(date +%s) - started)) s"
exit "$status"
