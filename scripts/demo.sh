#!/usr/bin/env bash
# Sets up, builds and runs the main job on its embedded default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tavctl -j"$(nproc)"
exec build/tools/tavctl demo "$@"
