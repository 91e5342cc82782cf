#!/usr/bin/env bash
# Sets up, builds and runs the main job on its embedded default. The Release build lives in
# build-release, next to the benchmarks of the same build type; build/ stays the tests' own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target tavctl -j"$(nproc)"
exec "$dir/tools/tavctl" demo "$@"
