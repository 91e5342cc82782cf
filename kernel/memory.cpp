#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/bug.h"
#include "kernel/fault.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/percpu_count.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/trace.h"

unsigned int percpu_detail::my_slot(void)
{
	static std::atomic<unsigned int> next{0};
	thread_local unsigned int slot = next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
	return slot;
}

struct kmem_cache {
	std::string name;
	unsigned int size;
	unsigned int align;
	slab_flags_t flags;
	void (*ctor)(void *);
	percpu_count live;
};

namespace {

constexpr u64 KMALLOC_MAGIC = 0x6b6d616c6c6f6321ULL;
constexpr u64 FREED_MAGIC = 0x6672656564626c6bULL;

// Every kmalloc block is preceded by this header, linked into the list of live blocks.
struct alignas(16) block_header {
	u64 magic;
	size_t size;
	const char *site;
	struct list_head link;
	bool vmalloc;
};

// Live blocks are kept in shards by address, so that allocations on many threads do not all
// meet on one lock.
constexpr int BLOCK_SHARDS = 64;
struct block_shard {
	std::mutex lock;
	struct list_head blocks;
	block_shard() { INIT_LIST_HEAD(&blocks); }
};
block_shard *block_shards()
{
	static auto *s = new block_shard[BLOCK_SHARDS];
	return s;
}
inline block_shard &shard_of(const void *p) { return block_shards()[((unsigned long)p >> 6) % BLOCK_SHARDS]; }
percpu_count g_kmalloc_objects;
percpu_count g_bytes;
percpu_count g_cache_objects;
std::atomic<long> g_caches{0};
percpu_count g_pages;

std::mutex g_caches_lock;
std::unordered_map<std::string, long> &cache_names()
{
	static auto *m = new std::unordered_map<std::string, long>();
	return *m;
}

std::vector<struct kmem_cache *> &abandoned_caches()
{
	static auto *v = new std::vector<struct kmem_cache *>();
	return *v;
}

constexpr int PAGE_SHARDS = 64;
struct page_shard {
	std::mutex lock;
	std::unordered_map<const void *, struct page *> map;
};
page_shard *page_shards()
{
	static auto *s = new page_shard[PAGE_SHARDS];
	return s;
}
inline page_shard &page_shard_of(const void *addr) { return page_shards()[((unsigned long)addr >> PAGE_SHIFT) % PAGE_SHARDS]; }

// ---------------------------------------------------------------- reuse of freed memory
//
// The host allocator makes memory freed on one thread and allocated on another (a bio
// completed on a disk's completion thread, a page freed by the IO thread) expensive: arenas
// are trimmed and grown again. Freed blocks of the common sizes and freed pages are therefore
// kept for reuse, as the kernel's slabs and per-CPU page lists keep them: every thread holds a
// small magazine per size class, and full magazines meet in a shared depot. The depot is
// bounded; what does not fit goes back to the host. Accounting is unchanged: a block in a
// magazine is not live. Builds with the address sanitizer do not pool, so that every use
// after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool POOLING = false;
#else
constexpr bool POOLING = true;
#endif

constexpr size_t POOL_ALIGN = 64;
constexpr int POOL_CLASSES = 8; // 64 .. 8192 bytes
constexpr int POOL_PAGES = POOL_CLASSES; // the extra class: whole struct page objects
constexpr int MAGAZINE = 32;
constexpr size_t DEPOT_BYTES = 8u << 20; // per class

constexpr size_t class_bytes(int c) { return (size_t)64 << c; }

// The class whose chunks hold bytes, or -1 for larger requests.
inline int class_of(size_t bytes)
{
	if (bytes > class_bytes(POOL_CLASSES - 1))
		return -1;
	int c = 0;
	while (class_bytes(c) < bytes)
		c++;
	return c;
}

struct depot {
	std::mutex lock;
	std::vector<void *> items;
	size_t max_items = 0;
};

depot *depots()
{
	static depot *d = [] {
		auto *ds = new depot[POOL_CLASSES + 1];
		for (int c = 0; c < POOL_CLASSES; c++)
			ds[c].max_items = DEPOT_BYTES / class_bytes(c);
		ds[POOL_PAGES].max_items = DEPOT_BYTES / PAGE_SIZE;
		return ds;
	}();
	return d;
}

void release_to_host(int c, void *p);

// Host bytes one pooled object of class c stands for.
constexpr long pooled_bytes(int c) { return c == POOL_PAGES ? (long)(PAGE_SIZE + sizeof(struct page)) : (long)class_bytes(c); }

struct magazines;
std::mutex g_magazines_lock;
std::vector<magazines *> &all_magazines()
{
	static auto *v = new std::vector<magazines *>();
	return *v;
}

struct magazines {
	void *slot[POOL_CLASSES + 1][MAGAZINE];
	int n[POOL_CLASSES + 1] = {};
	std::atomic<long> held{0}; // bytes in this thread's magazines; written by the owner only

	magazines()
	{
		std::lock_guard<std::mutex> g(g_magazines_lock);
		all_magazines().push_back(this);
	}

	~magazines()
	{
		for (int c = 0; c <= POOL_CLASSES; c++)
			while (n[c])
				spill(c);
		std::lock_guard<std::mutex> g(g_magazines_lock);
		auto &v = all_magazines();
		v.erase(std::remove(v.begin(), v.end(), this), v.end());
	}

	void add_held(long bytes) { held.store(held.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed); }

	// Moves half of class c's magazine to the depot, or to the host when the depot is full.
	void spill(int c)
	{
		depot &d = depots()[c];
		int k = n[c] < MAGAZINE / 2 ? n[c] : MAGAZINE / 2;
		std::lock_guard<std::mutex> g(d.lock);
		add_held(-k * pooled_bytes(c));
		for (int i = 0; i < k; i++) {
			void *p = slot[c][--n[c]];
			if (d.items.size() < d.max_items)
				d.items.push_back(p);
			else
				release_to_host(c, p);
		}
	}

	// Refills class c's magazine from the depot; false when the depot had nothing.
	bool refill(int c)
	{
		depot &d = depots()[c];
		std::lock_guard<std::mutex> g(d.lock);
		while (n[c] < MAGAZINE / 2 && !d.items.empty()) {
			slot[c][n[c]++] = d.items.back();
			d.items.pop_back();
			add_held(pooled_bytes(c));
		}
		return n[c] > 0;
	}

	void *get(int c)
	{
		if (!n[c] && !refill(c))
			return nullptr;
		add_held(-pooled_bytes(c));
		return slot[c][--n[c]];
	}

	void put(int c, void *p)
	{
		if (n[c] == MAGAZINE)
			spill(c);
		slot[c][n[c]++] = p;
		add_held(pooled_bytes(c));
	}
};

magazines &my_magazines()
{
	thread_local magazines m;
	return m;
}

void *chunk_alloc(size_t bytes)
{
	int c = POOLING ? class_of(bytes) : -1;
	if (c < 0)
		return aligned_alloc(POOL_ALIGN, (bytes + POOL_ALIGN - 1) / POOL_ALIGN * POOL_ALIGN);
	if (void *p = my_magazines().get(c))
		return p;
	return aligned_alloc(POOL_ALIGN, class_bytes(c));
}

// bytes must be what chunk_alloc was given for p.
void chunk_free(void *p, size_t bytes)
{
	int c = POOLING ? class_of(bytes) : -1;
	if (c < 0)
		free(p);
	else
		my_magazines().put(c, p);
}

void release_to_host(int c, void *p)
{
	if (c != POOL_PAGES) {
		free(p);
		return;
	}
	auto *pg = (struct page *)p;
	{
		page_shard &sh = page_shard_of(pg->virtual_);
		std::lock_guard<std::mutex> g(sh.lock);
		sh.map.erase(pg->virtual_);
	}
	free(pg->virtual_);
	delete pg;
}

// The checks common to every allocation: context, injected faults.
bool alloc_allowed(gfp_t flags, const char *site, const char *cache, size_t size)
{
	if (gfpflags_allow_blocking(flags))
		__might_sleep(site ? site : "allocation");
	if (should_fail(FAULT_ALLOC, site, flags, cache)) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "%s: page allocation failure: size:%zu, mode:0x%x\n", site ? site : "?", size, flags);
		return false;
	}
	return true;
}

void *block_alloc(size_t size, gfp_t flags, const char *site, bool vm)
{
	auto *h = (block_header *)chunk_alloc(sizeof(block_header) + size);
	if (!h)
		return nullptr;
	h->magic = KMALLOC_MAGIC;
	h->size = size;
	h->site = site;
	h->vmalloc = vm;
	{
		block_shard &sh = shard_of(h);
		std::lock_guard<std::mutex> g(sh.lock);
		list_add_tail(&h->link, &sh.blocks);
	}
	g_kmalloc_objects++;
	g_bytes += (long)size;
	void *p = h + 1;
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	return p;
}

void block_free(const void *p, bool vm)
{
	if (!p)
		return;
	auto *h = (block_header *)p - 1;
	if (h->magic != KMALLOC_MAGIC) {
		printk(KERN_ERR "BUG: %s of %p that is not a live allocation (magic %llx)\n", vm ? "vfree" : "kfree", p,
		       (unsigned long long)h->magic);
		BUG();
	}
	{
		block_shard &sh = shard_of(h);
		std::lock_guard<std::mutex> g(sh.lock);
		list_del(&h->link);
	}
	h->magic = FREED_MAGIC;
	g_kmalloc_objects--;
	g_bytes -= (long)h->size;
	chunk_free(h, sizeof(block_header) + h->size);
}

} // namespace

void *kmalloc(size_t size, gfp_t flags, const char *site)
{
	if (size > KMALLOC_MAX_SIZE) {
		if (gfpflags_allow_blocking(flags))
			__might_sleep(site);
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "WARNING: kmalloc of %zu bytes from %s is above KMALLOC_MAX_SIZE\n", size, site);
		return nullptr;
	}
	if (!alloc_allowed(flags, site, nullptr, size))
		return nullptr;
	return block_alloc(size, flags, site, false);
}

void *kzalloc(size_t size, gfp_t flags, const char *site) { return kmalloc(size, flags | __GFP_ZERO, site); }

void *kmalloc_array(size_t n, size_t size, gfp_t flags, const char *site)
{
	if (size && n > (size_t)-1 / size)
		return nullptr;
	return kmalloc(n * size, flags, site);
}

void *kcalloc(size_t n, size_t size, gfp_t flags, const char *site)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO, site);
}

void kfree(const void *p) { block_free(p, false); }

size_t ksize(const void *p) { return p ? ((const block_header *)p - 1)->size : 0; }

void *vmalloc(size_t size, const char *site)
{
	if (!alloc_allowed(GFP_KERNEL, site, nullptr, size))
		return nullptr;
	return block_alloc(size, GFP_KERNEL, site, true);
}

void *vzalloc(size_t size, const char *site)
{
	if (!alloc_allowed(GFP_KERNEL, site, nullptr, size))
		return nullptr;
	return block_alloc(size, GFP_KERNEL | __GFP_ZERO, site, true);
}

void vfree(const void *p) { block_free(p, true); }

void *kvzalloc(size_t size, gfp_t flags, const char *site)
{
	if (size <= KMALLOC_MAX_SIZE)
		return kmalloc(size, flags | __GFP_ZERO, site);
	if (!alloc_allowed(flags, site, nullptr, size))
		return nullptr;
	return block_alloc(size, flags | __GFP_ZERO, site, true);
}

void kvfree(const void *p) { block_free(p, true); }

// ---------------------------------------------------------------- caches

namespace {

// Objects of caches aligned to at most a cache line come from the shared size classes.
size_t cache_chunk_bytes(const struct kmem_cache *s) { return s->size ? s->size : 1; }

void *cache_chunk_alloc(const struct kmem_cache *s)
{
	if (s->align <= POOL_ALIGN)
		return chunk_alloc(cache_chunk_bytes(s));
	return aligned_alloc(s->align, (cache_chunk_bytes(s) + s->align - 1) / s->align * s->align);
}

void cache_chunk_free(const struct kmem_cache *s, void *p)
{
	if (s->align <= POOL_ALIGN)
		chunk_free(p, cache_chunk_bytes(s));
	else
		free(p);
}

} // namespace

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
				     void (*ctor)(void *), const char *site)
{
	if (!alloc_allowed(GFP_KERNEL, site, name, size))
		return nullptr;
	auto *s = new kmem_cache();
	s->name = name;
	s->size = size;
	s->align = (flags & SLAB_HWCACHE_ALIGN) ? 64 : (align ? align : 16);
	if (s->align < 16)
		s->align = 16;
	s->flags = flags;
	s->ctor = ctor;
	g_caches++;
	std::lock_guard<std::mutex> g(g_caches_lock);
	cache_names()[s->name]++;
	return s;
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, const char *site)
{
	if (!alloc_allowed(flags, site, s->name.c_str(), s->size))
		return nullptr;
	void *p = cache_chunk_alloc(s);
	if (!p)
		return nullptr;
	if (flags & __GFP_ZERO)
		memset(p, 0, s->size);
	else if (s->ctor)
		s->ctor(p);
	s->live++;
	g_cache_objects++;
	return p;
}

void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags, const char *site)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO, site);
}

void kmem_cache_free(struct kmem_cache *s, void *obj)
{
	if (!obj)
		return;
	s->live--;
	g_cache_objects--;
	cache_chunk_free(s, obj);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	long live = s->live.load();
	if (live) {
		printk(KERN_ERR "BUG %s: Objects remaining on __kmem_cache_shutdown() (%ld)\n", s->name.c_str(), live);
		// The kernel leaves such a cache in place; it stays reachable here so that leak
		// checkers report the objects' owner rather than the cache.
		std::lock_guard<std::mutex> g(g_caches_lock);
		abandoned_caches().push_back(s);
		return;
	}
	{
		std::lock_guard<std::mutex> g(g_caches_lock);
		if (--cache_names()[s->name] == 0)
			cache_names().erase(s->name);
	}
	g_caches--;
	delete s;
}

const char *kmem_cache_name(const struct kmem_cache *s) { return s->name.c_str(); }
unsigned int kmem_cache_size(const struct kmem_cache *s) { return s->size; }
slab_flags_t kmem_cache_flags(const struct kmem_cache *s) { return s->flags; }
long kmem_cache_live_objects(const struct kmem_cache *s) { return s->live.load(); }

// ---------------------------------------------------------------- pages

struct page *alloc_pages(gfp_t gfp, unsigned int order, const char *site)
{
	if (!alloc_allowed(gfp, site, nullptr, PAGE_SIZE << order))
		return nullptr;
	if (POOLING && order == 0) {
		if (auto *pg = (struct page *)my_magazines().get(POOL_PAGES)) {
			if (gfp & __GFP_ZERO)
				memset(pg->virtual_, 0, PAGE_SIZE);
			g_pages += 1;
			return pg;
		}
	}
	auto *pg = new (std::nothrow) struct page();
	if (!pg)
		return nullptr;
	pg->order = order;
	pg->virtual_ = aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
	if (!pg->virtual_) {
		delete pg;
		return nullptr;
	}
	if (gfp & __GFP_ZERO)
		memset(pg->virtual_, 0, PAGE_SIZE << order);
	{
		page_shard &sh = page_shard_of(pg->virtual_);
		std::lock_guard<std::mutex> g(sh.lock);
		sh.map[pg->virtual_] = pg;
	}
	g_pages += 1L << order;
	return pg;
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	g_pages -= 1L << page->order;
	if (POOLING && page->order == 0) {
		// A pooled page keeps its memory and its place in the address map.
		page->flags = 0;
		page->private_ = 0;
		my_magazines().put(POOL_PAGES, page);
		return;
	}
	release_to_host(POOL_PAGES, page);
}

struct page *virt_to_page(const void *addr)
{
	const void *base = (const void *)((unsigned long)addr & PAGE_MASK);
	page_shard &sh = page_shard_of(base);
	std::lock_guard<std::mutex> g(sh.lock);
	auto it = sh.map.find(base);
	return it == sh.map.end() ? nullptr : it->second;
}

unsigned long get_zeroed_page(gfp_t gfp)
{
	struct page *p = alloc_pages(gfp | __GFP_ZERO, 0, __builtin_FUNCTION());
	return p ? (unsigned long)page_address(p) : 0;
}

void free_page(unsigned long addr)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), 0);
}

// ---------------------------------------------------------------- accounting

struct mem_stats mem_stats_now(void)
{
	struct mem_stats s;
	s.kmalloc_objects = g_kmalloc_objects.load();
	s.cache_objects = g_cache_objects.load();
	s.caches = g_caches.load();
	s.pages = g_pages.load();
	s.bytes = g_bytes.load();
	return s;
}

long mem_caches_named(const char *name)
{
	std::lock_guard<std::mutex> g(g_caches_lock);
	auto it = cache_names().find(name);
	return it == cache_names().end() ? 0 : it->second;
}

long mem_pooled_bytes(void)
{
	long n = 0;
	{
		std::lock_guard<std::mutex> g(g_magazines_lock);
		for (magazines *m : all_magazines())
			n += m->held.load(std::memory_order_relaxed);
	}
	for (int c = 0; c <= POOL_CLASSES; c++) {
		depot &d = depots()[c];
		std::lock_guard<std::mutex> g(d.lock);
		n += (long)d.items.size() * pooled_bytes(c);
	}
	return n;
}

void mem_report_live(void)
{
	for (int i = 0; i < BLOCK_SHARDS; i++) {
		block_shard &sh = block_shards()[i];
		std::lock_guard<std::mutex> g(sh.lock);
		struct list_head *pos;
		list_for_each(pos, &sh.blocks)
		{
			block_header *h = container_of(pos, block_header, link);
			fprintf(stderr, "live block: %zu bytes from %s\n", h->size, h->site ? h->site : "?");
		}
	}
}
