// Core containers: sparse page bitmap and extent map.
#include "driver/chunk.h"

#include "kernel/context.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rbtree.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"

// ---------------------------------------------------------------- sparse page bitmap

int init_spbm(struct sp_bitmap **spbm, u64 bits)
{
	struct sp_bitmap *sb;
	u32 pages = (u32)((bits >> SPBM_PAGE_SHIFT) + 1);

	sb = (struct sp_bitmap *)kzalloc(sizeof(*sb), GFP_KERNEL);
	if (!sb)
		return 1;
	// A device of small blocks needs a table beyond the largest kmalloc.
	sb->pt = (struct page **)kvzalloc((size_t)pages * sizeof(struct page *), GFP_KERNEL);
	if (!sb->pt) {
		kfree(sb);
		return 1;
	}
	spin_lock_init(&sb->lock);
	sb->cache = NULL;
	sb->pages = pages;
	sb->div = SPBM_PAGE_BITS;
	sb->bits = bits;
	*spbm = sb;
	return 0;
}

void free_spbm(struct sp_bitmap *spbm)
{
	u32 i;

	for (i = 0; i < spbm->pages; i++)
		if (spbm->pt[i])
			__free_page(spbm->pt[i]);
	if (spbm->cache)
		__free_page(spbm->cache);
	kvfree(spbm->pt);
	kfree(spbm);
}

int __spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, struct page **page)
{
	struct page *pg;
	u8 *addr;
	u32 pgnr, poff, byte, boff;
	int installed = 0, isset;

	if (bit >= spbm->bits) {
		printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", "tav",
		       (unsigned long long)bit, (unsigned long long)spbm->bits);
		return -1;
	}
	pgnr = (u32)(bit / spbm->div);
	poff = (u32)(bit % spbm->div);
	byte = poff / 8;
	boff = poff % 8;

	pg = spbm->pt[pgnr];
	if (!pg) {
		if (!set)
			return 1;
		pg = *page;
		installed = 1;
	}

	addr = (u8 *)page_address(pg);
	if (!addr) {
		// The page stays in the caller's slot, so the table never holds a page with no bit
		// set.
		printk(KERN_ERR "%s: ERROR: page_address has failed us!\n", "tav");
		printk(KERN_ERR "%s: ERROR: SET BIT HAD ERROR!\n", "tav");
		return 0;
	}
	if (installed) {
		// Zeroed before it is published: a reader without the lock that finds the page in
		// the table finds it clear.
		__builtin_memset(addr, 0, PAGE_SIZE);
		*page = NULL;
		__atomic_store_n(&spbm->pt[pgnr], pg, __ATOMIC_RELEASE);
	}

	// The bytes change atomically, for readers that take no lock (spbm_check_bits_unlocked).
	isset = (addr[byte] >> boff) & 1;
	if (set) {
		if (!isset) {
			__atomic_fetch_or(&addr[byte], (u8)(1U << boff), __ATOMIC_RELAXED);
			set_page_private(pg, page_private(pg) + 1);
		}
		return 1;
	}

	if (isset) {
		__atomic_fetch_and(&addr[byte], (u8)~(1U << boff), __ATOMIC_RELAXED);
		set_page_private(pg, page_private(pg) - 1);
	}
	if (page_private(pg) == 0) {
		// Count 0 means every bit is clear, so the page is a valid spare as it is.
		if (!spbm->cache)
			spbm->cache = pg;
		else
			*page = pg;
		__atomic_store_n(&spbm->pt[pgnr], (struct page *)NULL, __ATOMIC_RELAXED);
	}
	return 1;
}

// Sets run in bio completions (interrupt context) as well as on the submission path and in
// process context. Where the caller may sleep, reclaim is allowed (a failed set costs the whole
// session) but must not enter the file system: the backing file and the snapshotted device's
// own file system sit behind us. Where it may not sleep, only the atomic reserves are left.
static gfp_t spbm_page_gfp(void)
{
	if (in_interrupt() || irqs_disabled() || in_atomic())
		return GFP_ATOMIC | __GFP_NOWARN;
	return GFP_NOFS | __GFP_NOWARN;
}

int _spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit)
{
	struct page *page = NULL;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&spbm->lock, flags);
	if (set) {
		// The spare is taken before the core runs, whether or not the region needs it, so
		// that no allocation ever happens under the lock.
		if (spbm->cache) {
			page = spbm->cache;
			spbm->cache = NULL;
		} else {
			spin_unlock_irqrestore(&spbm->lock, flags);
			page = alloc_page(spbm_page_gfp());
			if (!page) {
				printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", "tav");
				return 0;
			}
			spin_lock_irqsave(&spbm->lock, flags);
		}
	}

	ret = __spbm_set_bit(spbm, set, bit, &page);

	// Another setter may have refilled the spare while the lock was dropped; then our page (or
	// one a clear released) is surplus.
	if (spbm->cache) {
		spin_unlock_irqrestore(&spbm->lock, flags);
		if (page)
			__free_page(page);
	} else {
		spbm->cache = page;
		spin_unlock_irqrestore(&spbm->lock, flags);
	}
	return ret;
}

unsigned int _spbm_set_bits(struct sp_bitmap *spbm, int set, u64 first, unsigned int n)
{
	// n <= 64 bits lie in at most two pages, so a clear empties at most two.
	struct page *page = NULL, *emptied[2] = {NULL, NULL};
	unsigned int done = 0, nempty = 0;
	unsigned long flags;

	spin_lock_irqsave(&spbm->lock, flags);
	while (done < n) {
		if (set && !page) {
			if (spbm->cache) {
				page = spbm->cache;
				spbm->cache = NULL;
			} else {
				spin_unlock_irqrestore(&spbm->lock, flags);
				page = alloc_page(spbm_page_gfp());
				spin_lock_irqsave(&spbm->lock, flags);
				if (!page) {
					printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", "tav");
					break;
				}
			}
		}
		if (__spbm_set_bit(spbm, set, first + done, &page) != 1)
			break;
		done++;
		if (!set && page) {
			emptied[nempty++] = page;
			page = NULL;
		}
	}
	if (page && !spbm->cache) {
		spbm->cache = page;
		page = NULL;
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	if (page)
		__free_page(page);
	for (unsigned int i = 0; i < nempty; i++)
		__free_page(emptied[i]);
	return done;
}

int spbm_check_bit(struct sp_bitmap *spbm, u64 bit)
{
	struct page *pg;
	u8 *addr;
	u32 poff;
	unsigned long flags;
	int ret = 0;

	if (bit >= spbm->bits) {
		printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", "tav",
		       (unsigned long long)bit, (unsigned long long)spbm->bits);
		return -1;
	}
	poff = (u32)(bit % spbm->div);

	spin_lock_irqsave(&spbm->lock, flags);
	pg = spbm->pt[(u32)(bit / spbm->div)];
	if (pg) {
		addr = (u8 *)page_address(pg);
		if (!addr)
			printk(KERN_ERR "%s: ERROR: FAILED TO GET PAGE PTR!\n", "tav");
		else
			ret = (addr[poff / 8] >> (poff % 8)) & 1;
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	return ret;
}

// The walk of both word reads. Without the lock (`unlocked`) the table entries and the bytes are
// read atomically, as the sets change them. *past: a bit of the call lies at or past `bits`.
static u64 spbm_read_bits(struct sp_bitmap *spbm, u64 first, unsigned int n, bool unlocked, bool *past)
{
	u64 word = 0;

	*past = false;
	for (unsigned int i = 0; i < n;) {
		u64 bit = first + i;
		if (bit >= spbm->bits) {
			word |= ~0ULL << i;
			*past = true;
			break;
		}
		u32 poff = (u32)(bit % spbm->div);
		// The bits of this call that lie in the same page.
		unsigned int run = min_t(unsigned int, n - i, spbm->div - poff);
		run = (unsigned int)min_t(u64, run, spbm->bits - bit);
		struct page **slot = &spbm->pt[(u32)(bit / spbm->div)];
		struct page *pg = unlocked ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : *slot;
		const u8 *addr = pg ? (const u8 *)page_address(pg) : nullptr;
		if (pg && !addr)
			printk(KERN_ERR "%s: ERROR: FAILED TO GET PAGE PTR!\n", "tav");
		if (addr) {
			// The run's bytes as one little-endian number: bit b of the page is bit b % 8
			// of byte b / 8, so the run starts poff % 8 bits into it. Nine bytes at most,
			// all inside the page, since the run is.
			unsigned int nbytes = (poff % 8 + run + 7) / 8;
			unsigned __int128 v = 0;
			if (unlocked) {
				for (unsigned int b = 0; b < nbytes; b++)
					v |= (unsigned __int128)__atomic_load_n(addr + poff / 8 + b, __ATOMIC_RELAXED) << (8 * b);
			} else {
				__builtin_memcpy(&v, addr + poff / 8, nbytes);
			}
			u64 got = (u64)(v >> (poff % 8));
			if (run < 64)
				got &= (1ULL << run) - 1;
			word |= got << i;
		}
		i += run;
	}
	if (n < 64)
		word &= (1ULL << n) - 1;
	return word;
}

static void spbm_report_past(struct sp_bitmap *spbm, u64 first)
{
	printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", "tav",
	       (unsigned long long)max_t(u64, first, spbm->bits), (unsigned long long)spbm->bits);
}

u64 spbm_check_bits(struct sp_bitmap *spbm, u64 first, unsigned int n)
{
	unsigned long flags;
	bool past;

	spin_lock_irqsave(&spbm->lock, flags);
	u64 word = spbm_read_bits(spbm, first, n, false, &past);
	spin_unlock_irqrestore(&spbm->lock, flags);
	if (past)
		spbm_report_past(spbm, first);
	return word;
}

u64 spbm_check_bits_unlocked(struct sp_bitmap *spbm, u64 first, unsigned int n)
{
	bool past;
	u64 word = spbm_read_bits(spbm, first, n, true, &past);

	if (past)
		spbm_report_past(spbm, first);
	return word;
}

// ---------------------------------------------------------------- extent map

struct kmem_cache *extent_node_slab;

int extent_init_slabs(void)
{
	if (extent_node_slab)
		return 1;
	extent_node_slab = kmem_cache_create("zu_extent_node", sizeof(struct extent_node), 0,
					     SLAB_RECLAIM_ACCOUNT, NULL);
	if (!extent_node_slab) {
		printk(KERN_ERR "%s: ERROR: Failed to create extent_node slab!\n", "tav");
		return 0;
	}
	return 1;
}

void extent_destory_slabs(void)
{
	if (!extent_node_slab)
		return;
	kmem_cache_destroy(extent_node_slab);
	extent_node_slab = NULL;
}

int init_extent_map(struct extent_map **em)
{
	struct extent_map *m;

	m = (struct extent_map *)kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return 0;
	spin_lock_init(&m->lock);
	m->root = RB_ROOT;
	*em = m;
	return 1;
}

void free_extent_map(struct extent_map *em)
{
	struct rb_node *n;

	while ((n = rb_first(&em->root))) {
		rb_erase(n, &em->root);
		kmem_cache_free(extent_node_slab, rb_entry(n, struct extent_node, node));
	}
	kfree(em);
}

struct extent_node *_extent_search(struct rb_root *root, u64 key)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct extent_node *en = rb_entry(n, struct extent_node, node);

		if (key < en->key)
			n = n->rb_left;
		else if (key > en->key)
			n = n->rb_right;
		else
			return en;
	}
	return NULL;
}

int _extent_insert(struct rb_root *root, struct extent_node *en)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;

	while (*link) {
		struct extent_node *cur = rb_entry(*link, struct extent_node, node);

		parent = *link;
		if (en->key < cur->key)
			link = &parent->rb_left;
		else if (en->key > cur->key)
			link = &parent->rb_right;
		else
			return 0;
	}
	rb_link_node(&en->node, parent, link);
	rb_insert_color(&en->node, root);
	return 1;
}

int extent_insert(struct extent_map *em, struct extent_node *en)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&em->lock, flags);
	ret = _extent_insert(&em->root, en);
	spin_unlock_irqrestore(&em->lock, flags);
	return ret;
}

struct extent_node *extent_search(struct extent_map *em, u64 key)
{
	struct extent_node *en;
	unsigned long flags;

	spin_lock_irqsave(&em->lock, flags);
	en = _extent_search(&em->root, key);
	spin_unlock_irqrestore(&em->lock, flags);
	return en;
}

struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value)
{
	struct extent_node *en;

	// The IO thread adds nodes in the middle of moving copies to the backing file: reclaim that
	// starts I/O could write to the snapshotted device and queue more copies behind the very
	// thread that is reclaiming.
	en = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_NOIO);
	if (!en) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate extent size: %ld\n", "tav",
		       (long)sizeof(struct extent_node));
		return NULL;
	}
	en->key = key;
	en->value = value;
	if (!extent_insert(em, en)) {
		kmem_cache_free(extent_node_slab, en);
		return NULL;
	}
	return en;
}
