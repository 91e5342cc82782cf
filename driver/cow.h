// Module-wide state of the control interface, the control device and the command dispatcher;
// the write interception, the block copy engine with the copy/IO-thread registry, and the
// change records with their queue.
#pragma once

#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/module.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

#define TAV_NAME "tav"
#define TAV_CHRDEV_NAME "tavdriver"
#define TAV_CHRDEV_MINORS 256

// The module itself: its operation tables name it as owner, so an open handle keeps it loaded.
extern struct module tav_module;
#define THIS_MODULE (&tav_module)
extern const char tav_module_version[];
extern const char tav_module_description[];

// Serialises session control (start, stop, thread wait, no-thread shutdown) and unload.
// Always taken before session_list_lock.
extern struct semaphore workLock;
// Guards the session and change-tracking lists and the per-block decisions of both IO paths.
extern struct semaphore session_list_lock;
// Taken by an IO thread for its final test of an empty queue before it leaves.
extern struct semaphore session_work_lock;
extern spinlock_t cow_thread_lock;
extern struct list_head cow_pids_list;

// The change-record queue and its readers.
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct kmem_cache *record_cache;

// Open handles on the control device.
extern atomic_t users;
// 1 from the start of an unload on: no session can be started any more.
extern atomic_t shutdown_requested;

extern const struct file_operations cow_file_opts;

// Load: 0, or -1 with nothing left registered or allocated.
int tav_init(void);
void tav_exit(void);
// 0 when the system has been taken down, 1 when not every session could be stopped.
// May sleep (takes workLock). Safe to run twice.
int tav_unload(void);

// Dispatches one control request. inode and file are not looked at.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// The lent IO thread's loop: returns when its session has stopped or failed.
void runIOThread(struct zu_thread_info ti);

// ---------------------------------------------------------------- write interception

// The intercepted disk's submit_bio. For a write it makes sure every block the write touches is
// preserved in every healthy session covering it before the write goes on: it claims and copies
// the blocks nobody has copied, gives the write back to the submission loop while copies are in
// flight, and records it for change tracking once, on the pass that lets it through.
// Context: process context, inside the block layer's submission loop (current->bio_list set);
// may sleep (session_list_lock, no-I/O allocations).
blk_qc_t cow_request(struct bio *bio);
// 1 when the calling thread is a registered copy/IO thread; the arguments are not looked at.
int is_cow_file_for_any_session(struct list_head *head, struct bio *bio);
// Write-direction bios the running submit call has queued on current->bio_list[0].
// REQUIRES: inside the submission loop.
int current_outstanding_writes(void);

// ---------------------------------------------------------------- block copy

// Private data of one copy read; freed when the read completes.
struct cow_block_info {
	struct cow_session *cs;
	struct page *page;
	u64 blk;
	int tid; // IO thread receiving the copy; always 0
};

// One registered copy/IO thread.
struct cow_pid_tracker {
	int pid; // the task's own id, not its thread group's
	struct list_head list;
};

// Issues the copy read of block blk of cs from disk. 1 when submitted (a session user is held
// until it completes); 0 on failure, logged, nothing left allocated.
// REQUIRES: the caller claimed the block (copying set). Process context; may sleep (GFP_NOIO).
int cow_block(struct cow_session *cs, u64 blk, struct block_device *disk);
// Completion of a copy read: the bio becomes the queued write of the block for the IO thread,
// then cowed is set and copying cleared, in that order. A read that failed is not queued: the
// session is put in error ("COPY BLOCK READ ERROR") and the bio ended through write_block_endIO.
// Context: the device's completion (interrupt context); spin locks only.
void copy_block_endIO(struct bio *bio);
// Frees the pages of a queued copy and the bio. Safe in every context.
void write_block_endIO(struct bio *bio);
// The IO-thread queue hand-off used by every producer: append at the tail under
// io_threads_lock, count it, wake one waiter on io_wait. Safe in interrupt context.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// The IO thread serving blk: always 0.
int calc_thread_id(struct cow_session *cs, u64 blk);

// Copy/IO-thread registry (cow_pids_list under cow_thread_lock, which is innermost).
// 0 when registered (also when already), 1 when memory ran out. May sleep.
int add_cow_thread(void);
// Removes every entry of the calling thread. Never sleeps.
void remove_cow_thread(void);
// 1 when the calling thread is registered. Never sleeps.
int is_cow_thread(void);

// A bio from fs_bio_set with room for max_pages pages, GFP_NOIO with one retry; null when both
// fail. disk is not used. May sleep (never starts I/O for reclaim).
struct bio *alloc_bio(struct block_device *disk, int max_pages);
// One page, GFP_NOFS, then once more with the atomic reserves; null when both fail.
struct page *alloc_one_page(void);
// From cache (or kmalloc when cache is null), GFP_ATOMIC with one retry. Never sleeps.
void *alloc_common(struct kmem_cache *cache, size_t size);
void free_common(struct kmem_cache *cache, void *obj);
// Sets bi_status and ends the bio. Safe in every context.
void bio_endIO(struct bio *bio, blk_status_t status);

// ---------------------------------------------------------------- change records

// One recorded write, a 56-byte object of record_cache.
struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector; // from the start of the tracked device
	sector_t num_sectors;
	// The record's change tracking, or null once unload has released it (stop_all_cts).
	// REQUIRES: record_list_lock to read or change while the record is queued.
	struct ct_session *cts;
	struct list_head list;
};

// From record_cache without sleeping, one retry; null when both fail.
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *rec);
// Queues a record of the write bio for cts (null: nothing). virt 0: a write to the tracked
// device, numbered from its start; virt 1: a write to a snapshot device, as sent. Never sleeps.
void record_change(struct ct_session *cts, struct bio *bio, int virt);
// Waits (interruptibly) until crr->size records are queued or a reader is released, then takes
// at most crr->size of them into cru, filling tracking and inqueue; returns how many were taken.
// May sleep. REQUIRES: session_list_lock not held.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru);
// IOCTL_GET_CHANGED_RECORDS(_V2): the count taken, or -1. May sleep.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
// Last close of the control device: discards the queue, marking each record's tracking broken,
// and releases waiting readers. Never sleeps.
void safe_flush_changed_records(void);
// Unload: releases waiting readers and discards the queue. Never sleeps.
void shutdown_flush_changed_recores(void);
