// Faults on the copy-on-write path that must not leave a session or its change tracking looking
// sound: a session node that cannot be made, a failed copy read, a disk with nowhere to pass
// bios on, and unload while a reader takes records; and a copy path that goes on when only the
// bio reserve is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/wait.h"
#include "kernel/sched.h"
#include "machine/disks.h"

namespace {

class CowFaults : public cow_test {
protected:
	void make_disk()
	{
		d = ramdisk_create("ram0", 0, 0, 4 << 20);
		ASSERT_TRUE(d);
		bdev = blkdev_get_by_dev(disk_devt(d), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(bdev));
		write_bytes(bdev, 0, std::vector<unsigned char>(1 << 20, 0x42));
	}
	void TearDown() override
	{
		if (bdev && !IS_ERR(bdev))
			blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		cow_test::TearDown();
	}
	size_t copies(test_session *s)
	{
		s->drainer->drain_now();
		return s->drainer->copies().size();
	}
	machine_disk *d = nullptr;
	struct block_device *bdev = nullptr;
	std::vector<unsigned char> data = std::vector<unsigned char>(4096, 0x99);
};

// The write path keeps nodes for two sessions on its stack: a write into three sessions of one
// device allocates the third's node, and when that fails the third session fails.
TEST_F(CowFaults, AWriteThatFindsNoSessionNodeFailsThatSession)
{
	make_disk();
	std::vector<test_session *> ss;
	for (int i = 0; i < 3; i++) {
		ss.push_back(start_session(disk_devt(d), {4096, true}));
		ASSERT_TRUE(ss.back());
	}

	struct fault_rule r;
	r.kind = FAULT_ALLOC;
	r.site = "get_session_node";
	r.persistent = true;
	int id = fault_arm(r);
	printk_capture log;

	// A read needs no node: it passes without looking at the sessions.
	ASSERT_EQ(do_bio(bdev, REQ_OP_READ, 0, 4096), 0);
	EXPECT_EQ(fault_fired_rule(id), 0u);

	// The session without one lets the write reach the device without its block preserved.
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 8, 4096, data.data()), 0);
	EXPECT_EQ(fault_fired_rule(id), 2u) << "one retry";
	fault_disarm(id);
	EXPECT_EQ(log.count("tav: ERROR: Could not allocate session node!\n"), 1u);
	int failed = 0;
	for (test_session *s : ss) {
		if (is_error(s->cs)) {
			failed++;
			EXPECT_STREQ(s->cs->errorMsg, "COW_REQ SESSION NODE");
			EXPECT_EQ(copies(s), 0u);
		} else {
			EXPECT_EQ(copies(s), 1u) << "a session with a node preserves the block";
		}
		EXPECT_EQ(get_users(s->cs), 0u);
	}
	EXPECT_EQ(failed, 1);
	EXPECT_EQ(read_bytes(bdev, 8 * SECTOR_SIZE, 4096), data);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1) << "the change itself is still recorded";
}

// A write whose blocks cannot be claimed (no page for the copying bits of their region) fails
// the session, passes without a copy, and leaves no copy charged against the bound.
TEST_F(CowFaults, AClaimThatCannotSetItsCopyingBitsFailsTheSessionAndChargesNothing)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, false});
	ASSERT_TRUE(s);
	struct io_thread *iot = s->cs->thread_info->io_threads[0];

	struct fault_rule r;
	r.kind = FAULT_ALLOC;
	r.site = "_spbm_set_bits";
	r.persistent = true;
	int id = fault_arm(r);
	printk_capture log;
	std::vector<unsigned char> four(4 * 4096, 0x5C);
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 8 * 8, 4 * 4096, four.data()), 0);
	EXPECT_GE(fault_fired_rule(id), 1u);
	fault_disarm(id);

	EXPECT_EQ(log.count("tav: ERROR: Failed to set cow bit!\n"), 1u);
	EXPECT_TRUE(is_error(s->cs));
	EXPECT_STREQ(s->cs->errorMsg, "COW_REQ COPYING SET BIT");
	EXPECT_EQ(atomic64_read(&iot->copy_bytes), 0) << "the unclaimed blocks' copies were charged";
	EXPECT_EQ(copies(s), 0u);
	EXPECT_EQ(read_bytes(bdev, 8 * 8 * SECTOR_SIZE, 4 * 4096), four);
	EXPECT_EQ(get_users(s->cs), 0u);
}

TEST_F(CowFaults, AFailedCopyReadFailsTheSessionAndStoresNothing)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, false});
	ASSERT_TRUE(s);

	// The write is held until its copy completes, so the first bio to reach the disk is
	// the copy read.
	struct fault_rule r;
	r.kind = FAULT_BIO;
	r.site = "ram0";
	int id = fault_arm(r);
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 16, 4096, data.data()), 0);
	EXPECT_EQ(fault_fired_rule(id), 1u);
	fault_disarm(id);

	EXPECT_TRUE(is_error(s->cs));
	EXPECT_STREQ(s->cs->errorMsg, "COPY BLOCK READ ERROR");
	EXPECT_EQ(copies(s), 0u) << "a block that could not be read is not offered as preserved";
	EXPECT_EQ(spbm_check_bit(s->cs->copying, 2), 0) << "held writers are released";
	EXPECT_EQ(read_bytes(bdev, 16 * SECTOR_SIZE, 4096), data);
	EXPECT_EQ(get_users(s->cs), 0u);

	// The failed session is skipped from then on.
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 64, 4096, data.data()), 0);
	EXPECT_EQ(copies(s), 0u);
	EXPECT_EQ(disk_stats(d).errors, 1u);
}

TEST_F(CowFaults, ADiskWithNowhereToPassBiosOnFailsItsSessionsAndTracking)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, true});
	ASSERT_TRUE(s);
	struct ct_session *cts = s->cs->cts;
	struct saved_sb *ssb = s->cs->ssb;
	// A request-queue disk passes bios on through the default entry, which is not set.
	default_request_fn = nullptr;

	printk_capture log;
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 24, 4096, data.data()), 0);
	EXPECT_TRUE(log.contains("tav: ERROR: failed to get default request fn for device, incrementals would fail\n"));
	submit_bio_fn hook = ssb->fops->submit_bio;
	EXPECT_EQ(hook, nullptr) << "the interception of the disk ends";
	EXPECT_EQ((const block_device_operations *)disk_gendisk(d)->fops, ssb->fops);
	EXPECT_TRUE(is_error(s->cs));
	EXPECT_STREQ(s->cs->errorMsg, "NO SUBMIT PATH");
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_TRUE(log.contains("tav: INFO: CTS has been disabled 8.0[0+8192]\n"));
	EXPECT_EQ(read_bytes(bdev, 24 * SECTOR_SIZE, 4096), data) << "the bio still reaches the device";

	// Later bios take the block layer's own path.
	ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 32, 4096, data.data()), 0);
	EXPECT_EQ(log.count("tav: ERROR: failed to get default request fn for device, incrementals would fail\n"), 1u);
	default_request_fn = checked_submit;
}

TEST_F(CowFaults, ACopyThatCannotBeIssuedFailsTheSessionAndLeavesNothingBehind)
{
	make_disk();
	struct {
		const char *site;
		bool persistent;
		const char *msg;
	} cases[] = {
		{"cow_block", false, "tav: ERROR: COPY_BIO: Failed to allocate cbi.\n"},
		{"alloc_one_page", true, "tav: ERROR: COPY_BIO: Failed to allocate page!\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.site);
		test_session *s = start_session(disk_devt(d), {4096, false});
		ASSERT_TRUE(s);
		struct fault_rule r;
		r.kind = FAULT_ALLOC;
		r.site = c.site;
		r.persistent = c.persistent;
		int id = fault_arm(r);
		printk_capture log;
		ASSERT_EQ(do_bio(bdev, REQ_OP_WRITE, 40, 4096, data.data()), 0);
		EXPECT_EQ(fault_fired_rule(id), c.persistent ? 2u : 1u) << "retried once where the path retries";
		fault_disarm(id);
		EXPECT_TRUE(log.contains(c.msg));
		EXPECT_STREQ(s->cs->errorMsg, "COW_REQ COWED SET BIT");
		EXPECT_EQ(copies(s), 0u);
		EXPECT_EQ(get_users(s->cs), 0u);
		stop_session(s);
		sessions_.clear();
	}
}

// With the shared bio cache failing, only the pool's small reserve is left for copies. A write
// over many fresh blocks claims them in one pass, and its copies of that pass stay on its own
// task's list until the pass returns: waiting there for a bio of the reserve would wait for
// itself. Copies past the first of a pass take one only when there is one, and the rest of the
// blocks are claimed again on the next pass, so the write goes on and every block is copied.
TEST_F(CowFaults, AWriteOverManyBlocksGoesOnWhenOnlyTheBioReserveIsLeft)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, false});
	ASSERT_TRUE(s);
	std::vector<unsigned char> before = read_bytes(bdev, 0, 32 * 4096);
	struct fault_rule r;
	r.kind = FAULT_ALLOC;
	r.cache = kmem_cache_name(bioset_cache(&fs_bio_set, 1));
	r.persistent = true;
	int id = fault_arm(r);

	std::vector<unsigned char> big(32 * 4096, 0x77);
	std::atomic<int> result{1};
	struct completion done;
	init_completion(&done);
	struct task_struct *writer = task_start(
		[&]() {
			result = do_bio(bdev, REQ_OP_WRITE, 0, (unsigned int)big.size(), big.data());
			complete(&done);
			return 0;
		},
		{});
	bool finished = wait_for_completion_timeout(&done, 30 * HZ) != 0;
	EXPECT_TRUE(finished) << "the write waited for a bio its own pass held";
	EXPECT_GT(fault_fired_rule(id), 0u);
	fault_disarm(id); // a stuck pass gets its bio from the cache again and ends
	task_join(writer);
	EXPECT_EQ(result, 0);
	EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
	EXPECT_EQ(early_writes(), 0u);
	s->drainer->drain_now();
	std::vector<drained_copy> got = s->drainer->copies();
	ASSERT_EQ(got.size(), 32u);
	for (const drained_copy &c : got) {
		ASSERT_LT(c.blk, 32u);
		EXPECT_EQ(0, memcmp(c.data.data(), before.data() + c.blk * 4096, 4096)) << "block " << c.blk;
	}
}

// A reader woken after unload released the change-tracking records (between the two unload
// steps that release them and discard the queue) takes records that named them.
TEST_F(CowFaults, AReaderNeverTouchesTrackingReleasedByUnload)
{
	struct ct_session *cts = make_cts(MKDEV(8, 16), 0, 1 << 20);
	struct bio *bio = fake_bio(nullptr, REQ_OP_WRITE, 0, 4096);
	for (int i = 0; i < 3; i++)
		record_change(cts, bio, 0);
	bio_put(bio);

	std::atomic<int> got{-1};
	change_recrod_request crr = {10, -1, -1, 0, nullptr};
	struct task_struct *reader = task_start(
		[&]() {
			std::vector<change_record_usr> v(10);
			got = ioctl_get_changed_records(&crr, v.data());
			return 0;
		},
		{});
	while (task_state(reader) != TASK_INTERRUPTIBLE)
		schedule_timeout_uninterruptible(1);

	down(&workLock);
	stop_all_cts();
	up(&workLock);
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	task_join(reader);
	EXPECT_EQ(got, 3);
	EXPECT_EQ(crr.tracking, 0) << "their tracking has ended";
	EXPECT_EQ(crr.inqueue, 0);
}

// The same through the unload request, with readers looping while writes are recorded.
TEST_F(CowFaults, UnloadWhileReadersTakeRecords)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, true});
	ASSERT_TRUE(s);
	// The session ends; its change tracking keeps the disk intercepted and recording.
	stop_session(s);
	sessions_.clear();

	std::atomic<bool> stop{false};
	std::atomic<long> taken{0};
	std::vector<struct task_struct *> readers;
	for (int i = 0; i < 3; i++) {
		readers.push_back(task_start(
			[&, i]() {
				std::vector<change_record_usr_v2> v(8);
				while (!stop) {
					change_recrod_request_v2 crr = {1 + i, 0, 0, 0, nullptr};
					taken += ioctl_get_changed_records_v2(&crr, v.data());
				}
				return 0;
			},
			{}));
	}
	struct task_struct *writer = task_start(
		[&]() {
			std::vector<unsigned char> buf(4096, 1);
			for (int i = 0; i < 300; i++)
				if (do_bio(bdev, REQ_OP_WRITE, (i % 64) * 8, 4096, buf.data()))
					return 1;
			return 0;
		},
		{});
	while (taken < 50)
		schedule_timeout_uninterruptible(1);
	EXPECT_EQ(task_join(writer), 0);

	// Readers are still in their loop, some of them waiting, when unload runs.
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNLOAD, 0), 0);
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	stop = true;
	for (struct task_struct *t : readers) {
		send_sig(SIGUSR1, t, 0);
		task_join(t);
	}
}

// Change tracking released while writes are being recorded and readers take records.
TEST_F(CowFaults, TrackingReleasedWhileWritesAreRecorded)
{
	make_disk();
	test_session *s = start_session(disk_devt(d), {4096, true});
	ASSERT_TRUE(s);
	stop_session(s);
	sessions_.clear();

	std::atomic<bool> stop{false};
	std::atomic<int> zero_verdicts{0};
	struct task_struct *reader = task_start(
		[&]() {
			std::vector<change_record_usr> v(4);
			while (!stop) {
				change_recrod_request crr = {4, 0, 0, 0, nullptr};
				ioctl_get_changed_records(&crr, v.data());
				if (!crr.tracking)
					zero_verdicts++;
			}
			return 0;
		},
		{});
	std::vector<struct task_struct *> writers;
	for (int w = 0; w < 3; w++) {
		writers.push_back(task_start(
			[&, w]() {
				std::vector<unsigned char> buf(4096, (unsigned char)w);
				while (!stop)
					if (do_bio(bdev, REQ_OP_WRITE, (w * 64 + 8) * 8, 4096, buf.data()))
						return 1;
				return 0;
			},
			{}));
	}
	while (atomic_read(&record_list_lenght) == 0)
		schedule_timeout_uninterruptible(1);

	down(&workLock);
	stop_all_cts();
	up(&workLock);
	shutdown_flush_changed_recores();
	stop = true;
	for (struct task_struct *t : writers)
		EXPECT_EQ(task_join(t), 0);
	send_sig(SIGUSR1, reader, 0);
	task_join(reader);
	submit_bio_fn own = disk_gendisk(d)->fops->submit_bio;
	EXPECT_EQ(own, nullptr) << "the disk's own table is back";
	shutdown_flush_changed_recores();
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

} // namespace
