// The snapshot device's request path: reads of tav<N> show the image frozen at the start while
// the source device keeps changing; writes to tav<N> stay in the backing file and are recorded
// with the snapshot device's numbers; requests that cannot be served end with an I/O error.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clone_fixture.h"
#include "tests/support/seed.h"

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/syscalls.h"

namespace {

// The first byte at which got differs from want[pos..], or -1.
long first_difference(const std::vector<unsigned char> &want, u64 pos, const unsigned char *got, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (want[pos + i] != got[i])
			return (long)i;
	return -1;
}

std::vector<unsigned char> read_node(const std::string &node, u64 len)
{
	std::vector<unsigned char> v(len);
	int fd = sys_open(node.c_str(), O_RDONLY);
	EXPECT_GE(fd, 0) << strerror(errno);
	if (fd < 0)
		return {};
	EXPECT_EQ(pread_full(fd, v.data(), len, 0), (ssize_t)len);
	sys_close(fd);
	return v;
}

// ---------------------------------------------------------------- point in time

struct pit_case {
	const char *name;
	unsigned int blk_size;
	bool partition; // partition 1 of the disk, at a start that is no multiple of a block
};

void PrintTo(const pit_case &c, std::ostream *os) { *os << c.name; }

class ClonePointInTime : public clone_test, public ::testing::WithParamInterface<pit_case> {};

// Writer tasks change the source device all the time (each in its own stripes, at random places
// and lengths, with random completion delays and reordering on the disk) while child processes
// of the starting task read tav<N> in pieces of every size and alignment. Every byte read must
// be the frozen image's; afterwards the source holds exactly what the writers wrote.
TEST_P(ClonePointInTime, ReadsShowTheFrozenImageWhileTheSourceIsWritten)
{
	const pit_case &c = GetParam();
	TAV_TEST_SEED(seed);
	const u64 disk_bytes = 8 << 20;
	const sector_t part_start = 2050; // 1 MiB + 1 KiB
	const sector_t part_sectors = 12000;

	struct machine_disk *d = pattern_disk("pit", disk_bytes, seed, part_start, c.partition ? part_sectors : 0);
	ASSERT_TRUE(d);
	dev_t dev = disk_devt(d, c.partition ? 1 : 0);
	snap_options so;
	so.blk_size = c.blk_size;
	snap_dev *s = start_snap(dev, so);
	ASSERT_TRUE(s);
	struct block_device *src = open_source(dev);
	ASSERT_TRUE(src);
	const u64 size = bdev_nr_sectors(src) * SECTOR_SIZE;
	const std::vector<unsigned char> oracle = read_bytes(src, 0, size);
	disk_set_completion_delay(d, 0, 150, seed);
	disk_set_reorder(d, true, seed);

	// Stripes of 64 KiB, stripe k belongs to writer k % writers: the writers never overlap, so
	// one model of the source holds what each of them wrote.
	const int writers = 3;
	const u64 stripe = 65536;
	std::vector<unsigned char> model = oracle;
	std::atomic<bool> stop{false};
	std::atomic<unsigned long> writes{0};
	std::vector<struct task_struct *> wtasks;
	for (int w = 0; w < writers; w++) {
		wtasks.push_back(kthread_run_fn(
			[&, w]() {
				std::mt19937_64 rng(seed * 31 + (u64)w);
				u64 stripes = (size + stripe - 1) / stripe;
				unsigned long n = 0;
				while (!stop.load() || n < 20) {
					u64 k = (rng() % ((stripes + writers - 1 - (u64)w) / writers)) * writers + (u64)w;
					if (k >= stripes)
						continue;
					u64 base = k * stripe, end = std::min(size, base + stripe);
					u64 pos = base + rng() % (end - base);
					u64 len = 1 + rng() % std::min<u64>(3 * c.blk_size + 700, end - pos);
					std::vector<unsigned char> data = io_pattern(seed + 1000 + n * writers + (u64)w, len);
					if (blkdev_rw(src, true, data.data(), len, (loff_t)pos) != (ssize_t)len)
						return 1;
					memcpy(model.data() + pos, data.data(), len);
					n++;
					writes.fetch_add(1);
				}
				return 0;
			},
			"srcwriter"));
	}

	// Readers: random pieces, then one of them reads everything in 1 MiB requests from an odd
	// position, crossing every kind of boundary.
	const int readers = 3;
	std::vector<int> results(readers, -1);
	{
		std::vector<sim_task> rtasks;
		for (int r = 0; r < readers; r++) {
			process_options po;
			po.comm = "reader";
			rtasks.push_back(spawn_process(
				[&, r]() {
					std::mt19937_64 rng(seed * 7 + (u64)r);
					int fd = sys_open(s->node.c_str(), O_RDONLY);
					if (fd < 0)
						return 100;
					int bad = 0;
					std::vector<unsigned char> buf(1 << 20);
					for (int i = 0; i < 250 && !bad; i++) {
						u64 pos = rng() % size;
						u64 len = i % 25 == 0 ? 200000 + rng() % 70000 : 1 + rng() % (5 * c.blk_size);
						len = std::min(len, size - pos);
						if (pread_full(fd, buf.data(), len, (loff_t)pos) != (ssize_t)len) {
							bad = 1;
							break;
						}
						long at = first_difference(oracle, pos, buf.data(), len);
						if (at >= 0) {
							ADD_FAILURE() << "reader " << r << ": byte " << pos + at << " differs";
							bad = 1;
						}
					}
					if (r == 0 && !bad) {
						for (u64 pos = 0; pos < size && !bad;) {
							u64 len = std::min<u64>((1 << 20) - 333, size - pos);
							if (pread_full(fd, buf.data(), len, (loff_t)pos) != (ssize_t)len)
								bad = 1;
							else if (first_difference(oracle, pos, buf.data(), len) >= 0)
								bad = 1;
							pos += len;
						}
					}
					sys_close(fd);
					return bad;
				},
				po));
		}
		for (int r = 0; r < readers; r++)
			results[r] = rtasks[r].wait();
	}
	stop.store(true);
	for (struct task_struct *t : wtasks)
		EXPECT_EQ(kthread_stop(t), 0);
	for (int r = 0; r < readers; r++)
		EXPECT_EQ(results[r], 0) << "reader " << r;

	EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
	EXPECT_GT(writes.load(), 0u);
	std::vector<unsigned char> now = read_bytes(src, 0, size);
	EXPECT_TRUE(now == model) << "the source lost or garbled a write";
	EXPECT_NE(now, oracle) << "the writers changed nothing";
	std::vector<unsigned char> image = read_node(s->node, size);
	EXPECT_TRUE(image == oracle) << "the image changed after the writes";
}

INSTANTIATE_TEST_SUITE_P(Devices, ClonePointInTime,
			 ::testing::Values(pit_case{"Whole4096", 4096, false}, pit_case{"Whole1024", 1024, false},
					   pit_case{"Partition4096", 4096, true}, pit_case{"Partition1024", 1024, true}),
			 [](const ::testing::TestParamInfo<pit_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- blocks in flight

class CloneInFlight : public held_test {
protected:
	void SetUp() override
	{
		held_test::SetUp();
		s_ = start_snap(disk_devt(d_, 0));
		ASSERT_TRUE(s_);
		image_ = read_bytes(bdev_, 0, bytes_);
	}
	// Reads blocks blk .. blk + n - 1 of the snapshot device, in one request, in a child of the
	// starting task.
	sim_task read_block(u64 blk, std::vector<unsigned char> *out, unsigned int n = 1)
	{
		out->assign((size_t)n * 4096, 0);
		return spawn_process(
			[this, blk, out]() {
				int fd = sys_open(s_->node.c_str(), O_RDONLY);
				if (fd < 0)
					return 1;
				ssize_t r = pread_full(fd, out->data(), out->size(), (loff_t)(blk * 4096));
				sys_close(fd);
				return r == (ssize_t)out->size() ? 0 : 2;
			},
			process_options{"reader"});
	}
	void wait_until_held()
	{
		while (!src_->holds())
			schedule_timeout_uninterruptible(1);
	}
	// Time for a request that wrongly went on to reach the disk. Nothing waits on it in a
	// correct run: only a fault can be missed on a slow machine, none can be made up.
	static void give_time() { msleep(200); }

	snap_dev *s_ = nullptr;
	std::vector<unsigned char> image_;
};

// While a snapshot read of an untouched block is at the source device, a second read of the block
// and a source write to it both wait; once the first read is back, both go on, the readers see the
// frozen block and the write lands on the source.
TEST_F(CloneInFlight, AForwardedReadHoldsBackSourceWritesAndSecondReads)
{
	const u64 blk = 5;
	src_->hold(blk, 4096);
	std::vector<unsigned char> first, second;
	sim_task r1 = read_block(blk, &first);
	wait_until_held();
	sim_task r2 = read_block(blk, &second);
	std::vector<unsigned char> data = io_pattern(99, 4096);
	struct task_struct *w = kthread_run_fn(
		[&]() { return blkdev_rw(bdev_, true, data.data(), 4096, (loff_t)(blk * 4096)) == 4096 ? 0 : 1; },
		"srcwriter");
	give_time();
	EXPECT_EQ(src_->reads(), 1) << "a second read or a copy reached the block while it was being read";
	EXPECT_EQ(src_->writes(), 0) << "the write reached the block while it was being read";

	src_->release();
	EXPECT_EQ(r1.wait(), 0);
	EXPECT_EQ(r2.wait(), 0);
	EXPECT_EQ(kthread_stop(w), 0);
	const std::vector<unsigned char> frozen(image_.begin() + blk * 4096, image_.begin() + (blk + 1) * 4096);
	EXPECT_TRUE(first == frozen);
	EXPECT_TRUE(second == frozen);
	EXPECT_TRUE(read_bytes(bdev_, blk * 4096, 4096) == data);
	EXPECT_TRUE(read_node(s_->node, bytes_) == image_);
	EXPECT_FALSE(is_error(s_->cs)) << s_->cs->errorMsg;
}

// A read of many untouched blocks goes to the source as one piece: while it is there, a source
// write to any of its blocks waits, not only to the block the device is slow on, so the reader
// gets every block as it was frozen.
TEST_F(CloneInFlight, AReadOfManyBlocksHoldsBackSourceWritesToEachOfThem)
{
	const u64 first = 16, held = 28;
	const unsigned int n = 16;
	src_->hold(held, 4096);
	std::vector<unsigned char> got;
	sim_task r = read_block(first, &got, n);
	wait_until_held();
	std::vector<std::vector<unsigned char>> data;
	std::vector<struct task_struct *> writers;
	for (u64 blk : {first, first + 3, held, first + n - 1})
		data.push_back(io_pattern(90 + blk, 4096));
	int i = 0;
	for (u64 blk : {first, first + 3, held, first + n - 1}) {
		const std::vector<unsigned char> *d = &data[i++];
		writers.push_back(kthread_run_fn(
			[this, d, blk]() {
				return blkdev_rw(bdev_, true, (void *)d->data(), 4096, (loff_t)(blk * 4096)) == 4096 ? 0 : 1;
			},
			"srcwriter"));
	}
	give_time();
	src_->release();
	EXPECT_EQ(r.wait(), 0);
	for (struct task_struct *w : writers)
		EXPECT_EQ(kthread_stop(w), 0);
	EXPECT_TRUE(got == std::vector<unsigned char>(image_.begin() + first * 4096, image_.begin() + (first + n) * 4096))
		<< "a source write passed under the read";
	i = 0;
	for (u64 blk : {first, first + 3, held, first + n - 1})
		EXPECT_TRUE(read_bytes(bdev_, blk * 4096, 4096) == data[i++]) << "block " << blk;
	EXPECT_TRUE(read_node(s_->node, bytes_) == image_);
	EXPECT_FALSE(is_error(s_->cs)) << s_->cs->errorMsg;
}

// A snapshot read of a block whose copy is in flight waits for the copy and is then served from
// the backing file with the block as it was frozen; it never goes to the source device.
TEST_F(CloneInFlight, AReadOfABlockBeingCopiedWaitsAndIsServedFromTheCopy)
{
	const u64 blk = 9;
	src_->hold(blk, 4096);
	std::vector<unsigned char> data = io_pattern(98, 4096);
	struct task_struct *w = kthread_run_fn(
		[&]() { return blkdev_rw(bdev_, true, data.data(), 4096, (loff_t)(blk * 4096)) == 4096 ? 0 : 1; },
		"srcwriter");
	wait_until_held(); // the copy read of the block
	std::vector<unsigned char> got;
	sim_task r = read_block(blk, &got);
	give_time();
	EXPECT_EQ(src_->reads(), 1) << "the snapshot read went to the source while the block was being copied";
	EXPECT_EQ(src_->writes(), 0);

	src_->release();
	EXPECT_EQ(r.wait(), 0);
	EXPECT_EQ(kthread_stop(w), 0);
	EXPECT_EQ(src_->reads(), 1);
	EXPECT_TRUE(got == std::vector<unsigned char>(image_.begin() + blk * 4096, image_.begin() + (blk + 1) * 4096));
	EXPECT_TRUE(read_bytes(bdev_, blk * 4096, 4096) == data);
	EXPECT_FALSE(is_error(s_->cs)) << s_->cs->errorMsg;
}

// ---------------------------------------------------------------- writes to the snapshot

class CloneWrites : public clone_test {};

// Writes to tav<N> of every shape, over blocks still on the source and blocks already preserved,
// read back as written with the rest of the image around them, never reach the source device,
// and are recorded with the snapshot device's numbers.
TEST_F(CloneWrites, LandInTheImageOnlyAndAreRecordedAsTheSnapshotDevice)
{
	struct write_case {
		const char *what;
		u64 pos, len;
	};
	for (unsigned int blk : {4096u, 1024u}) {
		SCOPED_TRACE("block size " + std::to_string(blk));
		std::string name = "wr" + std::to_string(blk);
		struct machine_disk *d = pattern_disk(name.c_str(), 2 << 20, blk);
		ASSERT_TRUE(d);
		dev_t dev = disk_devt(d, 0);
		snap_options so;
		so.blk_size = blk;
		so.change_tracking = true;
		snap_dev *s = start_snap(dev, so);
		ASSERT_TRUE(s);
		struct block_device *src = open_source(dev);
		const u64 size = bdev_nr_sectors(src) * SECTOR_SIZE;
		std::vector<unsigned char> image = read_bytes(src, 0, size);
		const size_t records_before = queued_records().size();

		// Blocks 40 to 47 are preserved before the snapshot writes: the source changes there.
		std::vector<unsigned char> source = image;
		std::vector<unsigned char> src_data = io_pattern(77, 8 * blk);
		write_bytes(src, 40 * blk, src_data);
		std::copy(src_data.begin(), src_data.end(), source.begin() + 40 * blk);

		const write_case cases[] = {
			{"whole untouched block", 3 * blk, blk},
			{"sector inside an untouched block", 5 * blk + 512, 512},
			{"unaligned bytes inside an untouched block", 7 * blk + 100, 300},
			{"two untouched blocks, crossing", 9 * blk + blk / 2, blk},
			{"whole preserved block", 40 * blk, blk},
			{"part of a preserved block", 42 * blk + 1000 % blk, 200},
			{"preserved into untouched", 47 * blk + 512, blk},
			{"many blocks at an odd place", 60 * blk + 3, 9 * blk + 11},
			{"block written twice, second time partly", 3 * blk + 8, 24},
		};
		int fd = sys_open(s->node.c_str(), O_RDWR);
		ASSERT_GE(fd, 0) << strerror(errno);
		u64 n = 0;
		for (const write_case &w : cases) {
			SCOPED_TRACE(w.what);
			std::vector<unsigned char> data = io_pattern(500 + n++, w.len);
			ASSERT_EQ(pwrite_full(fd, data.data(), w.len, (loff_t)w.pos), (ssize_t)w.len);
			std::copy(data.begin(), data.end(), image.begin() + w.pos);
			std::vector<unsigned char> back(w.len + 2 * blk);
			u64 from = w.pos >= blk ? w.pos - blk : 0;
			u64 len = std::min<u64>(w.len + 2 * blk, size - from);
			ASSERT_EQ(pread_full(fd, back.data(), len, (loff_t)from), (ssize_t)len);
			EXPECT_EQ(first_difference(image, from, back.data(), len), -1);
		}
		sys_close(fd);

		EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
		EXPECT_TRUE(read_node(s->node, size) == image) << "the image is not what was written";
		EXPECT_TRUE(read_bytes(src, 0, size) == source) << "a snapshot write reached the source device";

		std::vector<queued_record> recs = queued_records();
		recs.erase(recs.begin(), recs.begin() + (long)records_before);
		for (const write_case &w : cases) {
			u64 first = w.pos / SECTOR_SIZE, last = (w.pos + w.len - 1) / SECTOR_SIZE;
			EXPECT_TRUE(records_cover(recs, TAV_CLONE_MAJOR, (u64)s->id, first, last - first + 1)) << w.what;
		}
		for (const queued_record &r : recs) {
			if (r.major != TAV_CLONE_MAJOR)
				continue;
			EXPECT_EQ(r.minor, (u64)s->id);
			bool inside = false;
			for (const write_case &w : cases)
				inside |= r.start * SECTOR_SIZE < w.pos + w.len && w.pos < (r.start + r.count) * SECTOR_SIZE;
			EXPECT_TRUE(inside) << "record of sector " << r.start << " matches no write";
		}
		// The source write was recorded as the source device, from its own start.
		EXPECT_TRUE(records_cover(recs, MAJOR(dev), MINOR(dev), 40 * blk / SECTOR_SIZE, 8 * blk / SECTOR_SIZE));
		remove_snap(s);
	}
}

// ---------------------------------------------------------------- unservable requests

class CloneUnserved : public clone_test {
protected:
	void SetUp() override
	{
		clone_test::SetUp();
		d_ = pattern_disk("unserved", 1 << 20, 3);
		ASSERT_TRUE(d_);
		s_ = start_snap(disk_devt(d_, 0));
		ASSERT_TRUE(s_);
		fd_ = sys_open(s_->node.c_str(), O_RDWR);
		ASSERT_GE(fd_, 0) << strerror(errno);
	}
	void TearDown() override
	{
		if (fd_ >= 0)
			sys_close(fd_);
		clone_test::TearDown();
	}
	struct machine_disk *d_ = nullptr;
	snap_dev *s_ = nullptr;
	int fd_ = -1;
};

struct unserved_case {
	const char *what;
	bool write;
	u64 pos, len;
	// Makes the request unservable; returns the fault rule it armed (0: none).
	std::function<int(snap_dev *)> arm;
	const char *log;    // a line that must have been logged, or null
	const char *reason; // the session's error afterwards, or null when it stays healthy
	std::function<void(snap_dev *)> undo;
};

// Each way a request can fail ends it with an I/O error, so that the reader sees EIO and never
// takes unfilled pages for the image. Where the failure is the session's, it is in error with its
// reason; where it is only this request's, the session goes on serving.
TEST_F(CloneUnserved, EndWithAnIoErrorNotWithSuccess)
{
	const unserved_case cases[] = {
		{"no memory to forward a read", false, 8192 + 100, 600,
		 [](snap_dev *) { return fault_arm({FAULT_ALLOC, 1, false, 0, 0, "", "_virt_request_forward"}); },
		 "tav: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", nullptr, nullptr},
		{"one piece of a long read cannot be forwarded", false, 3 * 4096 + 7, 2 * 4096 + 100,
		 [](snap_dev *) { return fault_arm({FAULT_ALLOC, 2, false, 0, 0, "", "_virt_request_forward"}); },
		 "tav: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", nullptr, nullptr},
		{"replica without a target device", false, 0, 4096,
		 [](snap_dev *s) {
			 get_blkdev_replica(s->id)->bdev = nullptr;
			 return 0;
		 },
		 "tav: ERROR: clone with no bdev!\n", nullptr,
		 [](snap_dev *s) { get_blkdev_replica(s->id)->bdev = s->cs->bdev; }},
		{"reading bit cannot be set", false, 200 * 4096, 4096,
		 [](snap_dev *) { return fault_arm({FAULT_ALLOC, 1, true, 0, 0, "", "_spbm_set_bit"}); },
		 "tav: ERROR: Read failed to set reading bit 200\n", "VIRT READ BIT", nullptr},
		{"partial write whose copy cannot be issued", true, 20 * 4096 + 512, 512,
		 [](snap_dev *) { return fault_arm({FAULT_ALLOC, 1, true, 0, 0, "", "alloc_one_page"}); },
		 "tav: ERROR: Write failed to copy block 20\n", "VIRT WRITE COW", nullptr},
		{"whole-block write that cannot claim its block", true, 30 * 4096, 4096,
		 [](snap_dev *) { return fault_arm({FAULT_ALLOC, 1, true, 0, 0, "", "_spbm_set_bit"}); },
		 "tav: ERROR: Write failed to set copying bit 30\n", "VIRT FWC COPY BIT", nullptr},
		{"read of a failed session", false, 0, 4096,
		 [](snap_dev *s) {
			 invalidate_session(s->cs, "TEST FAILED");
			 return 0;
		 },
		 nullptr, "TEST FAILED", nullptr},
		{"write of a failed session", true, 4096, 4096,
		 [](snap_dev *s) {
			 invalidate_session(s->cs, "TEST FAILED");
			 return 0;
		 },
		 nullptr, "TEST FAILED", nullptr},
		{"read of a session being stopped", false, 0, 4096,
		 [](snap_dev *s) {
			 atomic_inc(&s->cs->sd);
			 return 0;
		 },
		 nullptr, nullptr, [](snap_dev *s) { atomic_dec(&s->cs->sd); }},
	};
	// Every case runs on a fresh session: a failed one serves nothing any more.
	bool first = true;
	for (const unserved_case &c : cases) {
		SCOPED_TRACE(c.what);
		if (!first) {
			sys_close(fd_);
			remove_snap(s_);
			s_ = start_snap(disk_devt(d_, 0));
			ASSERT_TRUE(s_);
			fd_ = sys_open(s_->node.c_str(), O_RDWR);
			ASSERT_GE(fd_, 0);
		}
		first = false;
		std::vector<unsigned char> buf(c.len);
		printk_capture cap;
		int rule = c.arm(s_);
		ssize_t r = c.write ? sys_pwrite(fd_, buf.data(), c.len, (loff_t)c.pos)
				    : sys_pread(fd_, buf.data(), c.len, (loff_t)c.pos);
		int err = errno;
		if (rule) {
			EXPECT_GT(fault_fired_rule(rule), 0u) << "the fault was never met";
		}
		fault_reset();
		EXPECT_EQ(r, -1);
		EXPECT_EQ(err, EIO);
		if (c.log) {
			EXPECT_TRUE(cap.contains(c.log)) << c.log;
		}
		if (c.reason) {
			EXPECT_TRUE(is_error(s_->cs));
			EXPECT_STREQ(s_->cs->errorMsg, c.reason);
		} else {
			if (c.undo)
				c.undo(s_);
			EXPECT_FALSE(is_error(s_->cs)) << s_->cs->errorMsg;
			// The failure was the request's only: the same request now succeeds, with the
			// image's bytes (the reading bit of a failed forward was given back).
			std::vector<unsigned char> want = read_bytes(s_->cs->bdev, c.pos, c.len);
			ASSERT_EQ(pread_full(fd_, buf.data(), c.len, (loff_t)c.pos), (ssize_t)c.len);
			EXPECT_TRUE(buf == want);
		}
	}
}

// A request whose disk has no replica in the table (here: a bio aimed at a disk whose minor
// names an empty slot) ends with an I/O error and the log line.
TEST_F(CloneUnserved, ARequestWithoutReplicaEndsWithAnIoError)
{
	printk_capture cap;
	struct bio *bio = fake_bio(s_->cs->bdev, REQ_OP_READ, 0, 0);
	static std::atomic<int> status{-1};
	bio->bi_end_io = [](struct bio *b) { status.store(b->bi_status); };
	ASSERT_EQ(get_blkdev_replica(s_->cs->bdev->bd_disk->first_minor), nullptr);
	virt_request(bio);
	EXPECT_EQ(status.load(), BLK_STS_IOERR);
	EXPECT_TRUE(cap.contains("tav: ERROR: IO on virtual device without clone!\n"));
	bio_put(bio);
}

} // namespace
