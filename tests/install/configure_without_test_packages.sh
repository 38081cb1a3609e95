#!/usr/bin/env bash
# Every configure line of the README and docs/ works with only the build's packages installed: the test and
# benchmark packages are hidden from cmake, and the configure must pass and say that it left the tests and
# benchmarks out. A line that insists on the tests (-DKORVO_BUILD_TESTS=ON, written after the test packages'
# install) must fail then instead of building without them.
# Usage: configure_without_test_packages.sh SOURCE_DIR
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
# The configure lines: indented commands that configure the build folder from the source.
mapfile -t lines < <(grep -hE '^\s+cmake -S \. -B build( |$)' "$source/README.md" "$source"/docs/*.md |
    sed -e 's/^\s*//' -e 's/\s*#.*$//')
grep -qE '^\s+cmake -S \. -B build( |$)' "$source/README.md" || fail "no configure line found in the README"
n=0
for line in "${lines[@]}"; do
    n=$((n + 1))
    read -ra words <<<"$line"
    # cmake -S . -B build ...: the source and the build folder become this test's.
    args=(-S "$source" -B "$work/build-$n" "${words[@]:5}")
    echo "configuring as written: $line"
    if [[ " $line " == *" -DKORVO_BUILD_TESTS=ON "* ]]; then
        if out=$(cd "$source" && cmake "${args[@]}" "${hidden[@]}" 2>&1); then
            fail "\"$line\" configured without GoogleTest:
$out"
        fi
        continue
    fi
    out=$(cd "$source" && cmake "${args[@]}" "${hidden[@]}" 2>&1) || fail "\"$line\" failed:
$out"
    if [[ " $line " != *" -DKORVO_BUILD_TESTS=OFF "* ]]; then
        grep -q "The tests are left out: GoogleTest or umockdev was not found" <<<"$out" ||
            fail "\"$line\" did not say the tests were left out:
$out"
        [ ! -e "$work/build-$n/tests" ] || fail "\"$line\" configured the tests without GoogleTest"
    fi
    if [[ " $line " != *" -DKORVO_BUILD_BENCH=OFF "* ]]; then
        grep -q "The benchmarks are left out: Google Benchmark was not found" <<<"$out" ||
            fail "\"$line\" did not say the benchmarks were left out:
$out"
    fi
done
echo "PASS: ${#lines[@]} configure lines"
