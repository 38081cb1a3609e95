#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots on a private virtual X display (not part of ctest).
#   tests/gui/take-screenshots.sh BUILD_DIR [OUTPUT_FOLDER]
set -euo pipefail
build=${1:?usage: take-screenshots.sh BUILD_DIR [OUTPUT_FOLDER]}
out=${2:-$(cd "$(dirname "$0")/../.." && pwd)/docs/screenshots}
program="$build/tests/gui/settings_screenshots"
[ -x "$program" ] || { echo "build the target settings_screenshots first" >&2; exit 1; }
mkdir -p "$out"

bash "$(dirname "$0")/on_screen_of_size.sh" 1280x1024 "$program" "$out"
