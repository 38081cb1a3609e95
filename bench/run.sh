#!/usr/bin/env bash
# Builds every benchmark program (RelWithDebInfo, in build-bench) and runs each one, printing its figures.
# Extra arguments go to every program, e.g. --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="$root/build-bench"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=ON >/dev/null
programs=$(find "$root/bench" -mindepth 2 -name CMakeLists.txt -exec sed -n 's/^ *add_executable(\([A-Za-z0-9_.-]*\).*/\1/p' {} \; | sort -u)
if [ -z "$programs" ]; then
  echo "No benchmark programs under bench/."
  exit 0
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j "$(nproc)" --target $programs

status=0
for program in $programs; do
  binary=$(find "$dir/bench" -type f -name "$program" -perm -u+x | head -n 1)
  echo "=== $program ==="
  if [ -z "$binary" ]; then
    echo "not built"
    status=1
    continue
  fi
  "$binary" "$@" || status=1
done
exit $status
