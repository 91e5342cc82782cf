# shellcheck shell=bash disable=SC2154,SC2034
# Shared by the scripts that run tavd under the host's own kernel (host-demo.sh, bench-host.sh):
# background processes, the host mounts and loop devices a run takes, and tavd's ready line.
# The sourcing script sets prog (its name, for messages), defines say and fail_setup, and keeps
# what it took in W, tavd_pid, mounts and loops; ready_wait_s is how long tavd may take to start.

# A background process ends within the given seconds, or is killed.
stop_pid() { # pid signal seconds
	local pid=$1 sig=$2 secs=$3 i
	[ -n "$pid" ] || return 0
	kill -"$sig" "$pid" 2>/dev/null || return 0
	for ((i = 0; i < secs * 10; i++)); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	say "$prog: pid $pid still runs ${secs}s after SIG$sig; killing it" >&2
	kill -KILL "$pid" 2>/dev/null || true
}

# Sets exit_rc to the exit status of a background child once it has ended (255 when it still runs
# after the given seconds). Not a command substitution: only this shell can wait for its children.
exit_rc=0
status_of() { # pid seconds
	local pid=$1 secs=$2 i
	for ((i = 0; i < secs * 10; i++)); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	exit_rc=255
	kill -0 "$pid" 2>/dev/null && return 0
	exit_rc=0
	wait "$pid" || exit_rc=$?
}

drop_mount() {
	local m=$1 keepm=() x i
	# A process that was just stopped may still be closing its files there: a few tries.
	for ((i = 0; i < 5; i++)); do
		timeout 60 umount "$m" 2>/dev/null && break
		sleep 1
	done
	if [ "$i" -eq 5 ]; then
		say "$prog: umount $m failed; what holds it:" >&2
		fuser -vm "$m" >&2 2>&1 || true
		say "$prog: detaching $m lazily" >&2
		umount -l "$m" || true
	fi
	for x in "${mounts[@]}"; do [ "$x" = "$m" ] || keepm+=("$x"); done
	mounts=("${keepm[@]}")
}

drop_loop() {
	local l=$1 keepl=() x
	losetup -d "$l" || say "$prog: losetup -d $l failed" >&2
	for x in "${loops[@]}"; do [ "$x" = "$l" ] || keepl+=("$x"); done
	loops=("${keepl[@]}")
}

# Attaches image to a free loop device and sets attached to it. Not a command substitution: the
# device must join this shell's list of devices to detach.
attached=""
attach() { # image [losetup options...]
	local img=$1
	shift
	attached=$(losetup "$@" --find --show "$img") || return 1
	loops+=("$attached")
}


# Waits for tavd's "tavd: ready" line in $W/tavd.out; fails the setup when tavd exits first or the
# line does not come within ready_wait_s seconds.
wait_ready() {
	local i
	for ((i = 0; i < ready_wait_s * 10; i++)); do
		grep -qx 'tavd: ready' "$W/tavd.out" 2>/dev/null && return 0
		if ! kill -0 "$tavd_pid" 2>/dev/null; then
			sed 's/^/   tavd: /' "$W/tavd.err" >&2 || true
			fail_setup "tavd exited before it was ready"
		fi
		sleep 0.1
	done
	sed 's/^/   tavd: /' "$W/tavd.err" >&2 || true
	fail_setup "no \"tavd: ready\" line within ${ready_wait_s}s"
}
