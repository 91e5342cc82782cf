// Bios: the unit of block I/O, their pools (bio_set), chaining, splitting, segment iteration and
// the intrusive bio_list FIFO.
//
// A bio describes one I/O to a range of sectors of a block device: an operation with flags
// (bi_opf), a vector of (page, length, offset) pieces (bi_io_vec) and an iterator (bi_iter) that
// says which part of the vector and which sectors are still to be done. The submitter owns it
// until it is submitted; from then on the block layer and the device own it until bio_endio()
// runs its bi_end_io, which then owns it (usually to bio_put() it).
//
// Completion: devices end bios asynchronously from their own completion threads in interrupt
// context (kernel/context.h), so a bi_end_io must never sleep. The block layer also ends bios
// in the submitting task (a bio refused at submission), so bi_end_io must work in both contexts.
//
// Pages: the layer has no array of page structures, so a page allocated with order > 0 has only
// its head struct page. A piece of such a page is named by the head page and an offset from its
// start that may exceed PAGE_SIZE. Whatever the order, page_address(bv_page) + bv_offset is the
// first byte of a piece.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/compiler.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/slab.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct bio;
struct bio_set;
struct block_device;
struct kmem_cache;

// Error numbers the status translation needs beyond kernel/types.h.
#ifndef EBADE
#define EBADE 52
#endif
#ifndef ENOLINK
#define ENOLINK 67
#endif
#ifndef EOVERFLOW
#define EOVERFLOW 75
#endif
#ifndef EREMCHG
#define EREMCHG 78
#endif
#ifndef EILSEQ
#define EILSEQ 84
#endif
#ifndef ETOOMANYREFS
#define ETOOMANYREFS 109
#endif
#ifndef EREMOTEIO
#define EREMOTEIO 121
#endif

// ---------------------------------------------------------------- status

#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)
#define BLK_STS_DEV_RESOURCE ((blk_status_t)13)
#define BLK_STS_ZONE_RESOURCE ((blk_status_t)14)
#define BLK_STS_ZONE_OPEN_RESOURCE ((blk_status_t)15)
#define BLK_STS_ZONE_ACTIVE_RESOURCE ((blk_status_t)16)

// The negative error number of a status (BLK_STS_OK: 0; unknown statuses: -EIO).
int blk_status_to_errno(blk_status_t status);
// The status of a negative error number (0: BLK_STS_OK; unknown numbers: BLK_STS_IOERR).
blk_status_t errno_to_blk_status(int errno_value);

// ---------------------------------------------------------------- operations and flags

// bi_opf: the operation in the low REQ_OP_BITS bits, flags above. Bit 0 of the operation is the
// data direction: odd operations write.
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
#define REQ_FLAG_BITS 24

enum req_opf {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_FLUSH = 2,
	REQ_OP_DISCARD = 3,
	REQ_OP_SECURE_ERASE = 5,
	REQ_OP_WRITE_SAME = 7,
	REQ_OP_WRITE_ZEROES = 9,
	REQ_OP_ZONE_OPEN = 10,
	REQ_OP_ZONE_CLOSE = 11,
	REQ_OP_ZONE_FINISH = 12,
	REQ_OP_ZONE_APPEND = 13,
	REQ_OP_ZONE_RESET = 15,
	REQ_OP_ZONE_RESET_ALL = 17,
	REQ_OP_DRV_IN = 34,
	REQ_OP_DRV_OUT = 35,
	REQ_OP_LAST,
};

enum req_flag_bits {
	__REQ_FAILFAST_DEV = REQ_OP_BITS,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOMERGE,
	__REQ_IDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	__REQ_BACKGROUND,
	__REQ_NOWAIT,
	__REQ_CGROUP_PUNT,
	__REQ_NOUNMAP,
	__REQ_HIPRI,
	__REQ_DRV,
	__REQ_SWAP,
	__REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1u << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1u << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1u << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1u << __REQ_SYNC)
#define REQ_META (1u << __REQ_META)
#define REQ_PRIO (1u << __REQ_PRIO)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_IDLE (1u << __REQ_IDLE)
#define REQ_INTEGRITY (1u << __REQ_INTEGRITY)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_PREFLUSH (1u << __REQ_PREFLUSH)
#define REQ_RAHEAD (1u << __REQ_RAHEAD)
#define REQ_BACKGROUND (1u << __REQ_BACKGROUND)
#define REQ_NOWAIT (1u << __REQ_NOWAIT)
#define REQ_CGROUP_PUNT (1u << __REQ_CGROUP_PUNT)
#define REQ_NOUNMAP (1u << __REQ_NOUNMAP)
#define REQ_HIPRI (1u << __REQ_HIPRI)
#define REQ_DRV (1u << __REQ_DRV)
#define REQ_SWAP (1u << __REQ_SWAP)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)

static inline bool op_is_write(unsigned int op) { return op & 1; }
// A flush: a preflush before, or forced unit access for, the data of the bio.
static inline bool op_is_flush(unsigned int op) { return op & (REQ_FUA | REQ_PREFLUSH); }
static inline bool op_is_sync(unsigned int op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(unsigned int op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }

// bi_flags bit numbers.
enum {
	BIO_NO_PAGE_REF,
	BIO_CLONED,      // shares its bvecs with another bio and does not own them
	BIO_BOUNCED,
	BIO_USER_MAPPED,
	BIO_WORKINGSET,
	BIO_QUIET,
	BIO_CHAIN,       // __bi_remaining counts chained children: bio_endio waits for them
	BIO_REFFED,      // bio_get raised __bi_cnt
	BIO_THROTTLED,
	BIO_TRACE_COMPLETION,
	BIO_CGROUP_ACCT,
	BIO_TRACKED,
	BIO_REMAPPED,    // the partition offset has been added to bi_sector
	BIO_ZONE_WRITE_LOCKED,
	BIO_PERCPU_CACHE,
	BIO_FLAG_LAST
};

// ---------------------------------------------------------------- structures

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bvec_iter {
	sector_t bi_sector;        // device address in 512-byte sectors
	unsigned int bi_size;      // residual I/O count in bytes
	unsigned int bi_idx;       // current index into bi_io_vec
	unsigned int bi_bvec_done; // bytes completed in the current bvec
};

typedef void(bio_end_io_t)(struct bio *);

#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256U

struct bio {
	struct bio *bi_next; // bio_list and request-queue link
	struct block_device *bi_bdev;
	unsigned int bi_opf;
	unsigned short bi_flags; // BIO_* bits, changed only through bio_set_flag/bio_clear_flag
	unsigned short bi_ioprio;
	unsigned short bi_write_hint;
	blk_status_t bi_status;
	atomic_t __bi_remaining;
	struct bvec_iter bi_iter;
	bio_end_io_t *bi_end_io;
	void *bi_private;
	unsigned short bi_vcnt;
	// Everything above is cleared by bio_reset; everything from here on is kept.
	unsigned short bi_max_vecs;
	atomic_t __bi_cnt;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	unsigned short __bi_alloc_class; // the pool's size class the memory came from (layer-private)
	struct bio_vec bi_inline_vecs[];
};

// Flags of a bio are tested and changed with single atomic accesses: a chained parent's
// BIO_CHAIN is read by completions on other threads while its submitter may still chain more.
static inline bool bio_flagged(const struct bio *bio, unsigned int bit)
{
	return (std::atomic_ref<unsigned short>(const_cast<struct bio *>(bio)->bi_flags).load(std::memory_order_relaxed) >>
		bit) & 1u;
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit)
{
	std::atomic_ref<unsigned short>(bio->bi_flags).fetch_or((unsigned short)(1u << bit), std::memory_order_relaxed);
}
static inline void bio_clear_flag(struct bio *bio, unsigned int bit)
{
	std::atomic_ref<unsigned short>(bio->bi_flags).fetch_and((unsigned short)~(1u << bit), std::memory_order_relaxed);
}

static inline unsigned int bio_op(const struct bio *bio) { return bio->bi_opf & REQ_OP_MASK; }
static inline void bio_set_op_attrs(struct bio *bio, unsigned int op, unsigned int flags)
{
	bio->bi_opf = op | flags;
}
static inline int bio_data_dir(const struct bio *bio) { return op_is_write(bio_op(bio)) ? WRITE : READ; }

#define bvec_iter_sectors(iter) ((iter).bi_size >> 9)
#define bvec_iter_end_sector(iter) ((iter).bi_sector + bvec_iter_sectors((iter)))
#define bio_sectors(bio) bvec_iter_sectors((bio)->bi_iter)
#define bio_end_sector(bio) bvec_iter_end_sector((bio)->bi_iter)

// Operations whose size says how many sectors they cover but that carry no data pages.
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	unsigned int op = bio_op(bio);
	return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
	       op == REQ_OP_WRITE_ZEROES;
}

static inline bool bio_has_data(const struct bio *bio)
{
	unsigned int op;
	if (!bio || !bio->bi_iter.bi_size)
		return false;
	op = bio_op(bio);
	return op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE && op != REQ_OP_WRITE_ZEROES;
}

// The bio is re-aimed at bdev; it will be remapped for bdev's partition when submitted.
void bio_set_dev(struct bio *bio, struct block_device *bdev);

// I/O control groups: this layer has only the root group, which every bio is charged to; the
// association calls are accepted and change nothing.
struct cgroup_subsys_state;
extern struct cgroup_subsys_state *const blkcg_root_css;
static inline void bio_associate_blkg(struct bio *bio) {}
static inline void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css) {}
static inline void bio_clone_blkg_association(struct bio *dst, struct bio *src) {}
#define bio_dev(bio) ((bio)->bi_bdev ? (bio)->bi_bdev->bd_dev : 0)

// ---------------------------------------------------------------- bvec iteration

// Multi-page view: the whole remaining part of the current bvec.
static inline struct bio_vec mp_bvec_iter_bvec(const struct bio_vec *bv, struct bvec_iter iter)
{
	const struct bio_vec *cur = &bv[iter.bi_idx];
	struct bio_vec r;
	unsigned int left = cur->bv_len - iter.bi_bvec_done;
	r.bv_page = cur->bv_page;
	r.bv_len = iter.bi_size < left ? iter.bi_size : left;
	r.bv_offset = cur->bv_offset + iter.bi_bvec_done;
	return r;
}

// Single-page view: the multi-page piece cut at the next page boundary of its memory.
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bv, struct bvec_iter iter)
{
	struct bio_vec r = mp_bvec_iter_bvec(bv, iter);
	unsigned int to_boundary = (unsigned int)(PAGE_SIZE - (r.bv_offset & (PAGE_SIZE - 1)));
	if (r.bv_len > to_boundary)
		r.bv_len = to_boundary;
	return r;
}

#define bvec_iter_page(bv, iter) (bvec_iter_bvec((bv), (iter)).bv_page)
#define bvec_iter_len(bv, iter) (bvec_iter_bvec((bv), (iter)).bv_len)
#define bvec_iter_offset(bv, iter) (bvec_iter_bvec((bv), (iter)).bv_offset)

// Moves iter forward by bytes across the bvecs; false (and iter emptied) when bytes exceeds
// what is left.
static inline bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	unsigned int idx = iter->bi_idx;
	if (bytes > iter->bi_size) {
		iter->bi_size = 0;
		return false;
	}
	iter->bi_size -= bytes;
	bytes += iter->bi_bvec_done;
	while (bytes && bytes >= bv[idx].bv_len) {
		bytes -= bv[idx].bv_len;
		idx++;
	}
	iter->bi_idx = idx;
	iter->bi_bvec_done = bytes;
	return true;
}

// Moves iter forward by bytes that lie within the current bvec.
static inline void bvec_iter_advance_single(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	unsigned int done = iter->bi_bvec_done + bytes;
	if (done == bv[iter->bi_idx].bv_len) {
		done = 0;
		iter->bi_idx++;
	}
	iter->bi_bvec_done = done;
	iter->bi_size -= bytes;
}

static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_sector += bytes >> 9;
	if (bio_no_advance_iter(bio))
		iter->bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

static inline void bio_advance_iter_single(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_sector += bytes >> 9;
	if (bio_no_advance_iter(bio))
		iter->bi_size -= bytes;
	else
		bvec_iter_advance_single(bio->bi_io_vec, iter, bytes);
}

#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define mp_bio_iter_iovec(bio, iter) mp_bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_page(bio) bio_iter_page((bio), (bio)->bi_iter)
#define bio_offset(bio) bio_iter_offset((bio), (bio)->bi_iter)
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)

// Single-page segments of the remaining part of a bio; bvl is a struct bio_vec, iter a
// struct bvec_iter (both by value).
#define __bio_for_each_segment(bvl, bio, iter, start)                                   \
	for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bio_advance_iter_single((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// Multi-page pieces (whole remaining bvecs) of the remaining part of a bio.
#define __bio_for_each_bvec(bvl, bio, iter, start)                                         \
	for (iter = (start); (iter).bi_size && ((bvl = mp_bio_iter_iovec((bio), (iter))), 1); \
	     bio_advance_iter_single((bio), &(iter), (bvl).bv_len))
#define bio_for_each_bvec(bvl, bio, iter) __bio_for_each_bvec(bvl, bio, iter, (bio)->bi_iter)

// Every bvec the bio holds, ignoring bi_iter (for the owner of the pages); bvl is a pointer.
#define bio_for_each_bvec_all(bvl, bio, i) \
	for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

// Single-page segments left in the bio.
unsigned int bio_segments(struct bio *bio);

static inline void *bvec_virt(const struct bio_vec *bv) { return (char *)page_address(bv->bv_page) + bv->bv_offset; }
static inline void *bio_data(struct bio *bio)
{
	if (bio_has_data(bio)) {
		struct bio_vec bv = bio_iovec(bio);
		return bvec_virt(&bv);
	}
	return nullptr;
}

// ---------------------------------------------------------------- bio_list

// A singly linked FIFO of bios through bi_next, with head and tail. No locking.
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

#define BIO_EMPTY_LIST { nullptr, nullptr }

static inline int bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }

#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline unsigned int bio_list_size(const struct bio_list *bl)
{
	unsigned int sz = 0;
	for (struct bio *b = bl->head; b; b = b->bi_next)
		sz++;
	return sz;
}

static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}

static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = bl->head;
	bl->head = bio;
	if (!bl->tail)
		bl->tail = bio;
}

// Appends all of bl2 to bl (bl2 is left as it was: its bios now belong to bl).
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}

static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->head)
		bl2->tail->bi_next = bl->head;
	else
		bl->tail = bl2->tail;
	bl->head = bl2->head;
}

static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }

static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}

// Takes the whole list (as a bi_next chain) and leaves bl empty.
static inline struct bio *bio_list_get(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	bl->head = bl->tail = nullptr;
	return bio;
}

// ---------------------------------------------------------------- pools

#define BIO_POOL_SIZE 2
#define BIOSET_NEED_BVECS (1 << 0)
#define BIOSET_NEED_RESCUER (1 << 1)
#define BIOSET_PERCPU_CACHE (1 << 2)

// Memory size classes of a pool: 0 vecs or the inline ones, then 16, 64, 128 and 256 vecs.
#define BIO_POOL_CLASSES 5

// A pool of bios: its caches (one per memory class) and a reserve that keeps allocations going
// when the caches fail.
//
// The reserve holds up to pool_size free bios of every class the pool has, filled when the pool
// is set up. An allocation takes a bio from the cache first; when the cache fails, it takes one
// from the reserve; when that is empty too, an allocation whose flags allow direct reclaim
// (GFP_KERNEL, GFP_NOFS, GFP_NOIO) waits until a bio of its class is freed back (a freed bio
// refills the reserve before it goes back to the cache, and the wait tries the cache again
// every few seconds), and one that does not (GFP_ATOMIC, GFP_NOWAIT) returns null. So a waiting
// allocation never fails, and it ends only if bios of the pool that are already out come back:
// a caller must not wait while it holds pool bios that cannot complete until it returns, like
// bios still parked on its own submission list (see the rescuer below).
//
// The rescuer (BIOSET_NEED_RESCUER): a task of the pool that submits bios handed to it. When
// the allocating task is inside the submission loop with bios pending on current->bio_list and
// its allocation would have to wait, it first tries without waiting; if that fails it hands its
// pending bios of this pool to the rescuer, which submits them from its own loop, and only then
// waits. Bios of other pools stay where they were.
//
// All-zero bytes are a valid "never set up" state: bioset_exit on it is harmless.
struct bio_set {
	struct kmem_cache *bio_slab[BIO_POOL_CLASSES]; // [1..] only with BIOSET_NEED_BVECS
	unsigned int front_pad;                         // bytes the owner keeps in front of each bio
	unsigned int pool_size;
	int flags;
	bool initialized;
	std::atomic<long> live; // bios allocated from this pool and not yet freed

	// The reserve, per class: free objects linked through their first word. Guarded by
	// pool_lock (irqsave: bios are freed in completions); waiters sleep on pool_wait.
	spinlock_t pool_lock;
	void *reserve[BIO_POOL_CLASSES];
	unsigned int reserve_nr[BIO_POOL_CLASSES];
	wait_queue_head_t pool_wait;

	// The rescuer, with BIOSET_NEED_RESCUER only: the bios handed to it (rescue_lock, irqsave)
	// and the wait queue it sleeps on.
	struct task_struct *rescuer;
	spinlock_t rescue_lock;
	struct bio_list rescue_list;
	wait_queue_head_t rescue_wait;
};

// The layer's shared pool (the one bio_alloc uses): room for bvecs, a reserve of BIO_POOL_SIZE
// bios per class, no rescuer.
extern struct bio_set fs_bio_set;

// Sets up a pool with a reserve of pool_size bios per class (taken from its caches now: fault
// points with the site "bioset_init") and, with BIOSET_NEED_RESCUER, its rescuer task. 0, or
// -ENOMEM (bs left as "never set up"). May sleep.
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
// Tears a pool down: stops the rescuer (after it has submitted what it was handed), gives the
// reserve back. Safe on a pool never set up and when repeated. Bios still live are reported as
// a bug in the log, and the pool's caches are then left in place (leaked), so that those bios
// stay valid; they go back to the caches when freed. May sleep.
void bioset_exit(struct bio_set *bs);
static inline bool bioset_initialized(const struct bio_set *bs) { return bs->initialized; }
// Bios of the pool not yet freed (the reserve does not count).
long bioset_live_bios(const struct bio_set *bs);
// Free bios in the reserve of the class that holds nr_iovecs vecs.
unsigned int bioset_reserve_free(struct bio_set *bs, unsigned short nr_iovecs);
// The cache the pool's bios with nr_iovecs vecs come from (its name is what a fault rule on
// that cache names; pools with the same front pad share names, as the kernel's share caches).
struct kmem_cache *bioset_cache(const struct bio_set *bs, unsigned short nr_iovecs);

// A bio with room for nr_iovecs vecs (at most BIO_MAX_VECS; a pool without BIOSET_NEED_BVECS
// gives only bios with none), zeroed and with one reference. From the cache (a fault point,
// FAULT_ALLOC, site = the caller), else from the reserve, else, when gfp allows direct reclaim,
// after waiting for a bio of the pool to be freed (the cache's sleep check trips in atomic
// context); null only for gfp without direct reclaim, or for a request the pool cannot serve.
struct bio *bio_alloc_bioset(gfp_t gfp, unsigned short nr_iovecs, struct bio_set *bs,
			     const char *site = __builtin_FUNCTION());
static inline struct bio *bio_alloc(gfp_t gfp, unsigned short nr_iovecs, const char *site = __builtin_FUNCTION())
{
	return bio_alloc_bioset(gfp, nr_iovecs, &fs_bio_set, site);
}
// A bio outside any pool, freed with kfree by its last bio_put: a plain kmalloc (fault point,
// sleep check), with no reserve behind it.
struct bio *bio_kmalloc(gfp_t gfp, unsigned short nr_iovecs, const char *site = __builtin_FUNCTION());

// Initialises a bio the caller allocated (on the stack, embedded): no pool, one reference.
// Such a bio must not be bio_put.
void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
void bio_uninit(struct bio *bio);
// Clears everything but the vecs table, its size, the reference count and the pool, as for a
// new bio with the same memory. The caller must own the only reference.
void bio_reset(struct bio *bio);
// Takes another reference.
void bio_get(struct bio *bio);
// Drops a reference; the last one returns the bio to its pool. Safe in every context.
void bio_put(struct bio *bio);

// Adds len bytes of page at offset (merged into the last bvec when they continue it within the
// same page). Returns len, or 0 when the bio has no room. Not for cloned bios.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Adds a bvec without any merging or checks. REQUIRES: room in the bio.
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

// Moves the start of the bio forward by bytes (sector and vecs).
void bio_advance(struct bio *bio, unsigned int bytes);

// A clone that shares bio's vecs (BIO_CLONED), the same device, operation, flags and iterator;
// null on failure. Same allocation rules as bio_alloc_bioset. The clone must not outlive bio's
// vecs.
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, const char *site = __builtin_FUNCTION());
// Splits the first sectors off bio: returns a clone covering them, and bio is advanced past
// them. REQUIRES: 0 < sectors < bio_sectors(bio). Null on allocation failure (bio unchanged).
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs,
		      const char *site = __builtin_FUNCTION());

// Makes parent wait for bio: bio's completion ends it (put) and then ends parent once every
// chained child and parent itself have ended; the first error status of a child becomes
// parent's status unless parent already has one.
// REQUIRES: bio has no bi_end_io and no bi_private yet.
void bio_chain(struct bio *bio, struct bio *parent);
// Counts one more completion that parent must wait for (BIO_CHAIN).
void bio_inc_remaining(struct bio *bio);

// Ends the bio: when it is chained, only the last of its completions goes on; then its
// bi_end_io runs (chained children end their parent in turn, without recursion). Safe in
// every context; never sleeps itself.
void bio_endio(struct bio *bio);
// Both store the status untorn: a bio still waiting for chained children may take a child's
// error at the same moment.
static inline void bio_io_error(struct bio *bio)
{
	WRITE_ONCE(bio->bi_status, (blk_status_t)BLK_STS_IOERR);
	bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
	WRITE_ONCE(bio->bi_status, (blk_status_t)BLK_STS_AGAIN);
	bio_endio(bio);
}
