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

// The lent IO thread's loop: returns when its session has stopped or failed. A kill of the
// lending process fails the session ("IO THREAD KILLED"), so that the process can end.
void runIOThread(struct zu_thread_info ti);

// ---------------------------------------------------------------- session control commands
//
// Command handlers take the caller's argument and return 0 or -1 (the commands' results); each
// works on a zeroed kernel copy of the caller's snap_shot_request, freed before it returns. All
// may sleep; none may be called with workLock or session_list_lock held unless stated.

// Checks the module-wide conditions (a device number whose major and minor fit their bits, at
// most 16 sessions, not a snapshot device, no unload requested, backing file not used by a
// listed session: id -2) and creates and starts a session;
// fills id, time, the freeze timings and SESSION_STARTED in ssr. The running session, or null
// (logged; nothing left). Takes workLock interruptibly: null without a message when interrupted.
struct cow_session *ioctl_start_tav_session(struct snap_shot_request *ssr);
// IOCTL_START_TAV2: the record is copied back (active_sessions filled) whatever the outcome; a
// session whose reply cannot be delivered is removed again. 0, -EINVAL for a device number that
// does not fit (refused before anything is opened), or -1.
int handle_ioctlStartTav2(unsigned long arg);
// Removes the snapshot device (major, minor) once it is not in use: up to 5 attempts one second
// apart, each flushing it first (a number that does not fit is never opened). 0 when removed (or
// absent), 1 when still busy.
// REQUIRES: workLock.
int bdev_stop_wait_flush(int major, int minor);
// Stops and frees the session ssr->id (an id without a session is stopped successfully) and
// copies its backing-file name into ssr. 0, or 1 when its snapshot device stayed busy (the
// session keeps running) or the wait for workLock was interrupted.
int ioctl_stop_tav_session(struct snap_shot_request *ssr);
// IOCTL_STOP_TAV: active_sessions filled and the record copied back whatever the outcome.
int handle_ioctlStopTav(unsigned long arg);
// Stops, unlinks and frees every session in list order. 0, or 1 at the first session whose
// snapshot device stays busy (it and the later ones keep running). REQUIRES: workLock.
int stop_all_tav_sessions(void);
// IOCTL_THREAD_WAIT_TIMEOUT: waits up to 30 s (holding the session, not workLock) for an IO
// thread to join the session ssr->id; consumes one join. 0, or -1 (no session, time-out).
int handle_ioctlThreadWaitTimeout(unsigned long arg);
// IOCTL_NO_THREAD_SHUTDOWN: a session ssr->id without IO thread is put in error ("NO THREADS")
// and stopped: -1 (whether the stop succeeded or not). 0 when there was nothing to do.
int handle_ioctlNoThreadShutdown(unsigned long arg);

// ---------------------------------------------------------------- session queries and settings
//
// The queries copy what they need out of the sessions under session_list_lock and talk to user
// memory after releasing it; none takes workLock or changes a session. All may sleep.

// IOCTL_GET_TAV_DEV: the id of the first session of ssr's major:minor is copied back; -1 without
// copying anything when there is none.
int handle_ioctlGetTavDev(unsigned long arg);
// IOCTL_GET_TAV_LIST: up to 16 entries in list order into the caller's 16; the rest of the
// caller's bytes come back as they were sent.
int handle_ioctlGetTavList(unsigned long arg);
// IOCTL_GET_TAV_LIST2: the caller's `size` entries, those past the last session zeroed.
int handle_ioctlGetTavList2(unsigned long arg);
// Fills at most size entries of sl in list order; always 0. Takes session_list_lock.
int ioctl_get_session_list(struct session_list *sl, int size);
// IOCTL_GET_TAV_LIST_COUNT: the number of listed sessions as an int32.
int handle_ioctlGetTavListCount(unsigned long arg);
// The number of listed sessions. Takes session_list_lock.
int ioctl_get_session_list_count(void);
// IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR: the record is copied back
// also when no session has the id; -1 then for the first two, 0 ("NO ERROR") for the third.
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
// 0, or 255 when no session has gs->id (string untouched). Take session_list_lock.
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
// Always 0: the session's error text zero-padded over the first 256 bytes of gs->string, or
// "NO ERROR" zero-padded over all of it. Takes session_list_lock.
int ioctl_get_session_error(struct get_string *gs);
// IOCTL_LIST_LOCKS: logs the queue length of every started IO thread; 0.
int ioctl_list_locks(void);
// IOCTL_SET_DEFAULT_REQUEST_FN_ABS: accepts only the first byte of the block layer's
// blk_mq_submit_bio. 0, -ENOMEM (argument unreadable) or -EINVAL (the previous value stays).
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
// IOCTL_SET_COW_FILE: reads its record and refuses; always 1.
int handle_SetCowFile(unsigned long arg);

// ---------------------------------------------------------------- write interception

// The intercepted disk's submit_bio. For a write it makes sure every block the write touches is
// preserved in every healthy session covering it before the write goes on: it claims and copies
// the blocks nobody has copied, gives the write back to the submission loop while copies are in
// flight, and records it for change tracking once, on the pass that lets it through. Reads and
// the registered IO threads' writes go straight to the saved entry, without session_list_lock.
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
// REQUIRES: the caller claimed the block (copying set) and charged its copy (copy_charge); on
// failure the charge is the caller's to give back (copy_uncharge). Process context; may sleep
// (GFP_NOIO).
int cow_block(struct cow_session *cs, u64 blk, struct block_device *disk);
// cow_block; without may_wait the bio is taken only if one is to be had at once (the shared
// pool's reserve may be held by copies parked on this very task's bio list, which would never
// come back while it waits): -EAGAIN, nothing logged or left allocated, when there is none.
int __cow_block(struct cow_session *cs, u64 blk, struct block_device *disk, int may_wait);
// Completion of a copy read: the bio becomes the queued write of the block for the IO thread
// (its bi_private the queue, which its end gives the copy's bytes back to), then cowed is set
// and copying cleared, in that order. A read that failed is not queued: the
// session is put in error ("COPY BLOCK READ ERROR") and the bio ended through write_block_endIO.
// Context: the device's completion (interrupt context); spin locks only.
void copy_block_endIO(struct bio *bio);
// Frees the pages of a queued copy and the bio, and gives the copy's bytes back to the queue
// named by its bi_private (none: nothing to give back). Safe in every context.
void write_block_endIO(struct bio *bio);

// ---------------------------------------------------------------- copy bound
//
// The copies a session has made and not yet stored hold memory (a page and a bio each) that
// only its IO thread gives back, at the pace of the backing file. Writers that would make more
// than max_copy_queue_bytes of them wait until the thread has stored enough, as a request queue
// throttles its submitters. The wait is taken only where it cannot hold up what it waits for: by
// a writer in process context, holding no spin lock and not session_list_lock, with no bio of
// its own held back in the submission loop (its own copy reads could be among them) and its plug
// sent. The IO thread never waits: its writes are not intercepted. Copies completing in
// interrupt context only give bytes back. A failed or stopping session lets its waiters go.

// Blocks one pass of cow_request may claim. A write spanning more fresh blocks claims them over
// several passes: it is resubmitted after each batch and claims the next on its way back, so
// nothing is allocated per write and the stack use is bounded.
#define COW_CLAIM_BATCH 64

// Module parameter: bytes of copies one session may hold at once; 0: no bound. Read at each
// use, so a change while loaded takes effect at the next claim.
extern unsigned long max_copy_queue_bytes;
#define TAV_COPY_QUEUE_BYTES (64UL << 20)
// What one copy holds until it is stored: its page and its bio.
#define COPY_COST ((u64)PAGE_SIZE + sizeof(struct bio) + sizeof(struct bio_vec))

// Whether one more copy fits under the bound. A queue holding nothing always takes one, so a
// bound below one copy still lets writers through one copy at a time.
// REQUIRES: session_list_lock held, so that the test and the charge that follows it are not
// split by another claim. Never sleeps.
bool copy_has_room(struct io_thread *iot);
// Counts one copy against the queue (at its claim). Never sleeps.
void copy_charge(struct io_thread *iot);
// Gives n copies' bytes back, waking the writers waiting for room once the bytes fall to the
// mark they wait for. Safe in every context.
void copy_uncharge(struct io_thread *iot, unsigned int n);
// Waits until cs's queue has room for a batch of claims, or cs has failed, is stopping, or the
// calling task has a fatal signal pending.
// REQUIRES: process context, no spin lock, session_list_lock not held, no bio of the caller
// held back on its submission lists, its plug sent (io_schedule). May sleep.
void copy_wait_for_room(struct cow_session *cs);
// Wakes every writer waiting for room on cs (its session failed or is stopping). Safe in every
// context; nothing happens for a half-built session.
void copy_room_release(struct cow_session *cs);
// The IO-thread queue hand-off used by every producer: append at the tail under
// io_threads_lock, count it, wake one waiter on io_wait. When the thread has left (closed), the
// bio is ended here instead: a copy is freed, any other bio ends with BLK_STS_IOERR, so that no
// bio is left without an owner. Safe in interrupt context.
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
// Queues a record of the write bio for cts (null: nothing). virt 0: the part of a write to the
// disk that lies inside cts's region, numbered from the region's start (nothing when the write
// misses the region); virt 1: a write to a snapshot device, as sent. Never sleeps.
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
