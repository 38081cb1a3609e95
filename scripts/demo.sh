#!/usr/bin/env bash
# Builds the program. (The full demo with the driver stand-in comes with the tray program.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-plain -j "$(nproc)"
