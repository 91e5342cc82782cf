#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian packages).
#   --s3   also the Ceph daemons and tools that scripts/ceph-dev.sh runs for the S3 tests (about
#          15 s more to install, and some hundred MiB): only where those tests are to run.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libext2fs-dev e2fsprogs libcli11-dev
	libfuse3-dev fuse3 nlohmann-json3-dev libxxhash-dev libssl-dev libzstd-dev fio xfsprogs btrfs-progs util-linux libcurl4-openssl-dev python3 jq bsdextrautils)
apt_opts=()
if [ "${1:-}" = --s3 ]; then
	pkgs=(ceph-mon ceph-osd radosgw ceph-common python3 curl)
	# No recommended packages: the daemons need none, and they would pull in the manager's web stack.
	apt_opts=(--no-install-recommends)
fi
missing=()
for p in "${pkgs[@]}"; do
	dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	sudo=""
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${apt_opts[@]}" "${missing[@]}" </dev/null
fi
