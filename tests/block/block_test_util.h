// Small helpers shared by the block-layer tests.
#pragma once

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
};

// A bio over freshly allocated order-0 pages (freed by free_pages_of).
inline struct bio *make_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int pages,
			    unsigned char fill = 0)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)pages);
	bio_set_dev(bio, bdev);
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		memset(page_address(pg), fill, PAGE_SIZE);
		EXPECT_EQ(bio_add_page(bio, pg, PAGE_SIZE, 0), (int)PAGE_SIZE);
	}
	return bio;
}

inline void free_pages_of(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_bvec_all(bv, bio, i)
		__free_page(bv->bv_page);
}

// Submits and waits; the bio is put afterwards with its pages. Returns the errno.
inline int bio_sync(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int pages,
		    unsigned char fill = 0)
{
	struct bio *bio = make_bio(bdev, opf, sector, pages, fill);
	int ret = submit_bio_wait(bio);
	free_pages_of(bio);
	bio_put(bio);
	return ret;
}

// An empty (data-less) bio of op covering bytes at sector.
inline int bio_sync_nodata(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio_set_dev(bio, bdev);
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	bio->bi_iter.bi_size = bytes;
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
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
