#!/usr/bin/env bash
# Compiles and links the Windows platform code (src/platform/win) with the 32-bit mingw cross compiler, as
# 32-bit as the driver, with the project's warnings as errors. The program cannot run here: building it is
# the check. Exits 77 when the compiler is missing (package g++-mingw-w64-i686-posix).
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${MINGW_CXX:-i686-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is not installed (package g++-mingw-w64-i686-posix)"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -Isrc/platform \
  src/platform/win/*.cpp tests/platform/windows/link_check.cpp \
  -static -lpsapi -lshell32 -luser32 -o "$out/link_check.exe"
echo "Windows platform code compiles and links ($cxx)"
