// Session records and their registry.

#include "driver/session.h"
#include "driver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
int session_count;

// ---------------------------------------------------------------- records

struct cow_session *alloc_cow_session(void)
{
	return (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

int new_io_threads(struct io_thread **io_threads)
{
	struct io_thread *iot = (struct io_thread *)kzalloc(sizeof(*iot), GFP_KERNEL);
	if (!iot) {
		printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", TAV_NAME, 0);
		free_io_threads(io_threads);
		return 0;
	}
	init_waitqueue_head(&iot->io_wait);
	init_waitqueue_head(&iot->queue_wait);
	spin_lock_init(&iot->bio_list_lock);
	bio_list_init(&iot->bio_list);
	iot->thread_pos = 0;
	io_threads[0] = iot;
	return 1;
}

void free_io_threads(struct io_thread **io_threads)
{
	if (io_threads[0]) {
		kfree(io_threads[0]);
		io_threads[0] = nullptr;
	}
}

void put_cow_session(struct cow_session *cs)
{
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", TAV_NAME, "put_cow_session");
		return;
	}
	kfree(cs->errorMsg);
	if (cs->thread_info) {
		free_io_threads(cs->thread_info->io_threads);
		kfree(cs->thread_info);
	}
	kfree(cs->snap_info);
	kfree(cs->other_info);
	if (cs->ssb)
		put_ssb(cs->ssb);
	if (cs->copying)
		free_spbm(cs->copying);
	if (cs->cowed)
		free_spbm(cs->cowed);
	if (cs->reading)
		free_spbm(cs->reading);
	if (cs->em)
		free_extent_map(cs->em);
	// A record that never set its pool up is all zero, which bioset_exit accepts.
	bioset_exit(&cs->bioset);
	if (cs->bdev)
		blkdev_put(cs->bdev, FMODE_READ);
	kfree(cs);
}

// ---------------------------------------------------------------- lookups

static sector_t bdev_sectors(struct block_device *bdev) { return bdev_nr_sectors(bdev); }

// Both bounds inclusive: the sector just past the end still matches, and its block index is
// the extra last bit of each bitmap.
static bool bio_in_session(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	sector_t start = cs->bdev->bd_start_sect;

	if ((int)MAJOR(cs->dev) != disk->major || cs->first_minor != disk->first_minor)
		return false;
	return start <= sector && sector <= start + bdev_sectors(cs->bdev);
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->clone_id == id)
			return cs;
	}
	return nullptr;
}

struct cow_session *get_cow_session(struct bio *bio)
{
	struct cow_session *cs;
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (bio_in_session(cs, bio) && !is_error(cs))
			return cs;
	}
	return nullptr;
}

struct session_node *get_session_node(struct cow_session *cs)
{
	// Runs inside bio submission: reclaim must not start I/O, which could come back here.
	struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	if (!node)
		node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	if (!node)
		return nullptr;
	inc_users(cs);
	node->cs = cs;
	INIT_LIST_HEAD(&node->list);
	return node;
}

void put_session_node(struct session_node *node)
{
	dec_users(node->cs);
	node->cs = nullptr;
	kfree(node);
}

sector_t get_cow_sessions(struct bio *bio, struct list_head *list)
{
	struct cow_session *cs;
	sector_t count = 0;

	list_for_each_entry(cs, &session_list_head, list)
	{
		if (!bio_in_session(cs, bio) || is_error(cs) || is_shutdown(cs))
			continue;
		struct session_node *node = get_session_node(cs);
		if (!node) {
			printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", TAV_NAME);
			// Without a node the caller cannot preserve this session's blocks before the
			// write passes, so its image would be silently incomplete. Reads, empty
			// flushes and the module's own IO threads lose nothing.
			if (op_is_write(bio->bi_opf) && bio->bi_iter.bi_size && !is_cow_thread())
				invalidate_session(cs, "COW_REQ SESSION NODE");
			continue;
		}
		list_add_tail(&node->list, list);
		count++;
	}
	return count;
}

int get_all_sessions(struct list_head *list)
{
	struct cow_session *cs;
	int count = 0;

	list_for_each_entry(cs, &session_list_head, list)
	{
		struct session_node *node = get_session_node(cs);
		if (!node) {
			printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", TAV_NAME);
			continue;
		}
		list_add_tail(&node->list, list);
		count++;
	}
	return count;
}

void put_cow_sessions(struct list_head *list)
{
	struct session_node *node, *next;
	list_for_each_entry_safe(node, next, list, list)
	{
		list_del(&node->list);
		put_session_node(node);
	}
}

// ---------------------------------------------------------------- users and flags

void inc_users(struct cow_session *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->users_lock, flags);
	if (cs->cs_users > 0)
		cs->cs_users--;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->users_lock, flags);
	u64 n = cs->cs_users;
	spin_unlock_irqrestore(&cs->users_lock, flags);
	return n;
}

int is_error(struct cow_session *cs) { return atomic_read(&cs->error) != 0; }

int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }

int is_valid_session(struct cow_session *cs) { return atomic_read(&cs->sd) == 0 && atomic_read(&cs->error) == 0; }

int close_files(struct cow_session *cs) { return atomic_read(&cs->close_files) != 0; }

void set_close_files(struct cow_session *cs) { atomic_inc(&cs->close_files); }

void invalidate_session(struct cow_session *cs, const char *msg)
{
	if (!cs)
		return;
	// Failures are reported from completions and submitters at once; only the one that raises
	// the flag writes the text, so the first reason is the one kept.
	if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
		return;
	if (!cs->errorMsg || !msg)
		return;
	int i;
	for (i = 0; i < TAV_ERROR_MSG_LEN - 1 && msg[i]; i++)
		cs->errorMsg[i] = msg[i];
	cs->errorMsg[i] = '\0';
}

int is_qel_process(void)
{
	const char *comm = current->comm;
	return comm[0] == 'q' && comm[1] == 'e' && comm[2] == 'l';
}

// ---------------------------------------------------------------- change tracking

struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (cts->major != disk->major || cts->first_minor != disk->first_minor)
			continue;
		if (cts->start_sect <= sector && sector <= cts->start_sect + cts->nr_sects)
			return atomic_read(&cts->missed_write) ? nullptr : cts;
	}
	return nullptr;
}

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct ct_session *cts;
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
		    cts->start_sect == cs->bdev->bd_start_sect && cts->nr_sects == bdev_sectors(cs->bdev))
			return cts;
	}
	return nullptr;
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
	if (!cs || !cts)
		return;
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->start_sect = cs->bdev->bd_start_sect;
	cts->nr_sects = bdev_sectors(cs->bdev);
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", TAV_NAME, cts->major, cts->first_minor,
	       (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts)
{
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

void start_cts(struct ct_session *cts)
{
	if (atomic_read(&cts->started))
		return;
	if (!atomic_read(&cts->reset))
		list_add_tail(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
}

int any_cts_has_error(void)
{
	struct ct_session *cts;
	int ret = 0;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
			ret = 1;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

void error_all_cts(void)
{
	struct ct_session *cts;
	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

void clear_all_cts(void)
{
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (cs->cts)
			atomic_set(&cs->cts->missed_write, 1);
	}
	up(&session_list_lock);
}

// Queued change records keep a pointer to their record; a reader looks at it under
// record_list_lock. Nulling it here, under the same lock, after the record left ct_list_head
// (so no writer can queue another record for it) means no reader can reach the record once it
// is freed.
static void detach_change_records(struct ct_session *cts)
{
	struct change_record *rec;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry(rec, &record_list, list)
	{
		if (rec->cts == cts)
			rec->cts = nullptr;
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
}

void stop_all_cts(void)
{
	struct ct_session *cts, *next;
	list_for_each_entry_safe(cts, next, &ct_list_head, list)
	{
		if (cts->ssb) {
			if (atomic_read(&cts->mapped)) {
				unset_sb(cts->ssb);
				atomic_set(&cts->mapped, 0);
			}
			put_ssb(cts->ssb);
			cts->ssb = nullptr;
		}
		down(&session_list_lock);
		list_del(&cts->list);
		up(&session_list_lock);
		detach_change_records(cts);
		kfree(cts);
	}
}

// ---------------------------------------------------------------- list-wide

int get_cow_session_count(void)
{
	struct cow_session *cs;
	int n = 0;
	list_for_each_entry(cs, &session_list_head, list)
		n++;
	return n;
}

void put_all_cow_sessions(void)
{
	struct cow_session *cs, *next;
	list_for_each_entry_safe(cs, next, &session_list_head, list)
	{
		list_del(&cs->list);
		put_cow_session(cs);
	}
}
