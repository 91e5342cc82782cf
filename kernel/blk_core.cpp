// The submission path: checks, the submission loops, the request-queue entry and plugs.
#include "kernel/blkdev.h"
#include "kernel/bug.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/task_hooks.h"

namespace {

[[noreturn]] void blk_bug(const char *what)
{
	printk(KERN_ERR "BUG: %s\n", what);
	BUG();
}

void handle_bad_sector(struct bio *bio, sector_t maxsector)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "attempt to access beyond end of device\n%s: rw=%d, want=%llu, limit=%llu\n",
	       bdevname(bio->bi_bdev, b), (int)bio->bi_opf, (unsigned long long)bio_end_sector(bio),
	       (unsigned long long)maxsector);
}

// True when the bio reaches past the end of its device (partition or whole disk).
bool bio_check_eod(struct bio *bio)
{
	sector_t maxsector = bdev_nr_sectors(bio->bi_bdev);
	unsigned int nr_sectors = bio_sectors(bio);
	if (nr_sectors && maxsector && (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors)) {
		handle_bad_sector(bio, maxsector);
		return true;
	}
	return false;
}

// The partition's sectors become the disk's; the bio stays aimed at the partition.
void blk_partition_remap(struct bio *bio)
{
	if (bio_sectors(bio))
		bio->bi_iter.bi_sector += bio->bi_bdev->bd_start_sect;
	bio_set_flag(bio, BIO_REMAPPED);
}

// False when the bio was ended here (refused).
bool submit_bio_checks(struct bio *bio)
{
	struct block_device *bdev = bio->bi_bdev;
	struct request_queue *q = bdev->bd_disk->queue;
	blk_status_t status = BLK_STS_IOERR;

	if ((bio->bi_opf & REQ_NOWAIT) && !blk_queue_nowait(q))
		goto not_supported;
	if (!bio_flagged(bio, BIO_REMAPPED)) {
		if (unlikely(bio_check_eod(bio)))
			goto end_io;
		if (bdev->bd_partno)
			blk_partition_remap(bio);
	}
	// Without a volatile cache there is nothing to flush: the flags go, and an empty flush is
	// done already.
	if (op_is_flush(bio->bi_opf) && !blk_queue_flag_test(QUEUE_FLAG_WC, q)) {
		bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
		if (!bio_sectors(bio)) {
			status = BLK_STS_OK;
			goto end_io;
		}
	}
	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE:
	case REQ_OP_FLUSH:
	case REQ_OP_DRV_IN:
	case REQ_OP_DRV_OUT:
		break;
	case REQ_OP_DISCARD:
		if (!blk_queue_discard(q))
			goto not_supported;
		break;
	case REQ_OP_SECURE_ERASE:
		if (!blk_queue_flag_test(QUEUE_FLAG_SECERASE, q))
			goto not_supported;
		break;
	case REQ_OP_WRITE_SAME:
		if (!q->limits.max_write_same_sectors)
			goto not_supported;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	default:
		goto not_supported;
	}
	return true;

not_supported:
	status = BLK_STS_NOTSUPP;
end_io:
	bio->bi_status = status;
	bio_endio(bio);
	return false;
}

bool disk_dead(const struct gendisk *disk) { return test_bit(GD_DEAD, &disk->state) || blk_queue_dying(disk->queue); }

// Enters the queue for a bio-based disk's submit_bio call; false (bio ended) on a removed disk.
// The count is raised before the look, and removal marks the disk before it waits for the
// count, so either this sees the removal or the removal waits for this.
bool bio_queue_enter(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	disk->queue->q_usage.fetch_add(1);
	if (unlikely(disk_dead(disk))) {
		disk->queue->q_usage.fetch_sub(1);
		bio_io_error(bio);
		return false;
	}
	return true;
}

void blk_queue_exit(struct request_queue *q) { q->q_usage.fetch_sub(1, std::memory_order_release); }

blk_qc_t __submit_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	const struct block_device_operations *ops = disk->fops;
	blk_qc_t (*fn)(struct bio *) = ops->submit_bio;

	if (!fn)
		return blk_mq_submit_bio(bio);
	if (!bio_queue_enter(bio))
		return BLK_QC_T_NONE;
	struct request_queue *q = disk->queue;
	blk_qc_t ret = fn(bio);
	blk_queue_exit(q);
	return ret;
}

// The loop for bio-based disks. Each submit_bio call sees a fresh, empty pending list; what it
// queued is then sorted so that lower devices go first, this disk's own bios next, and the bios
// that were already pending last. That keeps the stack flat and sends a stacked device's
// bios down before its own further work.
blk_qc_t __submit_bio_noacct(struct bio *bio)
{
	struct bio_list bio_list_on_stack[2];
	blk_qc_t ret = BLK_QC_T_NONE;

	if (bio->bi_next)
		blk_bug("submit_bio_noacct of a bio that is still linked");
	bio_list_init(&bio_list_on_stack[0]);
	bio_list_init(&bio_list_on_stack[1]);
	current->bio_list = bio_list_on_stack;

	do {
		struct request_queue *q = bio->bi_bdev->bd_disk->queue;
		struct bio_list lower, same;

		bio_list_on_stack[1] = bio_list_on_stack[0];
		bio_list_init(&bio_list_on_stack[0]);

		ret = __submit_bio(bio);

		bio_list_init(&lower);
		bio_list_init(&same);
		while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr) {
			if (q == bio->bi_bdev->bd_disk->queue)
				bio_list_add(&same, bio);
			else
				bio_list_add(&lower, bio);
		}
		bio_list_merge(&bio_list_on_stack[0], &lower);
		bio_list_merge(&bio_list_on_stack[0], &same);
		bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
	} while ((bio = bio_list_pop(&bio_list_on_stack[0])));

	current->bio_list = nullptr;
	return ret;
}

// The loop for request-queue disks: bios queued meanwhile go in the order they came.
blk_qc_t __submit_bio_noacct_mq(struct bio *bio)
{
	struct bio_list bio_list[2];
	blk_qc_t ret = BLK_QC_T_NONE;

	bio_list_init(&bio_list[0]);
	bio_list_init(&bio_list[1]);
	current->bio_list = bio_list;
	do {
		ret = __submit_bio(bio);
	} while ((bio = bio_list_pop(&bio_list[0])));
	current->bio_list = nullptr;
	return ret;
}

// Hands a chain of bios of one queue to the device, or fails them when the disk went away
// while they waited in a plug.
void blk_mq_dispatch(struct request_queue *q, struct bio *chain, unsigned int count)
{
	if (unlikely(disk_dead(q->disk))) {
		while (chain) {
			struct bio *next = chain->bi_next;
			chain->bi_next = nullptr;
			chain->bi_status = BLK_STS_IOERR;
			bio_endio(chain);
			blk_queue_exit(q);
			chain = next;
		}
		return;
	}
	q->mq_ops->queue_bios(q, chain, count);
}

// True when bio may join the request plugged last, whose last bio is prev: a device queue
// would merge the two, so the plug counts them as one request.
bool plug_continues(const struct blk_plug *plug, const struct bio *prev, struct bio *bio,
		    const struct request_queue *q)
{
	const unsigned int nomerge = REQ_PREFLUSH | REQ_FUA | REQ_NOMERGE;
	unsigned int op = bio_op(bio);
	if (!prev || prev->bi_bdev->bd_disk->queue != q || bio_op(prev) != op)
		return false;
	if ((op != REQ_OP_READ && op != REQ_OP_WRITE) || !bio->bi_iter.bi_size || !prev->bi_iter.bi_size)
		return false;
	if ((bio->bi_opf | prev->bi_opf) & nomerge)
		return false;
	return bio->bi_iter.bi_sector == bio_end_sector(prev) && plug->last_rq_bios < BIO_MAX_VECS &&
	       plug->last_rq_sectors + bio_sectors(bio) <= queue_max_sectors(q);
}

unsigned int plug_max_count(const struct blk_plug *plug)
{
	return plug->multiple_queues ? BLK_MAX_REQUEST_COUNT * 2 : BLK_MAX_REQUEST_COUNT;
}

void sched_flush_plug(struct task_struct *tsk) { blk_flush_plug(tsk); }

struct blk_core_static_init {
	blk_core_static_init()
	{
		kallsyms_add("blk_mq_submit_bio", (const void *)&blk_mq_submit_bio, 0);
		kallsyms_add("submit_bio_noacct", (const void *)&submit_bio_noacct, 0);
		kallsyms_add("submit_bio", (const void *)&submit_bio, 0);
		kallsyms_add("blk_mq_end_bio", (const void *)&blk_mq_end_bio, 0);
		sched_flush_plug_hook = sched_flush_plug;
	}
} blk_core_static_init_instance;

} // namespace

blk_qc_t submit_bio_noacct(struct bio *bio)
{
	if (unlikely(!bio->bi_bdev))
		blk_bug("submit_bio_noacct of a bio without a device");
	if (!submit_bio_checks(bio))
		return BLK_QC_T_NONE;
	struct task_struct *tsk = current;
	if (tsk->bio_list) {
		bio_list_add(&tsk->bio_list[0], bio);
		return BLK_QC_T_NONE;
	}
	const struct block_device_operations *ops = bio->bi_bdev->bd_disk->fops;
	if (!ops->submit_bio)
		return __submit_bio_noacct_mq(bio);
	return __submit_bio_noacct(bio);
}

blk_qc_t submit_bio(struct bio *bio) { return submit_bio_noacct(bio); }

blk_qc_t blk_mq_submit_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct request_queue *q = disk->queue;

	if (unlikely(!q->mq_ops)) {
		char b[BDEVNAME_SIZE];
		printk(KERN_ERR "blk_mq_submit_bio: %s has no request queue\n", bdevname(bio->bi_bdev, b));
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	// The bio is inside the queue from here until the device completes it.
	q->q_usage.fetch_add(1);
	if (unlikely(disk_dead(disk))) {
		blk_queue_exit(q);
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	struct blk_plug *plug = current->plug;
	// Flushes are sent at once, as the flush machinery does, not held with the plug.
	if (plug && !op_is_flush(bio->bi_opf)) {
		bool joins = plug_continues(plug, plug->mq_list.tail, bio, q);
		if (!joins && plug->rq_count >= plug_max_count(plug))
			blk_flush_plug_list(plug, false);
		if (plug->mq_list.tail && plug->mq_list.tail->bi_bdev->bd_disk->queue != q)
			plug->multiple_queues = true;
		bio_list_add(&plug->mq_list, bio);
		if (joins) {
			plug->last_rq_sectors += bio_sectors(bio);
			plug->last_rq_bios++;
		} else {
			plug->rq_count++;
			plug->last_rq_sectors = bio_sectors(bio);
			plug->last_rq_bios = 1;
		}
		return BLK_QC_T_NONE;
	}
	bio->bi_next = nullptr;
	blk_mq_dispatch(q, bio, 1);
	return BLK_QC_T_NONE;
}

void blk_mq_end_bio(struct bio *bio, blk_status_t status)
{
	// The queue is read first: the bio may be gone once it has ended.
	struct request_queue *q = bio->bi_bdev->bd_disk->queue;
	if (status != BLK_STS_OK)
		bio->bi_status = status;
	bio_endio(bio);
	blk_queue_exit(q);
}

// ---------------------------------------------------------------- plugs

void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;
	if (tsk->plug)
		return;
	bio_list_init(&plug->mq_list);
	plug->rq_count = 0;
	plug->multiple_queues = false;
	plug->last_rq_sectors = 0;
	plug->last_rq_bios = 0;
	tsk->plug = plug;
}

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	while (!bio_list_empty(&plug->mq_list)) {
		// One run per queue, each in the order the bios were plugged; bios of other
		// queues stay for the next round.
		struct bio_list rest, run;
		unsigned int count = 0;
		struct request_queue *q = plug->mq_list.head->bi_bdev->bd_disk->queue;
		struct bio *bio;

		bio_list_init(&rest);
		bio_list_init(&run);
		while ((bio = bio_list_pop(&plug->mq_list)) != nullptr) {
			if (bio->bi_bdev->bd_disk->queue == q) {
				bio_list_add(&run, bio);
				count++;
			} else {
				bio_list_add(&rest, bio);
			}
		}
		plug->mq_list = rest;
		blk_mq_dispatch(q, bio_list_get(&run), count);
	}
	plug->rq_count = 0;
	plug->multiple_queues = false;
}

void blk_flush_plug(struct task_struct *tsk)
{
	if (tsk && tsk->plug)
		blk_flush_plug_list(tsk->plug, true);
}

void blk_finish_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;
	if (plug != tsk->plug)
		return;
	blk_flush_plug_list(plug, false);
	tsk->plug = nullptr;
}
