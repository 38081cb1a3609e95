#!/usr/bin/env bash
# Builds every fuzz target of tests/fuzz (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz, then runs each, one after another, for SECONDS (default 60) on its seed corpus. Prints one
# line per target (name, runs, coverage, corpus, result) and exits non-zero on any crash, leak or timeout.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      (the targets: all by default)
# The seeds (tests/fuzz/corpus/NAME) are run first, every one of them: inputs that once found a fault stay
# there. What a run finds that is new goes to build-fuzz/corpus/NAME, a crashing input to
# build-fuzz/artifacts/, the whole output to build-fuzz/logs/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
only=" $* "
case $seconds in
'' | *[!0-9]*)
  echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
  ;;
esac
dir=$root/build-fuzz

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja -DKORVO_BUILD_FUZZ=ON -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
mkdir -p "$dir/logs" "$dir/artifacts"
failed=0
while read -r name; do
  [ -n "$name" ] || continue
  [ "$only" = "  " ] || [[ $only == *" $name "* ]] || continue
  seeds=$root/tests/fuzz/corpus/$name
  mkdir -p "$dir/corpus/$name" "$seeds"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$dir/artifacts/$name-")
  [ -f "$root/tests/fuzz/$name.dict" ] && args+=(-dict="$root/tests/fuzz/$name.dict")
  # Options of a target's own, one a line: libFuzzer's ("-close_fd_mask=3" for one that writes a usage text
  # each run) and the environment's ("ASAN_OPTIONS=...": full allocation stacks, which cost a tenfold slower
  # run, only where a suppression must see inside Qt).
  environment=()
  if [ -f "$root/tests/fuzz/$name.options" ]; then
    while read -r option; do
      case $option in
      -*) args+=("$option") ;;
      *=*) environment+=("$option") ;;
      esac
    done <"$root/tests/fuzz/$name.options"
  fi
  log=$dir/logs/$name.log
  status=0
  env "${environment[@]}" "$dir/fuzz_$name" "${args[@]}" "$dir/corpus/$name" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(sed -n 's/.* corp: \([0-9]*\/[^ ]*\).*/\1/p' <<<"$last")
  result="no crash"
  if [ "$status" != 0 ]; then
    failed=1
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then
      result="TIMEOUT"
    elif grep -q 'ERROR: LeakSanitizer' "$log"; then
      result="LEAK"
    else
      result="CRASH"
    fi
    result="$result (exit $status; see $log)"
  fi
  printf '%-20s runs %10s  cov %6s  ft %6s  corpus %-12s %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "${corpus:-?}" "$result"
done <"$dir/fuzz-targets.txt"
exit "$failed"
