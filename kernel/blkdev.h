// Block devices and disks: request queues and their limits, gendisk and block_device, block
// majors, disk allocation, addition and removal, opening devices by number, the submission
// path (submit_bio_noacct and its loop, blk_mq_submit_bio, plugs) and the synchronous helpers
// (submit_bio_wait, flush, fsync, freeze, byte-range access).
//
// Submission follows the 5.15 block layer:
//  - submit_bio_noacct() checks the bio (end of device, partition remap unless BIO_REMAPPED,
//    operation support) and ends it at once with an error status when a check fails;
//  - inside a disk's submit_bio call (current->bio_list set) the bio is only queued on the
//    task's pending list and the call returns; the outermost call runs the loop, which hands
//    each pending bio to its disk in turn and, after each call, orders the bios that call
//    queued: first those for other disks (lower devices), then those for the same disk, in the
//    order added, then the bios that were pending before. The loop never recurses;
//  - a disk whose operations table has no submit_bio is a request-queue disk: its bios go to
//    blk_mq_submit_bio(), which holds them in the task's plug if one is active and otherwise
//    hands them to the device. Devices complete bios later, on their own threads, in interrupt
//    context.
//
// A removed disk (del_gendisk) fails every later bio with BLK_STS_IOERR and every later open
// with -ENXIO. Disks are reference counted: an opener keeps the disk's memory (and its
// block_device structures) valid until blkdev_put, even after removal.
#pragma once

#include "kernel/bio.h"
#include "kernel/compiler.h"
#include "kernel/fs.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct attribute_group;
struct blk_plug;
struct device;
struct gendisk;
struct hd_geometry;
struct module;
struct request_queue;
struct super_block;
struct task_struct;

#define DISK_NAME_LEN 32
#define BLKDEV_MAJOR_MAX 512
#define BLOCK_EXT_MAJOR 259
#define DISK_MAX_PARTS 256
#define NUMA_NO_NODE (-1)

// ---------------------------------------------------------------- request queues

enum blk_bounce {
	BLK_BOUNCE_NONE,
	BLK_BOUNCE_HIGH,
};

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

struct queue_limits {
	enum blk_bounce bounce;
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int logical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned short max_segments;
	unsigned short max_discard_segments;
};

// Queue flag bit numbers (request_queue.queue_flags).
#define QUEUE_FLAG_STOPPED 0
#define QUEUE_FLAG_DYING 1
#define QUEUE_FLAG_NOMERGES 3
#define QUEUE_FLAG_SAME_COMP 4
#define QUEUE_FLAG_FAIL_IO 5
#define QUEUE_FLAG_NONROT 6
#define QUEUE_FLAG_VIRT QUEUE_FLAG_NONROT
#define QUEUE_FLAG_IO_STAT 7
#define QUEUE_FLAG_DISCARD 8
#define QUEUE_FLAG_NOXMERGES 9
#define QUEUE_FLAG_ADD_RANDOM 10
#define QUEUE_FLAG_SECERASE 11
#define QUEUE_FLAG_SAME_FORCE 12
#define QUEUE_FLAG_DEAD 13
#define QUEUE_FLAG_INIT_DONE 14
#define QUEUE_FLAG_STABLE_WRITES 15
#define QUEUE_FLAG_POLL 16
#define QUEUE_FLAG_WC 17
#define QUEUE_FLAG_FUA 18
#define QUEUE_FLAG_DAX 19
#define QUEUE_FLAG_STATS 20
#define QUEUE_FLAG_REGISTERED 22
#define QUEUE_FLAG_QUIESCED 24
#define QUEUE_FLAG_NOWAIT 29

// The device side of a request-queue disk (machine/ implements it).
struct blk_mq_ops {
	// Takes a chain of bios (linked through bi_next, count of them) into the device, in
	// order. The device completes each one later with blk_mq_end_bio(). Called in the
	// submitting task or the task flushing a plug, in process context; must not sleep.
	void (*queue_bios)(struct request_queue *q, struct bio *chain, unsigned int count);
};

struct blk_mq_tag_set {
	const struct blk_mq_ops *ops;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	int numa_node;
	unsigned int flags;
	void *driver_data;
};

struct request_queue {
	void *queuedata;
	unsigned long queue_flags; // QUEUE_FLAG_* bits, changed atomically
	struct queue_limits limits;
	unsigned int dma_alignment;
	const struct blk_mq_ops *mq_ops; // request-queue disks only
	struct blk_mq_tag_set *tag_set;
	struct gendisk *disk;
	// Bios inside the queue: in a bio-based disk's submit_bio call, or taken by
	// blk_mq_submit_bio and not yet completed. Removal waits for it to drop to zero.
	std::atomic<long> q_usage;
};

// Limits and flags. The setters are for setting a disk up (process context, before or while
// it is in use: each store is a single one).
void blk_set_default_limits(struct queue_limits *lim);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, enum blk_bounce limit);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors);
// Volatile write cache (flushes reach the device) and forced unit access support.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q);
#define blk_queue_dying(q) blk_queue_flag_test(QUEUE_FLAG_DYING, (q))
#define blk_queue_discard(q) blk_queue_flag_test(QUEUE_FLAG_DISCARD, (q))
#define blk_queue_nowait(q) blk_queue_flag_test(QUEUE_FLAG_NOWAIT, (q))

static inline unsigned int queue_logical_block_size(const struct request_queue *q)
{
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q)
{
	return q ? q->limits.physical_block_size : 512;
}
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q) { return q->limits.max_segment_size; }
static inline unsigned long queue_segment_boundary(const struct request_queue *q) { return q->limits.seg_boundary_mask; }
static inline unsigned long queue_virt_boundary(const struct request_queue *q) { return q->limits.virt_boundary_mask; }
static inline int queue_dma_alignment(const struct request_queue *q) { return q ? (int)q->dma_alignment : 511; }
static inline unsigned int queue_io_min(const struct request_queue *q) { return q->limits.io_min; }
static inline unsigned int queue_io_opt(const struct request_queue *q) { return q->limits.io_opt; }

// ---------------------------------------------------------------- disks and devices

struct block_device_operations {
	// Set for bio-based disks: takes every bio submitted to the disk, in the submitting task,
	// inside the submission loop (current->bio_list set), in process context. Readable while
	// another thread stores it.
	once_field<blk_qc_t (*)(struct bio *)> submit_bio;
	int (*open)(struct block_device *bdev, fmode_t mode);
	void (*release)(struct gendisk *disk, fmode_t mode);
	int (*rw_page)(struct block_device *bdev, sector_t sector, struct page *page, unsigned int op);
	int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	int (*set_read_only)(struct block_device *bdev, bool ro);
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
	int (*report_zones)(struct gendisk *disk, sector_t sector, unsigned int nr_zones, void *cb, void *data);
	char *(*devnode)(struct gendisk *disk, unsigned short *mode);
	struct module *owner;
	const void *pr_ops;
};

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

struct block_device {
	sector_t bd_start_sect;  // first sector of the partition on its disk (0 for the whole disk)
	sector_t bd_nr_sectors;  // size in sectors (also bd_inode->i_size in bytes)
	bool bd_read_only;
	dev_t bd_dev;
	int bd_openers;          // REQUIRES: bd_disk->open_mutex to change
	struct inode *bd_inode;  // i_size: the size in bytes; i_rdev: bd_dev
	struct super_block *bd_super; // the mounted filesystem; REQUIRES: bd_fsfreeze_mutex to change
	void *bd_holder;         // exclusive opener's holder
	int bd_holders;
	u8 bd_partno;
	struct gendisk *bd_disk;
	int bd_fsfreeze_count;   // REQUIRES: bd_fsfreeze_mutex
	struct mutex bd_fsfreeze_mutex;
	struct super_block *bd_fsfreeze_sb;
};

// gendisk.flags
#define GENHD_FL_REMOVABLE 0x0001
#define GENHD_FL_CD 0x0008
#define GENHD_FL_UP 0x0010
#define GENHD_FL_SUPPRESS_PARTITION_INFO 0x0020
#define GENHD_FL_EXT_DEVT 0x0040
#define GENHD_FL_NATIVE_CAPACITY 0x0080
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 0x0100
#define GENHD_FL_NO_PART_SCAN 0x0200
#define GENHD_FL_NO_PART GENHD_FL_NO_PART_SCAN
#define GENHD_FL_HIDDEN 0x0400

// gendisk.state bit numbers.
#define GD_NEED_PART_SCAN 0
#define GD_READ_ONLY 1
#define GD_DEAD 2

struct gendisk {
	int major;
	int first_minor;
	int minors; // device numbers first_minor .. first_minor + minors - 1; partno < minors
	char disk_name[DISK_NAME_LEN];
	// The operations table; may be swapped while bios are submitted (single pointer store).
	once_field<const struct block_device_operations *> fops;
	struct request_queue *queue;
	void *private_data;
	int flags;           // GENHD_FL_*; REQUIRES: open_mutex to change after device_add_disk
	unsigned long state; // GD_* bits, changed atomically
	struct mutex open_mutex;
	unsigned int open_partitions;
	struct block_device *part0;

	// Owned by the layer.
	struct block_device **__part_tbl; // minors entries; [0] = part0
	std::atomic<long> __refs;
	bool __registered;                 // part numbers visible to blkdev_get_by_dev
	void *__stats;
};

static inline sector_t bdev_nr_sectors(const struct block_device *bdev)
{
	return std::atomic_ref<sector_t>(const_cast<struct block_device *>(bdev)->bd_nr_sectors).load(std::memory_order_relaxed);
}
static inline sector_t get_start_sect(const struct block_device *bdev) { return bdev->bd_start_sect; }
static inline struct block_device *bdev_whole(const struct block_device *bdev) { return bdev->bd_disk->part0; }
static inline bool bdev_is_partition(const struct block_device *bdev) { return bdev->bd_partno != 0; }
static inline struct request_queue *bdev_get_queue(const struct block_device *bdev) { return bdev->bd_disk->queue; }
static inline unsigned int bdev_logical_block_size(const struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline unsigned int bdev_physical_block_size(const struct block_device *bdev)
{
	return queue_physical_block_size(bdev_get_queue(bdev));
}
static inline sector_t get_capacity(const struct gendisk *disk) { return bdev_nr_sectors(disk->part0); }
static inline dev_t disk_devt(const struct gendisk *disk) { return MKDEV(disk->major, disk->first_minor); }
static inline bool disk_live(const struct gendisk *disk) { return (disk->flags & GENHD_FL_UP) && !test_bit(GD_DEAD, &disk->state); }
// Sets the whole disk's size in sectors.
void set_capacity(struct gendisk *disk, sector_t size);
bool set_capacity_and_notify(struct gendisk *disk, sector_t size);
void set_disk_ro(struct gendisk *disk, bool read_only);
static inline int bdev_read_only(const struct block_device *bdev)
{
	return bdev->bd_read_only || test_bit(GD_READ_ONLY, &bdev->bd_disk->state);
}

// Block majors. __register_blkdev(0, ...) allocates a free major and returns it; a given major
// returns 0, or -EBUSY when taken, -EINVAL when >= BLKDEV_MAJOR_MAX. May sleep.
int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt));
#define register_blkdev(major, name) __register_blkdev((major), (name), nullptr)
void unregister_blkdev(unsigned int major, const char *name);
// The name a major is registered under, or null.
const char *blkdev_major_name(unsigned int major);

// A bio-based disk together with its queue (limits at their defaults, no fops), one reference
// held by the caller; null when memory ran out. May sleep.
struct lock_class_key {
	int unused;
};
struct gendisk *__blk_alloc_disk(int node, struct lock_class_key *lkclass);
#define blk_alloc_disk(node_id)                     \
	({                                          \
		static struct lock_class_key __key; \
		__blk_alloc_disk((node_id), &__key); \
	})

// A request-queue disk whose bios go to set->ops; ERR_PTR(-ENOMEM) on failure. May sleep.
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct gendisk *blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata);

// Makes the disk and its partitions openable by device number (major 0: a number of
// BLOCK_EXT_MAJOR is given). 0, -EBUSY when a number is taken, -ENOMEM. The disk must have
// its fops set. May sleep.
int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups);
static inline int add_disk(struct gendisk *disk) { return device_add_disk(nullptr, disk, nullptr); }
// Removes the disk: its numbers stop opening (-ENXIO), later bios fail with BLK_STS_IOERR, and
// the call waits for the bios inside the disk's queue to leave it. Openers may still
// blkdev_put. May sleep.
// REQUIRES: the caller has no plugged bios for the disk inside a submission loop.
void del_gendisk(struct gendisk *disk);
// Drops the caller's reference; the last one frees disk, queue and devices. Null-safe.
void put_disk(struct gendisk *disk);
// Marks the queue dying and waits for the bios inside it. Idempotent. May sleep.
void blk_cleanup_queue(struct request_queue *q);
// blk_cleanup_queue and put_disk.
void blk_cleanup_disk(struct gendisk *disk);

// Partitions: number partno (1 .. minors - 1) at [start, start + length) of the disk, device
// number disk_devt + partno. 0; -EINVAL (bad number, empty or beyond the disk); -EBUSY (number
// in use, overlap, or taken device number); -ENOMEM. Removing an open partition is -EBUSY.
// May sleep.
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
int bdev_del_partition(struct gendisk *disk, int partno);
// The disk's partition partno (0: whole disk) or null, without opening it.
// REQUIRES: a reference on the disk.
struct block_device *disk_part(struct gendisk *disk, int partno);

// Opens the device with that number: the disk's fops->open runs in the calling task (for a
// partition: with the whole disk's device, on its first open) and a module reference on
// fops->owner is taken. FMODE_EXCL claims the device for holder (-EBUSY when another holder
// has it). Returns the device, or ERR_PTR(-ENXIO) for an unknown or removed device, or
// fops->open's error. May sleep.
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
// Closes what blkdev_get_by_dev opened (same mode): fops->release runs in the calling task.
// Valid after the disk was removed. May sleep.
void blkdev_put(struct block_device *bdev, fmode_t mode);
// Finds the device by number without opening it, with a disk reference (drop it with
// bdev_lookup_put); null when no device has that number. Safe in process context.
struct block_device *bdev_lookup_get(dev_t dev);
void bdev_lookup_put(struct block_device *bdev);
// The device's name ("sda", "sda1", "ram0p1") into buf of BDEVNAME_SIZE bytes; returns buf.
#define BDEVNAME_SIZE 32
const char *bdevname(struct block_device *bdev, char *buf);

// ---------------------------------------------------------------- submission

// Submits a bio (see the top of this file). The bio must have bi_bdev set and, for a bio
// with data, vecs covering bi_iter.bi_size. Process context (or a disk's submit_bio).
blk_qc_t submit_bio_noacct(struct bio *bio);
blk_qc_t submit_bio(struct bio *bio);
// The request-queue path: takes the bio into the disk's queue (or the task's plug). A real
// function of the layer with its own symbol, callable as a submit_bio entry by a bio-based
// handler that passes bios on to a request-queue disk.
blk_qc_t blk_mq_submit_bio(struct bio *bio);
// The device's completion of a bio taken by queue_bios: sets the status (when not OK) and
// ends the bio. Called by devices, in interrupt context.
void blk_mq_end_bio(struct bio *bio, blk_status_t status);

// Plugs: while a plug is active, bios for request-queue disks wait in it until
// blk_finish_plug, blk_flush_plug or io_schedule() sends them (or it holds
// BLK_MAX_REQUEST_COUNT requests, twice that when it holds bios of several queues). A bio that
// continues the bio plugged just before it (same queue and operation, a read or write with data
// and no flush, at that bio's end sector) belongs to its request, as long as the request stays
// within the queue's max sectors and BIO_MAX_VECS bios. A nested blk_start_plug is ignored.
#define BLK_MAX_REQUEST_COUNT 32
struct blk_plug {
	struct bio_list mq_list;
	unsigned short rq_count;       // requests plugged
	bool multiple_queues;
	unsigned int last_rq_sectors;  // the last request's sectors and bios
	unsigned int last_rq_bios;
};
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
// Sends the plugged bios of task tsk (the current task or a task that cannot run meanwhile).
void blk_flush_plug(struct task_struct *tsk);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);

// Submits the bio and waits for it to end; returns blk_status_to_errno of its status. The bio
// stays the caller's. Sends the task's plug first. May sleep.
// REQUIRES: not inside a disk's submit_bio (the bio could never be sent: reported as a bug).
int submit_bio_wait(struct bio *bio);
// An empty preflush write to the device, waited for: 0 or a negative error. May sleep.
int blkdev_issue_flush(struct block_device *bdev);

// Reads or writes len bytes at byte position pos of the device through bios submitted by the
// calling task, and waits for them. buf is kernel memory: the bios point into it directly,
// through page structures that stand for its pages (page_address works on them; they are not
// the page allocator's). Partial logical blocks are read, modified and written.
// Returns the bytes done (a read is cut at the end of the device: 0 at or past it), -ENOSPC
// for a write at or past the end (a write crossing it is cut), -EINVAL for a negative
// position, or the error of a failed bio. May sleep.
ssize_t blkdev_rw(struct block_device *bdev, bool write, void *buf, size_t len, loff_t pos);
// Writes the device's cached data and flushes it (sync_blockdev + blkdev_issue_flush).
int blkdev_fsync(struct block_device *bdev);

// ---------------------------------------------------------------- filesystems on devices

// Nothing is cached above the device in this layer, so this has nothing to write: 0.
int sync_blockdev(struct block_device *bdev);
// Syncs the mounted filesystem (super_operations.sync_fs) if any, then flushes the device.
// 0 or the first error. May sleep.
int fsync_bdev(struct block_device *bdev);
// Freezes the filesystem on bdev, nesting: the first freeze of a mounted device runs
// freeze_super (writers drained and blocked, filesystem synced, freeze_fs); without a
// filesystem it only syncs. 0, or freeze_super's error (the count is then unchanged). Takes
// bd_fsfreeze_mutex. May sleep.
int freeze_bdev(struct block_device *bdev);
// Undoes one freeze_bdev; the last one thaws the filesystem. -EINVAL when not frozen. Takes
// bd_fsfreeze_mutex. May sleep.
int thaw_bdev(struct block_device *bdev);
