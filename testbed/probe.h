// Read-only looks into the module's state, for measurements that must know what the driver
// holds right now: what an earlier user left behind (sessions, change-tracking records, queued
// change records), and a session's IO-thread queue.
//
// Nothing here changes the driver's state. Every function may sleep (it takes the driver's
// session_list_lock) and is for process context. REQUIRES: workLock and session_list_lock not
// held by the caller.
#pragma once

#include "kernel/atomic.h"

namespace testbed {

struct leftovers {
	int sessions = 0;       // on the driver's session list
	int records = 0;        // change-tracking records on its record list
	int queued_changes = 0; // change records queued for delivery
	bool clean() const { return !sessions && !records && !queued_changes; }
};

// What the loaded module holds now; all zero when it is not loaded.
leftovers probe_leftovers(void);

// The IO-thread queue length counter of the listed session with that id (the driver's
// bio_list_count), or null when no such session is listed. The counter stays valid until the
// session is stopped: read it with atomic_read, never after the stop.
const atomic_t *probe_io_queue(int session_id);
// The bytes the session's copies hold (claimed and not yet stored or dropped, the driver's
// copy_bytes), under the same terms as probe_io_queue.
const atomic64_t *probe_copy_bytes(int session_id);

} // namespace testbed
