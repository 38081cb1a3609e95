#!/usr/bin/env bash
# Shows Korvo TUIO at work: installs what is missing, builds, starts the driver stand-in (unless a driver
# already runs), the tray program and a TUIO monitor on the program's port, then plays demo touches so
# that they arrive as TUIO cursors. With a desktop the tray icon appears; without a display the program
# runs headless. Everything started here is ended by its pid when the demo is done or on Ctrl-C.
#
#   bash scripts/demo.sh                    run the demo touches, then end
#   bash scripts/demo.sh --stay             keep everything running until Ctrl-C (touch it yourself with znkorvoctl)
#   bash scripts/demo.sh --emulated-screen  the touches come from a touch screen emulated with umockdev that
#                                           plays a recorded gesture: the road of a real screen, no injection
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
stay=0
emulated=0
for arg in "$@"; do
  case $arg in
    --stay) stay=1 ;;
    --emulated-screen) emulated=1 ;;
    *) echo "usage: bash scripts/demo.sh [--stay] [--emulated-screen]" >&2; exit 2 ;;
  esac
done

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Installing what is missing"
# The emulated screen comes from the tests' support (mockinput), which needs the test tools too.
if [ "$emulated" = 1 ]; then bash scripts/install-test-deps.sh; else bash scripts/install-deps.sh; fi

say "Building"
build=$root/build-demo
tests=OFF
[ "$emulated" = 1 ] && tests=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BUILD_TESTS=$tests \
  -DKORVO_BUILD_BENCH=OFF >/dev/null
targets=(korvo-tuio znkorvowu znkorvoctl tuiomonitor)
[ "$emulated" = 1 ] && targets+=(mockinput)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

find_program() { find "$build" -type f -name "$1" -perm -u+x -print -quit; }
korvo=$(find_program korvo-tuio)
helper=$(find_program znkorvowu)
ctl=$(find_program znkorvoctl)
monitor=$(find_program tuiomonitor)
for p in "$korvo" "$helper" "$ctl" "$monitor"; do
  [ -n "$p" ] || { echo "a program was not built" >&2; exit 1; }
done

pids=()
work=$(mktemp -d /tmp/korvo-demo.XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  say "Ending what the demo started"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The driver: one that already runs in the default home, else the stand-in in a private home. The stand-in
# takes no touch screen of this machine (--no-devices), or only the emulated one.
screens=$root/tests/driver/touchscreens
if [ "$emulated" = 1 ]; then
  mockinput=$(find_program mockinput)
  [ -n "$mockinput" ] || { echo "mockinput was not built" >&2; exit 1; }
  export ZNKORVO_HOME=$work/driver
  mkdir -m 700 -p "$ZNKORVO_HOME"
  mkfifo "$work/screen.control"
  say "Starting the driver stand-in on an emulated touch screen (umockdev) in $ZNKORVO_HOME"
  "$mockinput" --control "$work/screen.control" --device "$screens/screen-b.umockdev" \
    --ioctl "/dev/input/event5=$screens/screen-b.ioctl" -- "$helper" --device /dev/input/event5 \
    > >(sed -u 's/^/[driver] /') 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do "$ctl" status 2>/dev/null | grep -q "^input=/dev/input/event5 state=" && break; sleep 0.1; done
  "$ctl" status 2>/dev/null | grep -q "^input=/dev/input/event5 state=" ||
    { echo "the driver stand-in did not take the emulated screen" >&2; exit 1; }
  "$ctl" status | grep -E "^(display|input)="
elif "$ctl" status >/dev/null 2>&1; then
  say "Using the driver that is already running"
else
  export ZNKORVO_HOME=$work/driver
  mkdir -m 700 -p "$ZNKORVO_HOME"
  say "Starting the driver stand-in in $ZNKORVO_HOME"
  "$helper" --no-devices > >(sed -u 's/^/[driver] /') 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do "$ctl" status >/dev/null 2>&1 && break; sleep 0.1; done
  "$ctl" status >/dev/null 2>&1 || { echo "the driver stand-in did not start" >&2; exit 1; }
fi

# A free UDP port, 3333 when it is free (the port TUIO clients listen on by default).
port_in_use() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null; }
port=3333
while port_in_use "$port"; do port=$((port + 1)); done

say "Starting the TUIO monitor on UDP port $port"
"$monitor" --port "$port" > >(sed -u 's/^/[monitor] /') 2>&1 &
pids+=($!)

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  say "No display: the program runs headless (no tray icon), the touches still become TUIO cursors"
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/runtime}
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
else
  say "Look for the Korvo TUIO icon in the system tray (click it for the menu)"
fi
log=$work/korvo-tuio.log
"$korvo" -p "$port" > >(tee "$log" | sed -u 's/^/[korvo-tuio] /') 2>&1 &
korvo_pid=$!
pids+=("$korvo_pid")
for _ in $(seq 200); do grep -q "Running..." "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "Running..." "$log" || { echo "korvo-tuio did not start" >&2; exit 1; }

scripts_dir=$root/driver/scripts
if [ "$emulated" = 1 ]; then
  say "The emulated touch screen plays its gesture: one finger drags across, then two fingers pinch"
  echo "events /dev/input/event5 $scripts_dir/emulated-gesture.evemu" > "$work/screen.control"
  sleep 6
elif [ -f "$scripts_dir/drag.txt" ] && [ -f "$scripts_dir/pinch.txt" ]; then
  say "Touching: one finger drags across the display, then two fingers pinch"
  "$ctl" play "$scripts_dir/drag.txt"
  sleep 0.5
  "$ctl" play "$scripts_dir/pinch.txt"
else
  "$ctl" down 1 0 8000 32768
  for x in 16000 24000 32000 40000 48000 56000; do sleep 0.1; "$ctl" move 1 0 "$x" 32768; done
  sleep 0.1; "$ctl" up 1 0
fi
sleep 1

if [ "$stay" = 1 ]; then
  say "Running until Ctrl-C. Touch with: ZNKORVO_HOME=${ZNKORVO_HOME:-} $ctl down 1 0 30000 30000"
  wait "$korvo_pid" || true
else
  say "Demo done: asking korvo-tuio to quit (SIGTERM)"
  kill -TERM "$korvo_pid"
  status=0
  wait "$korvo_pid" || status=$?
  echo "korvo-tuio ended with exit code $status (15 = ended by SIGTERM)"
fi
