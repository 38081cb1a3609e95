#!/usr/bin/env bash
# Runs a GUI test on a private virtual X screen of a given size, ended by its pid afterwards.
# Usage: on_screen_of_size.sh WIDTHxHEIGHT PROGRAM [ARGUMENTS...]
set -u
size=$1
shift
command -v Xvfb >/dev/null || {
    echo "SKIP: Xvfb is missing"
    exit 77
}
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# Xvfb picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r -t 60 number <"$work/display" || {
    echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")"
    exit 1
}
mkdir -m 700 "$work/runtime"
DISPLAY=":$number" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" "$@"
