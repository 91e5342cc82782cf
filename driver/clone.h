// Snapshot devices: the virtual disks "tav<N>" that show the frozen image of a running session.
//
// The table replicas[] holds one blkdev_replica per device; a device's number is its slot, its
// disk's first minor and its session's id (1 to 255; slot 0 is never used). This file keeps the
// table, creates and removes the disks, decides who may open them (the task that started the
// session and its descendants) and counts the opens, per device and per process. The requests
// that reach an open device are served by virt_request (driver/cow_virt.cpp).
//
// Locks: rw_mutex (read-write semaphore) orders changes of the table against the table lookups
// of opens and closes; each replica's open_mutex orders its opens with its shutdown;
// device_users_lock (spin lock, irqsave, innermost) guards the per-process list. Table changes
// (blkdev_clone, blkdev_unclone, blkdev_shutdown) are made by callers holding workLock, so they
// never run at once. No disk is removed while rw_mutex or an open_mutex is held: the block layer
// calls open and release with the disk's own open_mutex held, and removal takes that mutex too,
// so the order is always the disk's open_mutex before rw_mutex and before a replica's
// open_mutex.
#pragma once

#include "driver/session.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/compiler.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

#define TAV_CLONE_MAJOR 121
#define TAV_CLONE_NAME "clone"
#define TAV_CLONE_DISK_PREFIX "tav"
// Slots of replicas[]; numbers run from 1 to TAV_MAX_REPLICAS - 1.
#define TAV_MAX_REPLICAS 256
// A refused open by "multipathd" is logged once per this many.
#define TAV_SPAM_INTERVAL 51
#define TAV_COMM_LEN 256

// One snapshot device. Allocated zeroed by clone_setup, freed by blkdev_unclone.
struct blkdev_replica {
	pid_t owner; // the task that created the device (the one running the session start)
	// The device's disk; null once its removal has begun. Changed under open_mutex; an open
	// reads it first without a lock, then again under open_mutex before it counts.
	once_field<struct gendisk *> disk;
	// The disk clone_setup made, kept after its removal only so that late closes of it can be
	// told from closes of a later device with the same number; never dereferenced.
	struct gendisk *made_disk;
	struct cow_session *cs;
	dev_t dev; // the source device's number (not the snapshot device's)
	struct mutex open_mutex;
	atomic_t sd;        // shutdown requests seen
	atomic_t users;     // open handles of processes that are not qel processes
	atomic_t users_qel; // open handles of qel processes
	atomic_t spam_lock; // refused opens by "multipathd"
	struct block_device *bdev; // the session's source device: target of forwarded reads
	sector_t nr_sects;         // capacity when the device was made
};

// One (snapshot disk, opening process) pair with opens not yet closed. A record is found by its
// disk rather than by its replica, so that a close finds it also once the replica is gone (a
// qel process may hold the device open past the stop of its session). An open keeps its disk
// allocated, so while the opens a record counts are held no other disk has its address. It is
// kept per process, not per task: the last close of a file runs in whichever of the process's
// threads drops it last (at a kill, often another than the one that opened).
struct device_users {
	dev_t dev; // the replica's dev (the source device), for the listing
	const struct gendisk *disk; // the snapshot disk the opens were made on; never dereferenced
	pid_t pid;                  // the opening process (its thread-group id)
	int qel;                    // counted in users_qel (the process's name at its first open)
	char comm[TAV_COMM_LEN];
	u64 count;
	struct device_users *next;
};

// Slot n holds device n. Written under rw_mutex (write); read without a lock by the request
// path, next_replica and blkdev_shutdown, which rely on a device's disk being removed before
// its replica is freed.
extern once_field<struct blkdev_replica *> replicas[TAV_MAX_REPLICAS];
// Replicas in the table; the block major is registered while it is above 0.
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;
extern struct device_users *device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;

// Creates the snapshot device of cs, whose source device is dev: registers the block major with
// the first device, then clone_setup. Returns the device number (1 to 255), or -ENOMEM on every
// failure (logged; nothing is left allocated or in the table).
// REQUIRES: workLock (no other table change at once); rw_mutex not held. May sleep.
int blkdev_clone(dev_t dev, struct cow_session *cs);
// Removes device clone_id (its disk, if still there, whether open or not) and frees its slot;
// the block major goes with the last device. Always 0; a number without a replica is logged.
// REQUIRES: workLock; rw_mutex not held. May sleep.
int blkdev_unclone(int clone_id);
// Removes the disk of device clone_id unless a process that is not a qel process holds it open:
// 0 (also for a number without a replica, or when the disk is gone already), or -EBUSY (logged
// with the counts and the per-process list). The slot stays taken until blkdev_unclone.
// REQUIRES: workLock. May sleep.
int blkdev_shutdown(int clone_id);
// The lowest free slot number (1 to 255), or 256 when all are taken. Takes no lock: under
// workLock it is the number the next blkdev_clone gives.
int next_replica(void);
// The replica in slot clone_id, or null (also for a number outside the table). No lock; safe in
// every context.
struct blkdev_replica *get_blkdev_replica(int clone_id);
// The creation work of blkdev_clone: 0 with *clone_id set and the replica in the table, or a
// negative error with nothing left allocated. REQUIRES: rw_mutex held for writing. May sleep.
int clone_setup(dev_t dev, struct cow_session *cs, int *clone_id);

// The block-device operations of clone_bd_op. The block layer calls open and release in the
// opening or closing task, with the disk's open_mutex held; both may sleep.
// open: 0, -ENODEV (no such replica), -ERESTARTSYS (the disk is not the replica's), -EPERM
// (the disk does not point at the replica), -EACCES (the caller is neither the owner nor one
// of its descendants; logged), -ENXIO (the disk is being removed), or -EINTR.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);
// Accepts every command and does nothing: 0.
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// Per-process open accounting of the current process for an open of the snapshot disk disk,
// whose source device is dev: device_users_count is the sum of the records' counts. Returns
// whether the open counts as a qel process's: the record's say when the process already has
// one, else is_qel_process(). A record that cannot be allocated is logged and the open goes
// uncounted here (not in the replica's counters). May sleep.
int inc_device_users(dev_t dev, const struct gendisk *disk);
// Takes one open of the current process off its record of disk (freed at 0) and off the count.
// Returns whether the open was counted as a qel process's (1 or 0), or -1 when the process has
// no record there. Works whether or not the disk still has a replica. Never sleeps.
int dec_device_users(const struct gendisk *disk);
// Logs every record of every device, oldest first; dev selects nothing. May sleep.
void kprint_device_users(dev_t dev);
// Frees every record and sets the count to 0; the opens they counted stay open and their closes
// find no record. For the unload sequence, after every snapshot device has been removed; safe to
// call again. Never sleeps.
void free_device_users(void);

// ---------------------------------------------------------------- request path (cow_virt.cpp)

// Private data of a read forwarded to the source device; freed by forward_endIO.
struct forward_info {
	struct cow_session *cs;
	u64 blk;  // the first block whose reading bit the read holds
	u64 nblk; // how many blocks from blk on, each with its reading bit held
	bio_end_io_t *end_io;
	void *private_data;
};

// The snapshot devices' submit_bio. Cuts a request into pieces and serves every piece from where
// its blocks of the image live: the source device (forwarded, the blocks marked reading) or the
// backing file (through the IO thread). Every block is decided on its own; a read is cut into
// runs of blocks that were all decided alike (all untouched, or all preserved), a write and a
// read whose first block is in flight into pieces inside one block. Writes go into the
// backing file and are recorded for change tracking. A request that cannot be served (no
// replica, session failed or shut down, no memory, failed split or bit change) ends with
// BLK_STS_IOERR, never with success. One piece is split off per call, the rest coming back
// after it, so that a request of any size goes on when the session's pool is down to its
// reserve (the split waits for a freed bio, and never holds pieces that cannot complete).
// Context: process context, inside the submission loop; may sleep (session_list_lock, the
// session's bio pool).
blk_qc_t virt_request(struct bio *bio);
// Hands a piece that lies inside one block to the read or the write handler.
blk_qc_t _virt_request(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_read(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_write(struct cow_session *cs, struct block_device *target_disk, struct bio *bio);
// Queues the piece for the IO thread; for a write, then marks blk preserved (cowed set, copying
// cleared, in that order). REQUIRES: for a write, the caller claimed blk (copying set) or found
// it cowed.
blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);
// Sends a read of the nblk blocks from blk on to the source device. REQUIRES: the caller set
// the reading bit of each of them (and counted each in reads_at_source); the read lies inside
// them.
blk_qc_t _virt_request_forward(struct cow_session *cs, struct block_device *target_disk, u64 blk, u64 nblk,
			       struct bio *bio);
// Completion of a forwarded read: clears its blocks' reading bits, restores the bio's own completion and ends it
// with the source device's status, or with BLK_STS_IOERR when the session is no longer healthy
// (failed or shut down), since source writes to the block may then have passed under the read.
// Context: the device's completion (interrupt context).
void forward_endIO(struct bio *bio);
