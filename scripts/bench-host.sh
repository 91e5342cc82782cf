#!/usr/bin/env bash
# Host benchmarks: the host's own kernel runs ext4 and XFS on a disk of the simulated machine, served
# by tavd through FUSE and a loop device, and fio measures it the way a user of the driver would:
#   - 4 KiB random writes (IOPS) and 1 MiB sequential writes (bandwidth) with no session, under a
#     fresh session (first writes of their blocks) and again under it (rewrites), in interleaved
#     pairs: each ratio is the median of the pairs with its interquartile range, and one whose range
#     is wider than its target's margin (as the machine benchmarks judge it) says it is not decided;
#   - reads of the snapshot's tav<N> file against reads of the source device's file, 1 MiB
#     sequential and 4 KiB random, of blocks the session left untouched and of preserved ones;
#   - the freeze window of the mounted file system while fio writes with an fsync after each write,
#     beside the file system's own freeze (fsfreeze -f then -u of the same mount under the same fio
#     load, no driver involved), in the same rounds;
#   - a steady fio writer (4 KiB random writes at a fixed rate) while a backup with a raw copy reads
#     the whole snapshot, against the same writer alone for as long: its latency (p50, p99, max) and
#     rate, the ratio being that of the p99s;
#   - the same writes and reads on a host btrfs (a loop device on a plain sparse file, no tavd and
#     no driver), with `btrfs subvolume snapshot` of the subvolume that holds the fio files in the
#     place of a session: host.btrfs.* figures, beside the driver's in the same run. Snapshot reads
#     read the snapshot's copy of the sequential file against the live file (.snap.untouched
#     before the live file is rewritten, .snap.preserved after).
# A table goes to stdout and one JSON line per figure to $build/bench-host.jsonl.
#
#   scripts/bench-host.sh [--fs ext4|xfs|both] [--quick] [--pairs N] [--size SIZE] [--keep]
#                         [--only writes,reads,freeze,during,btrfs]
#
# --only runs only the named parts (default: all of them).
#
# Runs as root (loop devices, mounts, FUSE). $TAV_BUILD_DIR names the build (default
# build-release). Exit 0 when every figure was measured, 1 on a failure, 64 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
	echo "usage: $0 [--fs ext4|xfs|both] [--quick] [--pairs N] [--size SIZE] [--keep] [--only writes,reads,freeze,during,btrfs]" >&2
	exit 64
}

fs_choice=both
keep=0
quick=0
pairs=""
image_size=2G
only=writes,reads,freeze,during,btrfs
while [ $# -gt 0 ]; do
	case "$1" in
	--only)
		[ $# -ge 2 ] || usage
		only=$2
		shift 2
		;;
	--only=*)
		only=${1#--only=}
		shift
		;;
	--fs)
		[ $# -ge 2 ] || usage
		fs_choice=$2
		shift 2
		;;
	--fs=*)
		fs_choice=${1#--fs=}
		shift
		;;
	--pairs)
		[ $# -ge 2 ] || usage
		pairs=$2
		shift 2
		;;
	--pairs=*)
		pairs=${1#--pairs=}
		shift
		;;
	--size)
		[ $# -ge 2 ] || usage
		image_size=$2
		shift 2
		;;
	--size=*)
		image_size=${1#--size=}
		shift
		;;
	--quick)
		quick=1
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
for part in ${only//,/ }; do
	case "$part" in writes | reads | freeze | during | btrfs) ;; *) usage ;; esac
done
wants() { [[ ",$only," == *",$1,"* ]]; }
case "$fs_choice" in
ext4 | xfs) fs_list=("$fs_choice") ;;
both) fs_list=(ext4 xfs) ;;
*) usage ;;
esac

# What one run measures. Every write run writes its whole file set exactly once (fio's random map
# visits each block once), so a first-write run under a session writes only unpreserved blocks
# and the rewrite run after it only blocks that run preserved; the runtime is a cap, not the
# measure. The file set is laid out before any session, so no run allocates blocks.
if [ "$quick" -eq 1 ]; then
	: "${pairs:=3}"
	rand_jobs=4 rand_size=16m     # per job: 4096 writes
	seq_jobs=1 seq_size=256m
	read_runtime=300ms            # per read run (reads change nothing: they may wrap)
	freeze_n=5
else
	: "${pairs:=6}"
	rand_jobs=4 rand_size=64m     # per job: 16384 writes
	seq_jobs=1 seq_size=1g
	read_runtime=500ms
	freeze_n=15
fi
case "$pairs" in '' | *[!0-9]* | 0) usage ;; esac
[ "$pairs" -ge 2 ] || {
	echo "bench-host: --pairs needs at least 2 (an interquartile range of one pair says nothing)" >&2
	exit 64
}
rand_depth=16
seq_depth=4
live_size=64m      # per job of the writers during the freezes, 4 jobs
steady_iops=1000   # the steady writer's pace during and without a backup
run_cap_s=120      # no fio run may take longer: a run that does is a failure, not a figure
ready_wait_s=30
stop_wait_s=60

say() { printf '%s\n' "$*"; }
# A step's heading, with the seconds the run has taken so far.
step() { printf '== [%3ds] %s\n' "$SECONDS" "$*"; }
fail_setup() {
	say "bench-host: FAIL: $*" >&2
	exit 1
}

[ "$(id -u)" -eq 0 ] || fail_setup "run as root (loop devices, mounts and FUSE)"
[ -c /dev/fuse ] || fail_setup "/dev/fuse is missing"
# What is missing is installed first, as scripts/demo.sh does; the checks below then name what
# still is not there.
say "== installing what is missing (scripts/deps.sh)"
scripts/deps.sh || fail_setup "scripts/deps.sh could not install the packages"
for cmd in cmake ninja losetup mount umount mkfs.ext4 mkfs.xfs mkfs.btrfs btrfs fio filefrag fusermount3 timeout truncate \
	fsfreeze; do
	command -v "$cmd" >/dev/null || fail_setup "$cmd is missing after scripts/deps.sh"
done
# The control socket and fio's JSON reports are read with python3; nothing here speaks the socket
# without it.
command -v python3 >/dev/null ||
	fail_setup "python3 is missing: it speaks the control socket and reads fio's JSON reports"
# The interpreter itself, not a wrapper that finds it on every call.
python=$(python3 -c 'import json, socket, sys; print(sys.executable)' 2>/dev/null) && [ -x "$python" ] ||
	fail_setup "python3 cannot run or import json and socket"

build=${TAV_BUILD_DIR:-build-release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
say "== building tavd and tavctl in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tavd tavctl >/dev/null
tavd=$build/tools/tavd
tavctl=$build/tools/tavctl
# $TAV_TOOLS_BUILD names another build's tavd and tavctl to measure (an A/B against an older
# commit's, built from its own tree); the figures still go to $build.
if [ -n "${TAV_TOOLS_BUILD:-}" ]; then
	tavd=$TAV_TOOLS_BUILD/tools/tavd
	tavctl=$TAV_TOOLS_BUILD/tools/tavctl
	[ -x "$tavd" ] && [ -x "$tavctl" ] || fail_setup "no tavd and tavctl in $TAV_TOOLS_BUILD"
	say "== measuring the tavd and tavctl of $TAV_TOOLS_BUILD"
fi
jsonl=$build/bench-host.jsonl

# The file sets must fit the file system, with room for its metadata and journal or log.
bytes_of() { numfmt --from=iec "${1^^}"; }
need=$(($(bytes_of "$rand_size") * rand_jobs + $(bytes_of "$seq_size") * seq_jobs + $(bytes_of "$live_size") * 4))
[ $((need * 5 / 4)) -le "$(bytes_of "$image_size")" ] ||
	fail_setup "--size $image_size is too small for $((need >> 20)) MiB of fio files (give at least $((need * 5 / 4 >> 20))M)"

top=$(mktemp -d "${TMPDIR:-/tmp}/tav-bench-host.XXXXXX")
raw=$top/raw.tsv # fs, figure, pair, value: every measurement, summed up at the end
: >"$raw"
helper=$top/helper.py

# The helper: the control socket, fio's reports and the figures.
cat >"$helper" <<'EOF'
import json, socket, sys, time


def ask(path, request):
    """Sends one request line and returns (reply, seconds until the reply line arrived)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)
    s.connect(path)
    t0 = time.monotonic()
    s.sendall((json.dumps(request) + "\n").encode())
    buf = b""
    while not buf.endswith(b"\n"):
        got = s.recv(65536)
        if not got:
            break
        buf += got
    took = time.monotonic() - t0
    s.close()
    return json.loads(buf.decode() or '{"ok": false, "error": "no reply"}'), took


def cmd_ask(argv):
    # ask SOCKET JSON: the reply on stdout, with "call_ms" added; exit 1 when it is not ok.
    reply, took = ask(argv[0], json.loads(argv[1]))
    reply["call_ms"] = took * 1e3
    print(json.dumps(reply))
    return 0 if reply.get("ok") else 1


def cmd_field(argv):
    # field FILE KEY...: fields of a JSON object in FILE, one a line, empty when absent.
    with open(argv[0]) as f:
        obj = json.load(f)
    for k in argv[1:]:
        v = obj.get(k)
        print("" if v is None else v)
    return 0


def cmd_fio(argv):
    # fio REPORT read|write: "iops MiB/s errors ios max_clat_ms max_sync_ms" over the report's jobs:
    # sums, and the longest completion of one I/O and of one fsync.
    with open(argv[0]) as f:
        text = f.read()
    # fio may print notes before its JSON.
    rep = json.loads(text[text.index("{"):])
    kind = argv[1]
    iops = bw = clat_max = sync_max = 0.0
    errors = ios = 0
    for j in rep["jobs"]:
        d = j[kind]
        iops += d["iops"]
        bw += d["bw_bytes"] / 1048576.0
        ios += d["total_ios"]
        errors += j.get("error", 0)
        c = d.get("clat_ns") or d.get("lat_ns") or {}
        clat_max = max(clat_max, c.get("max", 0) / 1e6)
        sync_max = max(sync_max, (j.get("sync") or {}).get("lat_ns", {}).get("max", 0) / 1e6)
    print("%.6g %.6g %d %d %.6g %.6g" % (iops, bw, errors, ios, clat_max, sync_max))
    return 0


def cmd_fio_lat(argv):
    # fio-lat REPORT: "p50_ms p99_ms max_ms iops errors ios" of the writes of the report's jobs
    # (one job: its completion latency percentiles).
    with open(argv[0]) as f:
        text = f.read()
    rep = json.loads(text[text.index("{"):])
    j = rep["jobs"][0]
    d = j["write"]
    c = d.get("clat_ns") or d.get("lat_ns") or {}
    pc = c.get("percentile", {})
    def at(q):
        for k, v in pc.items():
            if abs(float(k) - q) < 1e-6:
                return v / 1e6
        return 0.0
    print("%.6g %.6g %.6g %.6g %d %d" % (at(50.0), at(99.0), c.get("max", 0) / 1e6, d["iops"], j.get("error", 0),
                                         d["total_ios"]))
    return 0


def cmd_fio_jobs(argv):
    # fio-jobs REPORT read|write: "name iops MiB/s errors ios" per job name, clones summed, in order.
    with open(argv[0]) as f:
        text = f.read()
    rep = json.loads(text[text.index("{"):])
    kind = argv[1]
    sums, order = {}, []
    for j in rep["jobs"]:
        d = j[kind]
        n = j["jobname"]
        if n not in sums:
            sums[n] = [0.0, 0.0, 0, 0]
            order.append(n)
        s = sums[n]
        s[0] += d["iops"]
        s[1] += d["bw_bytes"] / 1048576.0
        s[2] += j.get("error", 0)
        s[3] += d["total_ios"]
    for n in order:
        s = sums[n]
        print("%s %.6g %.6g %d %d" % (n, s[0], s[1], s[2], s[3]))
    return 0


def spread(v):
    """Median and quartiles, interpolated between ranks (as the bench harness does)."""
    v = sorted(v)
    if not v:
        return None
    def at(q):
        x = q * (len(v) - 1)
        i = int(x)
        return v[i] + (v[i + 1] - v[i]) * (x - i) if i + 1 < len(v) else v[i]
    return {"median": at(0.5), "q1": at(0.25), "q3": at(0.75), "n": len(v), "max": v[-1]}


def cmd_report(argv):
    # report RAW JSONL: the table on stdout and one JSON line per figure.
    raw, out = argv[0], argv[1]
    data = {}  # (fs, figure) -> {pair: value}
    order = []
    with open(raw) as f:
        for line in f:
            fs, fig, pair, value = line.rstrip("\n").split("\t")
            key = (fs, fig)
            if key not in data:
                data[key] = {}
                order.append(key)
            data[key][int(pair)] = float(value)

    lines = []
    table = []

    def margin_of(target, ratio):
        # As the machine benchmarks judge a ratio: the distance to a target within 10 % of 1,
        # else 5 % of the target, or of the ratio itself when it has none.
        if target:
            return abs(target - 1) if abs(target - 1) <= 0.1 else 0.05 * target
        return 0.05 * ratio

    def emit(fs, fig, unit, note, ratio_of=None, higher_is_faster=True, extra=None, shown_base=None,
             target=None):
        vals = data.get((fs, fig))
        if not vals:
            return
        s = spread(list(vals.values()))
        name = "host.%s.%s" % (fs, fig)
        j = {"name": name, "value": round(s["median"], 6), "unit": unit, "repetitions": s["n"]}
        shown = ""
        if ratio_of:
            base = data.get((fs, ratio_of), {})
            # A time ratio: how many times longer the measured side takes than its baseline.
            rs = [(base[p] / vals[p]) if higher_is_faster else (vals[p] / base[p])
                  for p in sorted(vals) if p in base and base[p] > 0 and vals[p] > 0]
            r = spread(rs)
            if r:
                j.update({"ratio_to": "host.%s.%s" % (fs, shown_base or ratio_of), "ratio": round(r["median"], 6),
                          "iqr": round(r["q3"] - r["q1"], 6), "q1": round(r["q1"], 6),
                          "q3": round(r["q3"], 6), "pairs": r["n"]})
                iqr = r["q3"] - r["q1"]
                margin = margin_of(target, r["median"])
                ok = r["n"] >= 2 and iqr < margin
                j.update({"margin": round(margin, 6), "decided": ok})
                if target:
                    j["target"] = target
                shown = "%.3fx (IQR %.3f, %d pairs%s)" % (r["median"], iqr, r["n"],
                                                          "" if ok else ", not decided: margin %.3f" % margin)
                if shown_base:
                    # The baseline measured beside it, in the same pass.
                    j["baseline_value"] = round(spread(list(base.values()))["median"], 6)
        else:
            j.update({"q1": round(s["q1"], 6), "q3": round(s["q3"], 6), "iqr": round(s["q3"] - s["q1"], 6),
                      "max": round(s["max"], 6)})
            shown = "IQR %.3f, max %.3f (%d)" % (s["q3"] - s["q1"], s["max"], s["n"])
        j.update(extra or {})
        lines.append(j)
        table.append((name, "%.4g %s" % (s["median"], unit), shown, note))

    for fs in sorted({k[0] for k in order}, key=lambda x: [k[0] for k in order].index(x)):
        for w, unit in (("rand4k", "IOPS"), ("seq1m", "MiB/s")):
            emit(fs, "fio.%s.plain" % w, unit, "no session")
            emit(fs, "fio.%s.first" % w, unit, "first writes under a fresh session", "fio.%s.plain" % w,
                 target=4.0 if w == "seq1m" else None)
            emit(fs, "fio.%s.rewrite" % w, unit, "rewrites of preserved blocks", "fio.%s.plain" % w,
                 target=1.05)
        for w, unit in (("seq1m", "MiB/s"), ("rand4k", "IOPS")):
            emit(fs, "fio.read.%s.source" % w, unit, "reads of the source device's file")
            emit(fs, "fio.read.%s.tav.untouched" % w, unit, "snapshot reads, blocks untouched",
                 "fio.read.%s.source" % w, target=1.6)
            emit(fs, "fio.read.%s.tav.preserved" % w, unit, "snapshot reads, blocks preserved",
                 "fio.read.%s.source_b" % w, shown_base="fio.read.%s.source" % w, target=2.0)
            emit(fs, "fio.read.%s.snap.untouched" % w, unit, "the snapshot's file, not yet rewritten live",
                 "fio.read.%s.source" % w)
            emit(fs, "fio.read.%s.snap.preserved" % w, unit, "the snapshot's file, rewritten live",
                 "fio.read.%s.source_b" % w, shown_base="fio.read.%s.source" % w)
        emit(fs, "freeze.freeze_ms", "ms", "reply: the freeze itself (jiffy clock)")
        emit(fs, "freeze.frozen_ms", "ms", "reply: just before the freeze to just after the thaw (jiffy clock)")
        emit(fs, "freeze.window", "ms", "host clock around the session's start, freeze included")
        # The file system's own freeze in the same rounds; with it, what the driver's window adds.
        fz, win = data.get((fs, "freeze.fs_only"), {}), data.get((fs, "freeze.window"), {})
        added = spread([win[p] - fz[p] for p in sorted(fz) if p in win])
        emit(fs, "freeze.fs_only", "ms", "fsfreeze -f + -u of the same mount, same fio load, no driver",
             extra={"window_added_ms": round(added["median"], 6), "window_added_q1": round(added["q1"], 6),
                    "window_added_q3": round(added["q3"], 6), "window_added_target_ms": 5.0,
                    "window_added_ok": added["median"] <= 5.0} if added else None)
        emit(fs, "freeze.snapshot_call", "ms", "snapshot request to its reply")
        emit(fs, "freeze.fio_max_write", "ms", "longest fio write while the freezes ran")
        emit(fs, "fio.steady_alone", "ms", "p99 of a steady 4 KiB writer alone",
             extra={k: round(spread(list(data[(fs, "fio.steady_alone." + k)].values()))["median"], 6)
                    for k in ("p50_ms", "max_ms", "iops") if (fs, "fio.steady_alone." + k) in data})
        if (fs, "fio.during_backup.max_ms") in data:
            worst = max(data[(fs, "fio.during_backup.max_ms")].values())
            ex = {k: round(spread(list(data[(fs, "fio.during_backup." + k)].values()))["median"], 6)
                  for k in ("p50_ms", "max_ms", "iops", "backup_ms") if (fs, "fio.during_backup." + k) in data}
            ex.update({"worst_max_ms": round(worst, 6), "stall_target_ms": 100, "no_stall": worst <= 100})
            emit(fs, "fio.during_backup", "ms", "p99 of the same writer while a backup with a raw copy runs",
                 "fio.steady_alone", higher_is_faster=False, extra=ex, target=2.0)
        emit(fs, "freeze.fio_max_fsync", "ms", "longest fio fsync while the freezes ran")

    with open(out, "w") as f:
        for j in lines:
            f.write(json.dumps(j, separators=(",", ":")) + "\n")
    w0 = max([len(t[0]) for t in table] + [10])
    for t in table:
        print("%-*s %14s  %-34s %s" % (w0, t[0], t[1], t[2], t[3]))
    return 0


sys.exit({"ask": cmd_ask, "field": cmd_field, "fio": cmd_fio, "fio-jobs": cmd_fio_jobs, "fio-lat": cmd_fio_lat,
          "report": cmd_report}[sys.argv[1]](sys.argv[2:]))
EOF

# What the run of one file system holds; cleanup gives back all of it.
W=""
frozen_mnt=""
fio_dir=""      # where the write workloads' files live
snap_kind=tav   # what a "session" of the write figures is: tav (a driver session) or btrfs
tavd_pid=""
fio_pid=""
sessions=()
mounts=()
loops=()

# shellcheck source=scripts/host-lib.sh
prog=bench-host
. scripts/host-lib.sh

# One request on the control socket; the reply goes to the file named, and the call fails when the
# reply is not ok.
ask() { # reply-file json
	"$python" "$helper" ask "$W/tavd.sock" "$2" >"$1"
}
field() { "$python" "$helper" field "$@"; }

# Session ids of this run, released by cleanup when a step failed with one still open.
snapshot_id=""
take_snapshot() { # reply-file
	ask "$1" '{"verb":"snapshot","device":"sda"}' || fail_setup "snapshot of sda: $(cat "$1")"
	snapshot_id=$(field "$1" id)
	[ -n "$snapshot_id" ] || fail_setup "snapshot reply without an id: $(cat "$1")"
	sessions+=("$snapshot_id")
}
release() { # id [reply-file]
	local id=$1 out=${2:-$W/release.json} keeps=() x
	ask "$out" "{\"verb\":\"release\",\"id\":$id}" || fail_setup "release of session $id: $(cat "$out")"
	for x in "${sessions[@]}"; do [ "$x" = "$id" ] || keeps+=("$x"); done
	sessions=("${keeps[@]}")
}

cleanup_run() {
	[ -n "$W" ] || return 0
	local i
	# A freeze of our own that a failure left in place: thaw it before anything else, or the
	# writers and the unmount below would wait for ever.
	if [ -n "$frozen_mnt" ]; then
		fsfreeze -u "$frozen_mnt" 2>/dev/null || true
		frozen_mnt=""
	fi
	stop_pid "$fio_pid" INT "$stop_wait_s"
	fio_pid=""
	if [ -n "$tavd_pid" ] && kill -0 "$tavd_pid" 2>/dev/null; then
		for i in "${sessions[@]}"; do
			"$python" "$helper" ask "$W/tavd.sock" "{\"verb\":\"release\",\"id\":$i}" >/dev/null 2>&1 ||
				say "bench-host: release of session $i failed" >&2
		done
	fi
	sessions=()
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do drop_mount "${mounts[i]}"; done
	for ((i = ${#loops[@]} - 1; i >= 0; i--)); do drop_loop "${loops[i]}"; done
	if [ -n "$tavd_pid" ] && kill -0 "$tavd_pid" 2>/dev/null; then
		timeout 30 "$tavctl" shutdown --socket "$W/tavd.sock" >/dev/null 2>&1 || true
		stop_pid "$tavd_pid" TERM "$stop_wait_s"
	fi
	tavd_pid=""
	if [ -d "$W/fuse" ]; then
		"$tavd" --cleanup --fuse "$W/fuse" | sed 's/^/   /' || say "bench-host: tavd --cleanup --fuse $W/fuse failed" >&2
	fi
	if [ "$keep" -eq 0 ]; then
		if grep -q " $W/" /proc/mounts; then
			say "bench-host: something is still mounted under $W; leaving it" >&2
		else
			rm -rf "$W"
		fi
	fi
	W=""
}

declare -A finished
on_exit() {
	local rc=$?
	set +e
	trap - EXIT INT TERM
	cleanup_run
	if [ -s "$raw" ]; then
		say ""
		say "== host benchmarks (ratios: time ratio to the baseline, median of pairs)"
		"$python" "$helper" report "$raw" "$jsonl" && say "(one JSON line per figure in $jsonl)"
	fi
	for fs in "${fs_list[@]}"; do
		[ -n "${finished[$fs]:-}" ] || { say "bench-host: $fs: not run to the end" >&2; rc=1; }
	done
	if [ "$keep" -eq 1 ]; then
		say "bench-host: work dirs kept under $top"
	else
		rm -f "$raw" "$helper"
		rmdir "$top" 2>/dev/null || say "bench-host: $top is not empty; leaving it" >&2
	fi
	[ "$rc" -eq 0 ] || { say "bench-host: FAILED"; exit 1; }
	exit 0
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One fio run in the foreground; its summary ("iops MiB/s errors ios max_clat_ms max_sync_ms") in
# fio_result.
# A run that fails, reports errors, or does less than all of its I/O is a failure of the bench.
fio_result=""
run_fio() { # label read|write expected-ios|0 fio-options...
	local label=$1 kind=$2 want=$3 out="$W/fio-$1.json" errs ios
	shift 3
	if ! timeout $((run_cap_s + 30)) fio --output-format=json --output="$out" --runtime="$run_cap_s" \
		--group_reporting=0 "$@" >/dev/null 2>"$W/fio-$label.err"; then
		tail -n 5 "$W/fio-$label.err" >&2
		fail_setup "fio $label failed"
	fi
	fio_result=$("$python" "$helper" fio "$out" "$kind") || fail_setup "fio $label: unreadable report $out"
	read -r _ _ errs ios _ <<<"$fio_result"
	[ "$errs" -eq 0 ] || fail_setup "fio $label: $errs errors"
	if [ "$want" -gt 0 ] && [ "$ios" -lt "$want" ]; then
		fail_setup "fio $label: $ios of $want I/Os within the ${run_cap_s}s cap"
	fi
}

# The write workloads: the file set is the same for every run of a workload.
ios_of() { # size-with-suffix block-bytes jobs
	echo $(($(numfmt --from=iec "${1^^}") * $3 / $2))
}
write_opts() { # workload
	local common=(--directory="$fio_dir" --direct=1 --ioengine=libaio --randrepeat=1 --overwrite=1)
	if [ "$1" = rand4k ]; then
		echo "${common[@]}" --name=rand4k --rw=randwrite --bs=4k --size="$rand_size" --numjobs="$rand_jobs" \
			--iodepth="$rand_depth"
	else
		echo "${common[@]}" --name=seq1m --rw=write --bs=1m --size="$seq_size" --numjobs="$seq_jobs" \
			--iodepth="$seq_depth"
	fi
}
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$raw"; }

write_figures() { # fs workload
	local fs=$1 w=$2 col=0 want p opts
	# shellcheck disable=SC2207
	opts=($(write_opts "$w"))
	if [ "$w" = rand4k ]; then
		want=$(ios_of "$rand_size" 4096 "$rand_jobs")
	else
		want=$(ios_of "$seq_size" 1048576 "$seq_jobs")
		col=1
	fi
	# Lays the files out (every block allocated and written) before any session.
	run_fio "$w-layout" write "$want" "${opts[@]}"
	local v
	for ((p = 1; p <= pairs; p++)); do
		local began=$SECONDS
		run_fio "$w-plain-$p" write "$want" "${opts[@]}"
		read -ra v <<<"$fio_result"
		record "$fs" "fio.$w.plain" "$p" "${v[col]}"
		local plain=${v[col]}
		if [ "$snap_kind" = btrfs ]; then
			btrfs_snapshot "$W/mnt/snap"
		else
			take_snapshot "$W/snap.json"
		fi
		run_fio "$w-first-$p" write "$want" "${opts[@]}"
		read -ra v <<<"$fio_result"
		record "$fs" "fio.$w.first" "$p" "${v[col]}"
		local first=${v[col]}
		run_fio "$w-rewrite-$p" write "$want" "${opts[@]}"
		read -ra v <<<"$fio_result"
		record "$fs" "fio.$w.rewrite" "$p" "${v[col]}"
		if [ "$snap_kind" = btrfs ]; then
			btrfs_drop "$W/mnt/snap"
		else
			release "$snapshot_id"
		fi
		say "   $w pair $p: plain $plain, first $first, rewrite ${v[col]} $([ "$w" = rand4k ] && echo IOPS || echo MiB/s) ($((SECONDS - began)) s)"
	done
}

# The device range of the largest extent of a file, in bytes: "offset length".
largest_extent() { # file
	filefrag -v "$1" | awk -F: '
		/blocks of [0-9]+ bytes/ { match($0, /blocks of [0-9]+ bytes/); split(substr($0, RSTART, RLENGTH), w, " "); bs = w[3] }
		$1 ~ /^ *[0-9]+$/ && NF >= 4 {
			split($3, r, "[.][.]"); len = $4 + 0
			if (len > best) { best = len; start = r[1] + 0 }
		}
		END { if (best > 0 && bs > 0) printf "%d %d\n", start * bs, best * bs }'
}

# Reads of the snapshot's file against reads of the source's, over the same device range: one fio
# invocation runs every pair's jobs one after another (stonewall), source and snapshot in turn, so
# the pairs stay interleaved without a fio start between them. The source side of each pass is
# its own baseline ("source" in the untouched pass, "source_b" in the preserved one): the
# preserving rewrite may have moved the source's figures.
read_pass() { # fs label tav-file offset length [source-file snapshot-name]
	local fs=$1 label=$2 tav=$3 off=$4 len=$5 src=${6:-$W/fuse/sda} snapname=${7:-tav}
	local p f file job="$W/read-$2.fio" out="$W/fio-read-$2.json"
	local name jobname iops mib errs ios
	cat >"$job" <<-JOB
		[global]
		direct=1
		ioengine=libaio
		offset=$off
		size=$len
		time_based
		runtime=$read_runtime
		randrepeat=1
		stonewall
	JOB
	for ((p = 1; p <= pairs; p++)); do
		for f in source tav; do
			name=$f
			[ "$f" = source ] && [ "$label" != untouched ] && name=source_b
			[ "$f" = tav ] && name=$snapname.$label
			file=$src
			[ "$f" = source ] || file=$tav
			printf '[seq1m.%s.%d]\nfilename=%s\nrw=read\nbs=1m\niodepth=%d\n' "$name" "$p" "$file" "$seq_depth" >>"$job"
			printf '[rand4k.%s.%d]\nfilename=%s\nrw=randread\nbs=4k\niodepth=%d\nnumjobs=%d\n' "$name" "$p" \
				"$file" "$rand_depth" "$rand_jobs" >>"$job"
		done
	done
	if ! timeout $((pairs * 4 * 30 + 60)) fio --readonly --output-format=json --output="$out" "$job" \
		>/dev/null 2>"$W/fio-read-$label.err"; then
		tail -n 5 "$W/fio-read-$label.err" >&2
		fail_setup "fio reads ($label) failed"
	fi
	while read -r jobname iops mib errs ios; do
		[ "$errs" -eq 0 ] || fail_setup "fio reads: $jobname had $errs errors"
		[ "$ios" -gt 0 ] || fail_setup "fio reads: $jobname read nothing"
		p=${jobname##*.}
		name=${jobname%.*}
		case "$name" in
		seq1m.*) record "$fs" "fio.read.$name" "$p" "$mib" ;;
		*) record "$fs" "fio.read.$name" "$p" "$iops" ;;
		esac
	done < <("$python" "$helper" fio-jobs "$out" read || fail_setup "fio reads: unreadable report $out")
}

read_figures() { # fs
	local fs=$1 ext off len file opts
	# The sequential workload's file is one large extent on a fresh file system.
	file=$(find "$fio_dir" -name 'seq1m*' -type f | head -n1)
	[ -n "$file" ] || fail_setup "no file of the sequential workload to read"
	ext=$(largest_extent "$file")
	read -r off len <<<"$ext"
	[ -n "$len" ] && [ "$len" -ge 1048576 ] || fail_setup "no extent of $file to read (filefrag: '$ext')"
	len=$((len / 1048576 * 1048576))
	say "   reading $((len / 1048576)) MiB at device offset $off (the largest extent of $(basename "$file"))"
	take_snapshot "$W/snap.json"
	local tav
	tav=$(field "$W/snap.json" file)
	read_pass "$fs" untouched "$tav" "$off" "$len"
	# Every block of the range preserved: the file is rewritten whole under the session.
	# shellcheck disable=SC2207
	opts=($(write_opts seq1m))
	run_fio "read-preserve" write "$(ios_of "$seq_size" 1048576 "$seq_jobs")" "${opts[@]}"
	read_pass "$fs" preserved "$tav" "$off" "$len"
	release "$snapshot_id"
}

# The freeze window with fio writing (an fsync after each write). Each round takes a snapshot and
# releases it (the snapshot request's time, freeze included, as the client sees it), then takes a
# backup: the snapshot reply carries no freeze figures, the backup reply carries the driver's and
# the host clock's around the start. The first backup of the repository copies the used blocks
# (XFS: the whole device), the later ones only what changed.
freeze_figures() { # fs
	local fs=$1 i v kind f_ms fz_ms t0 t1 took call
	mkdir -p "$W/mnt/live" "$W/repo"
	fio --name=live --directory="$W/mnt/live" --rw=randwrite --bs=4k --size="$live_size" --numjobs=4 --fsync=1 \
		--ioengine=psync --time_based --runtime=600 --output-format=json --output="$W/fio-live.json" \
		>/dev/null 2>"$W/fio-live.err" &
	fio_pid=$!
	sleep 2
	kill -0 "$fio_pid" 2>/dev/null || fail_setup "fio ended early: $(tail -n3 "$W/fio-live.err")"
	for ((i = 1; i <= freeze_n; i++)); do
		take_snapshot "$W/snap.json"
		call=$(field "$W/snap.json" call_ms)
		record "$fs" freeze.snapshot_call "$i" "$call"
		release "$snapshot_id"
		ask "$W/backup.json" "{\"verb\":\"backup\",\"device\":\"sda\",\"repo\":\"$W/repo\"}" ||
			fail_setup "backup $i of $fs: $(cat "$W/backup.json")"
		{ read -r kind; read -r f_ms; read -r fz_ms; read -r t0; read -r t1; read -r took; } < <(field "$W/backup.json" \
			kind freeze_ms frozen_ms freeze_start_ns freeze_end_ns took_ms)
		record "$fs" freeze.freeze_ms "$i" "$f_ms"
		record "$fs" freeze.frozen_ms "$i" "$fz_ms"
		v=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
		record "$fs" freeze.window "$i" "$v"
		sleep 0.2
		# The same file system frozen and thawed by itself, under the same load.
		frozen_mnt=$W/mnt
		t0=$(date +%s%N)
		fsfreeze -f "$W/mnt" || fail_setup "fsfreeze -f $W/mnt failed"
		fsfreeze -u "$W/mnt" || fail_setup "fsfreeze -u $W/mnt failed"
		t1=$(date +%s%N)
		frozen_mnt=""
		local fs_ms
		fs_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
		record "$fs" freeze.fs_only "$i" "$fs_ms"
		printf '   freeze %d: snapshot call %.1f ms; backup (%s, %.0f ms): freeze %s ms, frozen %s ms, window %s ms; fsfreeze alone %s ms\n' \
			"$i" "$call" "$kind" "$took" "$f_ms" "$fz_ms" "$v" "$fs_ms"
		sleep 0.2
	done
	kill -0 "$fio_pid" 2>/dev/null || fail_setup "fio ended during the freezes: $(tail -n3 "$W/fio-live.err")"
	stop_pid "$fio_pid" INT "$stop_wait_s"
	status_of "$fio_pid" 5
	fio_pid=""
	local r
	r=$("$python" "$helper" fio "$W/fio-live.json" write) || fail_setup "fio live: unreadable report"
	read -ra v <<<"$r"
	[ "${v[2]}" -eq 0 ] || fail_setup "fio live: ${v[2]} errors"
	record "$fs" freeze.fio_max_write 1 "${v[4]}"
	record "$fs" freeze.fio_max_fsync 1 "${v[5]}"
	say "   $freeze_n freezes; fio during them: ${v[0]} IOPS, longest write ${v[4]} ms, longest fsync ${v[5]} ms"
}

# A steady writer while a backup with a raw copy of the whole snapshot runs, against the same
# writer alone for as long as that took; pairs in turn.
# Replaces the calling shell with fio: call it in a subshell or in the background, so that the
# pid of the background job is fio's own and a SIGINT reaches it.
steady_fio() { # label runtime-seconds|0 (0: until stopped)
	local label=$1 rt=$2 tb=()
	if [ "$rt" = 0 ]; then tb=(--runtime=600); else tb=(--runtime="${rt}s"); fi
	exec fio --name=steady --directory="$W/mnt/live" --rw=randwrite --bs=4k --size="$live_size" --direct=1 \
		--ioengine=psync --rate_iops="$steady_iops" --time_based "${tb[@]}" --percentile_list=50:99 \
		--output-format=json --output="$W/fio-$label.json" >/dev/null 2>"$W/fio-$label.err"
}
during_figures() { # fs
	local fs=$1 p t0 t1 b_ms r v
	mkdir -p "$W/mnt/live" "$W/repo"
	for ((p = 1; p <= pairs; p++)); do
		steady_fio "during-$p" 0 &
		fio_pid=$!
		sleep 0.5
		kill -0 "$fio_pid" 2>/dev/null || fail_setup "fio ended early: $(tail -n3 "$W/fio-during-$p.err")"
		t0=$(date +%s%N)
		ask "$W/backup.json" "{\"verb\":\"backup\",\"device\":\"sda\",\"repo\":\"$W/repo\",\"raw_copy\":\"$W/raw.img\"}" ||
			fail_setup "backup $p of $fs: $(cat "$W/backup.json")"
		t1=$(date +%s%N)
		stop_pid "$fio_pid" INT "$stop_wait_s"
		status_of "$fio_pid" 5
		fio_pid=""
		rm -f "$W/raw.img"
		b_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')
		r=$("$python" "$helper" fio-lat "$W/fio-during-$p.json") || fail_setup "fio during: unreadable report"
		read -ra v <<<"$r"
		[ "${v[4]}" -eq 0 ] || fail_setup "fio during: ${v[4]} errors"
		record "$fs" fio.during_backup "$p" "${v[1]}"
		record "$fs" fio.during_backup.p50_ms "$p" "${v[0]}"
		record "$fs" fio.during_backup.max_ms "$p" "${v[2]}"
		record "$fs" fio.during_backup.iops "$p" "${v[3]}"
		record "$fs" fio.during_backup.backup_ms "$p" "$b_ms"
		local d="p99 ${v[1]} ms, max ${v[2]} ms, ${v[3]} IOPS"
		# The same writer alone, as long as the writer ran above.
		(steady_fio "alone-$p" "$(awk -v a="$b_ms" 'BEGIN { printf "%.1f", a / 1e3 + 0.5 }')") ||
			fail_setup "fio alone failed: $(tail -n3 "$W/fio-alone-$p.err")"
		r=$("$python" "$helper" fio-lat "$W/fio-alone-$p.json") || fail_setup "fio alone: unreadable report"
		read -ra v <<<"$r"
		[ "${v[4]}" -eq 0 ] || fail_setup "fio alone: ${v[4]} errors"
		record "$fs" fio.steady_alone "$p" "${v[1]}"
		record "$fs" fio.steady_alone.p50_ms "$p" "${v[0]}"
		record "$fs" fio.steady_alone.max_ms "$p" "${v[2]}"
		record "$fs" fio.steady_alone.iops "$p" "${v[3]}"
		say "   during pair $p: backup $b_ms ms; writer during it: $d; alone: p99 ${v[1]} ms, max ${v[2]} ms, ${v[3]} IOPS"
	done
}

# btrfs snapshots of the subvolume $W/mnt/vol that holds the fio files, read-only.
btrfs_snapshot() { # path
	btrfs subvolume snapshot -r "$W/mnt/vol" "$1" >/dev/null || fail_setup "btrfs subvolume snapshot failed"
	sync -f "$W/mnt/vol"
}
btrfs_drop() { # path
	btrfs subvolume delete "$1" >/dev/null || fail_setup "btrfs subvolume delete $1 failed"
	# The deleted snapshot's extents are given back in the background: wait for it, so that the
	# next pair does not measure the cleaner.
	btrfs subvolume sync "$W/mnt" >/dev/null 2>&1 || true
}

# The write and read figures on a host btrfs on a loop device of a plain sparse file.
run_btrfs() {
	local dev file len live snap
	W=$(mktemp -d "$top/btrfs.XXXXXX")
	mounts=()
	loops=()
	sessions=()
	say ""
	step "btrfs: work dir $W"
	# Twice the service's image: the snapshot keeps every extent the first writes replace, so
	# the files are there twice until it is deleted.
	truncate -s "$image_size" "$W/disk.img"
	truncate -s "+$image_size" "$W/disk.img"
	mkdir -p "$W/mnt"
	attach "$W/disk.img" || fail_setup "losetup of $W/disk.img failed"
	dev=$attached
	mkfs.btrfs -q -f "$dev" >/dev/null || fail_setup "mkfs.btrfs $dev failed"
	mount "$dev" "$W/mnt"
	mounts+=("$W/mnt")
	btrfs subvolume create "$W/mnt/vol" >/dev/null || fail_setup "btrfs subvolume create failed"
	mkdir -p "$W/mnt/vol/fio"
	fio_dir=$W/mnt/vol/fio
	snap_kind=btrfs
	step "btrfs: 4 KiB random writes, $pairs pairs"
	write_figures btrfs rand4k
	step "btrfs: 1 MiB sequential writes, $pairs pairs"
	write_figures btrfs seq1m
	step "btrfs: reads of a snapshot's file against the live file"
	file=$(cd "$fio_dir" && find . -name 'seq1m*' -type f | head -n1)
	[ -n "$file" ] || fail_setup "no file of the sequential workload to read"
	live=$fio_dir/$file
	snap=$W/mnt/rsnap/fio/$file
	len=$(stat -c %s "$live")
	btrfs_snapshot "$W/mnt/rsnap"
	read_pass btrfs untouched "$snap" 0 "$len" "$live" snap
	local opts
	# shellcheck disable=SC2207
	opts=($(write_opts seq1m))
	run_fio "read-preserve" write "$(ios_of "$seq_size" 1048576 "$seq_jobs")" "${opts[@]}"
	read_pass btrfs preserved "$snap" 0 "$len" "$live" snap
	btrfs_drop "$W/mnt/rsnap"
	step "btrfs: unmounting, detaching"
	drop_mount "$W/mnt"
	drop_loop "$dev"
	cleanup_run
	step "btrfs: done"
	finished[btrfs]=1
}

run_fs() { # fs
	local fs=$1 dev rc
	W=$(mktemp -d "$top/$fs.XXXXXX")
	mounts=()
	loops=()
	sessions=()
	say ""
	step "$fs: work dir $W"
	truncate -s "$image_size" "$W/disk.img"
	mkdir -p "$W/fuse" "$W/mnt" "$W/state"
	"$tavd" --disk "sda=$W/disk.img" --fuse "$W/fuse" --socket "$W/tavd.sock" --state-dir "$W/state" \
		>"$W/tavd.out" 2>"$W/tavd.err" &
	tavd_pid=$!
	wait_ready
	attach "$W/fuse/sda" --direct-io=on || fail_setup "losetup of $W/fuse/sda failed"
	dev=$attached
	say "   tavd ready (pid $tavd_pid), $W/fuse/sda on $dev"
	if [ "$fs" = ext4 ]; then mkfs.ext4 -q "$dev"; else mkfs.xfs -q "$dev"; fi
	mount "$dev" "$W/mnt"
	mounts+=("$W/mnt")
	mkdir -p "$W/mnt/fio"
	fio_dir=$W/mnt/fio
	snap_kind=tav

	if wants writes || wants reads; then
		step "$fs: 4 KiB random writes, $pairs pairs"
		write_figures "$fs" rand4k
		# The reads read the sequential workload's file.
		step "$fs: 1 MiB sequential writes, $pairs pairs"
		write_figures "$fs" seq1m
	fi
	if wants reads; then
		step "$fs: reads of the snapshot against the source"
		read_figures "$fs"
	fi
	if wants freeze; then
		step "$fs: freeze window with fio writing, $freeze_n freezes"
		freeze_figures "$fs"
	fi
	if wants during; then
		step "$fs: a steady writer during backups with a raw copy, $pairs pairs"
		during_figures "$fs"
	fi

	step "$fs: unmounting, detaching, stopping tavd"
	drop_mount "$W/mnt"
	drop_loop "$dev"
	timeout 60 "$tavctl" shutdown --socket "$W/tavd.sock" >/dev/null || say "bench-host: tavctl shutdown failed" >&2
	status_of "$tavd_pid" "$stop_wait_s"
	rc=$exit_rc
	[ "$rc" -eq 0 ] || {
		sed 's/^/   tavd: /' "$W/tavd.err" | tail -n 20 >&2
		fail_setup "tavd exited with $rc"
	}
	tavd_pid=""
	cleanup_run
	step "$fs: done"
	finished[$fs]=1
}

for fs in "${fs_list[@]}"; do
	if wants writes || wants reads || wants freeze || wants during; then
		run_fs "$fs"
	else
		finished[$fs]=1
	fi
done
if wants btrfs; then
	fs_list+=(btrfs)
	run_btrfs
fi
