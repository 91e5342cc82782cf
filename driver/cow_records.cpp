// Change records: recording writes of tracked devices, the module-wide queue, and its delivery
// to user space with the tracking verdict.

#include "driver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"

static_assert(sizeof(struct change_record) == 56, "record_cache objects are 56 bytes");

struct change_record *alloc_change_record(void)
{
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *rec) { free_common(record_cache, rec); }

void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
	sector_t first = bio->bi_iter.bi_sector;
	sector_t count = DIV_ROUND_UP((u64)bio->bi_iter.bi_size, SECTOR_SIZE);

	if (!cts)
		return;
	// A write through the disk may run over several tracked devices: each records its own part.
	if (!virt && !bio_overlap(bio, cts->start_sect, cts->nr_sects, &first, &count))
		return;
	if (atomic_read(&cts->missed_write)) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", TAV_NAME, "record_change");
		return;
	}
	// Runs in the submitting task, possibly under its locks: never sleep, and never hold the
	// write back for lack of memory; losing the record breaks the device's tracking instead.
	struct change_record *rec = alloc_change_record();
	if (!rec) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", TAV_NAME, "record_change");
		cts_set_error(cts);
		return;
	}
	rec->num_sectors = count;
	rec->start_sector = first;
	if (!virt) {
		rec->major = MAJOR(cts->dev);
		rec->minor = MINOR(cts->dev);
	} else {
		struct gendisk *disk = bio->bi_bdev->bd_disk;
		rec->major = (u64)disk->major;
		rec->minor = (u64)disk->first_minor;
	}
	rec->cts = cts;

	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	list_add_tail(&rec->list, &record_list);
	atomic_inc(&record_list_lenght);
	wake_up_interruptible_all(&record_list_wait_queue);
	spin_unlock_irqrestore(&record_list_lock, flags);
}

// ---------------------------------------------------------------- readers

static void wait_for_records(int size)
{
	if (size > atomic_read(&record_list_lenght) && atomic_read(&record_list_unblock) == 0) {
		// A signal ends the wait too; the call then takes what is queued.
		(void)wait_event_interruptible(record_list_wait_queue, atomic_read(&record_list_lenght) >= size ||
									 atomic_read(&record_list_unblock) != 0);
	}
	atomic_set(&record_list_unblock, 0);
}

// Both request forms have one layout; they differ only in the records cru points to.
static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2), "one layout");

static void fill_record(void *out, int n, int v2, const struct change_record *rec)
{
	if (v2) {
		struct change_record_usr_v2 *u = (struct change_record_usr_v2 *)out + n;
		u->major = rec->major;
		u->minor = rec->minor;
		u->start_sector = rec->start_sector;
		u->num_sectors = rec->num_sectors;
	} else {
		struct change_record_usr *u = (struct change_record_usr *)out + n;
		u->major = (u16)rec->major;
		u->minor = (u16)rec->minor;
		u->start_sector = rec->start_sector;
		u->num_sectors = rec->num_sectors;
	}
}

// Takes at most size records from the head into out. A record whose tracking is broken, or
// was released by unload (cts null), makes the verdict 0.
static int get_changed_records(int size, int *tracking, int *inqueue, void *out, int v2)
{
	unsigned long flags;
	int n = 0;

	wait_for_records(size);
	*tracking = take_cts_breaks() ? 0 : 1;

	spin_lock_irqsave(&record_list_lock, flags);
	while (n < size && !list_empty(&record_list)) {
		struct change_record *rec = list_first_entry(&record_list, struct change_record, list);
		list_del(&rec->list);
		if (!rec->cts || atomic_read(&rec->cts->missed_write))
			*tracking = 0;
		fill_record(out, n, v2, rec);
		put_change_record(rec);
		atomic_dec(&record_list_lenght);
		n++;
	}
	*inqueue = atomic_read(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return n;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
	return get_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, 0);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru)
{
	return get_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, 1);
}

static int handle_get_changed_records(unsigned long arg, int v2)
{
	struct change_recrod_request crr;
	size_t rec_size = v2 ? sizeof(struct change_record_usr_v2) : sizeof(struct change_record_usr);

	if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", TAV_NAME);
		return -1;
	}
	// A negative size, or one beyond the largest single allocation, cannot be allocated.
	void *cru = nullptr;
	if (crr.size >= 0)
		cru = kcalloc((size_t)crr.size, rec_size, GFP_KERNEL);
	if (!cru) {
		printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", TAV_NAME);
		return -1;
	}

	int count = get_changed_records(crr.size, &crr.tracking, &crr.inqueue, cru, v2);

	// Records taken but not delivered are lost: every device's tracking is then incomplete.
	if (copy_to_user((void __user *)arg, &crr, sizeof(crr))) {
		printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
		       TAV_NAME);
		error_all_cts();
		kfree(cru);
		return -1;
	}
	if (copy_to_user((void __user *)crr.cru, cru, (unsigned long)crr.size * rec_size)) {
		printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
		       TAV_NAME);
		error_all_cts();
		kfree(cru);
		return -1;
	}
	kfree(cru);
	return count;
}

int handle_ioctlGetChangedRecords(unsigned long arg) { return handle_get_changed_records(arg, 0); }

int handle_ioctlGetChangedRecordsV2(unsigned long arg) { return handle_get_changed_records(arg, 1); }

// ---------------------------------------------------------------- flushes

void safe_flush_changed_records(void)
{
	LIST_HEAD(gone);
	struct change_record *rec, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(rec, next, &record_list, list)
	{
		list_move_tail(&rec->list, &gone);
		cts_mark_broken(rec->cts);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);

	atomic_inc(&record_list_unblock);
	wake_up_interruptible_all(&record_list_wait_queue);

	list_for_each_entry_safe(rec, next, &gone, list)
	{
		list_del(&rec->list);
		put_change_record(rec);
	}
}

void shutdown_flush_changed_recores(void)
{
	struct change_record *rec, *next;
	unsigned long flags;

	atomic_inc(&record_list_unblock);
	wake_up_interruptible_all(&record_list_wait_queue);

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(rec, next, &record_list, list)
	{
		list_del(&rec->list);
		put_change_record(rec);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
}
