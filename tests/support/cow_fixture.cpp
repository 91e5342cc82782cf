// Test support for the copy-on-write core.
#include "tests/support/cow_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/chunk.h"
#include "driver/sb.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/wait.h"

// ---------------------------------------------------------------- fixture

cow_test *cow_test::self_ = nullptr;

void cow_test::SetUp()
{
	fault_reset();
	// The baselines are read before the boot, so whatever the machine and the module allocate must
	// be gone again once TearDown has shut them down.
	base_ = mem_stats_now();
	live_bios_ = bioset_live_bios(&fs_bio_set);
	// Set before the boot because checked_submit is a static hook that finds the fixture through
	// this pointer; while it is null, bios pass on unchecked.
	self_ = this;
	testbed::boot_options boot;
	boot.default_request = checked_submit;
	ASSERT_EQ(machine_.boot(boot), 0);
}

void cow_test::TearDown()
{
	// stop_session takes each off the list.
	while (!sessions_.empty())
		stop_session(sessions_.back());
	EXPECT_EQ(machine_.shutdown(), 0);
	self_ = nullptr;
	disk_destroy_all();
	fault_reset();
	EXPECT_EQ(bioset_live_bios(&fs_bio_set), live_bios_) << "bios leaked";
	struct mem_stats now = mem_stats_now();
	EXPECT_EQ(now.pages, base_.pages) << "pages leaked";
	EXPECT_EQ(now.cache_objects, base_.cache_objects) << "cache objects leaked";
	EXPECT_EQ(now.kmalloc_objects, base_.kmalloc_objects) << "allocations leaked";
	EXPECT_EQ(sleep_check_violations(), 0u);
}

blk_qc_t cow_test::checked_submit(struct bio *bio)
{
	cow_test *t = self_;
	if (t && !op_is_write(bio->bi_opf)) {
		std::lock_guard<std::mutex> g(t->reads_lock_);
		t->reads_[bio->bi_bdev->bd_dev]++;
	}
	if (t && op_is_write(bio->bi_opf) && bio->bi_iter.bi_size) {
		for (test_session *s : t->sessions_) {
			struct cow_session *cs = s->cs;
			if (!s->drainer || !is_valid_session(cs) || is_cow_thread())
				continue;
			struct gendisk *disk = bio->bi_bdev->bd_disk;
			sector_t start = cs->bdev->bd_start_sect, nr = bdev_nr_sectors(cs->bdev);
			// The part of the write that lies on the session's device, in its bytes.
			u64 from = (u64)bio->bi_iter.bi_sector * SECTOR_SIZE, to = from + bio->bi_iter.bi_size;
			u64 lo = std::max<u64>(from, (u64)start * SECTOR_SIZE);
			u64 hi = std::min<u64>(to, (u64)(start + nr) * SECTOR_SIZE);
			// The bio's sector counts from the start of the whole disk, so the disk is matched by
			// its numbers and a partition by its range. An empty overlap must be skipped here, or
			// the unsigned subtraction for end could wrap.
			if (disk->major != cs->major || disk->first_minor != cs->first_minor || lo >= hi)
				continue;
			// With the device starting at sector 2048, a write of 8192 bytes at sector 2056 gives
			// pos 4096 and end 12288, so blocks 1 and 2 of 4096 bytes are checked.
			u64 pos = lo - (u64)start * SECTOR_SIZE;
			u64 end = hi - (u64)start * SECTOR_SIZE;
			for (u64 b = pos / cs->blk_size; b * cs->blk_size < end; b++) {
				if (!s->drainer->queued_or_drained(b)) {
					// A bio counts once per session, however many of its blocks came too early.
					t->early_writes_++;
					break;
				}
			}
		}
	}
	return blk_mq_submit_bio(bio);
}

unsigned long cow_test::reads_from(dev_t dev)
{
	std::lock_guard<std::mutex> g(reads_lock_);
	// A device with no reads so far gets a new entry of 0 here.
	return reads_[dev];
}

test_session *cow_test::start_session(dev_t dev, const session_options &opt)
{
	testbed::session_options o;
	o.blk_size = opt.blk_size;
	o.change_tracking = opt.change_tracking;
	o.publish_only = !opt.snapshot_device;
	o.id = opt.id;
	o.drainer = opt.drainer;
	o.keep_copies = true;
	std::string why;
	testbed::session *bed = testbed::session_start(dev, o, &why);
	EXPECT_NE(bed, nullptr) << why;
	// EXPECT does not end the test, so a failed start reaches the caller as null.
	if (!bed)
		return nullptr;
	auto *s = new test_session;
	s->cs = bed->cs;
	s->drainer = bed->drainer;
	s->bed = bed;
	sessions_.push_back(s);
	return s;
}

void cow_test::stop_session(test_session *s)
{
	// Taken off the list first, so that checked_submit no longer looks at the drainer or the
	// cow_session while they are being torn down.
	sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
	if (s->bed) {
		EXPECT_EQ(testbed::session_stop(s->bed), 0);
	}
	delete s;
}

// ---------------------------------------------------------------- bios

std::vector<unsigned char> read_bytes(struct block_device *bdev, u64 pos, size_t len)
{
	std::vector<unsigned char> v(len);
	EXPECT_EQ(blkdev_rw(bdev, false, v.data(), len, (loff_t)pos), (ssize_t)len);
	return v;
}

void write_bytes(struct block_device *bdev, u64 pos, const std::vector<unsigned char> &data)
{
	EXPECT_EQ(blkdev_rw(bdev, true, (void *)data.data(), data.size(), (loff_t)pos), (ssize_t)data.size());
}
