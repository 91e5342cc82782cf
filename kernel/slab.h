// Kernel memory: kmalloc and friends, object caches, GFP flags and live-object accounting.
//
// An allocation whose flags allow direct reclaim (GFP_KERNEL, GFP_NOIO, GFP_NOFS) may sleep and
// trips the sleep check in atomic context; GFP_ATOMIC and GFP_NOWAIT never sleep. Every
// allocation is a fault point (kernel/fault.h) with the caller's function as its site. A failed
// allocation logs a warning unless __GFP_NOWARN is given. Returned memory is 16-byte aligned
// (cache-line aligned for caches made with SLAB_HWCACHE_ALIGN).
#pragma once

#include "kernel/types.h"

#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_ZERO 0x100u
#define ___GFP_ATOMIC 0x200u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define ___GFP_NOWARN 0x2000u
#define ___GFP_RETRY_MAYFAIL 0x4000u
#define ___GFP_NOFAIL 0x8000u
#define ___GFP_NORETRY 0x10000u
#define ___GFP_MEMALLOC 0x20000u
#define ___GFP_NOMEMALLOC 0x80000u

#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_ATOMIC ((gfp_t)___GFP_ATOMIC)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
#define __GFP_RECLAIM ((gfp_t)(___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM))
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_RETRY_MAYFAIL ((gfp_t)___GFP_RETRY_MAYFAIL)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS)

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// The largest single kmalloc.
#define KMALLOC_MAX_SIZE ((size_t)4 << 20)

void *kmalloc(size_t size, gfp_t flags, const char *site = __builtin_FUNCTION());
void *kzalloc(size_t size, gfp_t flags, const char *site = __builtin_FUNCTION());
void *kcalloc(size_t n, size_t size, gfp_t flags, const char *site = __builtin_FUNCTION());
void *kmalloc_array(size_t n, size_t size, gfp_t flags, const char *site = __builtin_FUNCTION());
// Null-safe. Freeing memory that kmalloc did not hand out is reported as a bug.
void kfree(const void *p);
size_t ksize(const void *p);
// Large zero-filled allocations that are not bound by KMALLOC_MAX_SIZE. May sleep.
void *vzalloc(size_t size, const char *site = __builtin_FUNCTION());
void *vmalloc(size_t size, const char *site = __builtin_FUNCTION());
void vfree(const void *p);
void *kvzalloc(size_t size, gfp_t flags, const char *site = __builtin_FUNCTION());
void kvfree(const void *p);

typedef unsigned int slab_flags_t;
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_PANIC 0x00040000u

struct kmem_cache;

// Null on failure (also a fault point, site = caller). May sleep.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *),
				     const char *site = __builtin_FUNCTION());
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, const char *site = __builtin_FUNCTION());
void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags, const char *site = __builtin_FUNCTION());
void kmem_cache_free(struct kmem_cache *s, void *obj);
// Null-safe. Objects still live in the cache are reported as a bug (and leak, as in the kernel).
void kmem_cache_destroy(struct kmem_cache *s);
const char *kmem_cache_name(const struct kmem_cache *s);
unsigned int kmem_cache_size(const struct kmem_cache *s);
slab_flags_t kmem_cache_flags(const struct kmem_cache *s);
long kmem_cache_live_objects(const struct kmem_cache *s);

// Live-object accounting, for leak checks in tests.
struct mem_stats {
	long kmalloc_objects; // kmalloc/vmalloc blocks not yet freed
	long cache_objects;   // objects of all caches not yet freed
	long caches;          // caches not yet destroyed
	long pages;           // pages not yet freed
	long bytes;           // bytes of kmalloc/vmalloc blocks not yet freed
};
struct mem_stats mem_stats_now(void);
// Live caches by name (0 when none of that name exists).
long mem_caches_named(const char *name);
// A line per live kmalloc block (site and size), for diagnosing a leak.
void mem_report_live(void);
