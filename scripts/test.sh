#!/usr/bin/env bash
# Builds and runs every test: a plain build, then AddressSanitizer+UndefinedBehaviorSanitizer, then
# ThreadSanitizer. "--quick" runs the plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-test-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# Full stacks for allocations: Qt is built without frame pointers, and the leak suppressions name functions
# deep inside it.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

results=()
failed=0
run_suite() { # name, "ctest arguments", cmake arguments...
  local name=$1 ctest_args=$2
  shift 2
  local dir="$root/build-$name" started built status=passed
  started=$(date +%s)
  built=$started
  echo "=== $name build ==="
  if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BUILD_TESTS=ON "$@" ||
    ! cmake --build "$dir" -j "$jobs"; then
    status="FAILED (build)"
  else
    built=$(date +%s)
    echo "=== $name tests ==="
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 $ctest_args || status="FAILED (tests)"
  fi
  [ "$status" = passed ] || failed=1
  local ended
  ended=$(date +%s)
  results+=("$(printf '%-6s %s in %dm%02ds (build %dm%02ds, tests %dm%02ds)' "$name" "$status" \
    $(((ended - started) / 60)) $(((ended - started) % 60)) $(((built - started) / 60)) \
    $(((built - started) % 60)) $(((ended - built) / 60)) $(((ended - built) % 60)))")
}

# A failing suite does not stop the others: every suite runs and says how it went at the end.
run_suite plain ""
if [ "${1:-}" != "--quick" ]; then
  # The sanitized suites run the tests of our own code: the driver and its helper, the core, the TUIO
  # servers and streams, the receiver's pipeline, the tray's threads and the headless program. They leave
  # out, and do not build, what only repeats the plain suite's checks of windows, desktops, the install
  # and the manual pages: tests labelled "once" (browser, compositor, package install, the Windows cross
  # build) and "desktop" (the program on an X server, where Qt's uninstrumented xcb and D-Bus threads also
  # make ThreadSanitizer report inside Qt; see tests/e2e/CMakeLists.txt), and the folders that
  # KORVO_BUILD_DESKTOP_TESTS=OFF drops (tests/CMakeLists.txt).
  sanitized=(-DKORVO_BUILD_BENCH=OFF -DKORVO_BUILD_DESKTOP_TESTS=OFF)
  run_suite asan "-LE desktop|once" -DKORVO_SANITIZE=address "${sanitized[@]}"
  # "dbus": tests against stand-in D-Bus peers, where Qt D-Bus hands messages between threads through
  # libdbus's locks, which ThreadSanitizer cannot see.
  run_suite tsan "-LE desktop|once|dbus" -DKORVO_SANITIZE=thread "${sanitized[@]}"
fi
echo "=== summary ==="
printf '%s\n' "${results[@]}"
if [ "$failed" != 0 ]; then
  echo "Some test suites failed."
  exit 1
fi
echo "All test suites passed."
