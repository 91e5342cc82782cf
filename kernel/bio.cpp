// Bios: pools, life cycle, chaining, splitting.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "kernel/bio.h"
#include "kernel/bug.h"
#include "kernel/blkdev.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/wait.h"

struct bio_set fs_bio_set;

struct cgroup_subsys_state {
	int unused;
};
static struct cgroup_subsys_state blkcg_root_state;
struct cgroup_subsys_state *const blkcg_root_css = &blkcg_root_state;

namespace {

// Vecs held by each memory class of a pool; class 0 holds the inline ones.
const unsigned short class_vecs[BIO_POOL_CLASSES] = {BIO_INLINE_VECS, 16, 64, 128, BIO_MAX_VECS};

int vecs_class(unsigned short nr)
{
	for (int c = 0; c < BIO_POOL_CLASSES; c++)
		if (nr <= class_vecs[c])
			return c;
	return -1;
}

size_t class_object_size(const struct bio_set *bs, int c)
{
	return bs->front_pad + sizeof(struct bio) + (size_t)class_vecs[c] * sizeof(struct bio_vec);
}

// Every field set, so that memory from a cache (not zeroed) becomes a clean bio.
void bio_clear(struct bio *bio)
{
	bio->bi_next = nullptr;
	bio->bi_bdev = nullptr;
	bio->bi_opf = 0;
	bio->bi_flags = 0;
	bio->bi_ioprio = 0;
	bio->bi_write_hint = 0;
	bio->bi_status = BLK_STS_OK;
	atomic_set(&bio->__bi_remaining, 1);
	bio->bi_iter.bi_sector = 0;
	bio->bi_iter.bi_size = 0;
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
	bio->bi_end_io = nullptr;
	bio->bi_private = nullptr;
	bio->bi_vcnt = 0;
}

// Gives a free object back to the reserve of its class if that is short, waking waiters; false
// when the reserve is full (or the pool is being torn down) and the object is the cache's.
bool reserve_put(struct bio_set *bs, int c, void *obj)
{
	unsigned long flags;
	bool taken = false;

	spin_lock_irqsave(&bs->pool_lock, flags);
	if (bs->initialized && bs->reserve_nr[c] < bs->pool_size) {
		*(void **)obj = bs->reserve[c];
		bs->reserve[c] = obj;
		bs->reserve_nr[c]++;
		taken = true;
	}
	spin_unlock_irqrestore(&bs->pool_lock, flags);
	if (taken)
		wake_up_all(&bs->pool_wait);
	return taken;
}

// REQUIRES: pool_lock held.
void *reserve_pop_locked(struct bio_set *bs, int c)
{
	void *obj = bs->reserve[c];
	if (obj) {
		bs->reserve[c] = *(void **)obj;
		bs->reserve_nr[c]--;
	}
	return obj;
}

void reserve_release(struct bio_set *bs)
{
	unsigned long flags;
	for (int c = 0; c < BIO_POOL_CLASSES; c++) {
		for (;;) {
			spin_lock_irqsave(&bs->pool_lock, flags);
			void *obj = reserve_pop_locked(bs, c);
			spin_unlock_irqrestore(&bs->pool_lock, flags);
			if (!obj)
				break;
			kmem_cache_free(bs->bio_slab[c], obj);
		}
	}
}

void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	bio_uninit(bio);
	if (!bs) {
		kfree(bio);
		return;
	}
	int c = bio->__bi_alloc_class;
	void *obj = (char *)bio - bs->front_pad;
	if (!reserve_put(bs, c, obj))
		kmem_cache_free(bs->bio_slab[c], obj);
	// Last: a pool whose count reads 0 may be torn down at once.
	bs->live.fetch_sub(1, std::memory_order_release);
}

void bio_chain_endio(struct bio *bio);

// The child's part of a chained completion: the parent takes the child's error unless it has
// one already (children may end concurrently on different threads, so the first one wins).
struct bio *__bio_chain_endio(struct bio *bio)
{
	struct bio *parent = (struct bio *)bio->bi_private;
	if (bio->bi_status) {
		blk_status_t none = BLK_STS_OK;
		std::atomic_ref<blk_status_t>(parent->bi_status).compare_exchange_strong(none, bio->bi_status);
	}
	bio_put(bio);
	return parent;
}

void bio_chain_endio(struct bio *bio) { bio_endio(__bio_chain_endio(bio)); }

// True when this completion is the last one the bio waits for.
bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	int left = atomic_dec_return(&bio->__bi_remaining);
	if (left < 0) {
		printk(KERN_ERR "BUG: bio %p ended more often than it was chained\n", bio);
		BUG();
	}
	if (left == 0) {
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

// How long a waiting allocation sleeps before it tries the cache again, as memory may have come
// back there without any bio of the pool being freed.
#define BIOSET_RETRY_WAIT (5 * HZ)

// One object of class c: from the cache, else from the reserve, else (gfp allowing direct
// reclaim) after waiting for the reserve to be refilled. Null only when gfp may not wait.
void *pool_alloc(struct bio_set *bs, int c, gfp_t gfp, const char *site)
{
	for (;;) {
		// The reserve stands behind the cache: its failure is no failure to warn about.
		void *obj = kmem_cache_alloc(bs->bio_slab[c], gfp | __GFP_NOWARN, site);
		if (obj)
			return obj;

		struct wait_queue_entry w;
		unsigned long flags;
		init_wait_entry(&w, 0);
		spin_lock_irqsave(&bs->pool_lock, flags);
		obj = reserve_pop_locked(bs, c);
		if (obj || !gfpflags_allow_blocking(gfp)) {
			spin_unlock_irqrestore(&bs->pool_lock, flags);
			return obj;
		}
		// Queued before the lock goes, so that a bio freed in between wakes this task.
		prepare_to_wait(&bs->pool_wait, &w, TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&bs->pool_lock, flags);
		// Sends the task's plugged bios first: they may be the ones that will come back.
		io_schedule_timeout(BIOSET_RETRY_WAIT);
		finish_wait(&bs->pool_wait, &w);
	}
}

// True when the current task sits in the submission loop with bios pending that cannot go on
// before it returns.
bool loop_holds_bios(void)
{
	struct bio_list *l = current->bio_list;
	return l && (!bio_list_empty(&l[0]) || !bio_list_empty(&l[1]));
}

// Takes this pool's bios off both lists of the current task's submission loop (the others stay,
// in their order) and hands them to the pool's rescuer.
void punt_bios_to_rescuer(struct bio_set *bs)
{
	struct bio_list punt, keep;
	struct bio *bio;
	unsigned long flags;

	bio_list_init(&punt);
	for (int i = 0; i < 2; i++) {
		bio_list_init(&keep);
		while ((bio = bio_list_pop(&current->bio_list[i])) != nullptr)
			bio_list_add(bio->bi_pool == bs ? &punt : &keep, bio);
		current->bio_list[i] = keep;
	}
	if (bio_list_empty(&punt))
		return;
	spin_lock_irqsave(&bs->rescue_lock, flags);
	bio_list_merge(&bs->rescue_list, &punt);
	spin_unlock_irqrestore(&bs->rescue_lock, flags);
	wake_up(&bs->rescue_wait);
}

bool rescue_pending(struct bio_set *bs)
{
	unsigned long flags;
	spin_lock_irqsave(&bs->rescue_lock, flags);
	bool pending = !bio_list_empty(&bs->rescue_list);
	spin_unlock_irqrestore(&bs->rescue_lock, flags);
	return pending;
}

// The rescuer: submits every bio handed to it, each from a submission loop of its own; ends
// when told to stop and nothing is left.
int rescuer_main(struct bio_set *bs)
{
	for (;;) {
		(void)wait_event_interruptible(bs->rescue_wait, rescue_pending(bs) || kthread_should_stop());
		struct bio_list take;
		unsigned long flags;
		spin_lock_irqsave(&bs->rescue_lock, flags);
		take = bs->rescue_list;
		bio_list_init(&bs->rescue_list);
		spin_unlock_irqrestore(&bs->rescue_lock, flags);
		struct bio *bio;
		while ((bio = bio_list_pop(&take)) != nullptr)
			submit_bio_noacct(bio);
		if (kthread_should_stop() && !rescue_pending(bs))
			return 0;
	}
}

struct bioset_static_init {
	bioset_static_init()
	{
		if (bioset_init(&fs_bio_set, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS)) {
			// Static set-up, before the kernel log can be relied on.
			fprintf(stderr, "BUG: could not set up fs_bio_set\n");
			abort();
		}
		kallsyms_add("bio_endio", (const void *)&bio_endio, 0);
		kallsyms_add("bio_alloc_bioset", (const void *)&bio_alloc_bioset, 0);
		kallsyms_add("bio_put", (const void *)&bio_put, 0);
	}
} bioset_static_init_instance;

} // namespace

// ---------------------------------------------------------------- status

int blk_status_to_errno(blk_status_t status)
{
	switch (status) {
	case BLK_STS_OK:
		return 0;
	case BLK_STS_NOTSUPP:
		return -EOPNOTSUPP;
	case BLK_STS_TIMEOUT:
		return -ETIMEDOUT;
	case BLK_STS_NOSPC:
		return -ENOSPC;
	case BLK_STS_TRANSPORT:
		return -ENOLINK;
	case BLK_STS_TARGET:
		return -EREMOTEIO;
	case BLK_STS_NEXUS:
		return -EBADE;
	case BLK_STS_MEDIUM:
		return -ENODATA;
	case BLK_STS_PROTECTION:
		return -EILSEQ;
	case BLK_STS_RESOURCE:
		return -ENOMEM;
	case BLK_STS_DEV_RESOURCE:
		return -EBUSY;
	case BLK_STS_AGAIN:
		return -EAGAIN;
	case BLK_STS_IOERR:
		return -EIO;
	case BLK_STS_DM_REQUEUE:
		return -EREMCHG;
	case BLK_STS_ZONE_RESOURCE:
	case BLK_STS_ZONE_OPEN_RESOURCE:
		return -ETOOMANYREFS;
	case BLK_STS_ZONE_ACTIVE_RESOURCE:
		return -EOVERFLOW;
	default:
		return -EIO;
	}
}

blk_status_t errno_to_blk_status(int errno_value)
{
	static const blk_status_t candidates[] = {
		BLK_STS_NOTSUPP, BLK_STS_TIMEOUT, BLK_STS_NOSPC, BLK_STS_TRANSPORT, BLK_STS_TARGET,
		BLK_STS_NEXUS, BLK_STS_MEDIUM, BLK_STS_PROTECTION, BLK_STS_RESOURCE, BLK_STS_DEV_RESOURCE,
		BLK_STS_AGAIN, BLK_STS_IOERR, BLK_STS_DM_REQUEUE, BLK_STS_ZONE_RESOURCE,
		BLK_STS_ZONE_ACTIVE_RESOURCE,
	};
	if (errno_value == 0)
		return BLK_STS_OK;
	for (blk_status_t s : candidates)
		if (blk_status_to_errno(s) == errno_value)
			return s;
	return BLK_STS_IOERR;
}

// ---------------------------------------------------------------- pools

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	char name[48];
	int classes = (flags & BIOSET_NEED_BVECS) ? BIO_POOL_CLASSES : 1;

	might_sleep();
	for (int c = 0; c < BIO_POOL_CLASSES; c++) {
		bs->bio_slab[c] = nullptr;
		bs->reserve[c] = nullptr;
		bs->reserve_nr[c] = 0;
	}
	bs->front_pad = front_pad;
	bs->pool_size = pool_size;
	bs->flags = flags;
	bs->live.store(0);
	bs->rescuer = nullptr;
	spin_lock_init(&bs->pool_lock);
	spin_lock_init(&bs->rescue_lock);
	init_waitqueue_head(&bs->pool_wait);
	init_waitqueue_head(&bs->rescue_wait);
	bio_list_init(&bs->rescue_list);
	for (int c = 0; c < classes; c++) {
		snprintf(name, sizeof(name), "bio-%zu", class_object_size(bs, c));
		bs->bio_slab[c] = kmem_cache_create(name, (unsigned int)class_object_size(bs, c), 16, 0, nullptr);
		if (!bs->bio_slab[c])
			goto fail;
	}
	// The reserve is filled through the same path freed bios take back.
	bs->initialized = true;
	for (int c = 0; c < classes; c++) {
		for (unsigned int i = 0; i < pool_size; i++) {
			void *obj = kmem_cache_alloc(bs->bio_slab[c], GFP_KERNEL, "bioset_init");
			if (!obj)
				goto fail;
			reserve_put(bs, c, obj);
		}
	}
	if (flags & BIOSET_NEED_RESCUER) {
		bs->rescuer = kthread_run_fn([bs]() { return rescuer_main(bs); }, "bioset");
		if (!bs->rescuer)
			goto fail;
	}
	return 0;

fail:
	bs->initialized = false;
	reserve_release(bs);
	for (int c = 0; c < BIO_POOL_CLASSES; c++) {
		kmem_cache_destroy(bs->bio_slab[c]);
		bs->bio_slab[c] = nullptr;
	}
	return -ENOMEM;
}

// A pool that still has live bios keeps its caches (the bios free into them); a later exit,
// once they are gone, destroys them.
void bioset_exit(struct bio_set *bs)
{
	unsigned long flags;

	if (!bs->initialized && !bs->bio_slab[0])
		return;
	might_sleep();
	// The rescuer goes first: what it was handed is submitted before it ends.
	if (bs->rescuer) {
		kthread_stop(bs->rescuer);
		bs->rescuer = nullptr;
	}
	spin_lock_irqsave(&bs->pool_lock, flags);
	bs->initialized = false;
	spin_unlock_irqrestore(&bs->pool_lock, flags);
	reserve_release(bs);
	long live = bs->live.load(std::memory_order_acquire);
	if (live) {
		printk(KERN_ERR "BUG: bioset_exit: %ld bios of the pool still live\n", live);
		return;
	}
	for (int c = 0; c < BIO_POOL_CLASSES; c++) {
		kmem_cache_destroy(bs->bio_slab[c]);
		bs->bio_slab[c] = nullptr;
	}
}

long bioset_live_bios(const struct bio_set *bs) { return bs->live.load(); }

unsigned int bioset_reserve_free(struct bio_set *bs, unsigned short nr_iovecs)
{
	int c = vecs_class(nr_iovecs);
	unsigned long flags;
	if (c < 0)
		return 0;
	spin_lock_irqsave(&bs->pool_lock, flags);
	unsigned int n = bs->reserve_nr[c];
	spin_unlock_irqrestore(&bs->pool_lock, flags);
	return n;
}

struct kmem_cache *bioset_cache(const struct bio_set *bs, unsigned short nr_iovecs)
{
	int c = vecs_class(nr_iovecs);
	return c < 0 ? nullptr : bs->bio_slab[c];
}

struct bio *bio_alloc_bioset(gfp_t gfp, unsigned short nr_iovecs, struct bio_set *bs, const char *site)
{
	if (!bs->initialized) {
		printk(KERN_ERR "BUG: bio_alloc_bioset from a pool that is not set up\n");
		return nullptr;
	}
	int c = vecs_class(nr_iovecs);
	if (c < 0) {
		printk(KERN_WARNING "WARNING: bio_alloc_bioset: %u vecs is more than %u\n", nr_iovecs, BIO_MAX_VECS);
		return nullptr;
	}
	if (nr_iovecs > 0 && !(bs->flags & BIOSET_NEED_BVECS)) {
		printk(KERN_WARNING "WARNING: bio_alloc_bioset: %u vecs from a pool made without bvecs\n", nr_iovecs);
		return nullptr;
	}

	// Inside the submission loop, the bios this task queued are not sent before it returns: if
	// some are this pool's, waiting for the pool could wait for them. With a rescuer, try
	// without waiting first, and before waiting hand them to the rescuer.
	gfp_t first = gfp;
	if (bs->rescuer && current != bs->rescuer && loop_holds_bios())
		first &= ~__GFP_DIRECT_RECLAIM;
	void *obj = pool_alloc(bs, c, first, site);
	if (!obj && first != gfp) {
		punt_bios_to_rescuer(bs);
		obj = pool_alloc(bs, c, gfp, site);
	}
	if (!obj)
		return nullptr;

	bs->live.fetch_add(1, std::memory_order_relaxed);
	auto *bio = new ((char *)obj + bs->front_pad) struct bio;
	bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : nullptr, nr_iovecs ? class_vecs[c] : 0);
	bio->bi_pool = bs;
	bio->__bi_alloc_class = (unsigned short)c;
	return bio;
}

struct bio *bio_kmalloc(gfp_t gfp, unsigned short nr_iovecs, const char *site)
{
	if (nr_iovecs > BIO_MAX_VECS)
		return nullptr;
	void *mem = kmalloc(sizeof(struct bio) + (size_t)nr_iovecs * sizeof(struct bio_vec), gfp, site);
	if (!mem)
		return nullptr;
	auto *bio = new (mem) struct bio;
	bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : nullptr, nr_iovecs);
	return bio;
}

// ---------------------------------------------------------------- life cycle

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs)
{
	bio_clear(bio);
	bio->bi_max_vecs = max_vecs;
	atomic_set(&bio->__bi_cnt, 1);
	bio->bi_io_vec = table;
	bio->bi_pool = nullptr;
	bio->__bi_alloc_class = 0;
}

void bio_uninit(struct bio *bio) {}

void bio_reset(struct bio *bio)
{
	bio_uninit(bio);
	bio_clear(bio);
}

void bio_get(struct bio *bio)
{
	bio_set_flag(bio, BIO_REFFED);
	atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio)
{
	int left = atomic_dec_return(&bio->__bi_cnt);
	if (left > 0)
		return;
	if (left < 0) {
		printk(KERN_ERR "BUG: bio_put of a bio with no reference left (%p)\n", bio);
		BUG();
	}
	bio_free(bio);
}

// ---------------------------------------------------------------- building

void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_vcnt++;
	bio->bi_iter.bi_size += len;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (bio_flagged(bio, BIO_CLONED)) {
		printk(KERN_WARNING "WARNING: bio_add_page on a cloned bio\n");
		return 0;
	}
	if (bio->bi_iter.bi_size > UINT_MAX - len)
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *last = &bio->bi_io_vec[bio->bi_vcnt - 1];
		// Only the same page continues a piece: separately allocated pages are never
		// known to be contiguous here.
		if (last->bv_page == page && last->bv_offset + last->bv_len == offset) {
			last->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	__bio_add_page(bio, page, len, offset);
	return (int)len;
}

void bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_REMAPPED);
	if (bio->bi_bdev != bdev)
		bio_clear_flag(bio, BIO_THROTTLED);
	bio->bi_bdev = bdev;
}

unsigned int bio_segments(struct bio *bio)
{
	unsigned int segs = 0;
	struct bio_vec bv;
	struct bvec_iter iter;

	if (bio_no_advance_iter(bio))
		return bio->bi_iter.bi_size ? 1 : 0;
	bio_for_each_segment(bv, bio, iter)
		segs++;
	return segs;
}

void bio_advance(struct bio *bio, unsigned int bytes) { bio_advance_iter(bio, &bio->bi_iter, bytes); }

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, const char *site)
{
	struct bio *b = bio_alloc_bioset(gfp, 0, bs, site);
	if (!b)
		return nullptr;
	b->bi_bdev = bio->bi_bdev;
	bio_set_flag(b, BIO_CLONED);
	if (bio_flagged(bio, BIO_THROTTLED))
		bio_set_flag(b, BIO_THROTTLED);
	if (bio_flagged(bio, BIO_REMAPPED))
		bio_set_flag(b, BIO_REMAPPED);
	b->bi_opf = bio->bi_opf;
	b->bi_ioprio = bio->bi_ioprio;
	b->bi_write_hint = bio->bi_write_hint;
	b->bi_iter = bio->bi_iter;
	b->bi_io_vec = bio->bi_io_vec;
	return b;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs, const char *site)
{
	if (sectors <= 0 || (unsigned int)sectors >= bio_sectors(bio)) {
		printk(KERN_ERR "BUG: bio_split of %d sectors from a bio of %u\n", sectors, bio_sectors(bio));
		BUG();
	}
	struct bio *split = bio_clone_fast(bio, gfp, bs, site);
	if (!split)
		return nullptr;
	split->bi_iter.bi_size = (unsigned int)sectors << 9;
	bio_advance(bio, split->bi_iter.bi_size);
	if (bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(split, BIO_TRACE_COMPLETION);
	return split;
}

// ---------------------------------------------------------------- completion

void bio_inc_remaining(struct bio *bio)
{
	bio_set_flag(bio, BIO_CHAIN);
	atomic_inc(&bio->__bi_remaining);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
	if (bio->bi_private || bio->bi_end_io) {
		printk(KERN_ERR "BUG: bio_chain of a bio that already has a completion\n");
		BUG();
	}
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	bio_inc_remaining(parent);
}

void bio_endio(struct bio *bio)
{
	// A chain is walked iteratively so that a long chain of splits cannot recurse deeply.
	for (;;) {
		if (!bio_remaining_done(bio))
			return;
		if (bio->bi_end_io == bio_chain_endio) {
			bio = __bio_chain_endio(bio);
			continue;
		}
		bio_uninit(bio);
		if (bio->bi_end_io)
			bio->bi_end_io(bio);
		return;
	}
}
