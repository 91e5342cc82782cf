// The backing store: the IO thread a process lends to a session, and the transfer of its queued
// bios into and out of the backing file through the lent buffer.

#include "driver/cow_io.h"
#include "driver/chunk.h"
#include "driver/cow.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/string.h"
#include "kernel/wait.h"

// Task flags the IO thread gives itself: it is never frozen during suspend, and write-back
// throttling applies to it only for the device it writes to.
#ifndef PF_NOFREEZE
#define PF_NOFREEZE 0x00008000
#endif
#ifndef PF_LOCAL_THROTTLE
#define PF_LOCAL_THROTTLE 0x00100000
#endif

// Jiffies the IO thread sleeps at most on an empty queue: 5 seconds at 250 Hz. A session error
// wakes nobody, so this is also the longest the thread takes to notice one.
#define IO_THREAD_SLEEP 1250
// Fewer queued bios than this wake the producers' back-pressure queue.
#define IO_QUEUE_LOW 256

// ---------------------------------------------------------------- window coherence

// True when window ub holds bytes of the file range [off, off + len).
static bool ub_overlaps(const struct user_buffer *ub, loff_t off, loff_t len)
{
	if (ub->pos <= 0 || len <= 0)
		return false;
	return off < ub->file_pos && ub->file_pos - ub->pos < off + len;
}

// True when window ub holds all of the file range [off, off + len).
static bool ub_holds(const struct user_buffer *ub, loff_t off, loff_t len)
{
	return ub->pos > 0 && ub->file_pos - ub->pos <= off && off + len <= ub->file_pos;
}

static void ub_forget(struct user_buffer *ub)
{
	ub->pos = 0;
	ub->used = 0;
	ub->file_pos = 0;
}

// The file range [off, off + len) is about to change: the read window must not keep older
// bytes of it. The read window is never dirty, so forgetting it loses nothing.
static void ub_range_written(struct user_buffer *ubread, loff_t off, loff_t len)
{
	if (ub_overlaps(ubread, off, len))
		ub_forget(ubread);
}

// Moves one piece at file_pos through the window pickUB chooses, keeping the windows coherent.
// A fill of the read window reads ubread->size bytes from file_pos, more than the piece: dirty
// bytes of the write window anywhere in that range must reach the file first, or the read
// window would keep the file's older copy of them and serve it later.
static u32 transfer(struct cow_session *cs, u64 rw, struct file *file, struct user_buffer *ubread,
		    struct user_buffer *ubwrite, struct bio_vec *bvec, loff_t file_pos)
{
	struct user_buffer *ub = pickUB(cs, rw, file_pos, bvec->bv_len, ubread, ubwrite);

	if (rw) {
		ub_range_written(ubread, file_pos, bvec->bv_len);
	} else if (ub == ubread && ubwrite->dirty) {
		loff_t fill = max_t(loff_t, (loff_t)bvec->bv_len, (loff_t)ubread->size);

		if (ub_overlaps(ubwrite, file_pos, fill) && flush_ub(file, ubwrite, 0) < 0) {
			printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", TAV_NAME);
			return 0;
		}
	}
	return (u32)bvec_to_file_f_op(rw, file, ub, bvec, file_pos);
}

// ---------------------------------------------------------------- layout

struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t file_pos, u32 len, struct user_buffer *ubread,
			   struct user_buffer *ubwrite)
{
	if (rw)
		return ubwrite;
	if (ubwrite->pos != 0 && ubwrite->file_pos - ubwrite->pos <= file_pos &&
	    file_pos + (loff_t)len <= ubwrite->file_pos)
		return ubwrite;
	return ubread;
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count)
{
	struct page *page;
	struct bio_vec bv;
	int i;

	if (file && file->f_op && file->f_op->fallocate) {
		// Without keep-size: a slot past the end of the file makes the file grow.
		int len = size * count;
		long ret = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, len);

		if (ret == 0)
			return 1;
		if (ret != -EOPNOTSUPP)
			printk(KERN_ERR "%s: ERROR: zeroBlock: fallocate failed: %d\n", TAV_NAME, (int)ret);
	}

	page = alloc_page(GFP_NOFS);
	if (!page)
		page = alloc_page(GFP_NOFS | GFP_ATOMIC);
	if (!page) {
		printk(KERN_ERR "%s: ERROR: zeroBlock: Failed to allocate page!\n", TAV_NAME);
		return 0;
	}
	memset(page_address(page), 0, size);
	bv.bv_page = page;
	bv.bv_len = size;
	bv.bv_offset = 0;

	for (i = 0; i < count; i++) {
		if (bvec_to_file_f_op(1, file, ub, &bv, pos + (loff_t)i * size) != size) {
			__free_page(page);
			return 0;
		}
	}
	__free_page(page);
	return 1;
}

// The slot of chunk, given one (and zeroed) when a write reaches a chunk without one.
// Returns the map entry, or null after logging (the caller returns TAV_IO_FAILED). `who` names
// the caller in the log lines; the block path's add-failure line has a blank before its end.
static struct extent_node *chunk_slot(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
				      struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
				      u64 blk, u64 chunk, bool block_path)
{
	struct extent_node *en = extent_search(em, chunk);
	loff_t slot_bytes = (loff_t)cs->chunk_len * cs->blk_size;
	loff_t start;

	if (en)
		return en;
	if (!rw) {
		printk(KERN_ERR "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", TAV_NAME,
		       (unsigned long long)blk, (unsigned long long)rw, (long long)*pos);
		return nullptr;
	}

	en = extent_add(em, chunk, *pos);
	if (!en) {
		if (block_path)
			printk(KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n", TAV_NAME,
			       (unsigned long long)chunk, (unsigned long long)*pos);
		else
			printk(KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n", TAV_NAME,
			       (unsigned long long)chunk, (unsigned long long)*pos);
		return nullptr;
	}
	*pos += 1;

	start = (loff_t)en->value * slot_bytes;
	// The read window may hold bytes of this range read past the end of an earlier slot (an
	// old file's contents, or the end of the file): after the zeroing they are stale.
	ub_range_written(ubread, start, slot_bytes);
	if (!zeroBlocks(file, ubwrite, start, (int)cs->blk_size, (int)cs->chunk_len)) {
		printk(KERN_ERR "%s: ERROR: %s: Failed to zero out extent %llu -> %llu\n", TAV_NAME,
		       block_path ? "processBlocks" : "processSectors", (unsigned long long)chunk,
		       (unsigned long long)en->value);
		return nullptr;
	}
	return en;
}

u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		 struct extent_map *em, struct file *file, u64 rw, u64 blk, struct bio_vec *bvec)
{
	u64 chunk = blk / cs->chunk_len;
	u64 chunkoff = blk % cs->chunk_len;
	struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, chunk, true);
	loff_t file_pos;

	if (!en)
		return TAV_IO_FAILED;
	file_pos = (loff_t)((en->value * cs->chunk_len + chunkoff) * cs->blk_size);
	return transfer(cs, rw, file, ubread, ubwrite, bvec, file_pos);
}

u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		  struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec)
{
	u64 blk = sector * SECTOR_SIZE / cs->blk_size;
	u32 ret = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);

	if (ret != cs->blk_size) {
		printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n", TAV_NAME, (int)ret,
		       (int)bvec->bv_len);
		return 0;
	}
	return cs->blk_size;
}

u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		   struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec)
{
	u64 sectors_per_block = cs->blk_size / SECTOR_SIZE;
	u64 last = sector + bvec->bv_len / SECTOR_SIZE;
	u32 done = 0;
	u64 s;

	for (s = sector; s < last; s++) {
		u64 blk = s * SECTOR_SIZE / cs->blk_size;
		u64 offset = s % sectors_per_block;
		u64 chunk = blk / cs->chunk_len;
		u64 chunkoff = blk % cs->chunk_len;
		struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, chunk, false);
		struct bio_vec one;
		loff_t file_pos;
		u32 ret;

		if (!en)
			return TAV_IO_FAILED;
		one.bv_page = bvec->bv_page;
		one.bv_len = SECTOR_SIZE;
		one.bv_offset = bvec->bv_offset + done;
		file_pos = (loff_t)((en->value * cs->chunk_len + chunkoff) * cs->blk_size + offset * SECTOR_SIZE);
		ret = transfer(cs, rw, file, ubread, ubwrite, &one, file_pos);
		if (ret != SECTOR_SIZE) {
			printk(KERN_ERR "%s: ERROR: Failed to do IO on sector, return value %d\n", TAV_NAME, (int)ret);
			return done;
		}
		done += SECTOR_SIZE;
	}
	return done;
}

u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec)
{
	if ((sector * SECTOR_SIZE) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
		return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
	return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

// A read of whole blocks that go on in the same chunk slot, from the block at sector on, of at
// most left bytes: when two or more of them are neither in the read nor in the write window, they
// are read ahead into the write window in one file read (its unwritten bytes flushed first), and
// the blocks are then served from there one by one. Only bytes of the slot itself are read: a
// slot is zeroed once, when it is handed out, before any of its blocks can be read, so what the
// window mirrors of it stays true until a write, which goes through the window.
// False when the flush or the read failed (logged): the bio then fails as any failed transfer.
static bool read_ahead(struct cow_session *cs, struct user_buffer *ubread, struct user_buffer *ubwrite,
		       struct extent_map *em, struct file *file, u64 sector, u64 left)
{
	u64 blk = sector * SECTOR_SIZE / cs->blk_size;
	u64 chunkoff = blk % cs->chunk_len;
	u64 len = min_t(u64, left, (cs->chunk_len - chunkoff) * cs->blk_size);
	struct extent_node *en;
	loff_t file_pos;

	len = min_t(u64, len, (u64)ubwrite->size) / cs->blk_size * cs->blk_size;
	if (len < 2 * (u64)cs->blk_size)
		return true;
	en = extent_search(em, blk / cs->chunk_len);
	if (!en)
		return true;
	file_pos = (loff_t)((en->value * cs->chunk_len + chunkoff) * cs->blk_size);
	// Already there (or its first block is in the read window): nothing to gain.
	if (ub_holds(ubwrite, file_pos, cs->blk_size) || ub_holds(ubread, file_pos, cs->blk_size))
		return true;
	return fill_ub(file, ubwrite, file_pos, (int)len) == (int)len;
}

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio)
{
	struct bvec_iter iter;
	struct bio_vec bv;
	sector_t first = bio->bi_iter.bi_sector;
	u64 rw = bio_op(bio) & 1;
	u64 walked = 0;
	u64 bio_size = bio->bi_iter.bi_size;

	if (!is_valid_session(cs)) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	// Operations that have a size but no pages (discard, write-zeroes) have nothing to walk.
	if (!bio_has_data(bio) || bio_no_advance_iter(bio)) {
		bio_endio(bio);
		return;
	}

	bio_for_each_segment(bv, bio, iter)
	{
		u64 sector = first + walked / SECTOR_SIZE;
		u32 ret;

		if (!rw && bv.bv_len == cs->blk_size && (sector * SECTOR_SIZE) % cs->blk_size == 0 &&
		    !read_ahead(cs, ubread, ubwrite, em, file, sector, bio_size - walked)) {
			printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", TAV_NAME);
			invalidate_session(cs, "FILE IO ERROR");
			bio_endIO(bio, BLK_STS_IOERR);
			return;
		}
		ret = processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector, &bv);

		if (ret != bv.bv_len) {
			printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", TAV_NAME);
			invalidate_session(cs, "FILE IO ERROR");
			bio_endIO(bio, BLK_STS_IOERR);
			return;
		}
		walked += bv.bv_len;
	}
	bio_endio(bio);
}

// ---------------------------------------------------------------- the lent thread

void adjust_thread_properites(int id, int thread_id)
{
	struct sighand_struct *sighand = current->sighand;
	char name[32];
	int sig;

	// Only the task itself changes its flags here, so they need no lock of their own.
	current->flags |= PF_NOFREEZE | PF_LOCAL_THROTTLE;
	scnprintf(name, sizeof(name), "tav_io/%d/%d", id, thread_id);
	set_task_comm(current, name);

	set_user_nice(current, -19);

	// The handler table belongs to the whole process: from here on none of its threads can be
	// stopped or ended by an ignorable signal while this one serves the session. SIGKILL and
	// SIGSTOP keep their defaults: a slot that reads SIG_IGN drops the signal when it is sent,
	// and a kill of the agent must still end it (its last close then ends the tracking).
	if (sighand) {
		unsigned long flags;

		spin_lock_irqsave(&sighand->siglock, flags);
		for (sig = 1; sig <= 64; sig++) {
			if (sig == SIGKILL || sig == SIGSTOP)
				continue;
			sighand->action[sig - 1].sa.sa_handler = SIG_IGN;
		}
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	clear_thread_flag(TIF_SIGPENDING);
}

static bool io_thread_has_cause(struct cow_session *cs, struct io_thread *iot)
{
	return atomic_read(&iot->bio_list_count) > 0 || atomic_read(&cs->thread_info->io_threads_stop) > 0 ||
	       atomic_read(&cs->error) != 0 || atomic_read(&cs->close_files) != 0;
}

static void io_thread_sleep(struct cow_session *cs, struct io_thread *iot)
{
	if (io_thread_has_cause(cs, iot))
		return;
	// A pending signal would end every interruptible sleep at once and turn the loop into a
	// busy poll: sleep uninterruptibly then. Producers and stop wake with a normal wake-up,
	// which ends both kinds. A kill never gets here: it ends the thread's service first.
	if (signal_pending(current))
		wait_event_timeout(iot->io_wait, io_thread_has_cause(cs, iot), IO_THREAD_SLEEP);
	else
		wait_event_interruptible_timeout(iot->io_wait, io_thread_has_cause(cs, iot), IO_THREAD_SLEEP);
}

static bool io_thread_finishing(struct cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// A bio the thread ends without carrying it out. Its issuer must not take it for done: a
// snapshot-device read did not fill its pages and a snapshot-device write was not stored, so
// both end with an I/O error. Preserved copies (ended through write_block_endIO) have no
// issuer waiting on them; they are only freed.
static void end_unserved(struct bio *bio)
{
	if (bio->bi_end_io != write_block_endIO && bio_has_data(bio))
		WRITE_ONCE(bio->bi_status, (blk_status_t)BLK_STS_IOERR);
	bio_endio(bio);
}

static struct bio *io_thread_take(struct cow_session *cs, struct io_thread *iot)
{
	struct io_thread_info *ti = cs->thread_info;
	unsigned long flags;
	struct bio *bio;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio = bio_list_pop(&iot->bio_list);
	if (bio && atomic_dec_return(&iot->bio_list_count) < IO_QUEUE_LOW)
		wake_up_all(&iot->queue_wait);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return bio;
}

void runIOThread(struct zu_thread_info ti)
{
	struct cow_session *cs = nullptr;
	struct extent_map *em = nullptr;
	struct io_thread_info *info;
	struct io_thread *iot;
	struct file *file;
	struct user_buffer ubread = {};
	struct user_buffer ubwrite = {};
	unsigned long flags;
	unsigned int blk_size;
	u64 pos = 0;
	int thread_id;
	int attempts;

	if (init_extent_map(&em) != 1) {
		printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", TAV_NAME);
		em = nullptr;
		goto early_exit;
	}
	if (add_cow_thread()) {
		printk(KERN_ERR "%s: ERROR: could not add thread!\n", TAV_NAME);
		goto early_exit;
	}

	down(&workLock);
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs) {
		up(&workLock);
		printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", TAV_NAME);
		goto early_exit;
	}
	inc_users(cs);
	up(&workLock);
	info = cs->thread_info;
	blk_size = cs->blk_size;

	// The read window holds one block and the write window at least one. A lender that cannot
	// give that is turned away before it takes the session's slot, so a later lender with a
	// proper buffer can still serve the session, and the no-thread shutdown still sees a
	// session without a thread. The thread wait is not signalled: no thread serves.
	if (ti.buffer_size < 0 || (u64)ti.buffer_size < 2 * (u64)blk_size) {
		printk(KERN_ERR "%s: ERROR: tav_io: buffer of %d bytes is too small for block size %u, need at least %u\n",
		       TAV_NAME, ti.buffer_size, blk_size, 2 * blk_size);
		dec_users(cs);
		goto early_exit;
	}

	spin_lock_irqsave(&info->io_threads_lock, flags);
	attempts = atomic_add_return(1, &info->io_threads_started);
	thread_id = attempts - 1;
	if (attempts > 1) {
		// The session has its thread; this one only tells a waiter and leaves.
		spin_unlock_irqrestore(&info->io_threads_lock, flags);
		complete(&info->io_thread_done);
		dec_users(cs);
		goto early_exit;
	}
	iot = info->io_threads[thread_id];
	atomic_inc(&iot->started);
	spin_unlock_irqrestore(&info->io_threads_lock, flags);

	ubread.addr = (unsigned long)ti.user_addr;
	ubread.size = (int)blk_size;
	ubwrite.addr = (unsigned long)ti.user_addr + blk_size;
	ubwrite.size = ti.buffer_size - (int)blk_size;

	file = fget((unsigned int)ti.file_fd);
	if (!file) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", TAV_NAME, ti.id);
		printk(KERN_ERR "%s: ERROR: Disabling TAV session (%d) due to file error.\n", TAV_NAME, cs->clone_id);
		invalidate_session(cs, "FILE ERROR");
	}

	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&info->io_thread_done);
	printk(KERN_INFO "%s: INFO: tav_io: Thread(%d) with user space address %p + %d\n", TAV_NAME, thread_id,
	       (void *)(unsigned long)ti.user_addr, ti.buffer_size);

	for (;;) {
		struct bio *bio;

		// The agent was killed: its process must be able to end, and nobody will store the
		// session's copies or serve its reads any more.
		if (fatal_signal_pending(current) && !is_error(cs)) {
			printk(KERN_ERR "%s: ERROR: tav_io: Thread(%d) of session %d was killed.\n", TAV_NAME, thread_id,
			       cs->clone_id);
			invalidate_session(cs, "IO THREAD KILLED");
		}
		cond_resched();
		io_thread_sleep(cs, iot);

		bio = io_thread_take(cs, iot);
		if (bio) {
			if (io_thread_finishing(cs))
				end_unserved(bio);
			else
				processBIO(cs, &pos, &ubread, &ubwrite, em, file, bio);
			cond_resched();
		}

		if (io_thread_finishing(cs)) {
			bool empty;

			// The last look at the queue closes it in the same hold of its lock: a producer
			// that comes later finds it closed and ends its bio itself, one that came
			// earlier is still served (ended) by this loop.
			down(&session_work_lock);
			spin_lock_irqsave(&info->io_threads_lock, flags);
			empty = atomic_read(&iot->bio_list_count) == 0;
			if (empty)
				iot->closed = 1;
			spin_unlock_irqrestore(&info->io_threads_lock, flags);
			up(&session_work_lock);
			if (empty)
				break;
		}
	}

	// The write window is not flushed: the session has stopped or failed, and the backing file
	// is scratch space of a running session only.
	kernel_close_file(file);
	free_extent_map(em);
	dec_users(cs);
	remove_cow_thread();
	return;

early_exit:
	if (em)
		free_extent_map(em);
	remove_cow_thread();
}
