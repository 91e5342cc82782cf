// The simulated disks: asynchronous completion in interrupt context, data against a model,
// sparseness, image files, injected bio faults, stacking, several hardware queues.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kernel/super.h"
#include "tests/block/block_test_util.h"

namespace {

class BlockDisks : public block_test {};

// ---------------------------------------------------------------- completion context

struct ctx_record {
	bio_done done;
	std::thread::id thread;
	unsigned long violations_before = 0;
	unsigned long violations_after = 0;
};

void ctx_end_io(struct bio *bio)
{
	auto *r = (ctx_record *)bio->bi_private;
	r->thread = std::this_thread::get_id();
	// Sleeping here is a bug the check must see.
	r->violations_before = sleep_check_violations();
	might_sleep();
	r->violations_after = sleep_check_violations();
	bio_done::end_io(bio);
}

TEST_F(BlockDisks, bios_complete_on_another_thread_in_interrupt_context)
{
	const char *kinds[] = {"ram", "image"};
	for (const char *kind : kinds) {
		SCOPED_TRACE(kind);
		char path[] = "/tmp/block_ctx_XXXXXX";
		int tmp = mkstemp(path);
		ASSERT_GE(tmp, 0);
		close(tmp);
		machine_disk *d = std::string(kind) == "ram" ? ramdisk_create("ctx", 0, 0, 1 << 20)
							      : imagedisk_create("ctx", path, 1 << 20);
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));

		sleep_check_set_fatal(false);
		ctx_record rec;
		struct bio *bio = make_bio(bdev, REQ_OP_WRITE, 0, 1, 7);
		bio->bi_private = &rec;
		bio->bi_end_io = ctx_end_io;
		submit_bio(bio);
		rec.done.wait();
		sleep_check_set_fatal(true);

		EXPECT_TRUE(rec.done.in_irq);
		EXPECT_NE(rec.thread, std::this_thread::get_id());
		EXPECT_NE(rec.done.task, current);
		EXPECT_EQ(rec.violations_after, rec.violations_before + 1);
		EXPECT_EQ(rec.done.status, BLK_STS_OK);
		free_pages_of(bio);
		bio_put(bio);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
		unlink(path);
	}
}

// ---------------------------------------------------------------- data

// Random reads, writes, discards and write-zeroes at unaligned byte ranges, against an
// in-memory model of the disk, with completions delayed and reordered.
TEST_F(BlockDisks, data_matches_a_model)
{
	const struct {
		const char *title;
		bool image;
		unsigned int lbs;
		unsigned int threads;
		bool reorder;
	} cases[] = {
		{"ram 512", false, 512, 1, false},
		{"ram 4096, reordered", false, 4096, 1, true},
		{"ram 512, three completion threads", false, 512, 3, false},
		{"image 512, reordered", true, 512, 1, true},
	};
	const u64 size = 4 << 20;
	const u64 seed = 20240601;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.title << " seed " << seed);
		char path[] = "/tmp/block_model_XXXXXX";
		int tmp = mkstemp(path);
		ASSERT_GE(tmp, 0);
		close(tmp);
		machine_disk_options o;
		o.logical_block_size = c.lbs;
		o.completion_threads = c.threads;
		o.image_sync_on_flush = false;
		machine_disk *d = c.image ? imagedisk_create("model", path, size, o) : ramdisk_create("model", 0, 0, size, o);
		ASSERT_TRUE(d);
		disk_set_completion_delay(d, 0, 50, seed);
		disk_set_reorder(d, c.reorder, seed);
		struct block_device *bdev = open_dev(disk_devt(d));
		EXPECT_EQ(bdev_logical_block_size(bdev), c.lbs);

		std::vector<unsigned char> model(size, 0);
		std::mt19937_64 rng(seed);
		for (int op = 0; op < 300; op++) {
			u64 pos = rng() % size;
			size_t len = 1 + rng() % (200 * 1024);
			if (pos + len > size)
				len = size - pos;
			int kind = (int)(rng() % 10);
			if (kind < 5) {
				auto data = random_bytes(rng, len);
				ASSERT_EQ(blkdev_rw(bdev, true, data.data(), len, (loff_t)pos), (ssize_t)len);
				memcpy(&model[pos], data.data(), len);
			} else if (kind < 8) {
				std::vector<unsigned char> got(len);
				ASSERT_EQ(blkdev_rw(bdev, false, got.data(), len, (loff_t)pos), (ssize_t)len);
				ASSERT_EQ(0, memcmp(got.data(), &model[pos], len)) << "op " << op;
			} else {
				u64 a = pos / c.lbs * c.lbs;
				u64 n = (len + c.lbs - 1) / c.lbs * c.lbs;
				if (a + n > size)
					n = size - a;
				unsigned int opf = kind == 8 ? REQ_OP_DISCARD : REQ_OP_WRITE_ZEROES;
				ASSERT_EQ(bio_sync_nodata(bdev, opf, a >> 9, (unsigned int)n), 0);
				memset(&model[a], 0, n);
			}
		}
		std::vector<unsigned char> all(size);
		ASSERT_EQ(blkdev_rw(bdev, false, all.data(), size, 0), (ssize_t)size);
		for (size_t i = 0; i < size; i++)
			if (all[i] != model[i]) {
				ADD_FAILURE() << "first difference at " << i << " got " << (int)all[i] << " want " << (int)model[i];
				break;
			}
		EXPECT_EQ(blkdev_fsync(bdev), 0);
		EXPECT_GE(disk_stats(d).flushes, 1u);
		if (c.image) {
			// The file holds the disk's bytes.
			int fd = open(path, O_RDONLY);
			std::vector<unsigned char> file(size);
			ASSERT_EQ(pread(fd, file.data(), size, 0), (ssize_t)size);
			close(fd);
			EXPECT_TRUE(file == model);
		}
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
		unlink(path);
	}
}

TEST_F(BlockDisks, byte_access_at_the_end_of_the_device)
{
	machine_disk *d = ramdisk_create("ramend", 0, 0, 8192);
	struct block_device *bdev = open_dev(disk_devt(d));
	char buf[100] = {};
	EXPECT_EQ(blkdev_rw(bdev, true, buf, 100, 8150), 42);
	EXPECT_EQ(blkdev_rw(bdev, false, buf, 100, 8150), 42);
	EXPECT_EQ(blkdev_rw(bdev, false, buf, 100, 8192), 0);
	EXPECT_EQ(blkdev_rw(bdev, true, buf, 100, 8192), -ENOSPC);
	EXPECT_EQ(blkdev_rw(bdev, true, buf, 100, -1), -EINVAL);
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

TEST_F(BlockDisks, ram_disks_are_sparse)
{
	const u64 tib = 1ULL << 40;
	struct mem_stats before = mem_stats_now();
	machine_disk *d = ramdisk_create("ramhuge", 0, 0, tib);
	ASSERT_TRUE(d);
	struct block_device *bdev = open_dev(disk_devt(d));
	EXPECT_EQ(bdev_nr_sectors(bdev), tib >> 9);
	EXPECT_EQ(ramdisk_pages_used(d), 0u);

	std::vector<unsigned char> data(4096, 0xc3), got(4096);
	const u64 at[] = {0, tib / 2 + 512, tib - 4096};
	for (u64 pos : at)
		ASSERT_EQ(blkdev_rw(bdev, true, data.data(), 4096, (loff_t)pos), 4096);
	EXPECT_EQ(ramdisk_pages_used(d), 4u) << "the unaligned write touches two pages";
	for (u64 pos : at) {
		ASSERT_EQ(blkdev_rw(bdev, false, got.data(), 4096, (loff_t)pos), 4096);
		EXPECT_TRUE(got == data);
	}
	ASSERT_EQ(blkdev_rw(bdev, false, got.data(), 4096, (loff_t)(tib / 4)), 4096);
	EXPECT_EQ(got, std::vector<unsigned char>(4096, 0));
	// A discard of whole pages gives them back.
	EXPECT_EQ(bio_sync_nodata(bdev, REQ_OP_DISCARD, (tib - 4096) >> 9, 4096), 0);
	EXPECT_EQ(ramdisk_pages_used(d), 3u);
	EXPECT_EQ(mem_stats_now().pages, before.pages) << "disk memory is not kernel memory";
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

TEST_F(BlockDisks, image_file_errors_become_io_errors)
{
	char path[] = "/tmp/block_ro_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> content(65536);
	for (size_t i = 0; i < content.size(); i++)
		content[i] = (unsigned char)(i * 7);
	ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
	close(fd);

	machine_disk_options o;
	o.image_read_only = true;
	machine_disk *d = imagedisk_create("imgro", path, 0, o);
	ASSERT_TRUE(d);
	struct block_device *bdev = open_dev(disk_devt(d));
	EXPECT_EQ(bdev_nr_sectors(bdev), 128u) << "the size is the file's";
	std::vector<unsigned char> got(content.size());
	EXPECT_EQ(blkdev_rw(bdev, false, got.data(), got.size(), 0), (ssize_t)got.size());
	EXPECT_TRUE(got == content);
	EXPECT_EQ(bio_sync(bdev, REQ_OP_WRITE, 0, 1), -EIO);
	EXPECT_EQ(disk_stats(d).errors, 1u);
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	disk_destroy(d);
	unlink(path);
}

// ---------------------------------------------------------------- injected faults

TEST_F(BlockDisks, injected_bio_faults_fail_exactly_the_chosen_bio)
{
	const char *kinds[] = {"ram", "image"};
	for (const char *kind : kinds) {
		SCOPED_TRACE(kind);
		char path[] = "/tmp/block_fault_XXXXXX";
		int tmp = mkstemp(path);
		ASSERT_GE(tmp, 0);
		close(tmp);
		machine_disk *d = std::string(kind) == "ram" ? ramdisk_create("faulty", 0, 0, 1 << 20)
							      : imagedisk_create("faulty", path, 1 << 20);
		ASSERT_TRUE(d);
		machine_disk *other = ramdisk_create("other", 0, 0, 1 << 20);
		struct block_device *bdev = open_dev(disk_devt(d));
		struct block_device *obdev = open_dev(disk_devt(other));

		fault_reset();
		struct fault_rule r;
		r.kind = FAULT_BIO;
		r.site = "faulty";
		r.nth = 2;
		int id = fault_arm(r);
		EXPECT_EQ(bio_sync(obdev, REQ_OP_WRITE, 0, 1, 1), 0) << "another disk's bios do not count";
		EXPECT_EQ(bio_sync(bdev, REQ_OP_WRITE, 0, 1, 1), 0);
		EXPECT_EQ(bio_sync(bdev, REQ_OP_WRITE, 0, 1, 2), -EIO);
		EXPECT_EQ(bio_sync(bdev, REQ_OP_WRITE, 8, 1, 3), 0);
		EXPECT_EQ(fault_fired_rule(id), 1u);
		unsigned char b = 0;
		EXPECT_EQ(blkdev_rw(bdev, false, &b, 1, 0), 1);
		EXPECT_EQ(b, 1) << "the failed write was not done";
		fault_reset();

		blkdev_put(obdev, FMODE_READ | FMODE_WRITE);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(other);
		disk_destroy(d);
		unlink(path);
	}
}

// ---------------------------------------------------------------- stacking and removal

TEST_F(BlockDisks, linear_disk_over_a_partition_reaches_the_right_sectors)
{
	machine_disk *ram = ramdisk_create("ramlow", 0, 0, 8 << 20);
	ASSERT_TRUE(ram);
	ASSERT_EQ(disk_add_partition(ram, 1, 2048, 8192), 0);
	machine_disk *lin = lineardisk_create("lin", disk_devt(ram, 1), 100, 4000);
	ASSERT_TRUE(lin);
	ASSERT_EQ(disk_add_partition(lin, 3, 50, 1000), 0);

	struct block_device *whole = open_dev(disk_devt(ram));
	struct block_device *lp = open_dev(disk_devt(lin, 3));
	std::mt19937_64 rng(7);
	auto data = random_bytes(rng, 3000);
	ASSERT_EQ(blkdev_rw(lp, true, data.data(), data.size(), 700), 3000);
	std::vector<unsigned char> got(3000);
	// partition of the linear disk (50) + linear offset (100) + lower partition (2048)
	ASSERT_EQ(blkdev_rw(whole, false, got.data(), got.size(), (2048 + 100 + 50) * 512 + 700), 3000);
	EXPECT_TRUE(got == data);
	EXPECT_EQ(blkdev_fsync(lp), 0);
	EXPECT_EQ(disk_stats(ram).flushes, 1u) << "a flush of the stack reaches the bottom";

	// A stacked disk refuses to go beyond its lower device.
	int err = 0;
	EXPECT_EQ(lineardisk_create("lin2", disk_devt(ram, 1), 8000, 1000, {}, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);

	blkdev_put(lp, FMODE_READ | FMODE_WRITE);
	blkdev_put(whole, FMODE_READ | FMODE_WRITE);
	disk_destroy(lin);
}


// Starts disk_destroy(d) on a task of its own and returns once the removal is under way (the
// disk is marked dead); removed turns true when disk_destroy has returned. Join the task.
struct task_struct *start_removal(machine_disk *d, struct block_device *bdev, std::atomic<bool> &removed)
{
	struct task_struct *t = kthread_run_fn([d, &removed] {
		disk_destroy(d);
		removed = true;
		return 0;
	}, "remover");
	while (!test_bit(GD_DEAD, &bdev->bd_disk->state))
		std::this_thread::yield();
	return t;
}

TEST_F(BlockDisks, removal_waits_for_bios_and_fails_later_ones)
{
	machine_disk *d = ramdisk_create("ramgone", 0, 0, 1 << 20);
	ASSERT_TRUE(d);
	struct block_device *bdev = open_dev(disk_devt(d));
	disk_pause(d);
	bio_done done;
	struct bio *bio = make_bio(bdev, REQ_OP_WRITE, 0, 1);
	bio->bi_private = &done;
	bio->bi_end_io = bio_done::end_io;
	submit_bio(bio);

	std::atomic<bool> removed{false};
	// The removal is underway (the disk is marked dead) but waits for the paused bio.
	struct task_struct *t = start_removal(d, bdev, removed);
	EXPECT_EQ(bdev_lookup_get(bdev->bd_dev), nullptr);
	EXPECT_FALSE(removed.load());
	{
		std::lock_guard<std::mutex> g(done.m);
		EXPECT_EQ(done.count, 0);
	}
	disk_resume(d);
	task_join(t);
	EXPECT_TRUE(removed.load());
	EXPECT_EQ(done.count, 1);
	EXPECT_EQ(done.status, BLK_STS_OK);
	free_pages_of(bio);
	bio_put(bio);

	EXPECT_EQ(bio_sync(bdev, REQ_OP_READ, 0, 1), -EIO);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(bdev->bd_dev, FMODE_READ, nullptr)), -ENXIO);
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

// ---------------------------------------------------------------- hardware queues

// The host CPUs this process may run on, in number order.
std::vector<int> usable_cpus()
{
	std::vector<int> cpus;
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(getpid(), sizeof(set), &set) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set))
				cpus.push_back(c);
	return cpus;
}

// Keeps the calling host thread on one CPU.
bool pin_to_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Submits a bio that ends into a new record of done.
void submit_counted(struct bio *bio, std::deque<bio_done> &done)
{
	done.emplace_back();
	bio->bi_private = &done.back();
	bio->bi_end_io = bio_done::end_io;
	submit_bio(bio);
}

// Each bio ended exactly once, successfully, in interrupt context.
void expect_each_ended_once(std::deque<bio_done> &done)
{
	for (size_t i = 0; i < done.size(); i++) {
		std::lock_guard<std::mutex> g(done[i].m);
		EXPECT_EQ(done[i].count, 1) << "bio " << i;
		EXPECT_EQ(done[i].status, BLK_STS_OK) << "bio " << i;
		EXPECT_TRUE(done[i].in_irq) << "bio " << i;
	}
}

// Writer tasks, each with its own pages of one RAM disk and its bios in flight together, all
// of them also writing one shared page; each then reads its pages back. Every bio must end once
// with its data where it was sent, the counters must add up, and a task kept on the n-th usable
// CPU must have had its bios taken by queue n mod queues.
TEST_F(BlockDisks, several_hardware_queues_complete_every_bio_once_with_its_data)
{
	const struct {
		const char *title;
		unsigned int hw_queues;
		unsigned int threads; // per queue
		bool pinned;          // writer i on the i-th usable CPU
		bool reorder;
	} cases[] = {
		{"four queues, writers pinned", 4, 1, true, false},
		{"four queues of two threads, reordered and delayed", 4, 2, false, true},
		{"one queue per CPU, writers pinned", 0, 1, true, false},
	};
	const std::vector<int> cpus = usable_cpus();
	ASSERT_FALSE(cpus.empty());
	const int writers = 8;
	const unsigned int own = 16, own_pages = 2, every = 4; // a shared write after every 4th own one
	const unsigned int shared = own / every;
	const unsigned int region = own * own_pages; // a writer's pages, after page 0
	const u64 size = 2 << 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		machine_disk_options o;
		o.hw_queues = c.hw_queues;
		o.completion_threads = c.threads;
		machine_disk *d = ramdisk_create("multiq", 0, 0, size, o);
		ASSERT_TRUE(d);
		if (c.reorder) {
			disk_set_reorder(d, true, 99);
			disk_set_completion_delay(d, 0, 30, 99);
		}
		struct block_device *bdev = open_dev(disk_devt(d));
		const size_t queues = c.hw_queues ? c.hw_queues : std::min<size_t>(cpus.size(), 16);

		std::vector<std::deque<bio_done>> done(writers);
		std::vector<std::vector<struct bio *>> bios(writers);
		std::vector<std::vector<unsigned char>> sent(writers), got(writers);
		std::vector<int> read_err(writers, -1);
		std::vector<struct task_struct *> tasks;
		for (int w = 0; w < writers; w++) {
			tasks.push_back(kthread_run_fn([&, w] {
				int ret = c.pinned && !pin_to_cpu(cpus[(size_t)w % cpus.size()]) ? -EINVAL : 0;
				std::mt19937_64 rng(1000 + (u64)w);
				sent[w] = random_bytes(rng, (size_t)region * PAGE_SIZE);
				const sector_t base = (sector_t)(1 + w * region) * (PAGE_SIZE >> 9);
				const unsigned int bytes = own_pages * (unsigned int)PAGE_SIZE;
				for (unsigned int k = 0; k < own; k++) {
					struct bio *b = testbed::data_bio(bdev, REQ_OP_WRITE, base + k * (bytes >> 9), bytes, 0,
									  &sent[w][(size_t)k * bytes]);
					bios[w].push_back(b);
					submit_counted(b, done[w]);
					if (k % every == 0) {
						// Page 0, all of it one byte, another for every write.
						auto fill = (unsigned char)(1 + (unsigned int)w * shared + k / every);
						b = testbed::data_bio(bdev, REQ_OP_WRITE, 0, (unsigned int)PAGE_SIZE, fill);
						bios[w].push_back(b);
						submit_counted(b, done[w]);
					}
				}
				for (bio_done &x : done[w])
					x.wait();
				got[w].resize(sent[w].size());
				read_err[w] = testbed::do_bio(bdev, REQ_OP_READ, base, region * (unsigned int)PAGE_SIZE, nullptr,
							      got[w].data());
				return ret;
			}, "writer"));
		}
		for (struct task_struct *t : tasks)
			EXPECT_EQ(task_join(t), 0) << "a writer could not be kept on its CPU";

		const u64 per_writer = own + shared + 1;
		struct machine_disk_stats st = disk_stats(d);
		EXPECT_EQ(st.queued, writers * per_writer);
		EXPECT_EQ(st.completed, st.queued);
		EXPECT_EQ(st.pending, 0u);
		EXPECT_EQ(st.writes, writers * (own + shared));
		EXPECT_EQ(st.reads, (u64)writers);
		EXPECT_EQ(st.errors, 0u);
		EXPECT_EQ(st.queued_by_queue.size(), queues);
		EXPECT_EQ(std::accumulate(st.queued_by_queue.begin(), st.queued_by_queue.end(), (u64)0), st.queued);
		if (c.pinned) {
			std::vector<u64> want(queues, 0);
			for (int w = 0; w < writers; w++)
				want[((size_t)w % cpus.size()) % queues] += per_writer;
			EXPECT_EQ(st.queued_by_queue, want);
		}

		for (int w = 0; w < writers; w++) {
			SCOPED_TRACE(testing::Message() << "writer " << w);
			expect_each_ended_once(done[w]);
			EXPECT_EQ(read_err[w], 0);
			EXPECT_TRUE(got[w] == sent[w]);
		}
		std::vector<unsigned char> page(PAGE_SIZE);
		ASSERT_EQ(testbed::do_bio(bdev, REQ_OP_READ, 0, (unsigned int)PAGE_SIZE, nullptr, page.data()), 0);
		EXPECT_GE(page[0], 1);
		EXPECT_LE(page[0], writers * shared);
		EXPECT_EQ(page, std::vector<unsigned char>(PAGE_SIZE, page[0])) << "one write's bytes, whole";
		EXPECT_EQ(ramdisk_pages_used(d), 1u + writers * region);
		// A discard of the whole disk gives every page back, whichever shard holds it.
		EXPECT_EQ(bio_sync_nodata(bdev, REQ_OP_DISCARD, 0, (unsigned int)size), 0);
		EXPECT_EQ(ramdisk_pages_used(d), 0u);

		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
		for (auto &v : bios)
			for (struct bio *b : v)
				testbed::put_data_bio(b);
	}
}

// Paused, a disk holds the bios of every queue; its removal waits for all of them, and resume
// lets each end once.
TEST_F(BlockDisks, pause_holds_every_queue_and_removal_waits_for_all_of_them)
{
	const std::vector<int> cpus = usable_cpus();
	ASSERT_FALSE(cpus.empty());
	// Queues with threads of their own, and queues served by their processors' contexts.
	for (unsigned int hw_queues : {4u, 0u}) {
	SCOPED_TRACE("hw_queues " + std::to_string(hw_queues));
	const size_t queues = hw_queues ? hw_queues : std::min<size_t>(cpus.size(), 16);
	const int submitters = 8;
	machine_disk_options o;
	o.hw_queues = hw_queues;
	machine_disk *d = ramdisk_create("mqpause", 0, 0, 1 << 20, o);
	ASSERT_TRUE(d);
	struct block_device *bdev = open_dev(disk_devt(d));
	disk_pause(d);

	std::vector<std::deque<bio_done>> done(submitters);
	std::vector<struct bio *> bios(submitters);
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < submitters; i++) {
		tasks.push_back(kthread_run_fn([&, i] {
			int ret = pin_to_cpu(cpus[(size_t)i % cpus.size()]) ? 0 : -EINVAL;
			bios[i] = make_bio(bdev, REQ_OP_WRITE, (sector_t)i * 8, 1, (unsigned char)(i + 1));
			submit_counted(bios[i], done[i]);
			return ret;
		}, "submitter"));
	}
	for (struct task_struct *t : tasks)
		EXPECT_EQ(task_join(t), 0) << "a submitter could not be kept on its CPU";
	struct machine_disk_stats st = disk_stats(d);
	std::vector<u64> want(queues, 0);
	for (int i = 0; i < submitters; i++)
		want[((size_t)i % cpus.size()) % queues]++;
	EXPECT_EQ(st.queued, (u64)submitters);
	EXPECT_EQ(st.queued_by_queue, want);
	// Gives a queue that ignored the pause the time to show it (never a cause of failure
	// otherwise).
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(disk_stats(d).completed, 0u);

	std::atomic<bool> removed{false};
	struct task_struct *remover = start_removal(d, bdev, removed);
	EXPECT_FALSE(removed.load());
	for (auto &dq : done) {
		std::lock_guard<std::mutex> g(dq[0].m);
		EXPECT_EQ(dq[0].count, 0) << "a paused queue completed a bio";
	}
	disk_resume(d);
	task_join(remover);
	EXPECT_TRUE(removed.load());
	for (auto &dq : done)
		expect_each_ended_once(dq);
	for (struct bio *b : bios) {
		free_pages_of(b);
		bio_put(b);
	}
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	}
}

} // namespace

namespace {

// Tasks whose name starts with prefix.
size_t threads_starting(const std::string &prefix)
{
	size_t n = 0;
	for_each_task([&](struct task_struct *t) {
		if (std::string(t->comm).rfind(prefix, 0) == 0)
			n++;
	});
	return n;
}

} // namespace

// Disks with a queue per processor share the processors' completion contexts, as every
// device's interrupts for one processor are served there: three such disks take one thread per
// processor, not three, every disk's bios complete, and the threads end with the last disk.
TEST_F(BlockDisks, disks_with_a_queue_per_processor_share_one_completion_thread_each)
{
	const size_t queues = std::min<size_t>(usable_cpus().size(), 16);
	ASSERT_EQ(threads_starting("irq/cpu"), 0u);
	machine_disk_options o;
	o.hw_queues = 0;
	std::vector<machine_disk *> disks;
	for (const char *name : {"mqa", "mqb", "mqc"}) {
		disks.push_back(ramdisk_create(name, 0, 0, 1 << 20, o));
		ASSERT_TRUE(disks.back()) << name;
	}
	EXPECT_EQ(threads_starting("irq/cpu"), queues);
	EXPECT_EQ(threads_starting("irq/mq"), 0u) << "no disk has threads of its own";
	for (size_t k = 0; k < disks.size(); k++) {
		struct block_device *bdev = open_dev(disk_devt(disks[k]));
		std::vector<unsigned char> data(4096, (unsigned char)(0x41 + k));
		ASSERT_EQ(testbed::do_bio(bdev, REQ_OP_WRITE, 8, 4096, data.data(), nullptr), 0);
		std::vector<unsigned char> back(4096, 0);
		ASSERT_EQ(testbed::do_bio(bdev, REQ_OP_READ, 8, 4096, nullptr, back.data()), 0);
		EXPECT_EQ(back, data);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	}
	disk_destroy(disks[0]);
	EXPECT_EQ(threads_starting("irq/cpu"), queues) << "the others still need them";
	disk_destroy(disks[1]);
	disk_destroy(disks[2]);
	EXPECT_EQ(threads_starting("irq/cpu"), 0u);
}

// A bio submitted the moment a disk with a queue per processor appears completes without help:
// its queue serves it although no later bio reaches that processor's context. Another such disk
// keeps every context's thread running, so the new disk's queues join contexts that already have
// a thread and would sleep through a queue that joined without telling them. One early reader per
// usable CPU waits for the disk to appear and reads from it at once.
TEST_F(BlockDisks, a_bio_sent_as_a_disk_with_a_queue_per_processor_appears_completes)
{
	const std::vector<int> cpus = usable_cpus();
	ASSERT_FALSE(cpus.empty());
	const size_t readers = std::min<size_t>(cpus.size(), 16);
	machine_disk_options o;
	o.hw_queues = 0;
	ASSERT_TRUE(ramdisk_create("mqkeep", 0, 0, 1 << 20, o));
	const dev_t dev = MKDEV(8, 64);
	const int rounds = 100;
	int stranded_in = 0;
	for (int round = 1; round <= rounds && !stranded_in; round++) {
		std::deque<bio_done> done(readers);
		std::vector<struct block_device *> bdevs(readers, nullptr);
		std::vector<struct bio *> bios(readers, nullptr);
		std::atomic<bool> give_up{false};
		std::vector<struct task_struct *> early;
		for (size_t r = 0; r < readers; r++) {
			early.push_back(kthread_run_fn([&, r] {
				if (!pin_to_cpu(cpus[r]))
					return -EINVAL;
				struct block_device *b;
				for (;;) {
					// Read before the open, so that an open after the disk's creation is tried.
					bool last = give_up.load();
					b = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
					if (!IS_ERR(b))
						break;
					if (last)
						return -ENXIO;
				}
				bdevs[r] = b;
				bios[r] = testbed::data_bio(b, REQ_OP_READ, 0, (unsigned int)PAGE_SIZE, 0);
				bios[r]->bi_private = &done[r];
				bios[r]->bi_end_io = bio_done::end_io;
				submit_bio(bios[r]);
				return 0;
			}, "early"));
		}
		machine_disk *d = ramdisk_create("mqnew", MAJOR(dev), MINOR(dev), 1 << 20, o);
		give_up.store(true);
		for (struct task_struct *t : early)
			ASSERT_EQ(task_join(t), 0) << "round " << round;
		ASSERT_TRUE(d);
		for (size_t r = 0; r < readers; r++) {
			if (!done[r].wait_for(std::chrono::seconds(5))) {
				stranded_in = round;
				// Another bio on the same processor's queue wakes its context, which then finds
				// both.
				struct task_struct *kick = kthread_run_fn([&] {
					if (!pin_to_cpu(cpus[r]))
						return -EINVAL;
					return bio_sync(bdevs[r], REQ_OP_READ, 8, 1);
				}, "kick");
				EXPECT_EQ(task_join(kick), 0);
				done[r].wait();
			}
			EXPECT_EQ(done[r].status, BLK_STS_OK);
			testbed::put_data_bio(bios[r]);
			blkdev_put(bdevs[r], FMODE_READ);
		}
		disk_destroy(d);
	}
	EXPECT_EQ(stranded_in, 0) << "a bio sent as the disk appeared was still queued 5 s later, in round "
				  << stranded_in << " of " << rounds;
}

// ---------------------------------------------------------------- merging

namespace {

// How the bios of a test ended: in which order, how often, with which status, in which context.
struct end_log {
	std::mutex m;
	std::condition_variable cv;
	std::vector<size_t> order; // bio indexes, as they ended
	std::vector<int> ends;
	std::vector<blk_status_t> status;
	std::vector<bool> in_irq;

	explicit end_log(size_t n) : ends(n, 0), status(n, BLK_STS_OK), in_irq(n, false) {}
	void wait_all()
	{
		std::unique_lock<std::mutex> g(m);
		cv.wait(g, [&] { return order.size() >= ends.size(); });
	}
	// Every bio ended once, in interrupt context, in the order sent; status: the failed bio's
	// index, or none.
	void expect_ended_in_order(size_t failed = SIZE_MAX)
	{
		std::lock_guard<std::mutex> g(m);
		std::vector<size_t> sent(ends.size());
		std::iota(sent.begin(), sent.end(), 0);
		EXPECT_EQ(order, sent);
		for (size_t i = 0; i < ends.size(); i++) {
			EXPECT_EQ(ends[i], 1) << "bio " << i;
			EXPECT_EQ(status[i], i == failed ? BLK_STS_IOERR : BLK_STS_OK) << "bio " << i;
			EXPECT_TRUE(in_irq[i]) << "bio " << i;
		}
	}
};

struct end_tag {
	end_log *log;
	size_t index;
};

void end_log_io(struct bio *bio)
{
	auto *t = (end_tag *)bio->bi_private;
	end_log *l = t->log;
	std::lock_guard<std::mutex> g(l->m);
	l->order.push_back(t->index);
	l->ends[t->index]++;
	l->status[t->index] = bio->bi_status;
	l->in_irq[t->index] = in_interrupt();
	l->cv.notify_all();
}

// Bios sent one after another, each ending into log under its index. Writes of bio i carry the
// byte i + 1 in every page.
struct bio_run {
	std::vector<struct bio *> bios;
	std::deque<end_tag> tags;
	std::unique_ptr<end_log> log;

	// Adds a bio of opf over pages 4 KiB pages at page (none for an operation without data).
	struct bio *add(struct block_device *bdev, unsigned int opf, u64 page, unsigned int pages)
	{
		size_t i = bios.size();
		struct bio *b = testbed::data_bio(bdev, opf, page * (PAGE_SIZE >> 9), pages * (unsigned int)PAGE_SIZE,
						  (unsigned char)(i + 1));
		EXPECT_NE(b, nullptr);
		bios.push_back(b);
		return b;
	}
	// Call once every bio is added, before the first is sent.
	void arm()
	{
		log = std::make_unique<end_log>(bios.size());
		for (size_t i = 0; i < bios.size(); i++) {
			tags.push_back({log.get(), i});
			bios[i]->bi_private = &tags.back();
			bios[i]->bi_end_io = end_log_io;
		}
	}
	~bio_run()
	{
		for (struct bio *b : bios)
			testbed::put_data_bio(b);
	}
};

// Polls as a submitter waiting for its own bios does, until the devices count none of the
// caller's in flight (a bounded number of polls; each ends at the next completion of the task's).
int poll_own_bios(void)
{
	for (int i = 0; i < 100000 && sched_io_in_flight(current) > 0; i++) {
		__set_current_state(TASK_RUNNING);
		io_schedule();
	}
	return sched_io_in_flight(current);
}

} // namespace

// A task's adjacent one-page writes, then reads, sent while the queue holds them, join one
// request each time; paused, the queue keeps the request whole; resumed, every bio ends once,
// in order, with its own data, and the submitter's count of bios in flight (which its poll waits
// on) comes down by all of them.
TEST_F(BlockDisks, adjacent_bios_of_one_task_join_one_request_and_each_ends_with_its_own_data)
{
	const std::vector<int> cpus = usable_cpus();
	ASSERT_FALSE(cpus.empty());
	const unsigned int n = 64;
	const u64 first_page = 16;
	struct kind {
		bool image; // an image disk moves a request's data in one host call
		unsigned int hw_queues;
	};
	for (const kind k : {kind{false, 1}, kind{false, 0}, kind{true, 1}}) {
		SCOPED_TRACE(std::string(k.image ? "image" : "ram") + ", hw_queues " + std::to_string(k.hw_queues));
		machine_disk_options o;
		o.hw_queues = k.hw_queues;
		char path[] = "/tmp/block_merge_XXXXXX";
		int tmp = mkstemp(path);
		ASSERT_GE(tmp, 0);
		close(tmp);
		machine_disk *d = k.image ? imagedisk_create("merge", path, 4 << 20, o) : ramdisk_create("merge", 0, 0, 4 << 20, o);
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));
		// On one processor, so that every bio goes to the same queue.
		struct task_struct *t = kthread_run_fn([&] {
			if (!pin_to_cpu(cpus[0]))
				return -EINVAL;
			for (unsigned int op : {REQ_OP_WRITE, REQ_OP_READ}) {
				SCOPED_TRACE(op == REQ_OP_WRITE ? "writes" : "reads");
				const struct machine_disk_stats before = disk_stats(d);
				bio_run run;
				for (unsigned int i = 0; i < n; i++)
					run.add(bdev, op, first_page + i, 1);
				run.arm();
				disk_pause(d);
				for (struct bio *b : run.bios)
					submit_bio(b);
				EXPECT_EQ(sched_io_in_flight(current), (int)n);
				// Gives a queue that ignored the pause the time to show it (never a cause of
				// failure otherwise).
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				struct machine_disk_stats st = disk_stats(d);
				EXPECT_EQ(st.queued - before.queued, n);
				EXPECT_EQ(st.merged - before.merged, n - 1);
				EXPECT_EQ(st.completed, before.completed) << "a paused queue completed a bio";
				disk_resume(d);
				run.log->wait_all();
				run.log->expect_ended_in_order();
				EXPECT_EQ(poll_own_bios(), 0) << "the submitter still counts bios in flight";
				st = disk_stats(d);
				EXPECT_EQ(st.completed - before.completed, n) << "completions count bios";
				EXPECT_EQ((op == REQ_OP_WRITE ? st.writes - before.writes : st.reads - before.reads), n);
				EXPECT_EQ(st.pending, 0u);
				if (op == REQ_OP_READ) {
					// Read bio i's page was written by write bio i: byte i + 1, and its
					// own fill (i + 1 too) was overwritten by the read.
					for (unsigned int i = 0; i < n; i++) {
						std::vector<unsigned char> got(PAGE_SIZE), want(PAGE_SIZE, (unsigned char)(i + 1));
						memcpy(got.data(), bvec_virt(&run.bios[i]->bi_io_vec[0]), PAGE_SIZE);
						EXPECT_EQ(got, want) << "page " << i;
					}
				}
			}
			return 0;
		}, "merger");
		ASSERT_EQ(task_join(t), 0) << "could not keep the submitter on one processor";
		// The write bios' data landed where each was sent.
		std::vector<unsigned char> all(n * PAGE_SIZE);
		ASSERT_EQ(testbed::do_bio(bdev, REQ_OP_READ, first_page * 8, (unsigned int)all.size(), nullptr, all.data()), 0);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(std::vector<unsigned char>(all.begin() + i * PAGE_SIZE, all.begin() + (i + 1) * PAGE_SIZE),
				  std::vector<unsigned char>(PAGE_SIZE, (unsigned char)(i + 1)))
				<< "page " << i;
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
		unlink(path);
	}
}

// Which bio joins the request waiting last on the queue: only one that continues it (same task
// and operation, a read or write without flush, at its end) and keeps it within the queue's
// segments (256 pages) and BIO_MAX_VECS bios. Whatever merged, the bios end in the order sent.
TEST_F(BlockDisks, only_a_bio_that_continues_the_last_waiting_request_joins_it)
{
	struct sent_bio {
		unsigned int opf;
		u64 page;
		unsigned int pages;
		bool other_task = false;
		unsigned int repeat = 1; // this many, each continuing the one before
	};
	const unsigned int W = REQ_OP_WRITE, R = REQ_OP_READ;
	const struct {
		const char *title;
		std::vector<sent_bio> bios;
		u64 merged;
	} cases[] = {
		{"adjacent writes", {{W, 0, 1}, {W, 1, 1}, {W, 2, 2}}, 2},
		{"adjacent reads", {{R, 0, 1}, {R, 1, 3}}, 1},
		{"a gap", {{W, 0, 1}, {W, 2, 1}}, 0},
		{"in front", {{W, 1, 1}, {W, 0, 1}}, 0},
		{"a write, then a read", {{W, 0, 1}, {R, 1, 1}}, 0},
		{"a read, then a write", {{R, 0, 1}, {W, 1, 1}}, 0},
		{"the first with FUA", {{W | REQ_FUA, 0, 1}, {W, 1, 1}}, 0},
		{"the second with FUA", {{W, 0, 1}, {W | REQ_FUA, 1, 1}}, 0},
		{"the second with a preflush", {{W, 0, 1}, {W | REQ_PREFLUSH, 1, 1}}, 0},
		{"the second not to be merged", {{W, 0, 1}, {W | REQ_NOMERGE, 1, 1}}, 0},
		{"a flush between", {{W, 0, 1}, {REQ_OP_FLUSH, 0, 0}, {W, 1, 1}}, 0},
		{"discards", {{REQ_OP_DISCARD, 0, 1}, {REQ_OP_DISCARD, 1, 1}}, 0},
		{"write-zeroes", {{REQ_OP_WRITE_ZEROES, 0, 1}, {REQ_OP_WRITE_ZEROES, 1, 1}}, 0},
		{"another task's", {{W, 0, 1}, {W, 1, 1, true}}, 0},
		{"another task's in between", {{W, 0, 1}, {W, 1, 1, true}, {W, 2, 1}}, 0},
		{"an earlier request's continuation", {{W, 0, 1}, {W, 10, 1}, {W, 1, 1}}, 0},
		{"up to 256 segments", {{W, 0, 200}, {W, 200, 56}}, 1},
		{"past 256 segments", {{W, 0, 200}, {W, 200, 57}}, 0},
		{"BIO_MAX_VECS bios, then a new request", {{W, 0, 1, false, BIO_MAX_VECS + 2}}, BIO_MAX_VECS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		machine_disk *d = ramdisk_create("merge", 0, 0, 8 << 20);
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));
		bio_run run;
		std::vector<bool> other;
		for (const sent_bio &s : c.bios)
			for (unsigned int k = 0; k < s.repeat; k++) {
				run.add(bdev, s.opf, s.page + (u64)k * s.pages, s.pages);
				other.push_back(s.other_task);
			}
		run.arm();
		disk_pause(d);
		for (size_t i = 0; i < run.bios.size(); i++) {
			struct bio *b = run.bios[i];
			if (!other[i]) {
				submit_bio(b);
				continue;
			}
			struct task_struct *t = kthread_run_fn([b] {
				submit_bio(b);
				return 0;
			}, "other");
			task_join(t);
		}
		struct machine_disk_stats st = disk_stats(d);
		EXPECT_EQ(st.queued, run.bios.size());
		EXPECT_EQ(st.merged, c.merged);
		disk_resume(d);
		run.log->wait_all();
		run.log->expect_ended_in_order();
		EXPECT_EQ(disk_stats(d).completed, run.bios.size());
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
	}
}

// Queues that shuffle or delay their completions, or share one queue among several threads,
// are there to test bios one by one: they merge nothing.
TEST_F(BlockDisks, queues_that_reorder_delay_or_overlap_completions_merge_nothing)
{
	const struct {
		const char *title;
		bool reorder;
		unsigned int delay_us;
		unsigned int threads;
	} cases[] = {
		{"reordered", true, 0, 1},
		{"delayed", false, 20, 1},
		{"two completion threads", false, 0, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		machine_disk_options o;
		o.completion_threads = c.threads;
		machine_disk *d = ramdisk_create("nomerge", 0, 0, 1 << 20, o);
		ASSERT_TRUE(d);
		disk_set_reorder(d, c.reorder, 5);
		disk_set_completion_delay(d, c.delay_us, c.delay_us, 5);
		struct block_device *bdev = open_dev(disk_devt(d));
		bio_run run;
		for (unsigned int i = 0; i < 16; i++)
			run.add(bdev, REQ_OP_WRITE, i, 1);
		run.arm();
		disk_pause(d);
		for (struct bio *b : run.bios)
			submit_bio(b);
		EXPECT_EQ(disk_stats(d).merged, 0u);
		disk_resume(d);
		run.log->wait_all();
		EXPECT_EQ(disk_stats(d).completed, run.bios.size());
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
	}
}

// A fault rule counts the bios of a merged request one by one: the chosen one fails and is not
// done, the others of its request are done and succeed (on an image disk, the runs on either
// side of it each in one host call).
TEST_F(BlockDisks, a_fault_in_a_merged_request_fails_only_its_own_bio)
{
	const unsigned int n = 8, failed = 3;
	for (bool image : {false, true}) {
		SCOPED_TRACE(image ? "image" : "ram");
		char path[] = "/tmp/block_faultmerge_XXXXXX";
		int tmp = mkstemp(path);
		ASSERT_GE(tmp, 0);
		close(tmp);
		machine_disk *d = image ? imagedisk_create("faultmerge", path, 1 << 20) : ramdisk_create("faultmerge", 0, 0, 1 << 20);
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));
		struct fault_rule r;
		r.kind = FAULT_BIO;
		r.site = "faultmerge";
		r.op = REQ_OP_WRITE;
		r.nth = failed + 1;
		int id = fault_arm(r);
		bio_run run;
		for (unsigned int i = 0; i < n; i++)
			run.add(bdev, REQ_OP_WRITE, i, 1);
		run.arm();
		disk_pause(d);
		for (struct bio *b : run.bios)
			submit_bio(b);
		EXPECT_EQ(disk_stats(d).merged, n - 1);
		disk_resume(d);
		run.log->wait_all();
		run.log->expect_ended_in_order(failed);
		EXPECT_EQ(fault_fired_rule(id), 1u);
		struct machine_disk_stats st = disk_stats(d);
		EXPECT_EQ(st.errors, 1u);
		EXPECT_EQ(st.completed, n);
		fault_reset();
		std::vector<unsigned char> all(n * PAGE_SIZE);
		ASSERT_EQ(testbed::do_bio(bdev, REQ_OP_READ, 0, (unsigned int)all.size(), nullptr, all.data()), 0);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(std::vector<unsigned char>(all.begin() + i * PAGE_SIZE, all.begin() + (i + 1) * PAGE_SIZE),
				  std::vector<unsigned char>(PAGE_SIZE, i == failed ? 0 : (unsigned char)(i + 1)))
				<< "page " << i;
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
		unlink(path);
	}
}
