#!/usr/bin/env bash
# Group backups of a database whose write-ahead log lives on a second disk: PostgreSQL with its
# data on tavd's sda and its WAL on sdb (initdb --waldir), both host ext4, under pgbench; each
# group backup has a CHECKPOINT forced while it copies. Every group is restored and started as a
# crash would leave it: it must recover, hold the TPC-B invariant (the sums of the accounts',
# tellers' and branches' balances and of the history's deltas agree), pass pg_amcheck, and hold no
# data page newer than the end of its WAL (a state no crash can produce).
#
#   scripts/pg-group.sh [--groups N] [--keep]
#
# Runs as root (loop devices, mounts, FUSE), the database as the user postgres. Not in the test
# suite: it needs PostgreSQL and takes minutes. $TAV_BUILD_DIR names the build (default build).
# Exit 0 only when every check passed, 1 when one failed, 64 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
	echo "usage: $0 [--groups N] [--keep]" >&2
	exit 64
}
groups=5
keep=0
while [ $# -gt 0 ]; do
	case "$1" in
	--groups)
		[ $# -ge 2 ] || usage
		groups=$2
		shift 2
		;;
	--keep)
		keep=1
		shift
		;;
	*) usage ;;
	esac
done
[[ "$groups" =~ ^[1-9][0-9]*$ ]] || usage

image_size=1G
scale=10
clients=8
ready_wait_s=30
stop_wait_s=60

say() { printf '%s\n' "$*"; }
fail_setup() {
	say "pg-group: FAIL: $*" >&2
	exit 1
}
[ "$(id -u)" -eq 0 ] || fail_setup "run as root (loop devices, mounts and FUSE)"
id postgres >/dev/null 2>&1 || fail_setup "no user postgres to run the database as"
pgbin=${PG_BIN:-}
if [ -z "$pgbin" ]; then
	for d in /usr/lib/postgresql/*/bin; do [ -x "$d/postgres" ] && pgbin=$d; done
fi
{ [ -n "$pgbin" ] && [ -x "$pgbin/postgres" ]; } || fail_setup "PostgreSQL not found (set PG_BIN)"
for cmd in losetup mount umount mkfs.ext4 python3 runuser; do
	command -v "$cmd" >/dev/null || fail_setup "$cmd is missing"
done

build=${TAV_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tavd tavctl >/dev/null
tavd=$build/tools/tavd
tavctl=$build/tools/tavctl

W=$(mktemp -d "${TMPDIR:-/tmp}/tav-pg-group.XXXXXX")
chmod 755 "$W"
tavd_pid=""
bench_pid=""
mounts=()
loops=()
pg_dirs=() # data directories of running servers
prog=pg-group
# shellcheck source=scripts/host-lib.sh
. scripts/host-lib.sh

as_pg() { runuser -u postgres -- "$@"; }
pg_stop() { as_pg "$pgbin/pg_ctl" -D "$1" -m immediate -w stop >/dev/null 2>&1 || true; }

cleanup() {
	local i
	# The servers first: their clients then end on their own.
	for d in "${pg_dirs[@]}"; do pg_stop "$d"; done
	stop_pid "$bench_pid" INT "$stop_wait_s"
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do drop_mount "${mounts[i]}"; done
	for ((i = ${#loops[@]} - 1; i >= 0; i--)); do drop_loop "${loops[i]}"; done
	if [ -n "$tavd_pid" ] && kill -0 "$tavd_pid" 2>/dev/null; then
		timeout 30 "$tavctl" shutdown --socket "$W/tavd.sock" >/dev/null 2>&1 || true
		stop_pid "$tavd_pid" TERM "$stop_wait_s"
	fi
	"$tavd" --cleanup --fuse "$W/fuse" >/dev/null 2>&1 || true
	if [ "$keep" -eq 0 ] && ! grep -q " $W/" /proc/mounts; then rm -rf "$W"; fi
}
trap cleanup EXIT

mount_at() { # device dir
	mkdir -p "$2"
	mount "$1" "$2" || fail_setup "mount $1 $2 failed"
	mounts+=("$2")
}

truncate -s "$image_size" "$W/sda.img" "$W/sdb.img"
mkdir -p "$W/fuse" "$W/state"
"$tavd" --disk sda="$W/sda.img" --disk sdb="$W/sdb.img" --fuse "$W/fuse" --socket "$W/tavd.sock" \
	--state-dir "$W/state" >"$W/tavd.out" 2>"$W/tavd.err" &
tavd_pid=$!
wait_ready

attach "$W/fuse/sda" --direct-io=on || fail_setup "losetup of sda failed"
dev_a=$attached
attach "$W/fuse/sdb" --direct-io=on || fail_setup "losetup of sdb failed"
dev_b=$attached
mkfs.ext4 -q -F "$dev_a"
mkfs.ext4 -q -F "$dev_b"
mount_at "$dev_a" "$W/data"
mount_at "$dev_b" "$W/wal"
chown postgres: "$W/data" "$W/wal"

port=55432
sock=$W/sock # the servers' sockets
mkdir -p "$sock"
chown postgres: "$sock"
as_pg "$pgbin/initdb" -D "$W/data/pg" --waldir "$W/wal/pg_wal" >/dev/null
start_pg() { # dir port
	as_pg "$pgbin/pg_ctl" -D "$1" -w -t 300 -l "$1.log" \
		-o "-p $2 -k $sock -c listen_addresses='' -c checkpoint_timeout=30s" start >/dev/null
}
start_pg "$W/data/pg" "$port" || { tail -n5 "$W/data/pg.log" >&2; fail_setup "the database did not start"; }
pg_dirs+=("$W/data/pg")
psql_at() { as_pg psql -X -q -h "$sock" -p "$1" -d postgres -v ON_ERROR_STOP=1 -At -c "$2"; }
psql_at "$port" "CREATE EXTENSION IF NOT EXISTS amcheck" >/dev/null
as_pg "$pgbin/pgbench" -q -h "$sock" -p "$port" -i -s "$scale" postgres >/dev/null 2>&1 ||
	fail_setup "pgbench -i failed"
as_pg "$pgbin/pgbench" -h "$sock" -p "$port" -c "$clients" -j 4 -T 100000 postgres >"$W/pgbench.out" 2>&1 &
bench_pid=$!
sleep 5

# The end of the valid WAL of a stopped data directory, and the newest LSN of any page of its
# relation files: a page newer than the WAL is what only two separate instants can produce.
wal_end() { # data dir, WAL dir
	local redo
	redo=$("$pgbin/pg_controldata" -D "$1" | sed -n "s/^Latest checkpoint's REDO location: *//p" || true)
	[ -n "$redo" ] || return 0
	# pg_waldump reads from the checkpoint's redo point until the WAL ends, which it says as the
	# position of the first record that is not valid.
	"$pgbin/pg_waldump" -p "$2" -s "$redo" 2>&1 >/dev/null | grep -oE 'at [0-9A-F]+/[0-9A-F]+' | tail -n1 | sed 's/^at //' || true
}
newest_page() { # data dir
	python3 - "$1" <<'EOF'
import os, struct, sys
top, best = sys.argv[1], 0
for sub in ("base", "global"):
    for d, _, files in os.walk(os.path.join(top, sub)):
        for f in files:
            if not f.split(".")[0].isdigit() or "_" in f:
                continue
            with open(os.path.join(d, f), "rb") as fh:
                while True:
                    page = fh.read(8192)
                    if len(page) < 8192:
                        break
                    hi, lo = struct.unpack_from("<II", page, 0)
                    best = max(best, (hi << 32) | lo)
print("%X/%X" % (best >> 32, best & 0xFFFFFFFF))
EOF
}
lsn_num() { local h=${1%/*} l=${1#*/}; echo $(((16#$h << 32) | 16#$l)); }

failed=0
check() { # what verdict detail
	say "   $1: $2${3:+ ($3)}"
	[ "$2" = PASS ] || failed=1
}

for ((n = 1; n <= groups; n++)); do
	say "== group backup $n"
	# A checkpoint completes while the group is copied: what separate backups could not survive.
	(
		sleep 0.3
		psql_at "$port" "CHECKPOINT" >/dev/null 2>&1 || true
	) &
	cp_pid=$!
	if ! "$tavctl" backup --device sda --device sdb --repo "$W/repo" --socket "$W/tavd.sock" --json >"$W/g$n.json"; then
		cat "$W/g$n.json" >&2
		fail_setup "group backup $n failed"
	fi
	wait "$cp_pid" || true
	group=$(grep -oE '"group": *"[0-9a-f-]+"' "$W/g$n.json" | head -n1 | sed -E 's/.*"([0-9a-f-]+)"$/\1/')
	window=$(grep -oE '"window_ms": *[0-9.e+-]+' "$W/g$n.json" | head -n1 | sed 's/.*: *//')
	say "   group $group, frozen together for $window ms"

	out=$W/r$n
	mkdir -p "$out"
	"$tavctl" restore --repo "$W/repo" --group "$group" --out-dir "$out" --no-progress >/dev/null ||
		{ check "group $n restore" FAIL "tavctl restore --group failed"; continue; }
	attach "$out/sda.img" || fail_setup "losetup of the restored sda failed"
	ra=$attached
	attach "$out/sdb.img" || fail_setup "losetup of the restored sdb failed"
	rb=$attached
	mount_at "$ra" "$out/data"
	mount_at "$rb" "$out/wal"
	# The restored data directory names the original WAL directory.
	ln -sfn "$out/wal/pg_wal" "$out/data/pg/pg_wal"
	rm -f "$out/data/pg/postmaster.pid"
	end=$(wal_end "$out/data/pg" "$out/wal/pg_wal")
	newest=$(newest_page "$out/data/pg")
	if [ -n "$end" ] && [ "$(lsn_num "$newest")" -le "$(lsn_num "$end")" ]; then
		check "group $n pages" PASS "newest page $newest, WAL up to $end"
	else
		check "group $n pages" FAIL "newest page $newest, WAL up to ${end:-?}"
	fi
	rport=$((port + n))
	if start_pg "$out/data/pg" "$rport"; then
		pg_dirs+=("$out/data/pg")
		check "group $n starts" PASS
		sums=$(psql_at "$rport" "SELECT (SELECT sum(abalance) FROM pgbench_accounts), (SELECT sum(bbalance) FROM pgbench_branches), (SELECT sum(tbalance) FROM pgbench_tellers), (SELECT coalesce(sum(delta), 0) FROM pgbench_history)")
		IFS='|' read -r sa sb st sh <<<"$sums"
		if [ "$sa" = "$sb" ] && [ "$sb" = "$st" ] && [ "$st" = "$sh" ]; then
			check "group $n TPC-B" PASS "every sum $sa"
		else
			check "group $n TPC-B" FAIL "$sums"
		fi
		if as_pg "$pgbin/pg_amcheck" -h "$sock" -p "$rport" -d postgres --heapallindexed >"$out/amcheck.out" 2>&1; then
			check "group $n pg_amcheck" PASS
		else
			check "group $n pg_amcheck" FAIL "$(head -n3 "$out/amcheck.out" | tr '\n' ' ')"
		fi
		pg_stop "$out/data/pg"
	else
		check "group $n starts" FAIL "$(tail -n3 "$out/data/pg.log" | tr '\n' ' ')"
	fi
	drop_mount "$out/wal"
	drop_mount "$out/data"
	drop_loop "$rb"
	drop_loop "$ra"
	rm -f "$out"/*.img
done

[ "$failed" -eq 0 ] && say "pg-group: PASS ($groups groups)" || say "pg-group: FAIL"
exit "$failed"
