// A copy drainer: stands in for a session's IO thread where a test or benchmark wants none. It
// takes the copies off the session's IO-thread queue, as the IO thread would, and ends them
// (write_block_endIO frees their pages) without storing them anywhere; when asked it keeps the
// block number and contents of each.
//
// The drain task is a kernel task that sleeps on the queue's io_wait; the calls below may be
// made from any process-context task.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "driver/session.h"
#include "kernel/sched.h"
#include "kernel/types.h"

namespace testbed {

struct drained_copy {
	u64 blk;
	std::vector<unsigned char> data;
};

class copy_drainer {
public:
	// Starts the drain task (with run) or leaves draining to drain_now calls.
	copy_drainer(struct cow_session *cs, bool keep_copies, bool run = true);
	~copy_drainer(); // stops the task; what is still queued stays queued
	copy_drainer(const copy_drainer &) = delete;
	copy_drainer &operator=(const copy_drainer &) = delete;

	// False when the drain task could not be started.
	bool running() const { return task_ != nullptr; }
	void stop();
	// Ends every bio queued now, from the calling task.
	void drain_now();
	// Copies taken off the queue so far. Raised under the queue's io_threads_lock together with
	// the queue's count going down, so that under that lock taken() plus bio_list_count is every
	// copy queued so far.
	unsigned long taken() const { return taken_.load(); }
	// With keep_copies: what was taken, in queue order, and whether the copy of blk is on the
	// queue or was taken from it.
	std::vector<drained_copy> copies();
	bool queued_or_drained(u64 blk);

private:
	struct cow_session *cs_;
	bool keep_;
	struct task_struct *task_ = nullptr;
	std::mutex m_; // held around every take, so queue plus drained never misses a copy
	std::atomic<unsigned long> taken_{0};
	std::vector<drained_copy> copies_;
	std::set<u64> drained_;
};

} // namespace testbed
