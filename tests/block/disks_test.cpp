// The simulated disks: asynchronous completion in interrupt context, data against a model,
// sparseness, image files, injected bio faults, stacking.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
	struct task_struct *t = kthread_run_fn([&] {
		disk_destroy(d);
		removed = true;
		return 0;
	}, "remover");
	// The removal is underway (the disk is marked dead) but waits for the paused bio.
	while (!test_bit(GD_DEAD, &bdev->bd_disk->state))
		std::this_thread::yield();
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

} // namespace
