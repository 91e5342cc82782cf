#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/fault.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

struct kmem_cache {
	std::string name;
	unsigned int size;
	unsigned int align;
	slab_flags_t flags;
	void (*ctor)(void *);
	std::atomic<long> live{0};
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
std::atomic<long> g_kmalloc_objects{0};
std::atomic<long> g_bytes{0};
std::atomic<long> g_cache_objects{0};
std::atomic<long> g_caches{0};
std::atomic<long> g_pages{0};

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
	auto *h = (block_header *)aligned_alloc(16, (sizeof(block_header) + size + 15) / 16 * 16);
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
		printk(KERN_ERR "BUG: %s of %p that is not a live allocation\n", vm ? "vfree" : "kfree", p);
		fprintf(stderr, "BUG: free of %p that is not a live allocation (magic %llx)\n", p,
			(unsigned long long)h->magic);
		abort();
	}
	{
		block_shard &sh = shard_of(h);
		std::lock_guard<std::mutex> g(sh.lock);
		list_del(&h->link);
	}
	h->magic = FREED_MAGIC;
	g_kmalloc_objects--;
	g_bytes -= (long)h->size;
	free(h);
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
	size_t sz = (s->size + s->align - 1) / s->align * s->align;
	void *p = aligned_alloc(s->align, sz ? sz : s->align);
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
	free(obj);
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
	{
		page_shard &sh = page_shard_of(page->virtual_);
		std::lock_guard<std::mutex> g(sh.lock);
		sh.map.erase(page->virtual_);
	}
	g_pages -= 1L << page->order;
	free(page->virtual_);
	delete page;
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
