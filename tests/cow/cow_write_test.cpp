// Write interception and block copy: every block a write touches is preserved, once, with its
// contents from before the first write, before the write reaches the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/cow_fixture.h"
#include "tests/support/seed.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "machine/disks.h"
#include "machine/process.h"

namespace {

// One write-direction bio a writer issued, in bytes of the session's device.
struct issued {
	u64 pos, len;
};

std::set<u64> blocks_of(const std::vector<issued> &log, unsigned int blk_size)
{
	std::set<u64> s;
	for (const issued &w : log)
		for (u64 b = w.pos / blk_size; w.len && b <= (w.pos + w.len - 1) / blk_size; b++)
			s.insert(b);
	return s;
}

// Completion counter for bios submitted without waiting (under a plug).
struct async_batch {
	atomic_t left;
	atomic_t errors;
	struct completion done;
	static void end_io(struct bio *bio)
	{
		auto *b = (async_batch *)bio->bi_private;
		if (bio->bi_status)
			atomic_inc(&b->errors);
		testbed::put_data_bio(bio);
		if (atomic_dec_and_test(&b->left))
			complete(&b->done);
	}
};

struct stress_case {
	const char *name;
	unsigned int blk_size;
	unsigned int delay_max_us; // 0: completions as they come
	bool reorder;
};

void PrintTo(const stress_case &c, std::ostream *os) { *os << c.name; }

class CowStress : public cow_test, public ::testing::WithParamInterface<stress_case> {};

// Many writers at random offsets and sizes (partial blocks, discards, write-zeroes, empty
// flushes, some under a plug), against an oracle image taken before they start.
TEST_P(CowStress, EveryTouchedBlockIsCopiedOnceWithItsOldContentsBeforeTheWritePasses)
{
	const stress_case c = GetParam();
	TAV_TEST_SEED(seed);
	const u64 size = 4 << 20, region = 1 << 20;

	machine_disk_options o;
	o.completion_threads = 2;
	machine_disk *d = ramdisk_create("ram0", 0, 0, size, o);
	ASSERT_TRUE(d);
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(d), FMODE_READ | FMODE_WRITE, nullptr);
	ASSERT_FALSE(IS_ERR(bdev));
	std::mt19937_64 rng(seed);
	std::vector<unsigned char> fill(size);
	for (auto &b : fill)
		b = (unsigned char)rng();
	write_bytes(bdev, 0, fill);
	const std::vector<unsigned char> oracle = read_bytes(bdev, 0, size);

	test_session *s = start_session(disk_devt(d), {c.blk_size});
	ASSERT_TRUE(s);
	if (c.delay_max_us)
		disk_set_completion_delay(d, 0, c.delay_max_us, seed);
	disk_set_reorder(d, c.reorder, seed);

	const int writers = 8, ops = 120;
	std::vector<std::vector<issued>> logs(writers);
	std::vector<struct task_struct *> tasks;
	for (int w = 0; w < writers; w++) {
		task_start_args a;
		a.comm = "writer";
		tasks.push_back(task_start(
			[&, w]() {
				std::mt19937_64 r(seed * 131 + w);
				int failed = 0;
				for (int i = 0; i < ops; i++) {
					u64 sectors = 1 + r() % 48;
					u64 sector = r() % (region / SECTOR_SIZE - sectors);
					unsigned int bytes = (unsigned int)(sectors * SECTOR_SIZE);
					int kind = (int)(r() % 16);
					if (kind == 0) {
						failed += do_bio(bdev, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0) != 0;
						continue;
					}
					logs[w].push_back({sector * SECTOR_SIZE, bytes});
					if (kind == 1) {
						failed += do_bio(bdev, REQ_OP_DISCARD, sector, bytes) != 0;
					} else if (kind == 2) {
						failed += do_bio(bdev, REQ_OP_WRITE_ZEROES, sector, bytes) != 0;
					} else if (kind == 3) {
						// A few writes at once under a plug: their copy reads wait in
						// the plug until the held writer yields.
						async_batch b;
						int n = 3;
						atomic_set(&b.left, n);
						atomic_set(&b.errors, 0);
						init_completion(&b.done);
						struct blk_plug plug;
						blk_start_plug(&plug);
						for (int k = 0; k < n; k++) {
							u64 sec = k == 0 ? sector : r() % (region / SECTOR_SIZE - sectors);
							if (k)
								logs[w].push_back({sec * SECTOR_SIZE, bytes});
							struct bio *bio = testbed::data_bio(bdev, REQ_OP_WRITE, sec, bytes, (unsigned char)r());
							bio->bi_private = &b;
							bio->bi_end_io = async_batch::end_io;
							submit_bio(bio);
						}
						blk_finish_plug(&plug);
						wait_for_completion(&b.done);
						failed += atomic_read(&b.errors);
					} else {
						std::vector<unsigned char> data(bytes, (unsigned char)r());
						failed += do_bio(bdev, REQ_OP_WRITE, sector, bytes, data.data()) != 0;
					}
				}
				return failed;
			},
			a));
	}
	for (struct task_struct *t : tasks)
		EXPECT_EQ(task_join(t), 0) << "a writer's bio failed";

	// Every write has passed, so every copy it needed was queued before it.
	s->drainer->drain_now();
	EXPECT_EQ(early_writes(), 0u) << "a write reached the device before the copy of its blocks was queued";
	EXPECT_TRUE(is_valid_session(s->cs)) << s->cs->errorMsg;

	std::vector<issued> all;
	for (auto &l : logs)
		all.insert(all.end(), l.begin(), l.end());
	const std::set<u64> touched = blocks_of(all, c.blk_size);
	std::vector<drained_copy> copies = s->drainer->copies();
	std::set<u64> copied;
	for (const drained_copy &cp : copies) {
		EXPECT_TRUE(copied.insert(cp.blk).second) << "block " << cp.blk << " copied twice";
		ASSERT_EQ(cp.data.size(), c.blk_size);
		EXPECT_EQ(0, memcmp(cp.data.data(), &oracle[cp.blk * c.blk_size], c.blk_size))
			<< "the copy of block " << cp.blk << " is not its contents from before the first write";
	}
	EXPECT_EQ(copied, touched);
	EXPECT_GT(touched.size(), 100u) << "the writers overlapped too little to mean much";

	// Blocks nobody wrote still hold the oracle's bytes.
	std::vector<unsigned char> now = read_bytes(bdev, 0, size);
	for (u64 b = 0; b < size / c.blk_size; b++) {
		if (touched.count(b))
			continue;
		ASSERT_EQ(0, memcmp(&now[b * c.blk_size], &oracle[b * c.blk_size], c.blk_size)) << "block " << b;
	}
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

INSTANTIATE_TEST_SUITE_P(Completions, CowStress,
			 ::testing::Values(stress_case{"b4096_inorder", 4096, 0, false},
					   stress_case{"b4096_delayed_reordered", 4096, 200, true},
					   stress_case{"b1024_delayed", 1024, 200, false},
					   stress_case{"b1024_reordered", 1024, 0, true},
					   stress_case{"b2048_delayed_reordered", 2048, 100, true}),
			 [](const ::testing::TestParamInfo<stress_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- single paths

class CowWrite : public cow_test {
protected:
	// A partitioned RAM disk filled with a known pattern: partition 1 at sectors 2048..10239,
	// partition 2 right after it.
	void make_disk()
	{
		d = ramdisk_create("ramp", 0, 0, 8 << 20);
		ASSERT_TRUE(d);
		ASSERT_EQ(disk_add_partition(d, 1, 2048, 8192), 0);
		ASSERT_EQ(disk_add_partition(d, 2, 10240, 4096), 0);
		whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		std::vector<unsigned char> fill(8 << 20);
		for (size_t i = 0; i < fill.size(); i++)
			fill[i] = (unsigned char)(i * 7 + i / 4096);
		write_bytes(whole, 0, fill);
		oracle = read_bytes(whole, 0, 8 << 20);
	}
	void TearDown() override
	{
		if (whole && !IS_ERR(whole))
			blkdev_put(whole, FMODE_READ | FMODE_WRITE);
		cow_test::TearDown();
	}
	// The oracle's bytes of block blk of partition 1 (4096-byte blocks).
	std::vector<unsigned char> part1_block(u64 blk)
	{
		const unsigned char *p = &oracle[2048 * SECTOR_SIZE + blk * 4096];
		return std::vector<unsigned char>(p, p + 4096);
	}
	std::set<u64> copied(test_session *s)
	{
		s->drainer->drain_now();
		std::set<u64> r;
		for (auto &c : s->drainer->copies())
			r.insert(c.blk);
		return r;
	}

	machine_disk *d = nullptr;
	struct block_device *whole = nullptr;
	std::vector<unsigned char> oracle;
};

TEST_F(CowWrite, WritesThroughTheWholeDiskIntoAPartitionAreCaughtAndCopiedFromThePartition)
{
	make_disk();
	test_session *s = start_session(disk_devt(d, 1), {4096, true});
	ASSERT_TRUE(s);
	std::vector<unsigned char> data(8192, 0xA5);

	// Block 5 of the partition, then a write straddling blocks 9 and 10, both through the
	// whole disk; then one through partition 2, which has neither session nor tracking.
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 2048 + 5 * 8, 4096, data.data()), 0);
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 2048 + 9 * 8 + 4, 4096, data.data()), 0);
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 10240 + 16, 4096, data.data()), 0);

	EXPECT_EQ(copied(s), (std::set<u64>{5, 9, 10}));
	for (auto &c : s->drainer->copies())
		EXPECT_EQ(c.data, part1_block(c.blk)) << "block " << c.blk;
	EXPECT_EQ(reads_from(disk_devt(d, 1)), 3u) << "the copies are read through the partition";
	EXPECT_EQ(early_writes(), 0u);
	EXPECT_EQ(read_bytes(whole, (2048 + 5 * 8) * SECTOR_SIZE, 4096), std::vector<unsigned char>(4096, 0xA5));

	// The records name the partition and count from its start; partition 2 has none.
	std::vector<change_record_usr_v2> recs(4);
	change_recrod_request_v2 crr = {4, 0, 0, 0, nullptr};
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	ASSERT_EQ(ioctl_get_changed_records_v2(&crr, recs.data()), 2);
	EXPECT_EQ(recs[0].minor, 1u);
	EXPECT_EQ(recs[0].start_sector, 5u * 8);
	EXPECT_EQ(recs[1].start_sector, 9u * 8 + 4);
	EXPECT_EQ(recs[1].num_sectors, 8u);
}

TEST_F(CowWrite, WritesOfARegisteredIoThreadPassUntouchedAndUnrecorded)
{
	make_disk();
	test_session *s = start_session(disk_devt(d, 1), {4096, true});
	ASSERT_TRUE(s);
	std::vector<unsigned char> data(4096, 0x3C);

	struct task_struct *io = task_start(
		[&]() {
			EXPECT_EQ(add_cow_thread(), 0);
			EXPECT_EQ(add_cow_thread(), 0);
			EXPECT_EQ(is_cow_thread(), 1);
			EXPECT_EQ(do_bio(whole, REQ_OP_WRITE, 2048 + 3 * 8, 4096, data.data()), 0);
			// Another thread of the same process is not the IO thread.
			task_start_args ta;
			ta.new_process = false;
			struct task_struct *peer = task_start(
				[&]() {
					EXPECT_EQ(is_cow_thread(), 0);
					remove_cow_thread(); // not registered: changes nothing
					return do_bio(whole, REQ_OP_WRITE, 2048 + 4 * 8, 4096, data.data());
				},
				ta);
			EXPECT_EQ(task_join(peer), 0);
			EXPECT_EQ(is_cow_thread(), 1) << "a peer's removal does not remove this thread";
			remove_cow_thread();
			EXPECT_EQ(is_cow_thread(), 0) << "the double registration left one entry";
			return 0;
		},
		{});
	EXPECT_EQ(task_join(io), 0);

	EXPECT_EQ(copied(s), (std::set<u64>{4}));
	EXPECT_EQ(spbm_check_bit(s->cs->cowed, 3), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1) << "only the peer's write is recorded";
	EXPECT_EQ(read_bytes(whole, (2048 + 3 * 8) * SECTOR_SIZE, 4096), data);
	EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(CowWrite, TwoSessionsOfOneDeviceBothPreserveTheBlockAndTheWriteIsRecordedOnce)
{
	make_disk();
	test_session *a = start_session(disk_devt(d, 1), {4096, true});
	test_session *b = start_session(disk_devt(d, 1), {4096, true});
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->cs->cts, b->cs->cts) << "one change-tracking record per region";
	std::vector<unsigned char> data(4096, 0x77);
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 2048 + 7 * 8, 4096, data.data()), 0);

	for (test_session *s : {a, b}) {
		EXPECT_EQ(copied(s), (std::set<u64>{7}));
		EXPECT_EQ(s->drainer->copies()[0].data, part1_block(7));
	}
	EXPECT_EQ(early_writes(), 0u);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

TEST_F(CowWrite, AHeldWriteGoesThroughOnceItsSessionFails)
{
	make_disk();
	test_session *s = start_session(disk_devt(d, 1), {4096, false});
	ASSERT_TRUE(s);
	std::vector<unsigned char> data(4096, 0x5A);

	// With the disk paused the copy read cannot complete, so the write is held for as long as
	// the session stays healthy.
	const u64 q0 = disk_stats(d).queued;
	disk_pause(d);
	std::atomic<bool> done{false};
	struct task_struct *w = task_start(
		[&]() {
			int r = do_bio(whole, REQ_OP_WRITE, 2048 + 2 * 8, 4096, data.data());
			done = true;
			return r;
		},
		{});
	while (disk_stats(d).queued == q0)
		schedule_timeout_uninterruptible(1);
	// However long it spins, the write cannot get past its session's missing copy.
	msleep(20);
	EXPECT_EQ(disk_stats(d).queued - q0, 1u) << "only the copy read is at the device";
	EXPECT_FALSE(done);

	invalidate_session(s->cs, "TEST FAILURE");
	while (disk_stats(d).queued - q0 < 2)
		schedule_timeout_uninterruptible(1);
	disk_resume(d);
	EXPECT_EQ(task_join(w), 0);
	EXPECT_TRUE(done);
	EXPECT_EQ(read_bytes(whole, (2048 + 2 * 8) * SECTOR_SIZE, 4096), data);
	EXPECT_STREQ(s->cs->errorMsg, "TEST FAILURE");

	// The late copy is still queued for the IO thread, which would end it without storing.
	EXPECT_EQ(copied(s), (std::set<u64>{2}));
	// A failed session is not protected any more: later writes pass without a copy.
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 2048 + 6 * 8, 4096, data.data()), 0);
	EXPECT_EQ(copied(s), (std::set<u64>{2}));
}

TEST_F(CowWrite, AWriteToABlockWithACopyInFlightWaitsForItAndIssuesNoSecondCopy)
{
	make_disk();
	test_session *s = start_session(disk_devt(d, 1), {4096, false});
	ASSERT_TRUE(s);
	std::vector<unsigned char> a(4096, 0x11), b(4096, 0x22);

	const struct machine_disk_stats st0 = disk_stats(d);
	disk_pause(d);
	struct task_struct *first = task_start([&]() { return do_bio(whole, REQ_OP_WRITE, 2048 + 8, 4096, a.data()); }, {});
	while (disk_stats(d).queued == st0.queued)
		schedule_timeout_uninterruptible(1);
	struct task_struct *second =
		task_start([&]() { return do_bio(whole, REQ_OP_WRITE, 2048 + 8, 4096, b.data()); }, {});
	msleep(20);
	EXPECT_EQ(disk_stats(d).queued - st0.queued, 1u) << "neither write passes while the copy is in flight";
	disk_resume(d);
	EXPECT_EQ(task_join(first), 0);
	EXPECT_EQ(task_join(second), 0);
	EXPECT_EQ(disk_stats(d).reads - st0.reads, 1u) << "one copy read";
	EXPECT_EQ(copied(s), (std::set<u64>{1}));
	EXPECT_EQ(s->drainer->copies()[0].data, part1_block(1));
}

TEST_F(CowWrite, AWriteSpanningManyFreshBlocksHasThemAllCopiedFirst)
{
	make_disk();
	test_session *s = start_session(disk_devt(d, 1), {1024, false});
	ASSERT_TRUE(s);
	struct block_device *part = blkdev_get_by_dev(disk_devt(d, 1), FMODE_READ | FMODE_WRITE, nullptr);
	ASSERT_FALSE(IS_ERR(part));
	// 1 MiB of data, then a 2 MiB discard overlapping half of it: thousands of blocks, far
	// more than one pass claims.
	std::vector<unsigned char> data(1 << 20, 0xC3);
	ASSERT_EQ(do_bio(part, REQ_OP_WRITE, 2048, 1 << 20, data.data()), 0);
	ASSERT_EQ(do_bio(part, REQ_OP_DISCARD, 3072, 2 << 20), 0);
	blkdev_put(part, FMODE_READ | FMODE_WRITE);

	std::set<u64> want;
	for (u64 b = 1024; b < 1024 + 1024 + 1536; b++)
		want.insert(b);
	EXPECT_EQ(copied(s), want);
	for (auto &c : s->drainer->copies())
		ASSERT_EQ(0, memcmp(c.data.data(), &oracle[2048 * SECTOR_SIZE + c.blk * 1024], 1024)) << c.blk;
	EXPECT_EQ(early_writes(), 0u);
}

} // namespace
