// The saved submit_bio registry: redirection of a disk's bio submission entry to the module.
//
// One saved_sb per intercepted disk, keyed by (major, first minor), shared by every partition of
// the disk. `count` keeps the entry's memory; `mapped` counts holders of the redirection, and the
// disk's previous operations table comes back when the last holder lets go.
#pragma once

#include "kernel/atomic.h"
#include "kernel/blkdev.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"

typedef blk_qc_t (*submit_bio_fn)(struct bio *);

typedef struct saved_sb {
	atomic_t users;  // never raised; put_ssb refuses to free while above 0
	atomic_t mapped; // holders of the redirection
	atomic_t count;  // references to the entry
	int major;
	int minor;
	const struct block_device_operations *fops_orig; // the table before our copy; never our copy
	struct block_device_operations *fops;           // our copy, owned
	// The whole disk, held open from the first mapping reference to the last: the undo must
	// reach the disk without opening it again (an open can fail, and the disk would then stay
	// redirected to a module that may be gone), and the disk cannot go away while redirected.
	struct block_device *bdev;
	struct list_head list;                           // bucket link while installed
} saved_sb_t;

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1 << SB_HASH_BITS)

extern struct list_head *sb_hash;
extern spinlock_t sb_mapping_lock;
// The block layer's multi-queue submit function as handed in by user space, or null.
extern once_field<submit_bio_fn> default_request_fn;

// 0 on success, 1 when the buckets could not be allocated. May sleep.
int init_sb_hash(void);
// Safe to call twice.
void free_sb_hash(void);

// The installed entry of disk (no reference taken), or null. Safe in bio submission context.
struct saved_sb *find_ssb(struct gendisk *disk);
// The installed entry with a count reference, or a new uninstalled one (count 1), or null. May sleep.
// REQUIRES: workLock held (two calls for one disk before set_sb would give two entries).
struct saved_sb *get_ssb(struct gendisk *disk);
void grab_ssb(struct saved_sb *ssb);
void put_ssb(struct saved_sb *ssb);
void inc_mapped(struct saved_sb *ssb);

// Installs (or confirms) fn as the disk's submit_bio and takes one mapping reference; the first
// one opens the whole disk for the entry. The entry is linked in its bucket, with the previous
// table set, before the copy becomes the disk's table: every bio dispatched through the copy
// finds the entry. 0 on success, 1 on a refusal (nothing changed, also
// when the disk cannot be opened). May sleep. REQUIRES: workLock held.
int set_sb(struct saved_sb *ssb, struct block_device *bdev, submit_bio_fn fn);
// Drops one mapping reference; the last one puts the previous table back, flushes every minor
// and closes the entry's hold on the disk. 0 on success, 1 when the disk has no disk record.
// May sleep.
int unset_sb(struct saved_sb *ssb);
// Where to pass a bio of disk on: the previous table's submit_bio, else default_request_fn;
// null when the disk has no entry. Safe in bio submission context; does not sleep.
submit_bio_fn get_orig_sb(struct gendisk *disk);
// For a bio of disk that get_orig_sb gave nowhere to go: looks again under the lock that
// linking holds and returns the path of an entry found now. Else takes handler out of the
// disk's table (when the table is the entry's copy, or, without an entry, when it carries
// handler) so that later bios take the block layer's own path, and returns null. Never undoes a
// copy that a start is installing: set_sb links the entry before it swaps the copy in. Safe in
// bio submission context; does not sleep.
submit_bio_fn end_interception(struct gendisk *disk, submit_bio_fn handler);
// Whether the disk of the installed entry dispatches its bios through the entry's copy, and
// the copy to fn. Safe in every context.
bool sb_routes_to(struct saved_sb *ssb, submit_bio_fn fn);
