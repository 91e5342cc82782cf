#!/usr/bin/env bash
# Builds the fuzz targets of the repository's parsers (fuzz/) with libFuzzer and the address and
# undefined-behaviour sanitizers into build-fuzz/, makes a seed corpus of real files with
# make_seeds, and runs each target for a bounded time. The corpus each run grows is kept in
# build-fuzz/corpus/<target>, so coverage builds up across runs.
#
# Usage: scripts/fuzz.sh [--seconds N] [target ...]   (N per target, default 30)
# Exits non-zero when a target crashed, leaked or timed out, naming the input that did it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
targets=()
while [ $# -gt 0 ]; do
	case "$1" in
	--seconds)
		seconds="${2:?--seconds needs a value}"
		shift 2
		;;
	--seconds=*)
		seconds="${1#--seconds=}"
		shift
		;;
	-h | --help)
		sed -n '2,9p' "$0"
		exit 0
		;;
	*)
		targets+=("$1")
		shift
		;;
	esac
done
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds wants a whole number" >&2; exit 2; }
[ ${#targets[@]} -gt 0 ] || targets=(index sums incremental restore store_index store_object store_key tracking_state)

# clang, the libFuzzer and sanitizer runtimes, and the library's own dependencies.
pkgs=(clang libclang-rt-14-dev nlohmann-json3-dev libxxhash-dev libssl-dev libzstd-dev)
missing=()
for p in "${pkgs[@]}"; do
	dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	sudo=""
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	echo "fuzz.sh: installing ${missing[*]}"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null
fi

cxx=clang++
out=build-fuzz
mkdir -p "$out/obj" "$out/logs" "$out/artifacts"
# UB reports abort, so that libFuzzer keeps the input instead of printing and going on.
flags=(-std=c++20 -g -O1 -I. -fno-sanitize-recover=undefined)
# The parsers and what they need; the backup layer's readers of devices (the machine's system
# calls, libext2fs) and the locator (which reaches S3) are not on any target's path.
lib_srcs=(tools/repo/*.cpp agent/error.cpp)
for f in backup/*.cpp; do
	case "$f" in
	backup/point_writer.cpp | backup/ext4used.cpp | backup/locator.cpp) ;;
	*) lib_srcs+=("$f") ;;
	esac
done
headers=(tools/repo/*.h backup/*.h agent/error.h fuzz/*.h)

# Rebuilds target from its sources when any source or header is newer.
stale()
{
	local target="$1" f
	shift
	[ -e "$target" ] || return 0
	for f in "$@" "${headers[@]}"; do
		[ "$f" -nt "$target" ] && return 0
	done
	return 1
}

jobs=$(nproc)
pids=()
build()
{
	local target="$1"
	shift
	if stale "$target" "$@"; then
		echo "fuzz.sh: building $target"
		"$cxx" "$@" >"$out/logs/$(basename "$target").build" 2>&1 &
		pids+=($!)
		[ ${#pids[@]} -lt "$jobs" ] || wait_builds
	fi
}
wait_builds()
{
	local pid failed=0
	for pid in "${pids[@]}"; do
		wait "$pid" || failed=1
	done
	pids=()
	if [ $failed -ne 0 ]; then
		for f in "$out"/logs/*.build; do
			[ -s "$f" ] && { echo "== $f" && cat "$f"; } >&2
		done
		echo "fuzz.sh: the build failed" >&2
		exit 1
	fi
}

objs=()
for s in "${lib_srcs[@]}"; do
	o="$out/obj/$(dirname "$s" | tr / _)_$(basename "$s" .cpp).o"
	objs+=("$o")
	build "$o" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$s" -o "$o"
done
wait_builds
for t in "${targets[@]}"; do
	src=fuzz/${t}_fuzz.cpp
	[ -f "$src" ] || { echo "fuzz.sh: no target $t ($src)" >&2; exit 2; }
	build "$out/${t}_fuzz" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$src" "${objs[@]}" -lxxhash -lcrypto -lzstd \
		-o "$out/${t}_fuzz"
done
build "$out/make_seeds" "${flags[@]}" -fsanitize=address,undefined fuzz/make_seeds.cpp "${objs[@]}" -lxxhash -lcrypto -lzstd \
	-o "$out/make_seeds"
wait_builds

rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"

# Runs a target; its log and exit status stay in build-fuzz/logs.
run()
{
	local t="$1" art="$out/artifacts/$1/" opts=()
	mkdir -p "$out/corpus/$t" "$art"
	[ -f "fuzz/$t.dict" ] && opts+=("-dict=fuzz/$t.dict")
	set +e
	"$out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$art" "${opts[@]}" "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1
	echo $? >"$out/logs/$t.rc"
	set -e
}

for t in "${targets[@]}"; do
	[ -d "$out/seeds/$t" ] || { echo "fuzz.sh: make_seeds made no seeds for $t" >&2; exit 1; }
done
echo "fuzz.sh: running ${targets[*]} for ${seconds}s each, $jobs at a time"
# The restore target writes a repository and an image per input; in memory, fsync costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
	export TMPDIR=/dev/shm
fi
# Crash inputs of earlier runs stay in build-fuzz/artifacts; only this run's are reported.
touch "$out/logs/started"
running=()
for t in "${targets[@]}"; do
	run "$t" &
	running+=($!)
	if [ ${#running[@]} -ge "$jobs" ]; then
		wait "${running[@]}"
		running=()
	fi
done
[ ${#running[@]} -eq 0 ] || wait "${running[@]}"

status=0
for t in "${targets[@]}"; do
	rc=$(cat "$out/logs/$t.rc")
	stats=$(grep -E '^stat::number_of_executed_units' "$out/logs/$t.log" | awk '{print $2}' || true)
	cov=$(grep -oE 'cov: [0-9]+' "$out/logs/$t.log" | tail -1 || true)
	if [ "$rc" -eq 0 ]; then
		echo "fuzz.sh: $t: ok (${stats:-?} runs, ${cov:-cov: ?}, corpus $(ls "$out/corpus/$t" | wc -l) files)"
		continue
	fi
	status=1
	echo "fuzz.sh: $t: FAILED (exit $rc); log $out/logs/$t.log" >&2
	grep -E 'ERROR: |invariant broken|SUMMARY: |runtime error' "$out/logs/$t.log" | head -20 >&2 || true
	found=0
	while IFS= read -r a; do
		echo "fuzz.sh: $t: crash input $a (replay: $out/${t}_fuzz $a)" >&2
		found=1
	done < <(find "$out/artifacts/$t" -type f -newer "$out/logs/started")
	[ $found -eq 1 ] || echo "fuzz.sh: $t: no crash input was written; see the log" >&2
done
exit $status
