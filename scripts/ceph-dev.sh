#!/usr/bin/env bash
# A throwaway one-node Ceph cluster with an S3 gateway on 127.0.0.1, for the S3 backend's tests and
# for trying it by hand:
#
#   eval "$(scripts/ceph-dev.sh start [DIR])"   # DIR: a new or empty folder (default: a new one in /tmp)
#   scripts/ceph-dev.sh stop [DIR]              # DIR defaults to $TAV_CEPH_DIR, printed by start
#   scripts/ceph-dev.sh gateway start|stop NAME [DIR]
#
# start brings up one monitor, one OSD on memory (memstore) and a gateway, makes an S3 user with
# fresh random keys, waits until a real PUT goes through, and prints on stdout only the lines
#   export TAV_CEPH_DIR=... AWS_ENDPOINT_URL=... AWS_ACCESS_KEY_ID=... AWS_SECRET_ACCESS_KEY=... AWS_REGION=...
# Everything else goes to stderr. Every file of the cluster (configuration, keyrings, sockets, pid
# files, logs, the monitor's store) is inside DIR, and every port is picked free at start, so
# clusters run side by side. stop ends exactly the daemons whose pid files are in DIR (a pid is
# taken as ours only while its command line names DIR's ceph.conf) and removes DIR; a failed start
# cleans up the same way before it exits 1. TAV_CEPH_START_TIMEOUT (seconds, default 120) bounds
# start as a whole.
#
# gateway start NAME adds another gateway of the same cluster on a port of its own (kept in DIR, so
# a restart gets the same endpoint) and prints its AWS_ENDPOINT_URL line; gateway stop NAME ends
# it. Tests stop and restart such a gateway without disturbing the others that use the main one.
#
# The packages (ceph-mon, ceph-osd, radosgw, ceph-common) come from `scripts/deps.sh --s3`.
set -euo pipefail

prog=ceph-dev.sh
say() { echo "$prog: $*" >&2; }
die() {
	say "$*"
	exit 1
}

deadline=0
left() { echo $((deadline - SECONDS)); }
check_deadline() { # what
	[ "$(left)" -gt 0 ] || die "start timed out after ${TAV_CEPH_START_TIMEOUT:-120}s while $1"
}

# A free port on the loopback address: the kernel picks one for a socket bound to port 0.
free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs the ceph command-line tool against DIR's cluster, bounded in time.
cephcli() {
	timeout 30 ceph -c "$D/ceph.conf" --connect-timeout 20 "$@"
}

random_text() { # length alphabet
	local s=""
	while [ ${#s} -lt "$1" ]; do
		s+=$(head -c 256 /dev/urandom | LC_ALL=C tr -dc "$2")
	done
	echo "${s:0:$1}"
}

# True while pid is a live (not zombie) daemon of DIR's cluster.
ours_alive() { # pid
	local pid=$1 state
	[ -r "/proc/$pid/stat" ] || return 1
	# The state follows the command name in parentheses, which may hold spaces.
	state=$(sed -E 's/^.*\) ([A-Za-z]).*$/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
	[ "$state" != Z ] && [ "$state" != X ] || return 1
	tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$D/ceph.conf"
}

# Ends the daemon of one pid file: TERM, up to 10 s, then KILL. A zombie counts as ended: the forked
# daemon's parent is gone and whoever adopted it reaps it when it gets round to it.
stop_pidfile() { # file
	local f=$1 pid i
	pid=$(cat "$f" 2>/dev/null) || return 0
	[[ "$pid" =~ ^[0-9]+$ ]] || return 0
	ours_alive "$pid" || {
		rm -f "$f"
		return 0
	}
	kill -TERM "$pid" 2>/dev/null || true
	for ((i = 0; i < 100; i++)); do
		ours_alive "$pid" || break
		sleep 0.1
	done
	if ours_alive "$pid"; then
		say "pid $pid ($(basename "$f" .pid)) still runs 10s after SIGTERM; killing it"
		kill -KILL "$pid" 2>/dev/null || true
		for ((i = 0; i < 50; i++)); do
			ours_alive "$pid" || break
			sleep 0.1
		done
	fi
	rm -f "$f"
}

# Is DIR one of our clusters? Never remove a folder this script did not make.
is_cluster_dir() {
	[ -f "$D/.tav-ceph-dev" ]
}

stop_cluster() {
	local f
	[ -d "$D" ] || return 0
	is_cluster_dir || die "$D is not a cluster folder of this script; left alone"
	# Gateways first, the monitor last: the others still reach it while they shut down.
	for f in "$D"/run/client.rgw.*.pid; do
		[ -e "$f" ] && stop_pidfile "$f"
	done
	for f in "$D"/run/osd.*.pid; do
		[ -e "$f" ] && stop_pidfile "$f"
	done
	for f in "$D"/run/mon.*.pid; do
		[ -e "$f" ] && stop_pidfile "$f"
	done
	rm -rf "$D"
}

# Starts a daemon that forks; its own output (before it takes its log file) goes to DIR/log.
spawn() { # name command...
	local name=$1
	shift
	"$@" </dev/null >>"$D/log/$name.out" 2>&1 || {
		tail -n 20 "$D/log/$name.out" >&2 || true
		tail -n 20 "$D/log/$name.log" >&2 2>/dev/null || true
		die "$name did not start"
	}
}

# Waits for the pid file of a daemon that was just spawned.
wait_pidfile() { # name
	until [ -s "$D/run/$1.pid" ]; do
		check_deadline "waiting for $1 to write its pid file"
		sleep 0.1
	done
}

# A request to an S3 endpoint, signed by curl; the keys go to curl on its standard input, never on
# a command line another process could read.
s3_curl() { # method url [curl args...]
	local method=$1 url=$2
	shift 2
	printf 'user = "%s:%s"\n' "$access_key" "$secret_key" |
		curl -sS -K - --max-time 10 --connect-timeout 3 -o /dev/null -w '%{http_code}' \
			--aws-sigv4 "aws:amz:$region:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
			-X "$method" "$@" "$url"
}

start_gateway() { # name port
	local name=$1 port=$2
	if [ ! -f "$D/keyring.rgw.$name" ]; then
		cephcli auth get-or-create "client.rgw.$name" mon 'allow rw' osd 'allow rwx' \
			-o "$D/keyring.rgw.$name" >/dev/null
	fi
	echo "$port" >"$D/rgw.$name.port"
	rm -f "$D/run/client.rgw.$name.pid"
	spawn "client.rgw.$name" radosgw -c "$D/ceph.conf" -n "client.rgw.$name" \
		--keyring "$D/keyring.rgw.$name" --rgw-frontends "beast endpoint=127.0.0.1:$port"
	wait_pidfile "client.rgw.$name"
}

# Ready when the gateway answers an HTTP request at all.
wait_gateway() { # name port
	local code
	while :; do
		check_deadline "waiting for gateway $1 on 127.0.0.1:$2"
		code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$2/" 2>/dev/null) || true
		[ "$code" != 000 ] && [ -n "$code" ] && return 0
		ours_alive "$(cat "$D/run/client.rgw.$1.pid")" || {
			tail -n 30 "$D/log/client.rgw.$1.log" >&2 2>/dev/null || true
			die "gateway $1 exited"
		}
		sleep 0.2
	done
}

# After a failed start, the end of every log, since the folder goes away with them.
show_logs() {
	local f
	for f in "$D"/log/*; do
		[ -s "$f" ] || continue
		echo "--- ${f##*/} (last lines)" >&2
		tail -n "${TAV_CEPH_LOG_LINES:-15}" "$f" >&2
	done
}

cmd_start() {
	local base mon_port rgw_port fsid code bucket out
	deadline=$((SECONDS + ${TAV_CEPH_START_TIMEOUT:-120}))
	for t in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool python3 curl; do
		command -v "$t" >/dev/null || die "$t is missing (scripts/deps.sh --s3 installs it)"
	done
	if [ -n "${1:-}" ]; then
		D=$1
		mkdir -p "$D"
		[ -z "$(ls -A "$D")" ] || die "$D is not empty"
	else
		D=$(mktemp -d /tmp/tav-ceph.XXXXXX)
	fi
	D=$(cd "$D" && pwd)
	touch "$D/.tav-ceph-dev"
	# From here on, any failure (or a signal) takes down what was started and removes DIR.
	trap 'rc=$?; trap - EXIT; if [ $rc -ne 0 ]; then show_logs; stop_cluster || true; fi; exit $rc' EXIT
	trap 'exit 143' TERM
	trap 'exit 130' INT
	mkdir -p "$D"/{run,log,mon,osd,crash,tmp}
	mon_port=$(free_port)
	rgw_port=$(free_port)
	fsid=$(cat /proc/sys/kernel/random/uuid)
	region=${TAV_CEPH_REGION:-us-east-1}
	cat >"$D/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
public network = 127.0.0.1/32
cluster network = 127.0.0.1/32
ms bind ipv4 = true
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $D/keyring
run dir = $D/run
admin socket = $D/run/\$name.asok
pid file = $D/run/\$name.pid
log file = $D/log/\$name.log
crash dir = $D/crash
tmp dir = $D/tmp
mon data = $D/mon/\$cluster-\$id
osd data = $D/osd/\$cluster-\$id
# One OSD: one copy, placed on the one host, a few placement groups per pool.
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 1000
mon allow pool delete = true
# Commit monitor updates quickly: the default interval makes every pool and user change wait.
paxos propose interval = 0.1
# A busy or nearly full disk of the machine must not stop the monitor.
mon data avail warn = 2
mon data avail crit = 1
osd objectstore = memstore
memstore device bytes = 4294967296
osd max object size = 134217728

[client]
rgw data = $D/rgw/\$cluster-\$id
rgw dns name = 127.0.0.1
rgw enable usage log = false
EOF
	ceph-authtool --create-keyring "$D/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
	ceph-authtool "$D/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
		--cap mgr 'allow *' >/dev/null
	ceph-authtool "$D/keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
		--cap mgr 'allow profile osd' >/dev/null
	chmod 600 "$D/keyring"
	monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$D/monmap" >/dev/null
	ceph-mon -c "$D/ceph.conf" -i a --mkfs --monmap "$D/monmap" --keyring "$D/keyring" >>"$D/log/mkfs.out" 2>&1 ||
		{ tail -n 20 "$D/log/mkfs.out" >&2; die "ceph-mon --mkfs failed"; }
	spawn mon.a ceph-mon -c "$D/ceph.conf" -i a
	wait_pidfile mon.a
	say "monitor up on 127.0.0.1:$mon_port"

	local osd_uuid
	osd_uuid=$(cat /proc/sys/kernel/random/uuid)
	until cephcli osd new "$osd_uuid" 0 >/dev/null 2>>"$D/log/cli.out"; do
		check_deadline "registering the OSD with the monitor"
		sleep 0.2
	done
	mkdir -p "$D/osd/ceph-0"
	ceph-osd -c "$D/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$D/log/mkfs.out" 2>&1 ||
		{ tail -n 20 "$D/log/mkfs.out" >&2; die "ceph-osd --mkfs failed"; }
	spawn osd.0 ceph-osd -c "$D/ceph.conf" -i 0
	wait_pidfile osd.0
	until cephcli osd dump 2>/dev/null | grep -q '^osd\.0 up'; do
		check_deadline "waiting for the OSD to come up"
		ours_alive "$(cat "$D/run/osd.0.pid")" || { tail -n 30 "$D/log/osd.0.log" >&2; die "the OSD exited"; }
		sleep 0.2
	done
	say "OSD up"

	start_gateway a "$rgw_port"
	wait_gateway a "$rgw_port"

	# The S3 user, with keys the gateway draws at random; they leave only through the export lines
	# (never on a command line another process could read, never in a log).
	local keys
	keys=$(timeout 60 radosgw-admin -c "$D/ceph.conf" user create --uid=tav --display-name=tav 2>>"$D/log/cli.out" |
		python3 -c 'import json, sys; k = json.load(sys.stdin)["keys"][0]; print(k["access_key"], k["secret_key"])') ||
		die "radosgw-admin user create failed (see $D/log/cli.out)"
	read -r access_key secret_key <<<"$keys"
	unset keys
	[ -n "$access_key" ] && [ -n "$secret_key" ] || die "radosgw-admin user create gave no keys"

	# Ready when a real object goes in and comes back.
	bucket="tav-ready-$(random_text 8 'a-z0-9')"
	local url="http://127.0.0.1:$rgw_port"
	while :; do
		check_deadline "waiting for a PUT through the gateway"
		code=$(s3_curl PUT "$url/$bucket" 2>/dev/null) || code=000
		if [ "$code" = 200 ]; then
			code=$(printf 'ready' | s3_curl PUT "$url/$bucket/probe" --data-binary @- 2>/dev/null) || code=000
			[ "$code" = 200 ] && break
		fi
		sleep 0.3
	done
	s3_curl DELETE "$url/$bucket/probe" >/dev/null 2>&1 || true
	s3_curl DELETE "$url/$bucket" >/dev/null 2>&1 || true
	say "ready: S3 on $url (cluster in $D, $SECONDS s)"
	trap - EXIT TERM INT
	echo "export TAV_CEPH_DIR=$D"
	echo "export AWS_ENDPOINT_URL=$url"
	echo "export AWS_ACCESS_KEY_ID=$access_key"
	echo "export AWS_SECRET_ACCESS_KEY=$secret_key"
	echo "export AWS_REGION=$region"
}

pick_dir() { # [DIR]
	D=${1:-${TAV_CEPH_DIR:-}}
	[ -n "$D" ] || die "which cluster? give its folder or set TAV_CEPH_DIR (start prints it)"
}

cmd_gateway() { # start|stop NAME [DIR]
	local what=${1:-} name=${2:-} port
	[[ "$name" =~ ^[a-z0-9]+$ ]] || die "usage: $prog gateway start|stop NAME [DIR] (NAME: lower-case letters and digits)"
	pick_dir "${3:-}"
	is_cluster_dir || die "$D is not a cluster folder of this script"
	case "$what" in
	start)
		deadline=$((SECONDS + ${TAV_CEPH_START_TIMEOUT:-120}))
		if [ -f "$D/rgw.$name.port" ]; then
			port=$(cat "$D/rgw.$name.port")
		else
			port=$(free_port)
		fi
		if [ -f "$D/run/client.rgw.$name.pid" ] && ours_alive "$(cat "$D/run/client.rgw.$name.pid")"; then
			die "gateway $name already runs"
		fi
		start_gateway "$name" "$port"
		wait_gateway "$name" "$port"
		say "gateway $name up on 127.0.0.1:$port"
		echo "export AWS_ENDPOINT_URL=http://127.0.0.1:$port"
		;;
	stop)
		[ -f "$D/run/client.rgw.$name.pid" ] && stop_pidfile "$D/run/client.rgw.$name.pid"
		say "gateway $name stopped"
		;;
	*) die "usage: $prog gateway start|stop NAME [DIR]" ;;
	esac
}

case "${1:-}" in
start) cmd_start "${2:-}" ;;
stop)
	pick_dir "${2:-}"
	stop_cluster
	say "stopped; $D removed"
	;;
gateway)
	shift
	cmd_gateway "$@"
	;;
*)
	echo "usage: $prog start [DIR] | stop [DIR] | gateway start|stop NAME [DIR]" >&2
	exit 64
	;;
esac
