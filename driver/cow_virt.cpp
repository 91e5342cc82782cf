// The snapshot devices' request path: every request is cut into pieces, and each piece is
// served from where its blocks of the frozen image live. Every block is decided on its own; a
// read takes as one piece a run of blocks that were all decided alike (all untouched, or all
// preserved), other requests go in pieces that lie inside one block.
//
// Per block (bits of the session's bitmaps, decided under session_list_lock):
//  - untouched (no bit): a read sets reading and goes to the source device, so that source
//    writes to the block wait until it is done; a whole-block write claims the block (copying)
//    and goes into the backing file without copying anything; a partial write claims it, copies
//    the block and comes back to go in behind the copy;
//  - cowed: the image's block is in the backing file, reads and writes go to the IO thread,
//    whose queue is served in order, so they are carried out after the copy;
//  - in flight (copying, or reading by another reader): the piece is given back to the
//    submission loop and decided again. A write also waits while the block is being read: were
//    it let in, the block would be cowed with the read still at the source, and a source
//    write could then pass under the read.
//
// A forwarded read that completes after its session stopped being healthy ends with an I/O
// error: a failed or stopping session no longer holds source writes back, so the block may have
// been overwritten under the read.
//
// A piece that cannot be served ends with an I/O error. A backup reader must never take
// unfilled pages for the image: the status is the only thing it sees.

#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"

static void virt_fail(struct bio *bio) { bio_endIO(bio, BLK_STS_IOERR); }

// ---------------------------------------------------------------- per-block handlers

blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio)
{
	struct io_thread *iot = cs->thread_info->io_threads[calc_thread_id(cs, blk)];
	bool write = op_is_write(bio->bi_opf);
	// The bio is the IO thread's from here on: it may have ended before the next line.
	submit(cs, iot, bio);
	if (write) {
		// Queued, then cowed, then copying cleared: a request that sees cowed is queued
		// behind this write, and a claim that sees copying clear and then cowed clear knows
		// nothing was preserved.
		if (spbm_set_bit(cs->cowed, blk) == 0) {
			printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", TAV_NAME);
			invalidate_session(cs, "VIRT SUBMIT COPY BIT");
		}
		spbm_unset_bit(cs->copying, blk);
	}
	return BLK_QC_T_NONE;
}

void forward_endIO(struct bio *bio)
{
	struct forward_info *fi = (struct forward_info *)bio->bi_private;
	struct cow_session *cs = fi->cs;

	// The session was healthy when the read was forwarded, and a healthy session holds every
	// source write to the block back until reading is cleared. Failure and shutdown are never
	// undone, so a session that is still healthy now was so for the whole read; one that is not
	// may have let a write through under it, and the data cannot be trusted.
	if (!is_valid_session(cs))
		WRITE_ONCE(bio->bi_status, (blk_status_t)BLK_STS_IOERR);
	// Source writes to the blocks may pass from here on: the read has their data.
	_spbm_set_bits(cs->reading, 0, fi->blk, (unsigned int)fi->nblk);
	atomic_sub((int)fi->nblk, &cs->reads_at_source);
	bio->bi_private = fi->private_data;
	bio->bi_end_io = fi->end_io;
	kfree(fi);
	// This was the bio's last completion (a chained rest counts its pieces down to here and
	// drops its chain mark), so ending it again runs its own completion at once, with the
	// status the source device gave (or the error above). Counting one more completion first
	// would leave a bio that never was chained waiting for an end that never comes.
	bio_endio(bio);
	dec_users(cs);
}

blk_qc_t _virt_request_forward(struct cow_session *cs, struct block_device *target_disk, u64 blk, u64 nblk,
			       struct bio *bio)
{
	// No retry: the reader gets an I/O error and may ask again.
	struct forward_info *fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);

	if (!fi) {
		printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", TAV_NAME);
		_spbm_set_bits(cs->reading, 0, blk, (unsigned int)nblk);
		atomic_sub((int)nblk, &cs->reads_at_source);
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->nblk = nblk;
	fi->end_io = bio->bi_end_io;
	fi->private_data = bio->bi_private;

	// Same sector, now of the source device: the block layer adds the partition's start.
	bio->bi_bdev = target_disk;
	if (bio_flagged(bio, BIO_REMAPPED))
		bio_clear_flag(bio, BIO_REMAPPED);
	bio->bi_end_io = forward_endIO;
	bio->bi_private = fi;

	// The completion touches the session: stop waits for it.
	inc_users(cs);
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	u64 blk = bio->bi_iter.bi_sector * SECTOR_SIZE / cs->blk_size;
	int copying, cowed, reading;

	down(&session_list_lock);
	copying = spbm_check_bit(cs->copying, blk);
	cowed = spbm_check_bit(cs->cowed, blk);
	reading = spbm_check_bit(cs->reading, blk);

	if (!copying && !cowed && !reading) {
		if (spbm_set_bit(cs->reading, blk)) {
			atomic_inc(&cs->reads_at_source);
			up(&session_list_lock);
			return _virt_request_forward(cs, target_disk, blk, 1, bio);
		}
		printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", TAV_NAME, (unsigned long long)blk);
		invalidate_session(cs, "VIRT READ BIT");
		up(&session_list_lock);
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	if (cowed && !reading) {
		up(&session_list_lock);
		return _virt_request_submit(cs, blk, bio);
	}
	// A copy or another snapshot read of the block is in flight: decide again once it has
	// settled. The bits change in completions; the one thing this task may owe them is its
	// plug, where an earlier piece of its own for the same block (a request that ends inside
	// the block the next one starts in) can wait. The read does not yield.
	up(&session_list_lock);
	blk_flush_plug(current);
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	unsigned int spb = cs->blk_size / SECTOR_SIZE;
	u64 blk = bio->bi_iter.bi_sector * SECTOR_SIZE / cs->blk_size;
	bool whole = bio->bi_iter.bi_sector % spb == 0 && bio->bi_iter.bi_size == cs->blk_size;
	int copying, cowed, reading;

	down(&session_list_lock);
	copying = spbm_check_bit(cs->copying, blk);
	cowed = spbm_check_bit(cs->cowed, blk);
	reading = spbm_check_bit(cs->reading, blk);

	// Recorded on every pass, named by the snapshot device and its own sector.
	record_change(cs->cts, bio, 1);

	// A forwarded read of the block is at the source: the write waits for it as for a copy.
	// Let in, it would make the block cowed under the read, and cowed lets source writes pass.
	if (copying || reading) {
		up(&session_list_lock);
		// The copy read or the forwarded read may still wait in this task's plug: yielding
		// sends it.
		if (current_outstanding_writes() == 0)
			io_schedule();
		submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	}
	if (cowed) {
		up(&session_list_lock);
		return _virt_request_submit(cs, blk, bio);
	}

	if (!spbm_set_bit(cs->copying, blk)) {
		printk(KERN_ERR "%s: ERROR: Write failed to set copying bit %llu\n", TAV_NAME, (unsigned long long)blk);
		invalidate_session(cs, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
		up(&session_list_lock);
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	up(&session_list_lock);

	// The whole block is replaced: its source contents are never needed.
	if (whole)
		return _virt_request_submit(cs, blk, bio);

	// The rest of the block must stay as the image has it: copy it first. The write comes
	// back, waits while copying is set, and is then queued behind the copy. The copy counts
	// against the bound but never waits for it: this writer waits for its own copy anyway.
	copy_charge(cs->thread_info->io_threads[0]);
	if (!cow_block(cs, blk, target_disk)) {
		copy_uncharge(cs->thread_info->io_threads[0], 1);
		printk(KERN_ERR "%s: ERROR: Write failed to copy block %llu\n", TAV_NAME, (unsigned long long)blk);
		invalidate_session(cs, "VIRT WRITE COW");
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

blk_qc_t _virt_request(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	if (bio->bi_opf & 1)
		return _virt_request_write(cs, target_disk, bio);
	return _virt_request_read(cs, target_disk, bio);
}

// ---------------------------------------------------------------- entry

// Splits off the first sectors of bio as a piece that its rest waits for, and resubmits the
// piece. False when no piece could be had: the session is put in error and the rest ends
// with an I/O error (with every piece split off before it). The allocation may wait for the
// pool (it does not fail then); see virt_request for why that wait always ends.
static bool virt_split_off(struct cow_session *cs, struct bio *bio, unsigned int sectors)
{
	struct bio *piece = bio_split(bio, (int)sectors, GFP_NOIO, &cs->bioset);

	if (!piece) {
		invalidate_session(cs, "VIRT FILE SPLIT");
		virt_fail(bio);
		return false;
	}
	bio_chain(piece, bio);
	submit_bio_noacct(piece);
	return true;
}

// The most blocks one piece of a read takes: a source write to any of them waits for the whole
// piece, so a piece stays short next to a writer's patience, and long enough that a backup's
// large reads cost a few decisions, forwards and completions per megabyte instead of one per
// block.
#define VIRT_READ_RUN 64

enum virt_read_kind { VIRT_READ_WAIT, VIRT_READ_SOURCE, VIRT_READ_FILE };

// A read that starts on a block boundary and is longer than a block: the blocks from its first
// on are decided one by one under one hold of session_list_lock, as _virt_request_read decides a
// piece, for as long as they are decided alike (each untouched, then marked reading; or each
// preserved with no read at the source), and the run is served as one piece. A first block in
// flight, or no bio to split the run off with at once, leaves the request to the one-block cut.
// Returns false when the request was left alone for that cut.
static bool virt_read_run(struct cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	unsigned int spb = cs->blk_size / SECTOR_SIZE;
	u64 first = bio->bi_iter.bi_sector / spb;
	unsigned int max = (unsigned int)min_t(u64, VIRT_READ_RUN, (bio_sectors(bio) + spb - 1) / spb);
	enum virt_read_kind kind;
	unsigned int n;
	struct bio *piece = bio;

	down(&session_list_lock);
	// One look at each bitmap for the whole run: a block's decision depends on its own bits only.
	u64 copying = spbm_check_bits(cs->copying, first, max);
	u64 cowed = spbm_check_bits(cs->cowed, first, max);
	u64 reading = spbm_check_bits(cs->reading, first, max);
	u64 at_source = ~(copying | cowed | reading);
	u64 in_file = cowed & ~reading;
	u64 alike;

	if (at_source & 1) {
		kind = VIRT_READ_SOURCE;
		alike = at_source;
	} else if (in_file & 1) {
		kind = VIRT_READ_FILE;
		alike = in_file;
	} else {
		up(&session_list_lock);
		return false;
	}
	n = ~alike ? (unsigned int)__builtin_ctzll(~alike) : 64;
	if (n > max)
		n = max;
	if (kind == VIRT_READ_SOURCE) {
		// The run ends before a block whose bit could not be had; that block is decided again
		// when the rest comes back.
		n = _spbm_set_bits(cs->reading, 1, first, n);
		if (!n) {
			printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", TAV_NAME,
			       (unsigned long long)first);
			invalidate_session(cs, "VIRT READ BIT");
			up(&session_list_lock);
			virt_fail(bio);
			return true;
		}
		atomic_add((int)n, &cs->reads_at_source);
	}
	up(&session_list_lock);

	if ((u64)n * spb < bio_sectors(bio)) {
		// Not waiting for the pool here: the run's reading bits hold back the pieces that
		// wait for its blocks, and those may be what the pool is short of.
		piece = bio_split(bio, (int)(n * spb), GFP_NOWAIT, &cs->bioset);
		if (!piece) {
			if (kind == VIRT_READ_SOURCE) {
				_spbm_set_bits(cs->reading, 0, first, n);
				atomic_sub((int)n, &cs->reads_at_source);
			}
			return false;
		}
		bio_chain(piece, bio);
	}
	if (kind == VIRT_READ_SOURCE)
		_virt_request_forward(cs, target_disk, first, n, piece);
	else
		_virt_request_submit(cs, first, piece);
	// The rest comes back here after the piece has gone on, as in the one-block cut.
	if (piece != bio)
		submit_bio_noacct(bio);
	return true;
}

blk_qc_t virt_request(struct bio *bio)
{
	struct blkdev_replica *rep = get_blkdev_replica(bio->bi_bdev->bd_disk->first_minor & MINORMASK);
	struct cow_session *cs;
	unsigned int spb;
	unsigned int offset;

	if (!rep) {
		printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", TAV_NAME);
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	if (!rep->bdev) {
		printk(KERN_ERR "%s: ERROR: clone with no bdev!\n", TAV_NAME);
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}
	cs = rep->cs;
	if (!is_valid_session(cs)) {
		virt_fail(bio);
		return BLK_QC_T_NONE;
	}

	spb = cs->blk_size / SECTOR_SIZE;
	offset = (unsigned int)(bio->bi_iter.bi_sector % spb);
	// Cut at block boundaries, one piece per pass: the piece up to the next boundary (or a
	// read's run, virt_read_run) goes first, the rest comes back through here after it. Every
	// block is decided on its own; the issuer's request ends when all its pieces have.
	//
	// One per pass is what keeps the split going when the pool is down to its reserve. Bios
	// submitted here are parked on this task's submission list until this call returns, so
	// cutting a whole request at once would hold up to all of the pool's bios where none can
	// complete, and the next split would wait for them forever (as would every other reader of
	// the device). The loop sends this disk's bios in the order they were queued, and what a
	// piece queues for the source device before anything else, so by the time the rest is back
	// the piece has gone on: to the source device (its plug is sent before this task sleeps),
	// to the IO thread, or round the loop again ahead of the rest while its block is in
	// flight. At every split this task therefore holds no piece on its list, every piece out is
	// on its way to completion, and a waiting split gets the next one that is freed.
	if (!(bio->bi_opf & 1) && !offset && bio->bi_iter.bi_size > cs->blk_size &&
	    virt_read_run(cs, rep->bdev, bio))
		return BLK_QC_T_NONE;
	if (bio->bi_iter.bi_size > cs->blk_size || (offset && offset + bio_sectors(bio) > spb)) {
		if (virt_split_off(cs, bio, spb - offset))
			submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	}

	return _virt_request(cs, rep->bdev, bio);
}
