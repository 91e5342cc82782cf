#!/usr/bin/env bash
# Builds everything and runs every test (arguments go to ctest: -L s3, -R NAME). With
# TAV_SANITIZE=address or thread, in a sanitizer build.
# The S3 tests (label s3) and the host tests of a fleet on one bucket (label host) run against a Ceph
# cluster of this run's own (scripts/ceph-dev.sh), started before ctest and stopped at the end
# whatever happens; where its packages cannot be installed they say so and are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
san="${TAV_SANITIZE:-}"
dir=build${san:+-$san}
# The build type is named, so a folder configured otherwise before comes back to the tests' own.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
if scripts/deps.sh --s3 </dev/null >&2; then
	cluster=$(scripts/ceph-dev.sh start)
	eval "$cluster"
	unset cluster
	trap '"$root/scripts/ceph-dev.sh" stop "$TAV_CEPH_DIR" || true' EXIT
	trap 'exit 143' TERM
	trap 'exit 130' INT
else
	echo "s3 tests skipped: the Ceph packages cannot be installed here (scripts/deps.sh --s3)"
fi
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
