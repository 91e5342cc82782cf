// Snapshot sessions and change-tracking records: the records, the two global lists, the lookups
// by id and by bio, the user count, the error and shut-down flags, the change-tracking
// operations and the teardown of a session.
//
// Lists: session_list_head and ct_list_head change only while both workLock and
// session_list_lock are held; every walk holds at least one of them. Lock order: workLock,
// session_list_lock, then the inner spin locks (users_lock, io_threads_lock, the bitmaps' locks),
// none of which nests another.
#pragma once

#include "driver/chunk.h"
#include "driver/sb.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/list.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "kernel/wait.h"

#define TAV_IO_THREADS 1
#define TAV_ERROR_MSG_LEN 256
#define TAV_DEVICE_NAME_LEN 256
#define TAV_OTHER_PATH_LEN 4096
#define TAV_BIOSET_POOL 256

// One IO thread slot and its queue of bios for the backing file. The queue is guarded by the
// owning io_thread_info's io_threads_lock; bio_list_lock is declared but never taken.
struct io_thread {
	wait_queue_head_t io_wait;    // the IO thread sleeps here; producers wake one waiter
	wait_queue_head_t queue_wait; // woken by the IO thread when fewer than 256 bios remain
	atomic_t started;             // raised when a thread takes the slot
	sector_t thread_pos;
	spinlock_t bio_list_lock;
	atomic_t bio_list_count; // bios in bio_list; read without the lock by the IO thread
	struct bio_list bio_list; // strict FIFO: the copy-on-write path relies on its order
	// Set by the IO thread, under io_threads_lock, when it finds the queue empty and leaves:
	// from then on nobody takes bios off the queue, so producers end theirs themselves.
	int closed;
	// Bytes held by the copies made for this queue (COPY_COST each): counted from the claim of
	// the block until the copy is stored or dropped, so both the reads in flight and the queued
	// copies are in it. Writers wait on copy_wait while it is at the bound (driver/cow.h).
	atomic64_t copy_bytes;
	wait_queue_head_t copy_wait;
};

struct io_thread_info {
	struct io_thread *io_threads[TAV_IO_THREADS];
	atomic_t io_threads_started; // only the attach that raises it from 0 is accepted
	atomic_t io_threads_stop;    // non-zero: the IO thread must finish
	spinlock_t io_threads_lock;  // irqsave: bio completions queue bios
	struct completion io_thread_done;
};

struct snap_info {
	u64 sec_get_freez;
	u64 nsec_get_freez;
	u64 sec_froze;
	u64 nsec_froze;
	u64 snap_time;
};

struct other_info {
	char device_name[TAV_DEVICE_NAME_LEN];
	char device_path[TAV_OTHER_PATH_LEN];
	char backing_file[TAV_OTHER_PATH_LEN];
	char backing_device[TAV_OTHER_PATH_LEN];
};

// A change-tracking record: follows one region of one disk across snapshot sessions. Owned by
// ct_list_head; freed only at unload (stop_all_cts).
struct ct_session {
	dev_t dev;
	int major;       // of the disk holding dev
	int first_minor; // of that disk
	sector_t start_sect;
	sector_t nr_sects;
	atomic_t missed_write; // non-zero: a write may have gone unrecorded; nothing is recorded
	// Non-zero: a break (or the lack of any history, for a new record) that no delivery has
	// reported yet. Raised with missed_write, when the record is made, and by the start that
	// clears missed_write; cleared only by a delivery that reports tracking 0 while no write
	// goes unrecorded, so the delivery after the start that ends a broken interval reports it.
	atomic_t break_owed;
	atomic_t started;
	atomic_t reset;
	atomic_t mapped; // the record holds its own mapping reference on ssb
	struct saved_sb *ssb;
	struct list_head list;
};

// One snapshot session. Allocated zero-filled; teardown frees each member only if present.
struct cow_session {
	dev_t dev;
	int major;       // of the disk holding dev
	int first_minor; // of that disk (the whole disk's minor also for a partition)
	unsigned int hw_sector_size;
	int clone_id; // the session id, 1..255; 0 until started
	int mode;
	struct io_thread_info *thread_info;
	struct snap_info *snap_info;
	struct other_info *other_info;
	int set_sb;
	struct block_device *bdev; // opened for reading; released by put_cow_session
	struct ct_session *cts;    // not owned
	struct saved_sb *ssb;      // one count reference held
	u64 bfree;
	atomic_t sd;
	atomic_t close_files;
	atomic_t error;
	spinlock_t users_lock; // irqsave: completions lower cs_users
	u64 cs_users;
	char *errorMsg; // TAV_ERROR_MSG_LEN bytes; the first error's text
	atomic_t error_msg_set; // errorMsg is complete: readers without the writer's lock test it first
	unsigned int chunk_len;
	unsigned int blk_size;
	struct sp_bitmap *copying;
	struct sp_bitmap *cowed;
	struct sp_bitmap *reading;
	// Reading bits set: raised with each set (under session_list_lock), lowered after each
	// clear, so under that lock 0 proves that no bit of reading is set.
	atomic_t reads_at_source;
	struct semaphore em_lock;
	struct extent_map *em;
	struct list_head list;
	struct bio_set bioset;
	// What start completed, for stop to undo: its mapping reference on ssb was taken (start
	// step 5), and the session was counted in session_count. Changed under workLock only.
	int sb_mapped;
	int counted;
};

// Lends one session to a caller; while it exists the session's cs_users includes it.
struct session_node {
	struct cow_session *cs;
	struct list_head list;
	bool spare; // one of the caller's own nodes (get_cow_sessions_spare), not freed on release
};

extern struct list_head session_list_head;
extern struct list_head ct_list_head;
// Sessions started and not yet stopped, at most TAV_MAX_SESSIONS.
// REQUIRES: workLock and session_list_lock to change; either one to read.
extern int session_count;

// Zero-filled records, or null. May sleep.
struct cow_session *alloc_cow_session(void);
struct ct_session *alloc_cts_session(void);

// Creates slot 0 of io_threads: 1, or 0 (logged, nothing left allocated). May sleep.
int new_io_threads(struct io_thread **io_threads);
// Frees slot 0 if set and clears it. Never sleeps.
void free_io_threads(struct io_thread **io_threads);

// Frees every member that is present and the record; neither unlinks it nor touches cts.
// REQUIRES: the session is on no list and has no users. May sleep.
void put_cow_session(struct cow_session *cs);

// First listed session with that id, or null. Id 0 finds nothing, also while a session being
// started is listed before it has its id. REQUIRES: workLock or session_list_lock.
struct cow_session *get_cow_session_by_id(int id);

// A device's range is [bd_start_sect, bd_start_sect + size) in disk sectors. A bio with data
// covers [bi_sector, bi_sector + its bytes rounded up to sectors) and falls into every device
// whose range it overlaps; a bio without data (an empty flush) falls into the device that holds
// its sector.

// First listed session the bio falls into that is not in error, or null.
// REQUIRES: session_list_lock.
struct cow_session *get_cow_session(struct bio *bio);
// Appends a node for every listed session the bio falls into that is neither in error nor shut
// down; returns how many. A session for which no node can be made is left out, and when the bio
// writes data (and is not an IO thread's) that session is put in error ("COW_REQ SESSION NODE"),
// since the write will reach the device without its blocks being preserved for it.
// REQUIRES: session_list_lock. May sleep (no-I/O allocation).
sector_t get_cow_sessions(struct bio *bio, struct list_head *list);
// As get_cow_sessions, but the first nspare nodes are the caller's spare[] (its stack, say),
// which put_cow_sessions releases without freeing: the write path then allocates only for a bio
// that falls into more sessions than that. REQUIRES: session_list_lock; spare outlives the list.
sector_t get_cow_sessions_spare(struct bio *bio, struct list_head *list, struct session_node *spare, int nspare);
// A node for every listed session; the count. REQUIRES: session_list_lock or workLock. May sleep.
int get_all_sessions(struct list_head *list);
// Unlinks and releases every node of list. Never sleeps.
void put_cow_sessions(struct list_head *list);
// A node lending cs (cs_users raised), or null after two failed no-I/O allocations. May sleep.
struct session_node *get_session_node(struct cow_session *cs);
// Lowers cs_users and frees the node (a spare node is only unlinked from its session). Never
// sleeps.
void put_session_node(struct session_node *node);

// cs_users under users_lock; dec_users never goes below 0. Safe in interrupt context.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);

// Flag tests, 1 or 0; lock free, safe in every context.
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
int close_files(struct cow_session *cs);
void set_close_files(struct cow_session *cs);

// Puts the session in error; only the first caller's message is kept (at most 255 characters).
// Null-safe. Safe in interrupt context and under spin locks.
void invalidate_session(struct cow_session *cs, const char *msg);

// 1 when the current task's command name begins with "qel".
int is_qel_process(void);

// --- change tracking ---

// The first record the bio falls into, or null when none matches or that record has missed a
// write. REQUIRES: session_list_lock.
struct ct_session *get_cts_session_bio(struct bio *bio);
// Whether the bio falls into the record's region of its disk.
bool bio_in_cts(struct ct_session *cts, struct bio *bio);
// The part of the bio inside the region [start, start + nr) of its disk, in sectors from start:
// false when they do not meet (see the matching rule above). A bio without data gives *count 0.
bool bio_overlap(struct bio *bio, sector_t start, sector_t nr, sector_t *first, sector_t *count);
// The record for exactly cs's region, or null. REQUIRES: workLock or session_list_lock.
struct ct_session *get_cts_session_cs(struct cow_session *cs);
// Fills a new record from cs (dev, disk numbers, region; flags cleared). Null-safe.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
// Raise (logging "CTS has been disabled") or clear missed_write. Raising also makes the break
// owed to the next delivery; clearing leaves an owed break in place. Null-safe; safe in every
// context.
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
// Marks the record broken without a log line (missed_write and an owed break). Null-safe; safe
// in every context.
void cts_mark_broken(struct ct_session *cts);
// Links the record at the tail of ct_list_head (unless reset) and marks it started, once.
// REQUIRES: workLock and session_list_lock.
void start_cts(struct ct_session *cts);
// These five take session_list_lock themselves. REQUIRES: session_list_lock not held. May sleep.
// 1 when a started record has missed a write or owes a break.
int any_cts_has_error(void);
// The verdict of a delivery: 1 when any_cts_has_error() would say so, and the owed breaks of
// records that miss no writes are taken (cleared), since the caller reports them as tracking 0.
// A record still missing writes keeps its break owed.
int take_cts_breaks(void);
void error_all_cts(void);
void clear_all_cts(void);
// Undoes every record's interception and frees the records. Queued change records that still
// name a record are detached from it first (their cts becomes null under record_list_lock), so
// no reader can reach a freed record. REQUIRES: workLock held, all sessions stopped. May sleep.
void stop_all_cts(void);

// --- list-wide ---

// REQUIRES: workLock or session_list_lock.
int get_cow_session_count(void);
// Stops every listed session (stop_cow_session), leaving them listed. REQUIRES: workLock.
// May sleep.
void stop_all_cow_sessions(void);
// Unlinks and releases every listed session. REQUIRES: workLock and session_list_lock; the
// sessions are stopped. May sleep.
void put_all_cow_sessions(void);

// --- creation, start and stop ---
//
// The control commands call these in the order new -> start -> stop -> put_cow_session, all under
// workLock, and unlink a started session from session_list_head (under session_list_lock) before
// or after its stop.

struct snap_shot_request;
struct timespec64;

// A complete session for the device req->major:req->minor, on no list and intercepting nothing,
// with clone_id 0: the device opened for reading, the block size of its mounted filesystem,
// bitmaps of (device bytes / blk_size + 1) bits, the names copied (each cut to its field and
// terminated; backing_file is "<req backing_file>.cow_tav<lowest free snapshot number>"), the
// interception entry of its disk (one count reference), and with CHANGE_TRACKING the
// change-tracking record of exactly its region: the listed one (a stale entry is swapped for the
// disk's current one and the record marked broken), or a new one on no list.
// Null after logging the reason; nothing it made or opened is left.
// REQUIRES: workLock. May sleep.
struct cow_session *new_cow_session(struct snap_shot_request *req);
// Takes the point-in-time image: three flushes (the first that fails ends the start with its
// error, logged, before anything is changed), freeze, redirection of the disk to cow_request,
// publication on session_list_head (and of the change-tracking record, which gets its own
// mapping reference, its missed_write cleared (an owed break stays owed) and its place on
// ct_list_head), thaw, a check that the disk is still intercepted, snapshot device
// tav<clone_id>, freeze timings, session_count. A failed thaw is tried again up to 5
// times. 0: running. Otherwise the flush's, the freeze's or the last thaw's error, or 1: the session is on no
// list and the caller must still stop and put it. A
// change-tracking record that was published stays started and keeps the disk intercepted.
// REQUIRES: workLock; session_list_lock not held. May sleep.
int start_cow_session(struct cow_session *cs);
// Undoes what start did: raises sd, removes the snapshot device, and then does what
// unpublish_cow_session does. 0, or 1 when the disk's redirection could not be undone (stop
// completes all the same). Neither unlinks nor frees the session.
// REQUIRES: workLock; session_list_lock not held. May sleep.
int stop_cow_session(struct cow_session *cs);

// The two halves of start's and stop's work on the disk and the lists, which start and stop
// call, and which also serve a session that needs neither the freeze nor a snapshot device.
//
// Redirects the disk to cow_request (the session holds a mapping reference from then on) and
// appends the session to session_list_head; its change-tracking record gets its own mapping
// reference once, its missed_write cleared (an owed break stays owed) and, once, its place on
// ct_list_head (a missed_write it clears leaves a break owed to the next delivery). Start calls
// it while the device is frozen. 0, or 1 after logging when the redirection was refused
// (nothing has changed then) or when a bio with nowhere to go on had switched the disk's
// interception off before the session was listed (the session holds its mapping reference and
// is on no list; its record is left as it was).
// REQUIRES: workLock; session_list_lock not held. May sleep.
int publish_cow_session(struct cow_session *cs);
// Ends the session's service once its sd is raised: drops the mapping reference publish took,
// tells the IO thread to finish, waits (yielding, without time-out) until cs_users is 0, ends the
// bios nobody will serve any more with an I/O error, uncounts the session, and releases a
// change-tracking record that was never published. 0, or 1 when the disk's redirection could
// not be undone (the rest is done all the same). The caller unlinks the session from
// session_list_head (before or after), as with stop.
// REQUIRES: workLock; session_list_lock not held; sd raised. May sleep.
int unpublish_cow_session(struct cow_session *cs);
// diff = end - start, with 0 <= diff->tv_nsec < 1000000000 when end >= start.
void calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end, struct timespec64 *diff);
// Take and release bdev's bd_fsfreeze_mutex. May sleep.
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
