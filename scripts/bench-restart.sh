#!/usr/bin/env bash
# The cost of a restart of tavd: bytes read and stored, and time, of the first backup after a clean
# restart (its change records continued: an incremental) and after a crash (SIGKILL: the records
# are lost, so a content-compared backup), against a plain full backup of the same device, each
# with 1 % of the device written since the last point. The host's ext4 on a disk of the machine,
# served by tavd through FUSE and a loop device.
# A table goes to stdout and one JSON line per case to $build/bench-restart.jsonl.
#
#   scripts/bench-restart.sh [--size SIZE] [--keep]
#
# Runs as root (loop devices, mounts, FUSE), under the host tests' lock. $TAV_BUILD_DIR names the
# build (default build). Exit 0 when every figure was measured, 1 on a failure, 64 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

size=1G
keep=0
while [ $# -gt 0 ]; do
	case "$1" in
	--size) [ $# -ge 2 ] || exit 64; size=$2; shift 2 ;;
	--keep) keep=1; shift ;;
	*) echo "usage: $0 [--size SIZE] [--keep]" >&2; exit 64 ;;
	esac
done
# What the run needs, installed when missing, as the other scripts do.
"$root/scripts/deps.sh" >&2
for cmd in losetup mount umount mkfs.ext4 jq column truncate flock; do
	command -v "$cmd" >/dev/null || { echo "$cmd is needed" >&2; exit 1; }
done
build=$root/${TAV_BUILD_DIR:-build}
tavd=$build/tools/tavd
tavctl=$build/tools/tavctl
[ -x "$tavd" ] && [ -x "$tavctl" ] || { echo "build $build first" >&2; exit 1; }
jsonl=$build/bench-restart.jsonl
: >"$jsonl"

exec 9>/tmp/tav-host.lock
flock 9

dir=$(mktemp -d /tmp/tav-bench-restart.XXXXXX)
mkdir -p "$dir/fuse" "$dir/state" "$dir/mnt"
img=$dir/sda.img
truncate -s "$size" "$img"
pid=""
loop=""

detach() {
	if mountpoint -q "$dir/mnt"; then umount "$dir/mnt" || umount -l "$dir/mnt"; fi
	if [ -n "$loop" ]; then losetup -d "$loop" || true; loop=""; fi
}
cleanup() {
	detach
	if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
	"$tavd" --cleanup --fuse "$dir/fuse" --state-dir "$dir/state" >/dev/null 2>&1 || true
	[ "$keep" = 1 ] || rm -rf "$dir"
}
trap cleanup EXIT

runs=0
start() {
	runs=$((runs + 1))
	log=$dir/tavd.$runs.log
	"$tavd" --disk "sda=$img" --fuse "$dir/fuse" --socket "$dir/sock" --state-dir "$dir/state" >"$log" 2>&1 &
	pid=$!
	for _ in $(seq 300); do
		grep -q "tavd: ready" "$log" && return 0
		sleep 0.1
	done
	echo "tavd did not start:" >&2
	cat "$log" >&2
	exit 1
}
attach() {
	loop=$(losetup --find --show --direct-io=on "$dir/fuse/sda")
	[ "${1:-}" = fresh ] && mkfs.ext4 -q -F "$loop"
	mount "$loop" "$dir/mnt"
}
write_mib() { # NAME MIB
	head -c "$(($2 << 20))" /dev/urandom >"$dir/mnt/$1"
	sync "$dir/mnt/$1"
}
backup() { # REPO
	"$tavctl" backup --socket "$dir/sock" --device sda --repo "$1" --json | tail -n 1
}

bytes=$(stat -c %s "$img")
one_percent=$(((bytes / 100) >> 20))
[ "$one_percent" -ge 1 ] || one_percent=1

start
attach fresh
write_mib base $(((bytes >> 20) / 2))
backup "$dir/repo" >/dev/null

figure() { # CASE REPLY
	jq -c --arg case "$1" --argjson changed "$((one_percent << 20))" \
		'{figure: "restart_cost", case: $case, kind, changed_bytes: $changed, device_bytes, bytes_read, bytes_stored, took_ms, reason}' <<<"$2" >>"$jsonl"
}

# A clean restart: the host unmounts and detaches, tavd stops and starts again.
write_mib one 1 && write_mib clean "$one_percent"
detach
"$tavctl" shutdown --socket "$dir/sock" >/dev/null
wait "$pid"
pid=""
start
attach
figure "after a clean restart" "$(backup "$dir/repo")"

# A crash: the records since the last point die with the service.
write_mib crash "$one_percent"
detach
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=""
"$tavd" --cleanup --fuse "$dir/fuse" --state-dir "$dir/state" >/dev/null
start
attach
figure "after a crash" "$(backup "$dir/repo")"

# The same device into a repository without its points: a plain full.
figure "plain full" "$(backup "$dir/repo-full")"

jq -rs '(.[] | select(.case == "plain full")) as $f |
	["case", "kind", "read MiB", "stored MiB", "ms", "read/full", "stored/full", "ms/full"],
	(.[] | [.case, .kind, (.bytes_read / 1048576 | floor), (.bytes_stored / 1048576 | floor), (.took_ms | floor),
		(.bytes_read / $f.bytes_read * 1000 | floor / 1000), (.bytes_stored / $f.bytes_stored * 1000 | floor / 1000),
		(.took_ms / $f.took_ms * 1000 | floor / 1000)]) | @tsv' "$jsonl" | column -t -s $'\t'
