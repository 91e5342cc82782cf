#!/usr/bin/env bash
# Builds everything and runs every test. With TAV_SANITIZE=address or thread, in a sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
san="${TAV_SANITIZE:-}"
dir=build${san:+-$san}
# The build type is named, so a folder configured otherwise before comes back to the tests' own.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
