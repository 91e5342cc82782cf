// Write interception: the submit_bio handler of every intercepted disk.
//
// Per block and session, three bits of the session's bitmaps: copying (claimed, a copy is in
// flight), cowed (the snapshot contents are on the IO thread's queue) and reading (a snapshot
// read is being served from the source device). A block is claimed only under
// session_list_lock after cowed, reading, copying and cowed again were found clear; completions
// set cowed before they clear copying, so that sequence proves no copy has completed. A write
// reaches the device only when every block it touches is cowed in every healthy session that
// covers it.
//
// cowed is only ever set during a session, so it is read without its bitmap's lock: a bit seen
// set stays set, and the second test, made after copying was seen clear under copying's lock,
// sees every cowed set that came before that clear, which is all the sequence needs. The
// completions that take those locks on other processors then no longer meet every writer's
// tests there.

#include "driver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

struct cow_claim {
	struct cow_session *cs; // kept alive by the call's session node
	u64 blk;
};

// The first block a pass found in flight (being copied or read from the device by someone
// else), which held the write back.
struct cow_hold {
	struct cow_session *cs; // kept alive by the call's session node; null: none
	u64 blk;
};

int is_cow_file_for_any_session(struct list_head *head, struct bio *bio) { return is_cow_thread(); }

int current_outstanding_writes(void)
{
	struct bio *bio;
	int n = 0;
	bio_list_for_each(bio, &current->bio_list[0])
	{
		if (op_is_write(bio->bi_opf))
			n++;
	}
	return n;
}

// The session's blocks the write touches, first and last, in the session's own numbering, or
// false when it touches none (an empty flush, or a write beside the device). Only the part of
// the write inside the device counts, so a write through the whole disk that runs into or over
// a partition claims that partition's blocks, and the bitmap's spare bit past the device's last
// block is never claimed.
static bool write_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last)
{
	sector_t start, count;

	if (!bio->bi_iter.bi_size)
		return false;
	if (!bio_overlap(bio, cs->bdev->bd_start_sect, bdev_nr_sectors(cs->bdev), &start, &count) || !count)
		return false;
	*first = start * SECTOR_SIZE / cs->blk_size;
	*last = ((start + count) * SECTOR_SIZE - 1) / cs->blk_size;
	return true;
}

static void note_hold(struct cow_hold *hold, struct cow_session *cs, u64 blk)
{
	if (!hold->cs) {
		hold->cs = cs;
		hold->blk = blk;
	}
}

// True while the block is being copied or read from the device: a pass would hold the write
// back for it. Needs no lock: it only decides whether to look again, never whether to pass.
static bool block_in_flight(struct cow_session *cs, u64 blk)
{
	if (atomic_read(&cs->reads_at_source) && spbm_check_bit(cs->reading, blk))
		return true;
	return spbm_check_bit(cs->copying, blk) && !spbm_check_bits_unlocked(cs->cowed, blk, 1);
}

// A held write yields until the block that held it back has settled before it goes round for
// another pass under session_list_lock, which would only find it held again and keep the lock
// from the writers that can pass. Only when the task holds back no other bio: nothing it waits
// for can then be on its own lists, and its plugged requests went out with the first yield. A
// session that failed or is shutting down no longer holds writes back.
static void wait_for_hold(const struct cow_hold *hold)
{
	if (!hold->cs || !bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1]))
		return;
	while (is_valid_session(hold->cs) && block_in_flight(hold->cs, hold->blk))
		io_schedule();
}

// A write held back because a session's copies are at their bound waits for the IO thread to
// store some, under the same rule as wait_for_hold: its own copy reads, which the bound counts,
// must not be parked on its lists while it sleeps.
static void wait_for_copy_room(struct cow_session *full)
{
	if (!full || !bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1]))
		return;
	copy_wait_for_room(full);
}

// The claim pass over one session. Returns the number of entries of claimed[] in use. Each
// claim charges its copy to the session's queue; when the queue has no room for one more, the
// session's claims stop for this pass and the session is noted in *full (the first such).
// The blocks are taken a word of 64 at a time, each of the word's tests made on the whole word
// in one look at its bitmap, in the order a block's tests need: reading, cowed, copying, cowed
// again. A block's decision depends only on its own bits, so testing a word at once decides
// every block of it as testing block by block would.
// REQUIRES: session_list_lock held.
static int __claim_blocks(struct cow_session *cs, struct bio *bio, struct cow_claim *claimed, int nclaimed,
			  int *needs_cow, int *not_ready, struct cow_hold *hold, struct cow_session **full)
{
	struct io_thread *iot = cs->thread_info->io_threads[0];
	u64 first, last;

	if (!write_blocks(cs, bio, &first, &last))
		return nclaimed;
	// No reading bit can be set while the lock is held and none is: rewrites of preserved
	// blocks then cost one test a word.
	bool reads = atomic_read(&cs->reads_at_source) != 0;
	for (u64 base = first; base <= last; base += 64) {
		unsigned int n = (unsigned int)min_t(u64, 64, last - base + 1);
		u64 open = n == 64 ? ~0ULL : (1ULL << n) - 1;
		// A snapshot read served from the device holds the write back, also when the block
		// was preserved meanwhile (a write through the snapshot device): the read must not
		// see this write.
		u64 held = reads ? spbm_check_bits(cs->reading, base, n) : 0;
		open &= ~held;
		if (open)
			open &= ~spbm_check_bits_unlocked(cs->cowed, base, n);
		if (open) {
			u64 copying = spbm_check_bits(cs->copying, base, n) & open;
			held |= copying;
			open &= ~copying;
		}
		if (held) {
			*not_ready = 1;
			note_hold(hold, cs, base + (u64)__builtin_ctzll(held));
		}
		// A copy may have completed since the first test: it sets cowed before it clears
		// copying, so seeing copying clear and then cowed clear rules that out.
		if (open)
			open &= ~spbm_check_bits_unlocked(cs->cowed, base, n);
		// Claimed a run of neighbouring blocks at a time, their copying bits set in one hold of
		// the bitmap's lock; each block's copy is charged and counted against the batch as
		// block by block.
		while (open) {
			unsigned int at = (unsigned int)__builtin_ctzll(open), k = 0, got;
			bool batch_full = false, bound_full = false;
			u64 blk = base + at;

			while (at + k < 64 && ((open >> (at + k)) & 1)) {
				if (nclaimed + (int)k == COW_CLAIM_BATCH) {
					batch_full = true;
					break;
				}
				if (!copy_has_room(iot)) {
					bound_full = true;
					break;
				}
				copy_charge(iot);
				k++;
			}
			if (k) {
				got = _spbm_set_bits(cs->copying, 1, blk, k);
				if (got < k) {
					// The session fails, and failed sessions are not consulted again:
					// the rest of the run stays unclaimed.
					copy_uncharge(iot, k - got);
					printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", TAV_NAME);
					invalidate_session(cs, "COW_REQ COPYING SET BIT");
				}
				for (unsigned int i = 0; i < got; i++) {
					claimed[nclaimed].cs = cs;
					claimed[nclaimed].blk = blk + i;
					nclaimed++;
				}
				if (got)
					*needs_cow = 1;
				open &= k == 64 ? 0 : ~(((1ULL << k) - 1) << at);
			}
			if (batch_full) {
				// The rest is claimed on a later pass.
				*not_ready = 1;
				return nclaimed;
			}
			if (bound_full) {
				*not_ready = 1;
				if (!*full)
					*full = cs;
				return nclaimed;
			}
		}
	}
	return nclaimed;
}

// The disk has nowhere to pass bios on: its interception ends here, and with it the protection
// of its sessions and the recording of its changes. Mark them so instead of leaving them
// looking sound.
static void fail_disk_sessions(struct gendisk *disk)
{
	struct cow_session *cs;
	struct ct_session *cts;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->major == disk->major && cs->first_minor == disk->first_minor)
			invalidate_session(cs, "NO SUBMIT PATH");
	}
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (cts->major == disk->major && cts->first_minor == disk->first_minor)
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

// Records the write once in every change-tracking record whose region it meets, each with its
// own part. A record that has missed a write records nothing more.
// REQUIRES: session_list_lock held (unload unlinks a record under it before freeing it, so the
// records found here live until their changes are queued and then detached from them).
static void record_write(struct bio *bio)
{
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (!atomic_read(&cts->missed_write) && bio_in_cts(cts, bio))
			record_change(cts, bio, 0);
	}
}

blk_qc_t cow_request(struct bio *bio)
{
	LIST_HEAD(sessions);
	// Most writes fall into one or two sessions: their nodes cost no allocation.
	struct session_node spare[2];
	struct cow_claim claimed[COW_CLAIM_BATCH];
	struct cow_hold hold = {nullptr, 0};
	struct cow_session *full = nullptr;
	struct session_node *node;
	int nclaimed = 0, needs_cow = 0, not_ready = 0;
	int write = op_is_write(bio->bi_opf);
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	submit_bio_fn fn;
	blk_qc_t ret;

	// Reads and the IO threads' own writes pass untouched: they need no session, and leaving
	// session_list_lock to the writes that do keeps it from being a queue every bio joins.
	if (!write || is_cow_file_for_any_session(&session_list_head, bio))
		goto pass;

	down(&session_list_lock);
	get_cow_sessions_spare(bio, &sessions, spare, 2);

	list_for_each_entry(node, &sessions, list)
	{
		struct cow_session *cs = node->cs;
		if (is_shutdown(cs) || is_error(cs))
			continue;
		nclaimed = __claim_blocks(cs, bio, claimed, nclaimed, &needs_cow, &not_ready, &hold, &full);
	}

	if (needs_cow) {
		up(&session_list_lock);
		for (int i = 0; i < nclaimed; i++) {
			// Only the first copy of a pass may wait for a bio: the later ones' would be
			// the pass's own earlier copies, parked on this task's list until it returns.
			int r = __cow_block(claimed[i].cs, claimed[i].blk, claimed[i].cs->bdev, i == 0);
			if (r == -EAGAIN) {
				// None to be had now: the rest is claimed again on a later pass.
				for (int j = i; j < nclaimed; j++) {
					spbm_unset_bit(claimed[j].cs->copying, claimed[j].blk);
					copy_uncharge(claimed[j].cs->thread_info->io_threads[0], 1);
				}
				break;
			}
			if (!r) {
				copy_uncharge(claimed[i].cs->thread_info->io_threads[0], 1);
				invalidate_session(claimed[i].cs, "COW_REQ COWED SET BIT");
			}
		}
		// Back to the submission loop: it sends the copy reads first and brings the write
		// back here in this task.
		submit_bio_noacct(bio);
		put_cow_sessions(&sessions);
		return BLK_QC_T_NONE;
	}
	if (not_ready) {
		up(&session_list_lock);
		// Sends the plugged copy reads of earlier passes and lets their completions run.
		if (current_outstanding_writes() == 0) {
			io_schedule();
			if (full)
				wait_for_copy_room(full);
			else
				wait_for_hold(&hold);
		}
		submit_bio_noacct(bio);
		put_cow_sessions(&sessions);
		return BLK_QC_T_NONE;
	}

	record_write(bio);
	up(&session_list_lock);

pass:
	fn = get_orig_sb(disk);
	if (fn) {
		ret = fn(bio);
		put_cow_sessions(&sessions);
		return ret;
	}

	// The entry may have been linked since the lookup (a start installing the disk's first
	// mapping): then the bio goes on there, and the mapping is left alone.
	fn = end_interception(disk, cow_request);
	if (fn) {
		ret = fn(bio);
		put_cow_sessions(&sessions);
		return ret;
	}
	printk(KERN_ERR "%s: ERROR: failed to get default request fn for device, incrementals would fail\n",
	       TAV_NAME);
	fail_disk_sessions(disk);
	submit_bio_noacct(bio);
	put_cow_sessions(&sessions);
	return BLK_QC_T_NONE;
}
