// Test support for the copy-on-write core: sessions of the test bed published by the driver
// without the freeze and the snapshot device, the test bed's copy drainer standing in for the IO
// thread, a disk-side check that no write reaches the device before the copies of its blocks are
// queued, and bio helpers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "testbed/bio.h"
#include "testbed/drainer.h"
#include "testbed/machine.h"
#include "testbed/session.h"

using testbed::copy_drainer;
using testbed::drained_copy;

struct session_options {
	unsigned int blk_size = 4096;
	bool change_tracking = false;
	bool drainer = true; // one that keeps the copies
	int id = 0;          // the session's clone_id
	// The driver's whole start instead (freeze, snapshot device; id is the device's number).
	bool snapshot_device = false;
};

// A running session of dev (testbed::session_start, with publish_only unless snapshot_device):
// made by new_cow_session on the raw filesystem the test bed mounts, and published: linked on
// session_list_head, the disk redirected to cow_request, and with change tracking when asked (a
// record found or made and started).
struct test_session {
	struct cow_session *cs = nullptr;
	copy_drainer *drainer = nullptr;
	testbed::session *bed = nullptr;
};

// The base of the copy-on-write tests: loads the module, passes request-queue disks on through
// the disk-side check (which calls blk_mq_submit_bio), and at the end stops every session,
// unloads and checks that no bio, page or allocation is left and no sleep check tripped.
class cow_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	test_session *start_session(dev_t dev, const session_options &opt = {});
	// testbed::session_stop: raises sd, unpublishes (the redirection dropped, users waited for,
	// what is queued ended), unlinks, frees.
	void stop_session(test_session *s);

	// Write bios that reached the device before the copy of a block they touch was queued,
	// in a session that was healthy.
	unsigned long early_writes() const { return early_writes_.load(); }
	// Reads that reached the device, by device number.
	unsigned long reads_from(dev_t dev);

	std::vector<test_session *> sessions_;
	testbed::machine machine_;
	struct mem_stats base_{};
	long live_bios_ = 0;

	static blk_qc_t checked_submit(struct bio *bio);
	static cow_test *self_;
	std::atomic<unsigned long> early_writes_{0};
	std::mutex reads_lock_;
	std::map<dev_t, unsigned long> reads_;
};

// The test bed's bio builder and change-tracking record stand-in.
using testbed::do_bio;
using testbed::fake_bio;
using testbed::make_cts;

// Reads or writes bytes at byte position pos through the block layer.
std::vector<unsigned char> read_bytes(struct block_device *bdev, u64 pos, size_t len);
void write_bytes(struct block_device *bdev, u64 pos, const std::vector<unsigned char> &data);
