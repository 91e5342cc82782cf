// Test support for the copy-on-write core: sessions built the way start builds them (without the
// freeze and the snapshot device), a drainer standing in for the IO thread, a disk-side check
// that no write reaches the device before the copies of its blocks are queued, and bio helpers.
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

struct drained_copy {
	u64 blk;
	std::vector<unsigned char> data;
};

// Takes the copies off a session's IO-thread queue, as the IO thread would, keeps the block
// number and contents of each, and ends them (write_block_endIO frees them). Runs as a kernel
// task until stopped.
class copy_drainer {
public:
	explicit copy_drainer(struct cow_session *cs);
	~copy_drainer();
	void stop();
	// Ends every bio still queued, from the calling thread.
	void drain_now();
	std::vector<drained_copy> copies();
	// True when the copy of blk is on the queue or was taken from it.
	bool queued_or_drained(u64 blk);

private:
	void drain_locked();
	struct cow_session *cs_;
	struct task_struct *task_ = nullptr;
	std::mutex m_; // taken around every pop, so queue plus drained is never missing a copy
	std::vector<drained_copy> copies_;
	std::set<u64> drained_;
};

struct session_options {
	unsigned int blk_size = 4096;
	bool change_tracking = false;
	bool drainer = true;
};

// A running session of dev: opened, allocated, linked on session_list_head, the disk redirected
// to cow_request, and with change tracking when asked (a record found or made and started).
struct test_session {
	struct cow_session *cs = nullptr;
	copy_drainer *drainer = nullptr;
};

// The base of the copy-on-write tests: loads the module, passes request-queue disks on through
// the disk-side check (which calls blk_mq_submit_bio), and at the end stops every session,
// unloads and checks that no bio, page or allocation is left and no sleep check tripped.
class cow_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	test_session *start_session(dev_t dev, const session_options &opt = {});
	// Raises sd, drops the redirection, waits for users, unlinks, ends what is queued, frees.
	void stop_session(test_session *s);

	// Write bios that reached the device before the copy of a block they touch was queued,
	// in a session that was healthy.
	unsigned long early_writes() const { return early_writes_.load(); }
	// Reads that reached the device, by device number.
	unsigned long reads_from(dev_t dev);

	std::vector<test_session *> sessions_;
	struct mem_stats base_{};
	long live_bios_ = 0;

	static blk_qc_t checked_submit(struct bio *bio);
	static cow_test *self_;
	std::atomic<unsigned long> early_writes_{0};
	std::mutex reads_lock_;
	std::map<dev_t, unsigned long> reads_;
};

// Submits one bio of opf over bytes at sector of bdev and waits: the data of writes comes from
// data (zeros when null), reads land in out. Returns the errno of the bio.
int do_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes,
	   const void *data = nullptr, void *out = nullptr);
// Reads or writes bytes at byte position pos through the block layer.
std::vector<unsigned char> read_bytes(struct block_device *bdev, u64 pos, size_t len);
void write_bytes(struct block_device *bdev, u64 pos, const std::vector<unsigned char> &data);

// A change-tracking record made by hand, linked and started (for record tests without disks).
struct ct_session *make_cts(dev_t dev, sector_t start, sector_t nr);
// A bio that is never submitted: only its device, sector, size and operation are looked at.
struct bio *fake_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes);
