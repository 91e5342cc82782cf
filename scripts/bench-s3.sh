#!/usr/bin/env bash
# The S3 figures: raw PUT and GET throughput of 4 MiB objects and the cost of an existence check (a
# HEAD against a listing), measured by bench/s3 in Release against the S3 service the AWS_*
# variables name, or else against a Ceph dev cluster started for this run and stopped after it
# (scripts/ceph-dev.sh). A table goes to stderr, one JSON line per figure to stdout and to
# build-release/bench-s3.jsonl. Arguments go to tav_s3_bench (--threads=N, --objects=N, --reps=N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" --target tav_s3_bench -j"$(nproc)" >&2
if [ -z "${AWS_ENDPOINT_URL:-}" ]; then
	scripts/deps.sh --s3 >&2
	cluster=$(scripts/ceph-dev.sh start)
	eval "$cluster"
	unset cluster
	trap 'scripts/ceph-dev.sh stop "$TAV_CEPH_DIR" || true' EXIT
	trap 'exit 143' TERM
	trap 'exit 130' INT
fi
"$dir/bench/tav_s3_bench" --json="$dir/bench-s3.jsonl" "$@"
