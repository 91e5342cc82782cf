// The saved submit_bio registry.

#include "driver/sb.h"
#include "driver/cow.h"
#include "kernel/hash.h"
#include "kernel/printk.h"
#include "kernel/slab.h"

// Takes over a disk's bio submission by pointing the disk at a private copy of its operations
// table in which only submit_bio differs, while remembering the table that was there before. An
// entry from get_ssb stays private until set_sb has swapped the table and linked the entry into a
// hash bucket; the unset_sb that drops the last mapping swaps back and unlinks it. In between,
// get_orig_sb finds the entry from the disk's numbers and tells the handler where to send a bio
// next. sb_mapping_lock guards the bucket array pointer and the links, so init_sb_hash has to run
// first.
struct list_head *sb_hash;
spinlock_t sb_mapping_lock;
once_field<submit_bio_fn> default_request_fn;

static u32 sb_bucket(int major, int minor)
{
	// Packs the pair as a device number: with 20 minor bits, (8,16) gives 8 * 1048576 + 16 =
	// 8388624. The hash keeps SB_HASH_BITS of it, so the index stays within 0..4095.
	u64 key = (u64)(u32)(((u32)major << MINORBITS) | (u32)minor);
	return hash_64(key, SB_HASH_BITS);
}

int init_sb_hash(void)
{
	// Comes before the allocation, so that lookups and free_sb_hash can take the lock even if the
	// buckets were never obtained.
	spin_lock_init(&sb_mapping_lock);
	sb_hash = (struct list_head *)kzalloc(sizeof(struct list_head) * SB_HASH_SIZE, GFP_KERNEL);
	if (!sb_hash) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate submit_bio hash, size: %lu.\n", TAV_NAME,
		       (unsigned long)sizeof(struct list_head));
		return 1;
	}
	// Zeroed memory is not an empty list: a head must point to itself, or the first walk would
	// follow a null link.
	for (int i = 0; i < SB_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sb_hash[i]);
	return 0;
}

// The buckets are taken away under the lock the lookups hold, so a bio still passing through
// the handler during unload finds no entry rather than freed memory.
void free_sb_hash(void)
{
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	struct list_head *buckets = sb_hash;
	sb_hash = nullptr;
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	kfree(buckets);
}

// REQUIRES: sb_mapping_lock held.
static struct saved_sb *__search_ssb(int major, int minor)
{
	if (!sb_hash)
		return nullptr;
	struct saved_sb *ssb;
	list_for_each_entry(ssb, &sb_hash[sb_bucket(major, minor)], list)
	{
		// Different disks can hash to the same bucket, so both numbers are compared in full.
		if (ssb->major == major && ssb->minor == minor)
			return ssb;
	}
	return nullptr;
}

struct saved_sb *find_ssb(struct gendisk *disk)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: no disk found!\n", TAV_NAME);
		return nullptr;
	}
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	struct saved_sb *ssb = __search_ssb(disk->major, disk->first_minor);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return ssb;
}

static void free_ssb(struct saved_sb *ssb)
{
	if (ssb->bdev)
		blkdev_put(ssb->bdev, FMODE_READ);
	// Only the copy is freed; fops_orig was taken from the disk and does not belong to the entry.
	kfree(ssb->fops);
	kfree(ssb);
}

struct saved_sb *get_ssb(struct gendisk *disk)
{
	struct saved_sb *ssb = find_ssb(disk);
	if (ssb) {
		atomic_inc(&ssb->count);
		return ssb;
	}
	ssb = (struct saved_sb *)kzalloc(sizeof(*ssb), GFP_KERNEL);
	if (!ssb) {
		printk(KERN_ERR "%s: ERROR: failed to allocate saved_sb, size: %lu.\n", TAV_NAME,
		       (unsigned long)sizeof(*ssb));
		return nullptr;
	}
	ssb->fops = (struct block_device_operations *)kzalloc(sizeof(*ssb->fops), GFP_KERNEL);
	if (!ssb->fops) {
		printk(KERN_ERR "%s: ERROR: failed to allocate fops for saved_sb, size: %lu.\n", TAV_NAME,
		       (unsigned long)sizeof(*ssb->fops));
		kfree(ssb);
		return nullptr;
	}
	atomic_set(&ssb->users, 0);
	atomic_set(&ssb->mapped, 0);
	ssb->major = disk ? disk->major : 0;
	ssb->minor = disk ? disk->first_minor : 0;
	// A self-linked node is what add_sb_safe and put_ssb read as "in no bucket".
	INIT_LIST_HEAD(&ssb->list);
	atomic_set(&ssb->count, 1);
	return ssb;
}

void grab_ssb(struct saved_sb *ssb) { atomic_inc(&ssb->count); }

void put_ssb(struct saved_sb *ssb)
{
	// Going from 2 to 1 ends here; only the call that takes count from 1 to 0 goes on to the
	// checks below.
	if (!ssb || !atomic_dec_and_test(&ssb->count))
		return;
	if (atomic_read(&ssb->users) > 0) {
		printk(KERN_ERR "%s: ERROR: freeing of saved submit_bio while users present is not allowed!\n", TAV_NAME);
		return;
	}
	if (atomic_read(&ssb->mapped) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of saved submit_bio while mapped present is not allowed!\n",
		       TAV_NAME);
		return;
	}
	// An entry whose undo failed stays in its bucket and may still be a disk's table: submitters
	// can still reach it, so it is kept rather than freed.
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	bool linked = !list_empty(&ssb->list);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	if (linked)
		return;
	free_ssb(ssb);
}

// Adds a holder without touching the disk's table, so the redirection must already stand, as it
// does in publish_cow_session after set_sb. It is paid back with unset_sb like any other mapping.
void inc_mapped(struct saved_sb *ssb)
{
	if (ssb)
		atomic_inc(&ssb->mapped);
}

// The table store the submission path sees: one pointer-sized store into the disk record.
static void set_sb_privileged(struct block_device *bdev, const struct block_device_operations *fops)
{
	bdev->bd_disk->fops = fops;
}

// The copy and the previous table change under sb_mapping_lock, which every lookup of the
// previous table and every switch-off holds.
static void prime_copy(struct saved_sb *ssb, const struct block_device_operations *cur, submit_bio_fn fn)
{
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	ssb->fops_orig = cur;
	*ssb->fops = *cur;
	ssb->fops->submit_bio = fn;
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

static void set_copy_submit(struct saved_sb *ssb, submit_bio_fn fn)
{
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	ssb->fops->submit_bio = fn;
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

// Each successful set_sb ends here, so a second session on the same disk arrives with the entry
// already linked. Adding the same node twice would corrupt the bucket, hence the search first.
static void add_sb_safe(struct saved_sb *ssb)
{
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	struct list_head *bucket = &sb_hash[sb_bucket(ssb->major, ssb->minor)];
	struct saved_sb *pos;
	bool present = false;
	list_for_each_entry(pos, bucket, list)
	{
		if (pos == ssb) {
			present = true;
			break;
		}
	}
	if (!present) {
		if (!list_empty(&ssb->list))
			list_del_init(&ssb->list);
		list_add(&ssb->list, bucket);
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

int set_sb(struct saved_sb *ssb, struct block_device *bdev, submit_bio_fn fn)
{
	if (!ssb) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no container allocated for saving submit_bio!\n",
		       TAV_NAME);
		return 1;
	}
	if (!fn) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no submit_bio provided for handling cow data\n",
		       TAV_NAME);
		return 1;
	}
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no block device\n", TAV_NAME);
		return 1;
	}
	if (bdev->bd_disk && bdev->bd_disk->part0 != bdev) {
		printk(KERN_INFO "%s: INFO: using parent block device for mapping\n", TAV_NAME);
		bdev = bdev->bd_disk->part0;
	}
	struct gendisk *disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: can not start mapping: no disk\n", TAV_NAME);
		return 1;
	}
	if (disk->major != ssb->major || disk->first_minor != ssb->minor)
		printk(KERN_WARNING "%s: INFO: starting mapping submit_bio with mismatched device numbers "
				    "(%llu,%llu) -> (%d,%d).\n",
		       TAV_NAME, (unsigned long long)disk->major, (unsigned long long)disk->first_minor, ssb->major,
		       ssb->minor);

	if (!ssb->bdev) {
		struct block_device *whole = blkdev_get_by_dev(MKDEV(disk->major, disk->first_minor), FMODE_READ, nullptr);
		if (IS_ERR(whole)) {
			printk(KERN_ERR "%s: ERROR: can not start mapping: failed to get (%d, %d) block device: %ld\n",
			       TAV_NAME, disk->major, disk->first_minor, PTR_ERR(whole));
			return 1;
		}
		ssb->bdev = whole;
	}

	const struct block_device_operations *cur = disk->fops;
	if (cur->submit_bio == fn) {
		printk(KERN_INFO "%s: INFO: mapping unchanged\n", TAV_NAME);
	} else {
		// The entry is findable, with the table bios go on to, before its copy can carry a
		// single bio: a bio that enters the handler through the copy always finds its way on.
		if (cur != ssb->fops)
			prime_copy(ssb, cur, fn);
		add_sb_safe(ssb);
		if (atomic_read(&ssb->mapped) == 0) {
			printk(KERN_INFO "%s: INFO: no earlier mapping found. starting mapping\n", TAV_NAME);
		} else {
			if (ssb->fops->submit_bio != fn)
				printk(KERN_WARNING "%s: INFO: new mapping differs from old\n", TAV_NAME);
			printk(KERN_INFO "%s: INFO: restarting mapping\n", TAV_NAME);
		}
		mutex_lock(&bdev->bd_fsfreeze_mutex);
		cur = disk->fops;
		if (cur == ssb->fops) {
			set_copy_submit(ssb, fn);
		} else {
			// Someone replaced the table while we waited for the mutex.
			if (cur != ssb->fops_orig)
				prime_copy(ssb, cur, fn);
			set_sb_privileged(bdev, ssb->fops);
		}
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
	}
	atomic_inc(&ssb->mapped);
	add_sb_safe(ssb);
	return 0;
}

// Flushes every minor of the disk, so nothing written through the old path stays buffered.
static void bdev_flush_all(struct gendisk *disk)
{
	printk(KERN_INFO "%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", TAV_NAME, (unsigned long long)disk->major,
	       (unsigned long long)disk->first_minor, (unsigned long long)(disk->first_minor + disk->minors - 1));
	for (int i = 0; i < disk->minors; i++) {
		struct block_device *b = blkdev_get_by_dev(MKDEV(disk->major, disk->first_minor + i), FMODE_READ, nullptr);
		if (IS_ERR(b))
			continue;
		int err = fsync_bdev(b);
		if (err)
			printk(KERN_ERR "%s: ERROR: could not flush device (%d,%d): %d\n", TAV_NAME, disk->major,
			       disk->first_minor + i, err);
		blkdev_put(b, FMODE_READ);
	}
	printk(KERN_INFO "%s: INFO: Done flushing devices.\n", TAV_NAME);
}

int unset_sb(struct saved_sb *ssb)
{
	// With two holders, the first call takes mapped from 2 to 1 and leaves the redirection alone;
	// the second reaches 0 and undoes it.
	if (atomic_dec_return(&ssb->mapped) > 0)
		return 0;
	struct block_device *bdev = ssb->bdev;
	// The local pointer keeps the open handle for the steps below, while the cleared field makes a
	// later set_sb open the disk afresh.
	ssb->bdev = nullptr;
	if (!bdev) {
		printk(KERN_INFO "%s: INFO: failed to get (%d, %d) block device\n", TAV_NAME, ssb->major, ssb->minor);
		return 1;
	}
	struct gendisk *disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_WARNING "%s: INFO: failed to unset submit_bio, device (%d,%d) is offline\n", TAV_NAME,
		       ssb->major, ssb->minor);
		blkdev_put(bdev, FMODE_READ);
		return 1;
	}
	// If someone else has installed a table since, writing fops_orig would discard theirs, so it
	// is left in place.
	if ((const struct block_device_operations *)disk->fops == ssb->fops)
		set_sb_privileged(bdev, ssb->fops_orig);
	else
		printk(KERN_INFO "%s: INFO: not resetting mapping because mapping has changed on device (%d,%d)!\n",
		       TAV_NAME, ssb->major, ssb->minor);
	// Runs after the table is restored, so the flushed writes take the old path, and before the
	// unlink, so bios already in the handler can still find the entry.
	bdev_flush_all(disk);

	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	list_del_init(&ssb->list);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);

	blkdev_put(bdev, FMODE_READ);
	return 0;
}

submit_bio_fn get_orig_sb(struct gendisk *disk)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: submit_bio undefined for null disk!\n", TAV_NAME);
		return nullptr;
	}
	// The lookup and the read of the previous table happen under the lock that unlinking takes,
	// and an entry is freed only once unlinked, so a concurrent undo cannot free it under us.
	unsigned long flags;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	struct saved_sb *ssb = __search_ssb(disk->major, disk->first_minor);
	submit_bio_fn fn = nullptr;
	if (ssb)
		fn = ssb->fops_orig->submit_bio;
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	// The lock is gone, so the pointer only tells whether an entry was found and is not followed.
	if (!ssb) {
		printk(KERN_ERR "%s: ERROR: Could not find saved submit_bio for device (%d,%d)\n", TAV_NAME, disk->major,
		       disk->first_minor);
		return nullptr;
	}
	// A driver's table may have no submit_bio of its own, which is when the default is used. That
	// default can be null too, so a null result is possible even with an entry.
	return fn ? fn : (submit_bio_fn)default_request_fn;
}

submit_bio_fn end_interception(struct gendisk *disk, submit_bio_fn handler)
{
	unsigned long flags;
	submit_bio_fn fn = nullptr;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	struct saved_sb *ssb = __search_ssb(disk->major, disk->first_minor);
	if (ssb) {
		// An entry linked since the bio looked: a start is installing it, and the bio goes
		// on where the entry says.
		fn = ssb->fops_orig->submit_bio;
		if (!fn)
			fn = (submit_bio_fn)default_request_fn;
	}
	if (!fn) {
		// Only our own copy of the table carries the handler; the disk's original table is
		// never written. Without an entry no start is installing a copy: it links its
		// entry, under this lock, before it swaps the copy in.
		struct block_device_operations *ops =
			(struct block_device_operations *)(const struct block_device_operations *)disk->fops;
		if (ops->submit_bio == handler && (!ssb || ops == ssb->fops))
			ops->submit_bio = nullptr;
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return fn;
}

bool sb_routes_to(struct saved_sb *ssb, submit_bio_fn fn)
{
	unsigned long flags;
	bool routed = false;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	if (ssb->bdev && ssb->bdev->bd_disk) {
		const struct block_device_operations *cur = ssb->bdev->bd_disk->fops;
		routed = cur == ssb->fops && ssb->fops->submit_bio == fn;
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return routed;
}
