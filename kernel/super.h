// Superblocks: a filesystem mounted on a block device, its operations, and freezing.
//
// Writers of the filesystem bracket each change with sb_start_write()/sb_end_write(). A freeze
// (freeze_super) first stops new writers and waits for those in progress to end, then syncs the
// filesystem (sync_fs), then calls freeze_fs; until thaw_super every sb_start_write() waits.
// Writes to the device that do not go through the filesystem are not held.
#pragma once

#include <atomic>

#include "kernel/blkdev.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct super_block;

// The filesystem's operations; every member may be null.
struct super_operations {
	// Called once when the filesystem is unmounted, after the last sync. May sleep.
	void (*put_super)(struct super_block *sb);
	// Writes what the filesystem holds back; wait != 0: and waits for it. 0 or -errno. May sleep.
	int (*sync_fs)(struct super_block *sb, int wait);
	// Replace the whole freeze or thaw of the superblock (freeze_bdev calls them instead).
	int (*freeze_super)(struct super_block *sb);
	// Last step of a freeze, after the sync: the filesystem makes itself consistent on disk.
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb);
	// First step of a thaw.
	int (*unfreeze_fs)(struct super_block *sb);
};

// s_writers.frozen
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,     // new writers wait; the freeze waits for those in progress
	SB_FREEZE_PAGEFAULT = 2, // syncing
	SB_FREEZE_FS = 3,        // freeze_fs running
	SB_FREEZE_COMPLETE = 4,
};

// s_flags
#define SB_RDONLY 1
#define SB_BORN (1 << 29)
#define SB_ACTIVE (1 << 30)

struct sb_writers {
	std::atomic<int> frozen;
	std::atomic<long> writers;  // sections between sb_start_write and sb_end_write
	std::atomic<int> waiting;   // tasks waiting in sb_start_write for a thaw
	wait_queue_head_t wait_unfrozen;
	wait_queue_head_t wait_writers;
};

struct super_block {
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	const struct super_operations *s_op;
	unsigned long s_flags;
	unsigned long s_magic;
	struct rw_semaphore s_umount; // serialises freeze, thaw and unmount
	std::atomic<int> s_count;     // get_super references
	struct sb_writers s_writers;
	struct block_device *s_bdev;
	char s_id[32];
	void *s_fs_info;
};

// A superblock for bdev (not yet attached), unfrozen, block size of the device's logical
// block size; null when memory ran out. May sleep.
struct super_block *alloc_super_bdev(struct block_device *bdev, const struct super_operations *ops, void *fs_info);
// Frees it. REQUIRES: detached, no writers, no get_super references.
void destroy_super(struct super_block *sb);
// Sets the block size: a power of two from 512 to PAGE_SIZE, not below the device's logical
// block size. Returns the size, or 0 (unchanged) when it is not valid.
int sb_set_blocksize(struct super_block *sb, int size);

// Makes sb the filesystem of its device (bd_super): 0, or -EBUSY when the device is frozen or
// already has one. Takes bd_fsfreeze_mutex. May sleep.
int set_bdev_super(struct super_block *sb);
// Detaches sb from its device and waits for get_super references to drop: 0, or -EBUSY (still
// attached) while the device or the filesystem is frozen. Takes bd_fsfreeze_mutex. May sleep.
int clear_bdev_super(struct super_block *sb);

// The filesystem mounted on bdev with a reference (drop_super), or null. May sleep.
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);

// Enters a write section; waits (uninterruptibly) while the filesystem is frozen. May sleep.
void sb_start_write(struct super_block *sb);
// Enters a write section unless the filesystem is frozen (false then). Never sleeps.
bool sb_start_write_trylock(struct super_block *sb);
// Leaves a write section. Safe in every context.
void sb_end_write(struct super_block *sb);

// Syncs the filesystem: sync_fs without and then with waiting, then the device's cache
// (sync_blockdev). 0 or the first error. May sleep.
int sync_filesystem(struct super_block *sb);
// See the top of this file. 0; -EBUSY when already frozen or being frozen; the error of the
// sync or of freeze_fs (the filesystem is then unfrozen again). May sleep.
int freeze_super(struct super_block *sb);
// 0; -EINVAL when not frozen; unfreeze_fs's error (still frozen then). May sleep.
int thaw_super(struct super_block *sb);
