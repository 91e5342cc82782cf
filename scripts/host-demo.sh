#!/usr/bin/env bash
# The host demo: the host's own kernel runs ext4 and XFS on a disk of the simulated machine, served
# by tavd through FUSE and a loop device, under a live workload; tavctl takes a full and then an
# incremental backup of it; each restored point must equal the raw copy taken at its freeze, mount
# (replaying the journal or log), hold every file the workload's log says it must, and pass the
# file system's own check.
#
#   scripts/host-demo.sh [--fs ext4|xfs|both] [--keep]
#
# Runs as root (loop devices, mounts, FUSE). $TAV_BUILD_DIR names the build (default
# build-release). Exit 0 only when every check passed, 1 when one failed, 64 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
	echo "usage: $0 [--fs ext4|xfs|both] [--keep]" >&2
	exit 64
}

fs_choice=both
keep=0
while [ $# -gt 0 ]; do
	case "$1" in
	--fs)
		[ $# -ge 2 ] || usage
		fs_choice=$2
		shift 2
		;;
	--fs=*)
		fs_choice=${1#--fs=}
		shift
		;;
	--keep)
		keep=1
		shift
		;;
	-h | --help) usage ;;
	*) usage ;;
	esac
done
case "$fs_choice" in
ext4 | xfs) fs_list=("$fs_choice") ;;
both) fs_list=(ext4 xfs) ;;
*) usage ;;
esac

# Timings of the run; the whole demo takes a few minutes.
image_size=512M
warmup_s=5        # live writes before the first backup
between_s=5       # live writes between the backups
ready_wait_s=30   # tavd's "ready" line
stop_wait_s=60    # a workload or tavd ending after it was asked to
fio_job_size=16m  # per fio job, 4 jobs
# At most about 150 MiB of files (a quarter of them up to 4 KiB): with fio's 64 MiB the disk never
# fills, however fast the host is.
hostload_files=6000
hostload_max_bytes=65536

say() { printf '%s\n' "$*"; }
fail_setup() {
	say "host-demo: FAIL: $*" >&2
	exit 1
}

[ "$(id -u)" -eq 0 ] || fail_setup "run as root (loop devices, mounts and FUSE)"
[ -c /dev/fuse ] || fail_setup "/dev/fuse is missing"
# What is missing is installed first, as scripts/demo.sh does; the checks below then name what
# still is not there.
say "== installing what is missing (scripts/deps.sh)"
scripts/deps.sh || fail_setup "scripts/deps.sh could not install the packages"
for cmd in cmake ninja losetup mount umount mkfs.ext4 e2fsck mkfs.xfs xfs_repair fio fusermount3 timeout truncate; do
	command -v "$cmd" >/dev/null || fail_setup "$cmd is missing after scripts/deps.sh"
done

build=${TAV_BUILD_DIR:-build-release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
say "== building tavd, tavctl and hostload in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tavd tavctl hostload
tavd=$build/tools/tavd
tavctl=$build/tools/tavctl
hostload=$build/tools/hostload

top=$(mktemp -d "${TMPDIR:-/tmp}/tav-host-demo.XXXXXX")

# What the run of one file system holds; cleanup gives back all of it.
W=""
tavd_pid=""
fio_pid=""
hostload_pid=""
mounts=()
loops=()

# Results: "fs|check|PASS or FAIL|detail" lines, and one readable line per backup.
results=()
declare -A backup_line finished

record() {
	results+=("$1|$2|$3|$4")
	say "   $2: $3${4:+ ($4)}"
}

# The background processes, mounts and loop devices of a run, and tavd's ready line.
# shellcheck source=scripts/host-lib.sh
prog=host-demo
. scripts/host-lib.sh

# Gives back everything the current file system's run holds, in the reverse order of taking it.
cleanup_run() {
	[ -n "$W" ] || return 0
	local i
	stop_pid "$fio_pid" INT "$stop_wait_s"
	stop_pid "$hostload_pid" INT "$stop_wait_s"
	fio_pid=""
	hostload_pid=""
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do drop_mount "${mounts[i]}"; done
	for ((i = ${#loops[@]} - 1; i >= 0; i--)); do drop_loop "${loops[i]}"; done
	if [ -n "$tavd_pid" ] && kill -0 "$tavd_pid" 2>/dev/null; then
		timeout 30 "$tavctl" shutdown --socket "$W/tavd.sock" >/dev/null 2>&1 || true
		stop_pid "$tavd_pid" TERM "$stop_wait_s"
	fi
	tavd_pid=""
	# Also when tavd died: its FUSE mount is then still there, but no test on the path can see it.
	"$tavd" --cleanup --fuse "$W/fuse" | sed 's/^/   /' || say "host-demo: tavd --cleanup --fuse $W/fuse failed" >&2
	if [ "$keep" -eq 0 ]; then
		if grep -q " $W/" /proc/mounts; then
			say "host-demo: something is still mounted under $W; leaving it" >&2
		else
			rm -rf "$W"
		fi
	fi
	W=""
}

print_summary() {
	local fs line lfs name verdict detail failed=0
	say ""
	say "== host demo summary"
	for fs in "${fs_list[@]}"; do
		if [ -z "${finished[$fs]:-}" ]; then
			say "$fs: not run to the end"
			failed=1
		else
			say "$fs"
		fi
		[ -z "${backup_line[$fs:1]:-}" ] || printf '  %-22s %s\n' "backup 1" "${backup_line[$fs:1]}"
		[ -z "${backup_line[$fs:2]:-}" ] || printf '  %-22s %s\n' "backup 2" "${backup_line[$fs:2]}"
		for line in "${results[@]}"; do
			IFS='|' read -r lfs name verdict detail <<<"$line"
			[ "$lfs" = "$fs" ] || continue
			printf '  %-22s %s%s\n' "$name" "$verdict" "${detail:+  $detail}"
			[ "$verdict" = PASS ] || failed=1
		done
	done
	return "$failed"
}

on_exit() {
	local rc=$?
	set +e
	trap - EXIT INT TERM
	cleanup_run
	if [ "$keep" -eq 1 ]; then
		say "host-demo: work dirs kept under $top"
	else
		rmdir "$top" 2>/dev/null || say "host-demo: $top is not empty; leaving it" >&2
	fi
	if print_summary && [ "$rc" -eq 0 ]; then
		say "host demo: all checks passed"
		exit 0
	fi
	say "host demo: FAILED"
	exit 1
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A number or a string field of a one-object JSON reply; empty when it is not there.
json_num() { grep -oE "\"$2\": *-?[0-9]+" "$1" | head -n1 | sed -E 's/.*: *//' || true; }
json_str() { grep -oE "\"$2\": *\"([^\"\\\\]|\\\\.)*\"" "$1" | head -n1 | sed -E 's/^[^:]*: *"//; s/"$//; s/\\(.)/\1/g' || true; }

human() { numfmt --to=iec-i --suffix=B "${1:-0}" 2>/dev/null || echo "${1:-?} B"; }

backup() { # fs n
	local fs=$1 n=$2 out="$W/backup$2.json" kind reason
	say "== $fs: backup $n"
	if ! "$tavctl" backup --device sda --repo "$W/repo" --raw-copy "$W/snap$n.raw" --socket "$W/tavd.sock" \
		--json >"$out"; then
		sed 's/^/   /' "$out" >&2 || true
		fail_setup "backup $n of $fs failed"
	fi
	kind=$(json_str "$out" kind)
	reason=$(json_str "$out" reason)
	[ -n "$kind" ] || fail_setup "backup $n of $fs: no kind in $(cat "$out")"
	backup_line[$fs:$n]="$kind${reason:+ ($reason)}, read $(human "$(json_num "$out" bytes_read)"), stored $(human "$(json_num "$out" bytes_stored)"), freeze $(json_num "$out" freeze_ms) ms, point $(json_str "$out" id)"
	say "   ${backup_line[$fs:$n]}"
}

# Restores point n and checks it: equal to the raw copy at its freeze, mountable, the workload's
# files as its log says, and a clean file system after the replay.
verify_point() { # fs n
	local fs=$1 n=$2 js="$W/backup$2.json" point fstart fend img="$W/restored-$2.img" copy="$W/replayed-$2.img"
	local mnt="$W/check-$2" dev out rc opts=()
	say "== $fs: verifying point $n"
	# The point's id in the chunk store (the reply's only "id").
	point=$(json_str "$js" id)
	fstart=$(json_num "$js" freeze_start_ns)
	fend=$(json_num "$js" freeze_end_ns)
	if [ -z "$point" ] || [ -z "$fstart" ] || [ -z "$fend" ]; then
		record "$fs" "point $n restore" FAIL "backup reply lacks the point's id or freeze times"
		return
	fi
	if ! out=$("$tavctl" restore --repo "$W/repo" --point "$point" --out "$img" 2>&1); then
		record "$fs" "point $n restore" FAIL "$(tail -n1 <<<"$out")"
		return
	fi
	# A full point of an ext4 keeps only the blocks in use; free blocks come back as zeros.
	if out=$("$tavctl" compare "$img" "$W/snap$n.raw" 2>&1); then
		record "$fs" "point $n image" PASS "restored = raw copy at the freeze (${out#same: })"
	else
		record "$fs" "point $n image" FAIL "$out"
	fi

	cp --sparse=always "$img" "$copy"
	if ! attach "$copy"; then
		record "$fs" "point $n mount" FAIL "losetup of $copy failed"
		return
	fi
	dev=$attached
	mkdir -p "$mnt"
	# The copy has the UUID of the file system it was taken from.
	if [ "$fs" = xfs ]; then opts=(-o nouuid); fi
	if ! out=$(mount "${opts[@]}" "$dev" "$mnt" 2>&1); then
		record "$fs" "point $n mount" FAIL "$out"
		drop_loop "$dev"
		return
	fi
	mounts+=("$mnt")
	rc=0
	out=$("$hostload" check --dir "$mnt/files" --log "$W/hostload.log" --freeze-start "$fstart" \
		--freeze-end "$fend" 2>&1) || rc=$?
	# The summary line goes into the record; the problems, if any, follow it.
	tail -n +2 <<<"$out" | sed 's/^/   /'
	if [ "$rc" -eq 0 ]; then
		record "$fs" "point $n files" PASS "$(head -n1 <<<"$out" | sed 's/^hostload check: //')"
	else
		record "$fs" "point $n files" FAIL "$(head -n1 <<<"$out" | sed 's/^hostload check: //')"
	fi
	drop_mount "$mnt"
	drop_loop "$dev"

	rc=0
	if [ "$fs" = ext4 ]; then
		out=$(e2fsck -fn "$copy" 2>&1) || rc=$?
	else
		out=$(xfs_repair -n -f "$copy" 2>&1) || rc=$?
	fi
	if [ "$rc" -eq 0 ]; then
		record "$fs" "point $n fsck" PASS "after the replay"
	else
		printf '%s\n' "$out" | tail -n 15 | sed 's/^/   /'
		record "$fs" "point $n fsck" FAIL "exit status $rc"
	fi
}

run_fs() { # fs
	local fs=$1 dev kind2 reason2 rc
	W=$(mktemp -d "$top/$fs.XXXXXX")
	mounts=()
	loops=()
	say ""
	say "== $fs: work dir $W"
	truncate -s "$image_size" "$W/disk.img"
	mkdir -p "$W/fuse" "$W/mnt"
	"$tavd" --disk "sda=$W/disk.img" --fuse "$W/fuse" --socket "$W/tavd.sock" >"$W/tavd.out" 2>"$W/tavd.err" &
	tavd_pid=$!
	wait_ready
	say "   tavd ready (pid $tavd_pid)"

	attach "$W/fuse/sda" --direct-io=on || fail_setup "losetup of $W/fuse/sda failed"
	dev=$attached
	say "   $W/fuse/sda on $dev"
	if [ "$fs" = ext4 ]; then
		mkfs.ext4 -q "$dev"
		mount "$dev" "$W/mnt"
	else
		mkfs.xfs -q "$dev"
		mount "$dev" "$W/mnt"
	fi
	mounts+=("$W/mnt")
	mkdir -p "$W/mnt/fio"

	say "== $fs: live workload (fio and hostload)"
	fio --name=live --directory="$W/mnt/fio" --rw=randwrite --bs=4k --size="$fio_job_size" --numjobs=4 \
		--fsync=1 --ioengine=psync --time_based --runtime=900 --group_reporting \
		--output="$W/fio.log" >/dev/null 2>"$W/fio.err" &
	fio_pid=$!
	"$hostload" write --dir "$W/mnt/files" --log "$W/hostload.log" --tasks 2 --files "$hostload_files" \
		--max-bytes "$hostload_max_bytes" >"$W/hostload.out" 2>&1 &
	hostload_pid=$!
	sleep "$warmup_s"
	kill -0 "$fio_pid" 2>/dev/null || fail_setup "fio ended early: $(tail -n3 "$W/fio.err" 2>/dev/null)"

	backup "$fs" 1
	say "== $fs: tavctl status"
	"$tavctl" status --socket "$W/tavd.sock" | sed 's/^/   /' || record "$fs" "status" FAIL "tavctl status failed"
	sleep "$between_s"
	backup "$fs" 2
	kind2=$(json_str "$W/backup2.json" kind)
	reason2=$(json_str "$W/backup2.json" reason)
	if [ "$kind2" = incremental ]; then
		record "$fs" "backup 2 incremental" PASS ""
	else
		record "$fs" "backup 2 incremental" FAIL "it was ${kind2:-?}: ${reason2:-no reason given}"
	fi

	say "== $fs: stopping the workload"
	stop_pid "$fio_pid" INT "$stop_wait_s"
	status_of "$fio_pid" 1
	rc=$exit_rc
	fio_pid=""
	# fio ends with 128 and more when it stops at a signal; its report tells whether its writes failed.
	if [ "$rc" -ne 0 ] && [ "$rc" -lt 128 ] || ! grep -q 'err= *0' "$W/fio.log" || grep -qE 'err= *[1-9]' "$W/fio.log"; then
		record "$fs" "fio" FAIL "exit status $rc: $(tail -n3 "$W/fio.err" 2>/dev/null)"
	fi
	stop_pid "$hostload_pid" INT "$stop_wait_s"
	status_of "$hostload_pid" 1
	rc=$exit_rc
	hostload_pid=""
	sed 's/^/   /' "$W/hostload.out"
	if [ "$rc" -eq 0 ]; then
		record "$fs" "workload" PASS "$(grep -oE 'write: IOPS=[^,]*' "$W/fio.log" | head -n1)"
	else
		record "$fs" "workload" FAIL "hostload exit status $rc"
	fi
	drop_mount "$W/mnt"
	drop_loop "$dev"

	timeout 60 "$tavctl" shutdown --socket "$W/tavd.sock" | sed 's/^/   /' || say "host-demo: tavctl shutdown failed" >&2
	status_of "$tavd_pid" "$stop_wait_s"
	rc=$exit_rc
	if [ "$rc" -eq 0 ]; then
		record "$fs" "tavd exit" PASS "0, no kernel memory leaked"
		tavd_pid=""
	else
		sed 's/^/   tavd: /' "$W/tavd.err" | tail -n 20 >&2
		record "$fs" "tavd exit" FAIL "exit status $rc"
	fi

	verify_point "$fs" 1
	verify_point "$fs" 2
	cleanup_run
	finished[$fs]=1
}

for fs in "${fs_list[@]}"; do
	run_fs "$fs"
done
