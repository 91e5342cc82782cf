// Block copy: the copy read of a claimed block, its hand-off to the session's IO thread, the
// registry of copy/IO threads and the small allocation routines of the write path.

#include "driver/cow.h"
#include "kernel/mm.h"
#include "kernel/moduleparam.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

// ---------------------------------------------------------------- allocation

static struct bio *alloc_bio_gfp(gfp_t gfp, int max_pages)
{
	struct bio *bio = bio_alloc_bioset(gfp, (unsigned short)max_pages, &fs_bio_set);
	if (!bio)
		bio = bio_alloc_bioset(gfp, (unsigned short)max_pages, &fs_bio_set);
	return bio;
}

struct bio *alloc_bio(struct block_device *disk, int max_pages)
{
	// Called from bio submission: reclaim that starts I/O could wait on the very writes
	// being held here.
	return alloc_bio_gfp(GFP_NOIO, max_pages);
}

struct page *alloc_one_page(void)
{
	struct page *page = alloc_page(GFP_NOFS);
	// The held write cannot make progress without this page: dip into the reserves once.
	if (!page)
		page = alloc_page(GFP_NOFS | GFP_ATOMIC);
	return page;
}

void *alloc_common(struct kmem_cache *cache, size_t size)
{
	void *obj;
	if (cache) {
		obj = kmem_cache_alloc(cache, GFP_ATOMIC);
		if (!obj)
			obj = kmem_cache_alloc(cache, GFP_ATOMIC);
	} else {
		obj = kmalloc(size, GFP_ATOMIC);
		if (!obj)
			obj = kmalloc(size, GFP_ATOMIC);
	}
	return obj;
}

void free_common(struct kmem_cache *cache, void *obj)
{
	if (cache)
		kmem_cache_free(cache, obj);
	else
		kfree(obj);
}

void bio_endIO(struct bio *bio, blk_status_t status)
{
	// A request still waiting for its chained pieces may take a piece's error at this moment.
	WRITE_ONCE(bio->bi_status, status);
	bio_endio(bio);
}

// ---------------------------------------------------------------- IO-thread queue

int calc_thread_id(struct cow_session *cs, u64 blk) { return 0; }

void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
	if (iot->closed) {
		spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
		// The thread has left and will never serve it. A copy has nobody waiting on it;
		// a snapshot-device request must not stay unfinished, nor pass for served.
		if (bio->bi_end_io == write_block_endIO)
			write_block_endIO(bio);
		else
			bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	atomic_inc(&iot->bio_list_count);
	bio_list_add(&iot->bio_list, bio);
	spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
	wake_up(&iot->io_wait);
}

// ---------------------------------------------------------------- copy

// Bytes of block blk that lie on the device: a whole block, but for the last block of a device
// whose size is not a whole number of blocks. A read past the device's end would fail.
static unsigned int copy_length(struct cow_session *cs, u64 blk)
{
	u64 dev_bytes = (u64)bdev_nr_sectors(cs->bdev) * SECTOR_SIZE;
	u64 off = blk * cs->blk_size;
	unsigned int len = min_t(unsigned int, cs->blk_size, PAGE_SIZE);

	if (off >= dev_bytes)
		return 0;
	if (dev_bytes - off < len)
		len = (unsigned int)(dev_bytes - off);
	return len;
}

int cow_block(struct cow_session *cs, u64 blk, struct block_device *disk)
{
	return __cow_block(cs, blk, disk, 1);
}

int __cow_block(struct cow_session *cs, u64 blk, struct block_device *disk, int may_wait)
{
	unsigned int size = cs->blk_size;
	sector_t sector = blk * size / SECTOR_SIZE;

	struct bio *bio = may_wait ? alloc_bio(disk, 1) : alloc_bio_gfp(GFP_NOWAIT, 1);
	if (!bio && !may_wait)
		return -EAGAIN;
	if (!bio) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate bio\n", TAV_NAME);
		return 0;
	}
	// No retry: the caller fails the session rather than stall the writer.
	struct cow_block_info *cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
	if (!cbi) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", TAV_NAME);
		bio_put(bio);
		return 0;
	}
	cbi->cs = cs;
	cbi->page = nullptr;
	cbi->blk = blk;
	cbi->tid = calc_thread_id(cs, blk);

	bio->bi_iter.bi_sector = sector;
	bio_set_dev(bio, disk);
	bio->bi_opf = REQ_OP_READ;
	bio->bi_end_io = copy_block_endIO;
	bio->bi_private = cbi;
	// Charged to the root group: the copy is the module's own work, not the writer's. The
	// association holds the group reference that the completion gives back.
	bio_associate_blkg_from_css(bio, blkcg_root_css);

	struct page *page = alloc_one_page();
	if (!page) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", TAV_NAME);
		kfree(cbi);
		bio_put(bio);
		return 0;
	}
	cbi->page = page;
	unsigned int len = copy_length(cs, blk);
	if (bio_add_page(bio, page, len, 0) != (int)len) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", TAV_NAME);
		__free_page(page);
		kfree(cbi);
		bio_put(bio);
		return 0;
	}

	// The session must outlive the read: stop waits for this user.
	inc_users(cs);
	submit_bio_noacct(bio);
	return 1;
}

void copy_block_endIO(struct bio *bio)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
	struct cow_session *cs = cbi->cs;
	int tid = cbi->tid;
	u64 blk = cbi->blk;
	struct io_thread *iot = cs->thread_info->io_threads[tid];
	blk_status_t status = bio->bi_status;

	bio->bi_end_io = write_block_endIO;
	bio->bi_iter.bi_sector = blk * cs->blk_size / SECTOR_SIZE;
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
	// As much as was read: a device's last, partial block is stored sector by sector at its
	// place in the block's slot.
	bio->bi_iter.bi_size = bio->bi_io_vec[0].bv_len;
	bio->bi_opf = REQ_OP_WRITE;
	bio->bi_private = iot;
	kfree(cbi);

	if (status != BLK_STS_OK) {
		// The page holds no snapshot contents: storing it would present garbage as the
		// block's old data. The session fails, so nothing will read this block from it.
		printk(KERN_ERR "%s: ERROR: copy read of block %llu failed: %d\n", TAV_NAME, (unsigned long long)blk,
		       blk_status_to_errno(status));
		invalidate_session(cs, "COPY BLOCK READ ERROR");
		bio->bi_status = BLK_STS_OK;
		write_block_endIO(bio);
	} else {
		// Queued before cowed is set: a later request that sees cowed is queued behind it.
		submit(cs, iot, bio);
	}

	// cowed before copying is cleared: a claim pass that finds copying clear and then cowed
	// clear knows no copy has completed. Held writers are released either way; a failed
	// session is skipped by them.
	if (spbm_set_bit(cs->cowed, blk) == 0) {
		printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", TAV_NAME);
		invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
	}
	spbm_unset_bit(cs->copying, blk);
	dec_users(cs);
}

void write_block_endIO(struct bio *bio)
{
	struct io_thread *iot = (struct io_thread *)bio->bi_private;
	struct bio_vec *bv;
	int i;
	bio_for_each_bvec_all(bv, bio, i)
		__free_pages(bv->bv_page, 0);
	bio_put(bio);
	// Whoever ends a copy holds a user of its session, so the queue is still there.
	if (iot)
		copy_uncharge(iot, 1);
}

// ---------------------------------------------------------------- copy bound

unsigned long max_copy_queue_bytes = TAV_COPY_QUEUE_BYTES;
module_param(max_copy_queue_bytes, ulong, 0644);
MODULE_PARM_DESC(max_copy_queue_bytes, "Bytes of copies one session may hold for its IO thread (0: no bound)");

// A waiting writer looks again this often (jiffies) whatever wakes it: a bound lowered or raised
// while it waits moves the mark it waits for.
#define COPY_ROOM_LOOK 1250

// Writers waiting for room go on once the bytes have fallen by a batch of claims below the
// bound (a quarter of it for small bounds), so that each wake-up lets a batch through rather than
// one copy.
static u64 copy_low_mark(u64 limit)
{
	u64 batch = min_t(u64, limit / 4, (u64)COW_CLAIM_BATCH * COPY_COST);
	return limit - batch;
}

bool copy_has_room(struct io_thread *iot)
{
	u64 limit = READ_ONCE(max_copy_queue_bytes);
	long long held = atomic64_read(&iot->copy_bytes);

	return !limit || held <= 0 || (u64)held + COPY_COST <= limit;
}

void copy_charge(struct io_thread *iot) { atomic64_add((long long)COPY_COST, &iot->copy_bytes); }

void copy_uncharge(struct io_thread *iot, unsigned int n)
{
	long long give = (long long)(n * COPY_COST);
	long long now = atomic64_sub_return(give, &iot->copy_bytes);
	u64 limit = READ_ONCE(max_copy_queue_bytes);
	long long mark = limit ? (long long)copy_low_mark(limit) : 0;

	// Only the fall across the mark wakes: the waiters test again themselves, and a bound
	// changed meanwhile is caught by their periodic look.
	if (now <= mark && now + give > mark)
		wake_up_all(&iot->copy_wait);
}

static bool copy_may_go(struct cow_session *cs, struct io_thread *iot)
{
	u64 limit = READ_ONCE(max_copy_queue_bytes);
	long long held = atomic64_read(&iot->copy_bytes);

	if (!is_valid_session(cs) || atomic_read(&cs->thread_info->io_threads_stop))
		return true;
	return !limit || held <= 0 || (u64)held <= copy_low_mark(limit);
}

void copy_wait_for_room(struct cow_session *cs)
{
	struct io_thread *iot = cs->thread_info->io_threads[0];

	// Uninterruptible, as a request queue's submitter waits; a kill ends it within one look.
	while (!copy_may_go(cs, iot) && !fatal_signal_pending(current))
		wait_event_timeout(iot->copy_wait, copy_may_go(cs, iot), COPY_ROOM_LOOK);
}

void copy_room_release(struct cow_session *cs)
{
	if (cs && cs->thread_info && cs->thread_info->io_threads[0])
		wake_up_all(&cs->thread_info->io_threads[0]->copy_wait);
}

// ---------------------------------------------------------------- copy/IO-thread registry

int add_cow_thread(void)
{
	struct cow_pid_tracker *t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return 1;
	t->pid = current->pid;

	unsigned long flags;
	struct cow_pid_tracker *pos;
	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list)
	{
		if (pos->pid == t->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(t);
			return 0;
		}
	}
	list_add_tail(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

void remove_cow_thread(void)
{
	LIST_HEAD(gone);
	struct cow_pid_tracker *pos, *next;
	unsigned long flags;
	int pid = current->pid;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(pos, next, &cow_pids_list, list)
	{
		if (pos->pid == pid)
			list_move_tail(&pos->list, &gone);
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe(pos, next, &gone, list)
	{
		list_del(&pos->list);
		kfree(pos);
	}
}

int is_cow_thread(void)
{
	struct cow_pid_tracker *pos;
	unsigned long flags;
	int pid = current->pid;
	int found = 0;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list)
	{
		if (pos->pid == pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}
