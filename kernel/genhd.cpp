// Disks and devices: queue limits, block majors, disk allocation, addition and removal,
// partitions, and opening devices by number.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

namespace {

// The device numbers and majors of the whole machine. Only opening, adding and removing take
// this lock; the bio path never does.
struct blk_registry {
	// Guards the maps and next_ext_minor, and each disk's __registered flag. When both are needed,
	// a disk's open_mutex is taken first and this lock second, as in bdev_add_partition; taking
	// them the other way round could deadlock.
	std::mutex lock;
	// The pointers are borrowed. The reference that device_add_disk takes keeps the disk and its
	// devices alive while they are listed, and __unregister_disk removes the entries before that
	// reference is dropped.
	std::map<dev_t, struct block_device *> devs;
	std::map<unsigned int, std::string> majors;
	// Only ever grows: the minors of a removed disk are not handed out again.
	unsigned int next_ext_minor = 0;
};

// The registry is created on first use and never destroyed, so it stays usable while static
// objects are being torn down at exit.
blk_registry &reg()
{
	static blk_registry *r = new blk_registry();
	return *r;
}

// A device and the inode that carries its size.
struct bdev_box {
	struct block_device bdev;
	struct inode inode;
};

// Device and inode share one allocation, so neither can outlive the other. The new device has size
// zero and no number; the caller sets the size, and registration sets bd_dev and i_rdev. Returns
// null when out of memory.
struct block_device *bdev_alloc(struct gendisk *disk, u8 partno, const char *site)
{
	void *mem = kzalloc(sizeof(bdev_box), GFP_KERNEL, site);
	if (!mem)
		return nullptr;
	auto *box = new (mem) bdev_box();
	struct block_device *bdev = &box->bdev;
	bdev->bd_disk = disk;
	bdev->bd_partno = partno;
	bdev->bd_inode = &box->inode;
	box->inode.i_mode = S_IFBLK;
	box->inode.i_bdev = bdev;
	mutex_init(&bdev->bd_fsfreeze_mutex);
	return bdev;
}

void bdev_free(struct block_device *bdev)
{
	if (!bdev)
		return;
	// Steps back from the embedded device to its box, so bdev must have come from bdev_alloc. The
	// box was built by placement new in kzalloc memory, hence the explicit destructor call
	// followed by kfree instead of delete.
	auto *box = container_of(bdev, bdev_box, bdev);
	box->~bdev_box();
	kfree(box);
}

// Stores the size twice, in sectors and in bytes: 2048 sectors of 512 bytes give an i_size of
// 1048576. Each store is atomic but the pair is not, so a concurrent reader may see one new value
// and one old.
void bdev_set_size(struct block_device *bdev, sector_t sectors)
{
	std::atomic_ref<sector_t>(bdev->bd_nr_sectors).store(sectors, std::memory_order_relaxed);
	std::atomic_ref<loff_t>(bdev->bd_inode->i_size).store((loff_t)(sectors << SECTOR_SHIFT), std::memory_order_relaxed);
}

// Runs when put_disk drops the last reference. The loop starts at 1 because slot 0 of the table is
// part0 itself, which is freed once, after it. The queue goes with the disk, so a queue pointer
// must not be used after the caller's last put_disk.
void disk_release(struct gendisk *disk)
{
	for (int i = 1; i < DISK_MAX_PARTS; i++)
		bdev_free(disk->__part_tbl[i]);
	bdev_free(disk->part0);
	kfree(disk->__part_tbl);
	kfree(disk->__stats);
	if (disk->queue) {
		disk->queue->~request_queue();
		kfree(disk->queue);
	}
	disk->~gendisk();
	kfree(disk);
}

// The caller must already hold a reference, or hold the registry lock with the disk still listed;
// otherwise the count might already have reached zero.
void disk_get(struct gendisk *disk) { disk->__refs.fetch_add(1); }

// Waits until no bio is inside the queue. Removal is rare, so a short sleep between looks is
// enough; a completion never has to wake anyone (it could otherwise touch a queue that is
// freed right after the waiter saw the count drop).
void blk_queue_drain(struct request_queue *q)
{
	// There is no timeout: a bio that never leaves the queue keeps the caller here for good.
	while (q->q_usage.load() != 0)
		schedule_timeout_uninterruptible(1);
}

// Partition n sits n minors after the whole disk: with first_minor 16, partition 3 gets minor 19
// and the disk itself, as partition 0, gets 16.
dev_t part_devt(const struct gendisk *disk, int partno) { return MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + partno)); }

// REQUIRES: reg().lock held.
void __unregister_disk(struct gendisk *disk)
{
	blk_registry &r = reg();
	// Matches on the owning disk rather than on computed numbers, so one pass removes the whole
	// device and its partitions. erase returns the next iterator, which keeps the walk valid.
	for (auto it = r.devs.begin(); it != r.devs.end();) {
		if (it->second->bd_disk == disk)
			it = r.devs.erase(it);
		else
			++it;
	}
	disk->__registered = false;
}

// Called with the disk's open_mutex held, which protects the opener counts. The driver's open runs
// on each call, not just the first, and the count rises only after it succeeds, so a failed open
// needs no undoing here.
int blkdev_get_whole(struct block_device *bdev, fmode_t mode)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	if (ops && ops->open) {
		int ret = ops->open(bdev, mode);
		if (ret)
			return ret;
	}
	bdev->bd_openers++;
	return 0;
}

void blkdev_put_whole(struct block_device *bdev, fmode_t mode)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	// The count drops before the driver's release runs, so release sees the number of openers that
	// remain.
	bdev->bd_openers--;
	if (ops && ops->release)
		ops->release(bdev->bd_disk, mode);
}

// However many times a partition is opened, it accounts for one open of the whole device. The
// first opener makes that open and counts the partition in open_partitions; later ones only raise
// bd_openers. Requires open_mutex.
int blkdev_get_part(struct block_device *part, fmode_t mode)
{
	struct gendisk *disk = part->bd_disk;
	if (part->bd_openers)
		goto done;
	{
		int ret = blkdev_get_whole(bdev_whole(part), mode);
		if (ret)
			return ret;
	}
	if (!bdev_nr_sectors(part)) {
		// Gives back the open of the whole device made just above, since no opener will be
		// recorded to release it later.
		blkdev_put_whole(bdev_whole(part), mode);
		return -ENXIO;
	}
	disk->open_partitions++;
done:
	part->bd_openers++;
	return 0;
}

void blkdev_put_part(struct block_device *part, fmode_t mode)
{
	// Only the last closer passes this point and undoes what the first opener did in
	// blkdev_get_part.
	if (--part->bd_openers)
		return;
	part->bd_disk->open_partitions--;
	blkdev_put_whole(bdev_whole(part), mode);
}

} // namespace

// ---------------------------------------------------------------- limits and flags

void blk_set_default_limits(struct queue_limits *lim)
{
	lim->bounce = BLK_BOUNCE_NONE;
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_discard_segments = 1;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->virt_boundary_mask = 0;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	// Zero means no device limit: blk_queue_max_hw_sectors ignores the field then.
	lim->max_dev_sectors = 0;
	lim->chunk_sectors = 0;
	lim->max_write_same_sectors = 0;
	lim->max_write_zeroes_sectors = 0;
	lim->max_discard_sectors = 0;
	lim->max_hw_discard_sectors = 0;
	lim->discard_granularity = 0;
	lim->discard_alignment = 0;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->io_opt = 0;
	lim->alignment_offset = 0;
}

// Keeps logical <= physical <= io_min by raising the larger fields when needed. From the defaults,
// a size of 4096 lifts all three from 512 to 4096. Going back to 512 lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	struct queue_limits *l = &q->limits;
	l->logical_block_size = size;
	if (l->physical_block_size < size)
		l->physical_block_size = size;
	if (l->io_min < l->physical_block_size)
		l->io_min = l->physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	struct queue_limits *l = &q->limits;
	l->physical_block_size = size;
	// A physical block cannot be smaller than a logical one, so a smaller request is raised to the
	// logical size.
	if (l->physical_block_size < l->logical_block_size)
		l->physical_block_size = l->logical_block_size;
	if (l->io_min < l->physical_block_size)
		l->io_min = l->physical_block_size;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *l = &q->limits;
	// A request must be able to carry at least one page. With 4096-byte pages, a limit of 4
	// sectors is 2048 bytes and becomes 8 sectors.
	if ((max_hw_sectors << 9) < PAGE_SIZE)
		max_hw_sectors = 1 << (PAGE_SHIFT - 9);
	l->max_hw_sectors = max_hw_sectors;
	unsigned int max = max_hw_sectors;
	if (l->max_dev_sectors && l->max_dev_sectors < max)
		max = l->max_dev_sectors;
	// max_sectors ends as the smallest of the hardware limit, the device limit if set, and
	// BLK_DEF_MAX_SECTORS, while max_hw_sectors keeps the hardware value. A hardware limit of 1024
	// with a device limit of 256 gives at most 256.
	l->max_sectors = max < BLK_DEF_MAX_SECTORS ? max : BLK_DEF_MAX_SECTORS;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE)
		max_size = (unsigned int)PAGE_SIZE;
	q->limits.max_segment_size = max_size;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = mask;
	// Pieces are bounded by the boundary then, not by a segment size.
	if (mask)
		q->limits.max_segment_size = ~0U;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = (unsigned int)mask; }
void blk_queue_bounce_limit(struct request_queue *q, enum blk_bounce limit) { q->limits.bounce = limit; }

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	// The mask is a boundary size minus one; anything below a page is raised so that a single page
	// never has to be split.
	if (mask < PAGE_SIZE - 1)
		mask = PAGE_SIZE - 1;
	q->limits.seg_boundary_mask = mask;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
	struct queue_limits *l = &q->limits;
	l->io_min = min;
	if (l->io_min < l->logical_block_size)
		l->io_min = l->logical_block_size;
	if (l->io_min < l->physical_block_size)
		l->io_min = l->physical_block_size;
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { q->limits.io_opt = opt; }

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_hw_discard_sectors = max_discard_sectors;
	q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors)
{
	q->limits.max_write_zeroes_sectors = max_write_zeroes_sectors;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	if (wc)
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	if (fua)
		blk_queue_flag_set(QUEUE_FLAG_FUA, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}

void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit((int)flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit((int)flag, &q->queue_flags); }
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
	return test_and_set_bit((int)flag, &q->queue_flags);
}
bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q) { return test_bit((int)flag, &q->queue_flags); }

// ---------------------------------------------------------------- majors

int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt))
{
	might_sleep();
	blk_registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	if (major == 0) {
		// Searches downward from 254 to 1, so automatic majors stay away from low fixed numbers
		// for as long as possible. Zero is never handed out, since it stands for the request
		// itself.
		for (unsigned int m = 254; m > 0; m--) {
			if (!r.majors.count(m)) {
				r.majors[m] = name;
				return (int)m;
			}
		}
		printk(KERN_ERR "%s: failed to get major for %s\n", __func__, name);
		return -EBUSY;
	}
	if (major >= BLKDEV_MAJOR_MAX) {
		printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (%u) for %s\n", __func__, major,
		       BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	if (r.majors.count(major)) {
		printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
		return -EBUSY;
	}
	r.majors[major] = name;
	// A major chosen by the caller returns 0, not the number; only the automatic case returns a
	// major. Callers must treat the two results differently.
	return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	blk_registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.majors.find(major);
	// Compares the text of the name, not the pointer, so a caller cannot drop a major registered
	// under another name.
	if (it == r.majors.end() || it->second != name) {
		printk(KERN_WARNING "WARNING: unregister_blkdev: major %u is not registered as %s\n", major, name);
		return;
	}
	r.majors.erase(it);
}

const char *blkdev_major_name(unsigned int major)
{
	blk_registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.majors.find(major);
	// The names live as long as their registration; callers use them at once.
	return it == r.majors.end() ? nullptr : it->second.c_str();
}

// ---------------------------------------------------------------- disks

struct gendisk *__blk_alloc_disk(int node, struct lock_class_key *lkclass)
{
	// Builds the queue first, then the disk, its device table and part0, and returns with one
	// reference owned by the caller. The labels at the end undo these steps in reverse, each
	// falling through to the next, so a new step needs its own label in the matching place.
	might_sleep();
	void *qmem = kzalloc(sizeof(struct request_queue), GFP_KERNEL);
	if (!qmem)
		return nullptr;
	auto *q = new (qmem) request_queue();
	blk_set_default_limits(&q->limits);
	// This is a mask, not a size: 511 asks for 512-byte alignment.
	q->dma_alignment = 511;

	void *dmem = kzalloc(sizeof(struct gendisk), GFP_KERNEL);
	if (!dmem)
		goto free_queue;
	{
		auto *disk = new (dmem) gendisk();
		disk->__part_tbl = (struct block_device **)kcalloc(DISK_MAX_PARTS, sizeof(struct block_device *), GFP_KERNEL);
		if (!disk->__part_tbl)
			goto free_disk;
		disk->part0 = bdev_alloc(disk, 0, __func__);
		if (!disk->part0)
			goto free_tbl;
		disk->__part_tbl[0] = disk->part0;
		mutex_init(&disk->open_mutex);
		disk->queue = q;
		disk->__refs.store(1);
		q->disk = disk;
		return disk;
free_tbl:
		kfree(disk->__part_tbl);
free_disk:
		disk->~gendisk();
		kfree(disk);
	}
free_queue:
	q->~request_queue();
	kfree(q);
	return nullptr;
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	// Only checks that the driver can take bios through queue_bios; nothing is allocated, so there
	// is nothing for blk_mq_free_tag_set to free.
	if (!set->ops || !set->ops->queue_bios)
		return -EINVAL;
	return 0;
}

void blk_mq_free_tag_set(struct blk_mq_tag_set *set) {}

struct gendisk *blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata)
{
	struct gendisk *disk = __blk_alloc_disk(set->numa_node, nullptr);
	if (!disk)
		return (struct gendisk *)ERR_PTR(-ENOMEM);
	struct request_queue *q = disk->queue;
	// The queue stores pointers to the set and its operations, not copies, so both must outlive
	// the disk. Failure is reported as ERR_PTR, unlike __blk_alloc_disk, which returns null.
	q->mq_ops = set->ops;
	q->tag_set = set;
	q->queuedata = queuedata;
	blk_queue_flag_set(QUEUE_FLAG_NOWAIT, q);
	return disk;
}

void set_capacity(struct gendisk *disk, sector_t size) { bdev_set_size(disk->part0, size); }

bool set_capacity_and_notify(struct gendisk *disk, sector_t size)
{
	sector_t old = get_capacity(disk);
	set_capacity(disk, size);
	// Returns true only when the capacity really changed.
	return old != size;
}

void set_disk_ro(struct gendisk *disk, bool read_only)
{
	if (read_only)
		set_bit(GD_READ_ONLY, &disk->state);
	else
		clear_bit(GD_READ_ONLY, &disk->state);
}

int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	might_sleep();
	// The accounting record a disk carries while it is visible.
	void *stats = kzalloc(64, GFP_KERNEL);
	// Allocated before the registry lock is taken, so the allocation never happens under it. Each
	// failure return below must free the record; on success the disk takes it over and
	// disk_release frees it.
	if (!stats)
		return -ENOMEM;

	blk_registry &r = reg();
	std::unique_lock<std::mutex> g(r.lock);
	if (disk->__registered) {
		g.unlock();
		kfree(stats);
		return -EBUSY;
	}
	// Major 0 asks for a number from the extended range. With next_ext_minor at 5 and minors 4,
	// the disk gets minors 5 to 8 and the next such disk starts at 9.
	if (disk->major == 0) {
		int count = disk->minors > 0 ? disk->minors : 1;
		disk->major = BLOCK_EXT_MAJOR;
		disk->first_minor = (int)r.next_ext_minor;
		disk->minors = count;
		disk->flags |= GENHD_FL_EXT_DEVT;
		r.next_ext_minor += (unsigned int)count;
	} else if (disk->minors <= 0 || disk->minors > DISK_MAX_PARTS) {
		g.unlock();
		kfree(stats);
		return -EINVAL;
	}
	// Checks all the numbers before the next loop inserts any, so a clash leaves the device map
	// untouched.
	for (int i = 0; i < disk->minors; i++) {
		if (disk->__part_tbl[i] && r.devs.count(part_devt(disk, i))) {
			g.unlock();
			kfree(stats);
			return -EBUSY;
		}
	}
	for (int i = 0; i < disk->minors; i++) {
		struct block_device *b = disk->__part_tbl[i];
		if (!b)
			continue;
		b->bd_dev = part_devt(disk, i);
		b->bd_inode->i_rdev = b->bd_dev;
		r.devs[b->bd_dev] = b;
	}
	disk->__stats = stats;
	disk->__registered = true;
	disk->flags |= GENHD_FL_UP;
	// The registration holds the disk until del_gendisk.
	disk_get(disk);
	return 0;
}

void del_gendisk(struct gendisk *disk)
{
	might_sleep();
	{
		blk_registry &r = reg();
		std::lock_guard<std::mutex> g(r.lock);
		// Makes a second call harmless: the registration's reference is dropped once only.
		if (!disk->__registered)
			return;
		// Delisting comes first, so no new lookup can find the disk while the steps below shut it
		// down.
		__unregister_disk(disk);
	}
	// blkdev_get_by_dev makes its liveness check and finishes the open under this mutex, so the
	// marks cannot change in the middle of an open.
	mutex_lock(&disk->open_mutex);
	disk->flags &= ~GENHD_FL_UP;
	set_bit(GD_DEAD, &disk->state);
	mutex_unlock(&disk->open_mutex);
	// Bios of this task waiting in its plug are inside the queue too.
	blk_flush_plug(current);
	blk_queue_drain(disk->queue);
	// Drops the registration's reference. The disk lives on while an opener or its allocator still
	// holds one.
	put_disk(disk);
}

void put_disk(struct gendisk *disk)
{
	if (!disk)
		return;
	// fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
	if (disk->__refs.fetch_sub(1) == 1)
		disk_release(disk);
}

void blk_cleanup_queue(struct request_queue *q)
{
	might_sleep();
	// The order matters: the queue is marked dying, then emptied, and marked dead only once no bio
	// is left inside.
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	blk_flush_plug(current);
	blk_queue_drain(q);
	blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
}

void blk_cleanup_disk(struct gendisk *disk)
{
	// The queue must be drained before the reference goes, because dropping the last one frees the
	// queue along with the disk.
	blk_cleanup_queue(disk->queue);
	put_disk(disk);
}

// ---------------------------------------------------------------- partitions

int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length)
{
	might_sleep();
	// A partition number must be below the disk's minors, since its device number is first_minor +
	// partno and would otherwise fall in another disk's range. A disk with minors 1 therefore
	// takes no partitions.
	if (partno < 1 || partno >= disk->minors || partno >= DISK_MAX_PARTS || length == 0)
		return -EINVAL;
	// The first test catches wraparound of the sum, which would otherwise slip past the capacity
	// check.
	if (start + length < start || start + length > get_capacity(disk))
		return -EINVAL;

	int ret = 0;
	mutex_lock(&disk->open_mutex);
	if (disk->__part_tbl[partno]) {
		ret = -EBUSY;
		goto out;
	}
	for (int i = 1; i < DISK_MAX_PARTS; i++) {
		struct block_device *p = disk->__part_tbl[i];
		// Both ranges exclude their end. Against an existing partition at 100 with length 100, a
		// new one at 150 is refused (150 < 200 and 100 < 150 + length), while one at 200 is
		// accepted because 200 < 200 is false.
		if (p && start < p->bd_start_sect + p->bd_nr_sectors && p->bd_start_sect < start + length) {
			ret = -EBUSY;
			goto out;
		}
	}
	{
		struct block_device *part = bdev_alloc(disk, (u8)partno, __func__);
		if (!part) {
			ret = -ENOMEM;
			goto out;
		}
		part->bd_start_sect = start;
		bdev_set_size(part, length);
		// Copied once, at creation: a later change on the whole device does not reach the
		// partition through this line.
		part->bd_read_only = disk->part0->bd_read_only;
		blk_registry &r = reg();
		std::lock_guard<std::mutex> g(r.lock);
		// On a disk not yet added, the partition is only placed in the table; device_add_disk
		// gives it its number and lists it later.
		if (disk->__registered) {
			dev_t devt = part_devt(disk, partno);
			if (r.devs.count(devt)) {
				bdev_free(part);
				ret = -EBUSY;
				goto out;
			}
			part->bd_dev = devt;
			part->bd_inode->i_rdev = devt;
			r.devs[devt] = part;
		}
		disk->__part_tbl[partno] = part;
	}
out:
	mutex_unlock(&disk->open_mutex);
	return ret;
}

int bdev_del_partition(struct gendisk *disk, int partno)
{
	might_sleep();
	if (partno < 1 || partno >= DISK_MAX_PARTS)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&disk->open_mutex);
	struct block_device *part = disk->__part_tbl[partno];
	if (!part) {
		ret = -ENXIO;
	} else if (part->bd_openers) {
		ret = -EBUSY;
	} else {
		{
			blk_registry &r = reg();
			std::lock_guard<std::mutex> g(r.lock);
			auto it = r.devs.find(part->bd_dev);
			// Erases the entry only if it is this partition's own. One that was never listed, or
			// whose disk was delisted, may carry a number that is absent or now belongs to another
			// device.
			if (it != r.devs.end() && it->second == part)
				r.devs.erase(it);
		}
		disk->__part_tbl[partno] = nullptr;
		bdev_free(part);
	}
	mutex_unlock(&disk->open_mutex);
	return ret;
}

// Number 0 gives the whole device. The result is borrowed: no reference or lock is taken, and null
// means an empty slot or a number out of range.
struct block_device *disk_part(struct gendisk *disk, int partno)
{
	if (partno < 0 || partno >= DISK_MAX_PARTS)
		return nullptr;
	return disk->__part_tbl[partno];
}

// ---------------------------------------------------------------- opening

struct block_device *bdev_lookup_get(dev_t dev)
{
	blk_registry &r = reg();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.devs.find(dev);
	if (it == r.devs.end())
		return nullptr;
	// Taken while the registry lock is held: the registration's reference can be dropped only
	// after the entry is removed under this same lock, so the disk cannot vanish between the find
	// and this line.
	disk_get(it->second->bd_disk);
	return it->second;
}

void bdev_lookup_put(struct block_device *bdev)
{
	if (bdev)
		put_disk(bdev->bd_disk);
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	// An open gathers a disk reference, then a module reference, then open_mutex, and each failure
	// path returns exactly what was gathered so far. On success both references stay with the open
	// until blkdev_put.
	might_sleep();
	struct block_device *bdev = bdev_lookup_get(dev);
	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENXIO);
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *ops = disk->fops;
	struct module *owner = ops ? ops->owner : nullptr;
	int ret = should_fail(FAULT_DEVICE_OPEN, disk->disk_name);

	if (ret) {
		put_disk(disk);
		return (struct block_device *)ERR_PTR(ret);
	}
	// Preset for the liveness check below, which jumps to fail without setting an error.
	ret = -ENXIO;
	// The module must be pinned before the driver's open is called, since that code lives in the
	// module.
	if (!try_module_get(owner)) {
		put_disk(disk);
		return (struct block_device *)ERR_PTR(-ENXIO);
	}
	mutex_lock(&disk->open_mutex);
	if (!disk_live(disk))
		goto fail;
	// The same holder may claim the device again, and bd_holders counts the claims; a different
	// holder gets -EBUSY until all of them are released. Opens without FMODE_EXCL are not held
	// back by a claim.
	if ((mode & FMODE_EXCL) && bdev->bd_holder && bdev->bd_holder != holder) {
		ret = -EBUSY;
		goto fail;
	}
	ret = bdev->bd_partno ? blkdev_get_part(bdev, mode) : blkdev_get_whole(bdev, mode);
	if (ret)
		goto fail;
	if (mode & FMODE_EXCL) {
		// Recorded only after the open has succeeded, so a failed open leaves no claim behind.
		bdev->bd_holder = holder;
		bdev->bd_holders++;
	}
	mutex_unlock(&disk->open_mutex);
	return bdev;
fail:
	mutex_unlock(&disk->open_mutex);
	module_put(owner);
	put_disk(disk);
	return (struct block_device *)ERR_PTR(ret);
}

// The mode must match the one given to blkdev_get_by_dev: leaving out FMODE_EXCL would keep the
// claim, and adding it would drop someone else's.
void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	might_sleep();
	struct gendisk *disk = bdev->bd_disk;
	mutex_lock(&disk->open_mutex);
	if ((mode & FMODE_EXCL) && bdev->bd_holders > 0 && --bdev->bd_holders == 0)
		bdev->bd_holder = nullptr;
	if (bdev->bd_partno)
		blkdev_put_part(bdev, mode);
	else
		blkdev_put_whole(bdev, mode);
	mutex_unlock(&disk->open_mutex);
	// The module reference is dropped only after the driver's release has returned, and the disk
	// reference last, because fops is read from the disk.
	const struct block_device_operations *ops = disk->fops;
	module_put(ops ? ops->owner : nullptr);
	put_disk(disk);
}

// buf must have room for BDEVNAME_SIZE bytes. A "p" separates the number when the disk name ends
// in a digit: partition 1 of "sda" is "sda1", but that of "loop0" is "loop0p1", which cannot be
// mistaken for disk "loop01".
const char *bdevname(struct block_device *bdev, char *buf)
{
	const char *name = bdev->bd_disk->disk_name;
	size_t n = strlen(name);
	if (!bdev->bd_partno)
		scnprintf(buf, BDEVNAME_SIZE, "%s", name);
	else if (n && name[n - 1] >= '0' && name[n - 1] <= '9')
		scnprintf(buf, BDEVNAME_SIZE, "%sp%d", name, bdev->bd_partno);
	else
		scnprintf(buf, BDEVNAME_SIZE, "%s%d", name, bdev->bd_partno);
	return buf;
}
