// Session records and their registry.

#include "driver/session.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/super.h"

// Thaw attempts at the start, and the pause between two.
#define TAV_THAW_ATTEMPTS 5
#define TAV_THAW_RETRY_MS 20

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
	init_waitqueue_head(&iot->copy_wait);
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

bool bio_overlap(struct bio *bio, sector_t start, sector_t nr, sector_t *first, sector_t *count)
{
	sector_t s = bio->bi_iter.bi_sector;
	sector_t end = s + DIV_ROUND_UP((sector_t)bio->bi_iter.bi_size, SECTOR_SIZE);
	sector_t lo, hi;

	// The sector just past a device is the first of its neighbour, never its own.
	if (s == end) {
		if (s < start || s - start >= nr)
			return false;
		*first = s - start;
		*count = 0;
		return true;
	}
	lo = s > start ? s : start;
	hi = end < start + nr ? end : start + nr;
	if (lo >= hi)
		return false;
	*first = lo - start;
	*count = hi - lo;
	return true;
}

static bool bio_in_session(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t first, count;

	if ((int)MAJOR(cs->dev) != disk->major || cs->first_minor != disk->first_minor)
		return false;
	return bio_overlap(bio, cs->bdev->bd_start_sect, bdev_sectors(cs->bdev), &first, &count);
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;
	// A session being started is listed with id 0 until its snapshot device exists.
	if (id == 0)
		return nullptr;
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
	node->spare = false;
	INIT_LIST_HEAD(&node->list);
	return node;
}

void put_session_node(struct session_node *node)
{
	dec_users(node->cs);
	node->cs = nullptr;
	if (!node->spare)
		kfree(node);
}

sector_t get_cow_sessions(struct bio *bio, struct list_head *list)
{
	return get_cow_sessions_spare(bio, list, nullptr, 0);
}

sector_t get_cow_sessions_spare(struct bio *bio, struct list_head *list, struct session_node *spare, int nspare)
{
	struct cow_session *cs;
	sector_t count = 0;
	int used = 0;

	list_for_each_entry(cs, &session_list_head, list)
	{
		if (!bio_in_session(cs, bio) || is_error(cs) || is_shutdown(cs))
			continue;
		struct session_node *node;
		if (used < nspare) {
			node = &spare[used++];
			inc_users(cs);
			node->cs = cs;
			node->spare = true;
			INIT_LIST_HEAD(&node->list);
		} else {
			node = get_session_node(cs);
		}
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
	// A failed session holds no writer back.
	copy_room_release(cs);
	if (!cs->errorMsg || !msg)
		return;
	int i;
	for (i = 0; i < TAV_ERROR_MSG_LEN - 1 && msg[i]; i++)
		cs->errorMsg[i] = msg[i];
	cs->errorMsg[i] = '\0';
	atomic_set(&cs->error_msg_set, 1);
}

int is_qel_process(void)
{
	const char *comm = current->comm;
	return comm[0] == 'q' && comm[1] == 'e' && comm[2] == 'l';
}

// ---------------------------------------------------------------- change tracking

bool bio_in_cts(struct ct_session *cts, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t first, count;

	if (cts->major != disk->major || cts->first_minor != disk->first_minor)
		return false;
	return bio_overlap(bio, cts->start_sect, cts->nr_sects, &first, &count);
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (bio_in_cts(cts, bio))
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
	// Nothing was recorded for the region before now: the first delivery must not vouch for
	// the time before it.
	atomic_set(&cts->break_owed, 1);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", TAV_NAME, cts->major, cts->first_minor,
	       (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	cts_mark_broken(cts);
}

void cts_mark_broken(struct ct_session *cts)
{
	if (!cts)
		return;
	// Owed first: a reader that sees missed_write cleared by a start must still find the debt.
	atomic_set(&cts->break_owed, 1);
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
		if (atomic_read(&cts->started) && (atomic_read(&cts->missed_write) || atomic_read(&cts->break_owed))) {
			ret = 1;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

int take_cts_breaks(void)
{
	struct ct_session *cts;
	int ret = 0;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
	{
		if (!atomic_read(&cts->started))
			continue;
		// While writes go unrecorded the interval is still broken: the break stays owed to
		// the first delivery after the start that ends it.
		if (atomic_read(&cts->missed_write)) {
			ret = 1;
			continue;
		}
		// Every owed break is taken, not just the first: one tracking 0 reports them all.
		if (atomic_xchg(&cts->break_owed, 0))
			ret = 1;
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
			cts_mark_broken(cs->cts);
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

void stop_all_cow_sessions(void)
{
	struct cow_session *cs;
	list_for_each_entry(cs, &session_list_head, list)
		stop_cow_session(cs);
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

// ---------------------------------------------------------------- creation, start and stop

void lock_bdev(struct block_device *bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }

void unlock_bdev(struct block_device *bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end, struct timespec64 *diff)
{
	diff->tv_sec = end->tv_sec - start->tv_sec;
	diff->tv_nsec = end->tv_nsec - start->tv_nsec;
	if (diff->tv_nsec < 0) {
		diff->tv_nsec += 1000000000L;
		diff->tv_sec--;
	}
}

// The change-tracking record of cs's region, found on ct_list_head or made (on no list yet).
// 0, or -1 after logging when a new record could not be allocated.
static int attach_cts(struct cow_session *cs)
{
	struct ct_session *cts = get_cts_session_cs(cs);

	if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
			       TAV_NAME, (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
			return -1;
		}
		populate_cts_cs(cs, cts);
		cts->ssb = cs->ssb;
		grab_ssb(cs->ssb);
		atomic_set(&cts->mapped, 0);
	} else if (cts->ssb != cs->ssb) {
		// The record intercepts through an entry the disk no longer has: whatever it saw
		// since cannot be trusted, and start must take a mapping on the current entry.
		printk(KERN_INFO "%s: INFO: Found old chage tracking with stale ssb!\n", TAV_NAME);
		printk(KERN_INFO "%s: INFO: Attempting to unmapp stale ssb!\n", TAV_NAME);
		if (atomic_read(&cts->mapped))
			unset_sb(cts->ssb);
		put_ssb(cts->ssb);
		cts_set_error(cts);
		cts->ssb = cs->ssb;
		grab_ssb(cs->ssb);
		atomic_set(&cts->mapped, 0);
	}
	cs->cts = cts;
	return 0;
}

struct cow_session *new_cow_session(struct snap_shot_request *req)
{
	int replica = next_replica();
	dev_t dev = MKDEV((unsigned int)req->major, (unsigned int)req->minor);
	int ma = (int)MAJOR(dev), mi = (int)MINOR(dev);
	struct block_device *bdev;
	struct cow_session *cs;
	struct gendisk *disk;
	unsigned int blk_size;
	u64 bits;

	bdev = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
	if (IS_ERR(bdev)) {
		printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d), please check that the device is "
				"mounted: %ld\n",
		       TAV_NAME, ma, mi, PTR_ERR(bdev));
		return nullptr;
	}

	lock_bdev(bdev);
	if (!bdev->bd_super) {
		unlock_bdev(bdev);
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", TAV_NAME, ma, mi);
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}
	blk_size = (unsigned int)bdev->bd_super->s_blocksize;
	unlock_bdev(bdev);

	cs = alloc_cow_session();
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", TAV_NAME, ma, mi);
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}
	cs->errorMsg = (char *)kzalloc(TAV_ERROR_MSG_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", TAV_NAME);
		goto fail_bdev;
	}
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
	if (!cs->thread_info) {
		printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail_bdev;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail_bdev;
	}
	cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
	if (!cs->other_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail_bdev;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", TAV_NAME, ma,
		       mi);
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", TAV_NAME, ma, mi);
		goto fail_bdev;
	}

	// From here on the session owns the device handle: put_cow_session releases it.
	cs->dev = dev;
	cs->major = disk->major;
	cs->first_minor = disk->first_minor;
	cs->bdev = bdev;
	cs->blk_size = blk_size;
	cs->chunk_len = 131072 / blk_size;

	cs->ssb = get_ssb(disk);
	if (!cs->ssb) {
		printk(KERN_ERR "%s: ERROR: could not get saved submit_bio container for device!\n", TAV_NAME);
		goto fail;
	}
	if (bioset_init(&cs->bioset, TAV_BIOSET_POOL, 0, 0)) {
		printk(KERN_ERR "%s: ERROR: could not allocate the bio set pool!\n", TAV_NAME);
		goto fail;
	}
	cs->hw_sector_size = queue_physical_block_size(disk->queue);

	strscpy(cs->other_info->device_name, req->device_name, sizeof(cs->other_info->device_name));
	// The request's text need not be terminated: it is read no further than its own field.
	scnprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "%.*s.cow_tav%d",
		  (int)sizeof(req->backing_file), req->backing_file, replica);
	strscpy(cs->other_info->device_path, req->device_path, sizeof(cs->other_info->device_path));
	strscpy(cs->other_info->backing_device, req->backing_dev, sizeof(cs->other_info->backing_device));

	sema_init(&cs->em_lock, 1);
	if (init_extent_map(&cs->em) != 1) {
		printk(KERN_ERR "%s: ERROR: could not create em for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail;
	}
	bits = bdev_nr_sectors(bdev) * SECTOR_SIZE / blk_size + 1;
	if (init_spbm(&cs->copying, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create copying spbm for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail;
	}
	if (init_spbm(&cs->cowed, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create cowed spbm for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail;
	}
	if (init_spbm(&cs->reading, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create reading spbm for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail;
	}
	if (!new_io_threads(cs->thread_info->io_threads)) {
		printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", TAV_NAME, ma, mi);
		goto fail;
	}
	atomic_set(&cs->thread_info->io_threads_started, 0);
	atomic_set(&cs->thread_info->io_threads_stop, 0);
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	cs->bfree = req->bfree;
	atomic_set(&cs->sd, 0);
	cs->cs_users = 0;
	atomic_set(&cs->error, 0);
	spin_lock_init(&cs->users_lock);
	memset(cs->errorMsg, 0, TAV_ERROR_MSG_LEN);
	cs->mode = req->mode;

	if ((cs->mode & CHANGE_TRACKING) && attach_cts(cs))
		goto fail;
	cs->set_sb = 0;
	return cs;

fail_bdev:
	put_cow_session(cs);
	blkdev_put(bdev, FMODE_READ);
	return nullptr;
fail:
	put_cow_session(cs);
	return nullptr;
}

// Takes cs off the session list after a start that published it failed.
static void unlist_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
}

int publish_cow_session(struct cow_session *cs)
{
	struct ct_session *cts = cs->cts;

	if (set_sb(cs->ssb, cs->bdev, cow_request)) {
		printk(KERN_ERR "%s: ERROR: could not set submit_bio for new session on device (%d,%d)\n", TAV_NAME,
		       (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
		return 1;
	}
	cs->sb_mapped = 1;

	down(&session_list_lock);
	// A bio that found nowhere to go on switched the interception off before this session
	// was listed, so it was not failed with the disk's listed sessions: it must not start as if
	// it were protected. Once listed, a later switch-off fails it with the others.
	if (!sb_routes_to(cs->ssb, cow_request)) {
		up(&session_list_lock);
		printk(KERN_ERR "%s: ERROR: interception of device (%d,%d) was switched off while the session started\n",
		       TAV_NAME, (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
		return 1;
	}
	list_add_tail(&cs->list, &session_list_head);
	if (cts) {
		// The record's own mapping keeps the disk intercepted after this session ends.
		if (!atomic_read(&cts->mapped)) {
			atomic_inc(&cts->mapped);
			inc_mapped(cts->ssb);
		}
		// The interval this start ends missed writes: the delivery after it must say so,
		// also when a delivery took the break while the writes were still going unrecorded.
		if (atomic_xchg(&cts->missed_write, 0))
			atomic_set(&cts->break_owed, 1);
		start_cts(cts);
	}
	up(&session_list_lock);
	return 0;
}

int start_cow_session(struct cow_session *cs)
{
	int ma = (int)MAJOR(cs->dev), mi = (int)MINOR(cs->dev);
	struct timespec64 t0, t1, t2, get_freez, froze;
	int err, id;

	if (!cs->bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", TAV_NAME, ma, mi);
		return 1;
	}
	if (!cs->ssb) {
		printk(KERN_ERR "%s: ERROR: could not get saved submit_bio container for device (%d,%d).\n",
		       TAV_NAME, ma, mi);
		return 1;
	}

	// Flushing before the freeze keeps the frozen window short. A flush that fails leaves
	// data the filesystem believes written out of the image: no snapshot is taken then, and
	// nothing has been changed yet.
	for (int i = 0; i < 3; i++) {
		err = fsync_bdev(cs->bdev);
		if (err) {
			printk(KERN_ERR "%s: ERROR: could not flush block device (%d,%d) before the freeze: %d\n",
			       TAV_NAME, ma, mi, err);
			return err;
		}
	}

	ktime_get_coarse_real_ts64(&t0);
	err = freeze_bdev(cs->bdev);
	if (err)
		return err;
	ktime_get_coarse_real_ts64(&t1);
	cs->snap_info->snap_time = (u64)t1.tv_sec;

	// Redirection and publication both happen while frozen: the first write after the thaw
	// already finds the session.
	if (publish_cow_session(cs)) {
		thaw_bdev(cs->bdev);
		return 1;
	}

	// A device left frozen stops every writer of its filesystem for good: a thaw that fails is
	// tried again a few times before the start gives up on it.
	for (int attempt = 1;; attempt++) {
		err = thaw_bdev(cs->bdev);
		if (!err || attempt == TAV_THAW_ATTEMPTS)
			break;
		printk(KERN_WARNING "%s: INFO: thaw of block device (%d,%d) failed: %d, trying again.\n", TAV_NAME, ma,
		       mi, err);
		msleep(TAV_THAW_RETRY_MS);
	}
	if (err) {
		printk(KERN_ERR "%s: ERROR: could not thaw block device (%d,%d).\n", TAV_NAME, ma, mi);
		unlist_session(cs);
		return err;
	}
	ktime_get_coarse_real_ts64(&t2);
	if (!sb_routes_to(cs->ssb, cow_request)) {
		printk(KERN_ERR "%s: ERROR: interception of device (%d,%d) was switched off while the session started\n",
		       TAV_NAME, ma, mi);
		unlist_session(cs);
		return 1;
	}

	if (!(cs->mode & USER_SPACE_FILE)) {
		printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", TAV_NAME);
		unlist_session(cs);
		return 1;
	}

	id = blkdev_clone(cs->dev, cs);
	if (id < 0) {
		unlist_session(cs);
		printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", TAV_NAME, ma, mi);
		return 1;
	}

	calcTimeDiff(&t0, &t1, &get_freez);
	calcTimeDiff(&t0, &t2, &froze);
	// The queries read the id and the timings of listed sessions under session_list_lock only.
	down(&session_list_lock);
	cs->clone_id = id;
	cs->snap_info->sec_get_freez = (u64)get_freez.tv_sec;
	cs->snap_info->nsec_get_freez = (u64)get_freez.tv_nsec;
	cs->snap_info->sec_froze = (u64)froze.tv_sec;
	cs->snap_info->nsec_froze = (u64)froze.tv_nsec;
	session_count++;
	cs->counted = 1;
	up(&session_list_lock);
	return 0;
}

// Bios still queued once the session has no users: copies that completed after the IO thread
// had left, or the queue of a session that never had a thread. Nobody will carry them out.
static void end_orphaned_bios(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	struct io_thread *iot = ti->io_threads[0];
	struct bio_list orphans;
	unsigned long flags;
	struct bio *bio;

	bio_list_init(&orphans);
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio_list_merge(&orphans, &iot->bio_list);
	bio_list_init(&iot->bio_list);
	atomic_set(&iot->bio_list_count, 0);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);

	while ((bio = bio_list_pop(&orphans)) != nullptr) {
		WRITE_ONCE(bio->bi_status, (blk_status_t)BLK_STS_IOERR);
		bio_endio(bio);
	}
}

// A record that new_cow_session made for this session and that start never published is on no
// list and known to nobody else: it goes with the session instead of holding a count reference
// on the disk's entry for nobody.
static void release_unpublished_cts(struct cow_session *cs)
{
	struct ct_session *cts = cs->cts;

	if (!cts || atomic_read(&cts->started))
		return;
	cs->cts = nullptr;
	if (cts->ssb)
		put_ssb(cts->ssb);
	kfree(cts);
}

int unpublish_cow_session(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	int ret = 0;

	if (cs->sb_mapped) {
		if (unset_sb(cs->ssb)) {
			printk(KERN_ERR "%s: ERROR: could not set submit_bio to original submit_bio for device (%d,%d)\n",
			       TAV_NAME, (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
			ret = 1;
		}
		cs->sb_mapped = 0;
	}

	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&ti->io_threads[0]->started) > 0)
		wake_up(&ti->io_threads[0]->io_wait);
	// Writers waiting for room hold users of the session: they must go before the wait below.
	copy_room_release(cs);

	// Nothing signals the last user going; every user lowers the count when done.
	while (get_users(cs) != 0)
		schedule();

	end_orphaned_bios(cs);

	if (cs->counted) {
		down(&session_list_lock);
		session_count--;
		up(&session_list_lock);
		cs->counted = 0;
	}
	release_unpublished_cts(cs);
	return ret;
}

int stop_cow_session(struct cow_session *cs)
{
	atomic_inc(&cs->sd);
	blkdev_unclone(cs->clone_id);
	return unpublish_cow_session(cs);
}
