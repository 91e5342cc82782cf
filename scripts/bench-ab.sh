#!/usr/bin/env bash
# A/B of the machine benchmarks: the bench program of a base commit (default HEAD~1) against the
# working tree's, in the same run, one after the other for --rounds rounds (A B A B ...), so
# that both sides see the same load. Prints, per figure, the median over rounds of its value and
# of its ratio on each side, and the load average before every round.
#
#   scripts/bench-ab.sh [--base REV] [--rounds N] [bench arguments, e.g. --filter=read. --reps=3]
#
# The base is exported with git archive into $TMPDIR/tav-ab/<commit> and built there in Release.
set -euo pipefail
cd "$(dirname "$0")/.."
base=HEAD~1
rounds=3
args=()
while [ $# -gt 0 ]; do
	case "$1" in
	--base) base=$2; shift 2 ;;
	--base=*) base=${1#--base=}; shift ;;
	--rounds) rounds=$2; shift 2 ;;
	--rounds=*) rounds=${1#--rounds=}; shift ;;
	*) args+=("$1"); shift ;;
	esac
done
rev=$(git rev-parse --verify "$base^{commit}")
src=${TMPDIR:-/tmp}/tav-ab/$rev
if [ ! -f "$src/CMakeLists.txt" ]; then
	mkdir -p "$src"
	git archive "$rev" | tar -x -C "$src"
fi
jobs=${TAV_AB_JOBS:-6}
cmake -S "$src" -B "$src/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_BENCH=ON >/dev/null
cmake --build "$src/build-release" --target tav_bench -j"$jobs" >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_BENCH=ON >/dev/null
cmake --build build-release --target tav_bench -j"$jobs" >&2

out=$(mktemp -d "${TMPDIR:-/tmp}/tav-ab-run.XXXXXX")
trap 'rm -rf "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
	for side in A B; do
		bin=$src/build-release/bench/tav_bench
		[ "$side" = B ] && bin=build-release/bench/tav_bench
		echo "== round $r $side ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
		"$bin" --json="$out/$side.$r.jsonl" "${args[@]}" >/dev/null 2>"$out/$side.$r.err" ||
			{ tail -n 5 "$out/$side.$r.err" >&2; echo "bench-ab: $side round $r failed" >&2; }
	done
done
python3 - "$out" "$rounds" "$rev" <<'EOF'
import json, os, statistics, sys
out, rounds, rev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
vals = {}
order = []
for side in "AB":
    for r in range(1, rounds + 1):
        p = os.path.join(out, "%s.%d.jsonl" % (side, r))
        if not os.path.exists(p):
            continue
        for line in open(p):
            j = json.loads(line)
            n = j["name"]
            if n not in vals:
                vals[n] = {"A": [], "B": [], "Ar": [], "Br": []}
                order.append(n)
            vals[n][side].append(j["value"])
            if "ratio" in j:
                vals[n][side + "r"].append(j["ratio"])
med = lambda v: statistics.median(v) if v else float("nan")
print("A = %s, B = working tree; medians over %d rounds, load average %s" % (rev[:10], rounds,
      open("/proc/loadavg").read().split()[:3]))
print("%-36s %12s %12s %10s %10s" % ("figure", "A value", "B value", "A ratio", "B ratio"))
for n in order:
    v = vals[n]
    print("%-36s %12.4g %12.4g %10.3f %10.3f" % (n, med(v["A"]), med(v["B"]), med(v["Ar"]), med(v["Br"])))
EOF
