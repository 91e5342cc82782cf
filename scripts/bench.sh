#!/usr/bin/env bash
# Builds the benchmarks in Release (build-release) and runs them: a table, then one JSON line per
# figure ({"name","value","unit","repetitions"[,"ratio_to","ratio"] and the figure's own fields:
# "iqr", "pairs", "decided" of a paired ratio, "stored_us", "queue_peak", "queue_bounded" of a
# write figure, ...), also kept in build-release/bench.jsonl. Exits 1 when a scenario could not
# run from a clean machine. Arguments go to the bench program:
#   --quick            smaller scenarios, 3 repetitions (a smoke run)
#   --reps=N           repetitions of the scenario figures, the fewest pairs of a ratio (default 5)
#   --max-pairs=N      the most interleaved pairs a ratio gets while its IQR is wider than its
#                      target's margin (default 4 x reps, 2 x with --quick)
#   --filter=TEXT      only the figures whose name contains TEXT
# TAV_BENCH_CPUS=0,1 runs the program on those CPUs only (taskset), for steadier ratios on a
# shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target tav_bench -j"$(nproc)" >&2
pin=()
if [[ -n "${TAV_BENCH_CPUS:-}" ]]; then
	pin=(taskset -c "$TAV_BENCH_CPUS")
fi
exec "${pin[@]}" "$dir/bench/tav_bench" --json="$dir/bench.jsonl" "$@"
