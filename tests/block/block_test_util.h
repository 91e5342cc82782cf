// Small helpers shared by the block-layer tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "testbed/bio.h"

// Waits in the test for one bio's end_io, which may run on any thread. The end_io notifies
// while it holds the mutex, so the waiter can drop the record as soon as it has seen it.
struct bio_done {
	std::mutex m;
	std::condition_variable cv;
	int count = 0;
	blk_status_t status = BLK_STS_OK;
	bool in_irq = false;
	struct task_struct *task = nullptr;

	static void end_io(struct bio *bio)
	{
		auto *d = (bio_done *)bio->bi_private;
		std::lock_guard<std::mutex> g(d->m);
		d->status = bio->bi_status;
		d->in_irq = in_interrupt();
		d->task = current;
		d->count++;
		d->cv.notify_all();
	}
	void wait(int n = 1)
	{
		std::unique_lock<std::mutex> g(m);
		cv.wait(g, [&] { return count >= n; });
	}
	// Gives up after limit: false when fewer than n ends came by then.
	bool wait_for(std::chrono::milliseconds limit, int n = 1)
	{
		std::unique_lock<std::mutex> g(m);
		return cv.wait_for(g, limit, [&] { return count >= n; });
	}
};

// The test bed's bio builder (testbed/bio.h) with the block tests' shapes: whole pages of fill,
// and data-less bios.

// A bio over freshly allocated order-0 pages (freed by free_pages_of).
inline struct bio *make_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int pages,
			    unsigned char fill = 0)
{
	struct bio *bio = testbed::data_bio(bdev, opf, sector, pages * (unsigned int)PAGE_SIZE, fill);
	EXPECT_NE(bio, nullptr);
	return bio;
}

inline void free_pages_of(struct bio *bio) { testbed::free_bio_pages(bio); }

// Submits and waits; the bio is put afterwards with its pages. Returns the errno.
inline int bio_sync(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int pages,
		    unsigned char fill = 0)
{
	struct bio *bio = make_bio(bdev, opf, sector, pages, fill);
	int ret = submit_bio_wait(bio);
	testbed::put_data_bio(bio);
	return ret;
}

// An empty (data-less) bio of op covering bytes at sector: a discard, a write of zeros, or an
// operation of 0 bytes.
inline int bio_sync_nodata(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes)
{
	return testbed::do_bio(bdev, opf, sector, bytes);
}

inline struct block_device *open_dev(dev_t dev, fmode_t mode = FMODE_READ | FMODE_WRITE)
{
	struct block_device *b = blkdev_get_by_dev(dev, mode, nullptr);
	EXPECT_FALSE(IS_ERR(b)) << "open of " << MAJOR(dev) << ":" << MINOR(dev) << " failed: " << PTR_ERR(b);
	return IS_ERR(b) ? nullptr : b;
}

inline std::vector<unsigned char> random_bytes(std::mt19937_64 &rng, size_t n)
{
	std::vector<unsigned char> v(n);
	for (auto &c : v)
		c = (unsigned char)rng();
	return v;
}

// Every disk of a test goes at its end, and no bio of the shared pool may be left.
class block_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		fault_reset();
		live_bios_at_start_ = bioset_live_bios(&fs_bio_set);
	}
	void TearDown() override
	{
		disk_destroy_all();
		fault_reset();
		EXPECT_EQ(bioset_live_bios(&fs_bio_set), live_bios_at_start_) << "bios of fs_bio_set leaked";
	}
	long live_bios_at_start_ = 0;
};
