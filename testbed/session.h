// Sessions for the test bed, made by the driver's own session functions the way the control
// commands call them, under workLock: new_cow_session, then either the whole start_cow_session
// (flushes, freeze, redirection and publication, thaw, snapshot device) or only
// publish_cow_session (for a session without the freeze and the snapshot device); at the end
// stop_cow_session or unpublish_cow_session, the unlink from the session list, and
// put_cow_session.
//
// The driver snapshots only a device with a mounted filesystem (its block size is the
// session's). When the device has none, the test bed mounts the raw filesystem of
// machine/mount.h with the block size asked for, shared by the test bed's sessions of that
// device and unmounted when the last of them stops.
//
// Every function here may sleep and is for process context. REQUIRES: the module is loaded and
// workLock is not held by the caller.
#pragma once

#include <string>

#include "driver/session.h"
#include "kernel/types.h"
#include "testbed/drainer.h"

namespace testbed {

struct session_options {
	unsigned int blk_size = 4096; // of the raw filesystem mounted when the device has none
	bool change_tracking = false;
	// Only publication: no flushes, freeze or snapshot device, clone_id is id, and the session
	// is not counted in session_count. Otherwise the driver's whole start.
	bool publish_only = false;
	int id = 0;
	// A copy drainer in place of the IO thread (started with the session, stopped at its stop);
	// keep_copies as the drainer's.
	bool drainer = false;
	bool keep_copies = false;
	std::string backing = "/testbed/backing"; // the request's backing file base
};

struct session {
	struct cow_session *cs = nullptr;
	copy_drainer *drainer = nullptr; // owned; null without one
	bool publish_only = false;
	dev_t dev = 0;
	bool mounted = false; // holds a reference on the test bed's mount of dev
};

// A running session of dev, or null with *why (when given) saying what failed; nothing of it is
// left then (the driver's own log has its reason).
struct session *session_start(dev_t dev, const session_options &opt = {}, std::string *why = nullptr);
// Stops, unlinks and frees the session, its drainer and (with its last session) the test bed's
// mount: 0, or the driver's stop result (1 when the disk's redirection could not be undone).
// Null-safe.
int session_stop(struct session *s);

// A change-tracking record of [start, start + nr) of dev with no session behind it, linked and
// started as a session's start leaves it: a stand-in for a record some earlier session left.
// It stays until unload (stop_all_cts). Null when it could not be allocated.
struct ct_session *make_cts(dev_t dev, sector_t start, sector_t nr);

} // namespace testbed
