// Order-0 (and small-order) pages with their private word.
//
// alloc_pages follows the GFP rules of kernel/slab.h (sleep check, fault point, warning).
#pragma once

#include "kernel/slab.h"
#include "kernel/types.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

struct page {
	unsigned long flags;
	unsigned long private_;
	void *virtual_;
	unsigned int order;
};

struct page *alloc_pages(gfp_t gfp, unsigned int order, const char *site = __builtin_FUNCTION());
static inline struct page *alloc_page_site(gfp_t gfp, const char *site = __builtin_FUNCTION())
{
	return alloc_pages(gfp, 0, site);
}
#define alloc_page(gfp) alloc_pages((gfp), 0, __func__)
// Null-safe.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
static inline void *page_address(const struct page *page) { return page->virtual_; }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }
// The page whose memory holds addr (addr must come from page_address of a live page).
struct page *virt_to_page(const void *addr);
unsigned long get_zeroed_page(gfp_t gfp);
void free_page(unsigned long addr);
