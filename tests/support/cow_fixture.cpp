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
#include "machine/modules.h"

// ---------------------------------------------------------------- drainer

copy_drainer::copy_drainer(struct cow_session *cs) : cs_(cs)
{
	struct io_thread *iot = cs->thread_info->io_threads[0];
	task_ = kthread_run_fn(
		[this, iot]() {
			while (!kthread_should_stop()) {
				wait_event_interruptible_timeout(
					iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || kthread_should_stop(),
					msecs_to_jiffies(20));
				drain_now();
			}
			return 0;
		},
		"drainer");
}

copy_drainer::~copy_drainer() { stop(); }

void copy_drainer::stop()
{
	if (task_) {
		kthread_stop(task_);
		task_ = nullptr;
	}
}

void copy_drainer::drain_now()
{
	std::vector<struct bio *> taken;
	{
		std::lock_guard<std::mutex> g(m_);
		struct io_thread_info *ti = cs_->thread_info;
		struct io_thread *iot = ti->io_threads[0];
		unsigned long flags;
		spin_lock_irqsave(&ti->io_threads_lock, flags);
		struct bio *bio;
		while ((bio = bio_list_pop(&iot->bio_list)) != nullptr) {
			atomic_dec(&iot->bio_list_count);
			taken.push_back(bio);
		}
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
		for (struct bio *b : taken) {
			drained_copy c;
			c.blk = b->bi_iter.bi_sector * SECTOR_SIZE / cs_->blk_size;
			struct bio_vec bv = bio_iovec(b);
			const unsigned char *p = (const unsigned char *)page_address(bv.bv_page) + bv.bv_offset;
			c.data.assign(p, p + b->bi_iter.bi_size);
			drained_.insert(c.blk);
			copies_.push_back(std::move(c));
		}
	}
	for (struct bio *b : taken)
		bio_endio(b);
}

std::vector<drained_copy> copy_drainer::copies()
{
	std::lock_guard<std::mutex> g(m_);
	return copies_;
}

bool copy_drainer::queued_or_drained(u64 blk)
{
	std::lock_guard<std::mutex> g(m_);
	if (drained_.count(blk))
		return true;
	struct io_thread_info *ti = cs_->thread_info;
	unsigned long flags;
	bool found = false;
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	struct bio *bio;
	bio_list_for_each(bio, &ti->io_threads[0]->bio_list)
	{
		if (bio->bi_iter.bi_sector * SECTOR_SIZE / cs_->blk_size == blk) {
			found = true;
			break;
		}
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return found;
}

// ---------------------------------------------------------------- fixture

cow_test *cow_test::self_ = nullptr;

void cow_test::SetUp()
{
	fault_reset();
	base_ = mem_stats_now();
	live_bios_ = bioset_live_bios(&fs_bio_set);
	ASSERT_EQ(machine_insmod(&tav_module, tav_init), 0);
	self_ = this;
	default_request_fn = checked_submit;
}

void cow_test::TearDown()
{
	// stop_session takes each off the list.
	while (!sessions_.empty())
		stop_session(sessions_.back());
	if (tav_module.live) {
		EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
	}
	default_request_fn = nullptr;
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
			if (disk->major != cs->major || disk->first_minor != cs->first_minor || lo >= hi)
				continue;
			u64 pos = lo - (u64)start * SECTOR_SIZE;
			u64 end = hi - (u64)start * SECTOR_SIZE;
			for (u64 b = pos / cs->blk_size; b * cs->blk_size < end; b++) {
				if (!s->drainer->queued_or_drained(b)) {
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
	return reads_[dev];
}

test_session *cow_test::start_session(dev_t dev, const session_options &opt)
{
	auto *s = new test_session;
	struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
	EXPECT_FALSE(IS_ERR(bdev));
	if (IS_ERR(bdev)) {
		delete s;
		return nullptr;
	}

	struct cow_session *cs = alloc_cow_session();
	cs->errorMsg = (char *)kzalloc(TAV_ERROR_MSG_LEN, GFP_KERNEL);
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
	cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
	cs->dev = dev;
	cs->major = bdev->bd_disk->major;
	cs->first_minor = bdev->bd_disk->first_minor;
	cs->bdev = bdev;
	cs->blk_size = opt.blk_size;
	cs->chunk_len = 131072 / opt.blk_size;
	cs->hw_sector_size = bdev_physical_block_size(bdev);
	cs->mode = USER_SPACE_FILE | (opt.change_tracking ? CHANGE_TRACKING : 0);
	spin_lock_init(&cs->users_lock);
	sema_init(&cs->em_lock, 1);
	EXPECT_EQ(init_extent_map(&cs->em), 1);
	u64 bits = bdev_nr_sectors(bdev) * SECTOR_SIZE / opt.blk_size + 1;
	EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
	EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
	EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
	EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	down(&workLock);
	cs->ssb = get_ssb(bdev->bd_disk);
	EXPECT_NE(cs->ssb, nullptr);
	struct ct_session *cts = nullptr;
	if (opt.change_tracking) {
		cts = get_cts_session_cs(cs);
		if (!cts) {
			cts = alloc_cts_session();
			populate_cts_cs(cs, cts);
			cts->ssb = cs->ssb;
			grab_ssb(cs->ssb);
		}
		cs->cts = cts;
	}
	EXPECT_EQ(set_sb(cs->ssb, bdev, cow_request), 0);
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	if (cts) {
		if (!atomic_read(&cts->mapped)) {
			atomic_set(&cts->mapped, 1);
			inc_mapped(cts->ssb);
		}
		atomic_set(&cts->missed_write, 0);
		start_cts(cts);
	}
	up(&session_list_lock);
	session_count++;
	// Start gives every listed session an id; none is ever 0.
	static int next_id;
	cs->clone_id = ++next_id;
	up(&workLock);

	s->cs = cs;
	if (opt.drainer)
		s->drainer = new copy_drainer(cs);
	sessions_.push_back(s);
	return s;
}

void cow_test::stop_session(test_session *s)
{
	struct cow_session *cs = s->cs;
	if (!cs) {
		sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
		return;
	}
	atomic_inc(&cs->sd);
	down(&workLock);
	EXPECT_EQ(unset_sb(cs->ssb), 0);
	up(&workLock);
	while (get_users(cs) != 0)
		schedule_timeout_uninterruptible(1);
	down(&workLock);
	down(&session_list_lock);
	list_del(&cs->list);
	up(&session_list_lock);
	session_count--;
	up(&workLock);
	if (s->drainer) {
		s->drainer->stop();
		s->drainer->drain_now();
		delete s->drainer;
		s->drainer = nullptr;
	} else {
		copy_drainer d(cs);
		d.stop();
		d.drain_now();
	}
	put_cow_session(cs);
	s->cs = nullptr;
	sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
	delete s;
}

// ---------------------------------------------------------------- bios

int do_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes, const void *data,
	   void *out)
{
	bool has_data = bytes && (opf & REQ_OP_MASK) != REQ_OP_DISCARD && (opf & REQ_OP_MASK) != REQ_OP_WRITE_ZEROES;
	unsigned int pages = has_data ? (bytes + PAGE_SIZE - 1) / PAGE_SIZE : 0;
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)pages);
	bio_set_dev(bio, bdev);
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	std::vector<struct page *> pgs;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		unsigned int len = std::min<unsigned int>(PAGE_SIZE, bytes - i * PAGE_SIZE);
		if (data)
			memcpy(page_address(pg), (const char *)data + i * PAGE_SIZE, len);
		bio_add_page(bio, pg, len, 0);
		pgs.push_back(pg);
	}
	if (!has_data)
		bio->bi_iter.bi_size = bytes;
	int ret = submit_bio_wait(bio);
	for (unsigned int i = 0; i < pages; i++) {
		unsigned int len = std::min<unsigned int>(PAGE_SIZE, bytes - i * PAGE_SIZE);
		if (out)
			memcpy((char *)out + i * PAGE_SIZE, page_address(pgs[i]), len);
		__free_page(pgs[i]);
	}
	bio_put(bio);
	return ret;
}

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

struct ct_session *make_cts(dev_t dev, sector_t start, sector_t nr)
{
	struct ct_session *cts = alloc_cts_session();
	cts->dev = dev;
	cts->major = MAJOR(dev);
	cts->first_minor = MINOR(dev);
	cts->start_sect = start;
	cts->nr_sects = nr;
	down(&workLock);
	down(&session_list_lock);
	start_cts(cts);
	up(&session_list_lock);
	up(&workLock);
	return cts;
}

struct bio *fake_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_bdev = bdev;
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	bio->bi_iter.bi_size = bytes;
	return bio;
}
