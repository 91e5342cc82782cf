// The simulated machine as the benchmarks use it: the module, RAM disks, writer tasks that
// submit bios through the submission loop, and copy-on-write sessions of the test bed, published
// by the driver without the freeze and the snapshot device, with the test bed's copy drainer
// standing in for the IO thread.
//
// Every function here may sleep and is for process context (the bench's main thread).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/blkdev.h"
#include "kernel/sched.h"
#include "kernel/types.h"
#include "machine/disks.h"
#include "testbed/session.h"

namespace bench {

// Loads the module once (later calls do nothing) and sends the bios of intercepted request-queue
// disks on to blk_mq_submit_bio. False when the load failed.
bool env_module_loaded(void);
// Unloads the module if it was loaded here. Sessions must be stopped first.
void env_module_unload(void);

// A RAM disk with a hardware queue per usable CPU (at most 16), completed by the CPUs' shared
// completion contexts, or null (reported).
struct machine_disk *env_ramdisk(const char *name, u64 bytes);
// A bio-based disk of bytes whose submit_bio ends every bio at once, successfully, inside the
// submission loop (no data moves): what remains is the cost of the path above the device.
// Null on failure (reported).
struct machine_disk *env_hookdisk(const char *name, u64 bytes);
// Opens the whole disk for reading and writing; null on failure (reported).
struct block_device *env_open(struct machine_disk *d);
void env_close(struct block_device *bdev);
// Writes a pattern over [0, bytes) in 1 MiB pieces so that the RAM disk's store holds every page
// of the range: later writes then never pay for the store's first touch.
bool env_prefill(struct block_device *bdev, u64 bytes);

// One write of a writer task: bytes at byte position pos of the device.
struct write_op {
	u64 pos;
	unsigned int bytes;
};

// What the writers of run_writers see of a session's IO-thread queue: each writer reads the
// queue's length after each of its writes (one relaxed load) and keeps the largest it saw, in
// the first and in the second half of its plan. A queue the IO thread keeps up with has about the
// same peak in both halves; one that grows without bound has a far larger one in the second.
struct writer_watch {
	const atomic_t *queue = nullptr; // null: nothing is sampled
	double start = 0;                // set by run_writers: now_seconds() when the writers began
	int peak = 0;                    // the largest length any writer saw
	int peak_first_half = 0, peak_second_half = 0;
	// True when the queue grew through the pass: its second-half peak is above slack and more
	// than 1.5 times its first-half peak plus slack (slack: copies that can be in flight at once).
	bool grew(int slack) const;
};

// Runs one writer task per plan (threads of one process), each submitting its writes in order
// with submit_bio_wait: a fresh bio per write over the writer's own pages, which it fills once.
// Every writer starts when all are ready; returns the seconds from that start to the end of the
// last write, or a negative number when a write failed. With watch, also samples the queue.
double run_writers(struct block_device *bdev, const std::vector<std::vector<write_op>> &plans,
		   writer_watch *watch = nullptr);

// A session of dev made by new_cow_session on the raw filesystem the test bed mounts, and
// published: linked, the disk's submit_bio redirected to cow_request; with a change-tracking
// record when asked. Its copies go to a drainer task that ends them (bio_endio frees their
// pages) without storing them, or stay queued. Only for figures about the driver's structures
// (memory): every write figure runs with an agent session, whose lent IO thread writes a real
// backing file (scenario_agent.h).
struct bench_session {
	struct cow_session *cs = nullptr;
	testbed::session *bed = nullptr;
};
// Null on failure (reported). with_drainer false: the copies stay queued until stop.
bench_session *session_start(dev_t dev, bool change_tracking = false, bool with_drainer = true);
// Raises sd, unpublishes (the redirection dropped, the session's users waited for, what is queued
// ended), unlinks and frees everything. Null-safe.
void session_stop(bench_session *s);
// Copies queued on the session's IO-thread queue right now.
int session_queued(bench_session *s);
// Copies the session has queued since it started (taken by the drainer or still queued).
unsigned long session_copies(bench_session *s);

// A change-tracking record with no session behind it, linked and started (testbed::make_cts),
// for record figures. It stays on the module's list until unload: a scenario that makes one
// unloads the module before it ends (env_module_unload), so that the next starts clean.
struct ct_session *env_make_cts(dev_t dev, sector_t start, sector_t nr);
// Takes every queued change record off the queue (discarded).
void env_drain_records(void);

// Kernel memory in use right now: kmalloc/vmalloc bytes plus 4 KiB per page.
long env_kernel_bytes(void);
// Host heap bytes in use (the allocator's own count, less what the platform keeps for reuse), for
// what the kernel accounting does not
// weigh (cache objects and allocator overhead).
long env_host_heap_bytes(void);

} // namespace bench
