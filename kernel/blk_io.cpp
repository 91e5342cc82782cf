// Synchronous I/O for the layer itself: waiting for bios, flushes, and byte-range access to a
// block device for the system-call layer and the mounts.
#include <sched.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/bug.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spin_wait.h"

namespace {

// Waits for a number of bios. The last completion wakes the waiting task; it holds a reference
// on that task for the wake-up, because once the count is zero the waiter may return (and its
// task end) at any moment, and it never touches the waiter's record after the count drop.
struct io_waiter {
	std::atomic<int> pending;
	std::atomic<blk_status_t> status;
	struct task_struct *task;
};

void io_waiter_init(struct io_waiter *w, int count)
{
	w->pending.store(count);
	w->status.store(BLK_STS_OK);
	w->task = current;
	get_task_struct(w->task);
}

void io_waiter_done(struct io_waiter *w, blk_status_t status)
{
	struct task_struct *t = w->task;
	if (status != BLK_STS_OK) {
		blk_status_t none = BLK_STS_OK;
		w->status.compare_exchange_strong(none, status);
	}
	if (w->pending.fetch_sub(1) == 1) {
		wake_up_process(t);
		put_task_struct(t);
	}
}

void io_waiter_wait(struct io_waiter *w)
{
	might_sleep();
	// The look before sleeping is taken while the task still runs, so that the completion finds
	// a running task and has nothing to wake (cheaper for the completion thread than the
	// sleep's own look). The plug goes first, or the awaited bios might not even be sent.
	blk_flush_plug(current);
	spin_wait([w] { return w->pending.load(std::memory_order_acquire) == 0; }, tuning::IO_WAIT_LOOK);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (w->pending.load() == 0)
			break;
		// Sends the plugged bios first, so the ones waited for are on their way.
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void io_waiter_endio(struct bio *bio)
{
	io_waiter_done((struct io_waiter *)bio->bi_private, bio->bi_status);
}

// For bios the layer made itself: they go once they have been counted.
void io_waiter_endio_put(struct bio *bio)
{
	struct io_waiter *w = (struct io_waiter *)bio->bi_private;
	blk_status_t status = bio->bi_status;
	bio_put(bio);
	io_waiter_done(w, status);
}

void check_not_in_loop(const char *fn)
{
	if (current->bio_list) {
		printk(KERN_ERR "BUG: %s inside a disk's submit_bio: the bio could never be sent\n", fn);
		BUG();
	}
}

// Pages that stand for the caller's memory: a bio names memory by page, and a plain buffer has
// no page structures of its own.
struct buffer_pages {
	std::vector<struct page> pages;
	unsigned long base; // page-aligned start

	buffer_pages(void *buf, size_t len)
	{
		base = (unsigned long)buf & PAGE_MASK;
		unsigned long end = ((unsigned long)buf + len + PAGE_SIZE - 1) & PAGE_MASK;
		pages.resize((end - base) >> PAGE_SHIFT);
		for (size_t i = 0; i < pages.size(); i++) {
			pages[i].flags = 0;
			pages[i].private_ = 0;
			pages[i].order = 0;
			pages[i].virtual_ = (void *)(base + (i << PAGE_SHIFT));
		}
	}
};

// Transfers len bytes (a multiple of 512) between buf and the device at sector, as bios of at
// most BIO_MAX_VECS pages sent under a plug, and waits for all of them. 0 or -errno.
int rw_buffer(struct block_device *bdev, unsigned int opf, void *buf, size_t len, sector_t sector)
{
	// As the page cache in front of a block device does, the layer never hands a device
	// memory that is not sector aligned: every segment of its bios is whole sectors. An
	// unaligned buffer is staged through aligned memory.
	if ((unsigned long)buf & (SECTOR_SIZE - 1)) {
		const size_t stage = len < ((size_t)1 << 20) ? (len + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE : (size_t)1 << 20;
		std::unique_ptr<char, decltype(&free)> tmp((char *)aligned_alloc(PAGE_SIZE, stage), free);
		if (!tmp)
			return -ENOMEM;
		char *p = (char *)buf;
		bool write = op_is_write(opf);
		while (len) {
			size_t n = len < stage ? len : stage;
			if (write)
				memcpy(tmp.get(), p, n);
			int r = rw_buffer(bdev, opf, tmp.get(), n, sector);
			if (r)
				return r;
			if (!write)
				memcpy(p, tmp.get(), n);
			p += n;
			len -= n;
			sector += n >> 9;
		}
		return 0;
	}
	buffer_pages bp(buf, len);
	struct io_waiter w;
	struct blk_plug plug;
	const size_t max_bytes = (BIO_MAX_VECS - 1) * PAGE_SIZE;
	unsigned long addr = (unsigned long)buf;
	size_t left = len;
	int ret = 0;

	io_waiter_init(&w, 1); // the submitter's own count, dropped after the last bio is out
	blk_start_plug(&plug);
	while (left) {
		// Whole logical blocks per bio: at most BIO_MAX_VECS - 1 pages of bytes, which an
		// unaligned buffer spreads over at most BIO_MAX_VECS pages.
		size_t chunk = left < max_bytes ? left : max_bytes;
		unsigned long first = addr >> PAGE_SHIFT, last = (addr + chunk - 1) >> PAGE_SHIFT;
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)(last - first + 1), "blkdev_rw");
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		bio_set_dev(bio, bdev);
		bio->bi_opf = opf;
		bio->bi_iter.bi_sector = sector;
		bio->bi_end_io = io_waiter_endio_put;
		bio->bi_private = &w;
		while (chunk) {
			unsigned int off = (unsigned int)(addr & (PAGE_SIZE - 1));
			unsigned int n = (unsigned int)(PAGE_SIZE - off);
			if (n > chunk)
				n = (unsigned int)chunk;
			__bio_add_page(bio, &bp.pages[(addr >> PAGE_SHIFT) - (bp.base >> PAGE_SHIFT)], n, off);
			addr += n;
			chunk -= n;
			left -= n;
		}
		sector += bio->bi_iter.bi_size >> 9;
		w.pending.fetch_add(1);
		submit_bio(bio);
	}
	blk_finish_plug(&plug);
	io_waiter_done(&w, BLK_STS_OK);
	io_waiter_wait(&w);
	if (!ret)
		ret = blk_status_to_errno(w.status.load());
	return ret;
}

// One logical block around a partial range: read it, and for a write change the part and
// write it back.
int rw_partial_block(struct block_device *bdev, bool write, char *buf, u64 block_pos, unsigned int lbs,
		     unsigned int in_off, unsigned int n)
{
	std::unique_ptr<char[]> bounce(new (std::nothrow) char[lbs]);
	if (!bounce)
		return -ENOMEM;
	int ret = rw_buffer(bdev, REQ_OP_READ, bounce.get(), lbs, block_pos >> 9);
	if (ret)
		return ret;
	if (!write) {
		memcpy(buf, bounce.get() + in_off, n);
		return 0;
	}
	memcpy(bounce.get() + in_off, buf, n);
	return rw_buffer(bdev, REQ_OP_WRITE, bounce.get(), lbs, block_pos >> 9);
}

} // namespace

int submit_bio_wait(struct bio *bio)
{
	struct io_waiter w;
	might_sleep();
	check_not_in_loop(__func__);
	io_waiter_init(&w, 1);
	bio->bi_private = &w;
	bio->bi_end_io = io_waiter_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	io_waiter_wait(&w);
	return blk_status_to_errno(bio->bi_status);
}

int blkdev_issue_flush(struct block_device *bdev)
{
	might_sleep();
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	if (!bio)
		return -ENOMEM;
	bio_set_dev(bio, bdev);
	bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

ssize_t blkdev_rw(struct block_device *bdev, bool write, void *buf, size_t len, loff_t pos)
{
	might_sleep();
	check_not_in_loop(__func__);
	if (pos < 0)
		return -EINVAL;
	u64 size = (u64)bdev_nr_sectors(bdev) << 9;
	if (len == 0)
		return 0;
	if ((u64)pos >= size)
		return write ? -ENOSPC : 0;
	if (len > size - (u64)pos)
		len = (size_t)(size - (u64)pos);

	const unsigned int opf = write ? (unsigned int)REQ_OP_WRITE : (unsigned int)REQ_OP_READ;
	const u64 lbs = bdev_logical_block_size(bdev);
	const u64 start = (u64)pos, end = start + len;
	u64 mid_start = (start + lbs - 1) / lbs * lbs;
	u64 mid_end = end / lbs * lbs;
	char *cbuf = (char *)buf;
	int ret;

	if (start % lbs) {
		u64 blk = start / lbs * lbs;
		u64 stop = end < blk + lbs ? end : blk + lbs;
		ret = rw_partial_block(bdev, write, cbuf, blk, (unsigned int)lbs, (unsigned int)(start - blk),
				       (unsigned int)(stop - start));
		if (ret)
			return ret;
	}
	if (mid_start < mid_end) {
		ret = rw_buffer(bdev, opf, cbuf + (mid_start - start), (size_t)(mid_end - mid_start), mid_start >> 9);
		if (ret)
			return ret;
	}
	// The tail block, unless the head already covered it (both ends in one block).
	if (end % lbs && (mid_end != start / lbs * lbs || start % lbs == 0)) {
		u64 blk = mid_end;
		ret = rw_partial_block(bdev, write, cbuf + (blk - start), blk, (unsigned int)lbs, 0,
				       (unsigned int)(end - blk));
		if (ret)
			return ret;
	}
	return (ssize_t)len;
}

int blkdev_fsync(struct block_device *bdev)
{
	int ret = sync_blockdev(bdev);
	if (ret)
		return ret;
	ret = blkdev_issue_flush(bdev);
	return ret == -EOPNOTSUPP ? 0 : ret;
}
