#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots on a private virtual X display (not part of ctest).
#   tests/gui/take-screenshots.sh BUILD_DIR [OUTPUT_FOLDER]
set -euo pipefail
build=${1:?usage: take-screenshots.sh BUILD_DIR [OUTPUT_FOLDER]}
out=${2:-$(cd "$(dirname "$0")/../.." && pwd)/docs/screenshots}
program="$build/tests/gui/settings_screenshots"
[ -x "$program" ] || { echo "build the target settings_screenshots first" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r -t 20 number <"$work/display" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

mkdir -m 700 "$work/runtime"
DISPLAY=":$number" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$program" "$out"
