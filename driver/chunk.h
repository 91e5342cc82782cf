// Core containers: the sparse page bitmap that keeps one bit per block of a whole device, and
// the extent map that maps a device chunk to its slot in the backing file.
#pragma once

#include "kernel/mm.h"
#include "kernel/rbtree.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

// ---------------------------------------------------------------- sparse page bitmap

// Bits held by one page of the bitmap: 4096 bytes of 8 bits.
#define SPBM_PAGE_BITS 32768U
#define SPBM_PAGE_SHIFT 15

// A bitmap over bits 0 .. bits-1 whose memory is one page per 32768-bit region that has a bit
// set. Invariants whenever lock is free:
//  - pt[i] is non-null exactly when its page has a bit set, and page_private(pt[i]) is the
//    number of bits set in it;
//  - cache is null or a spare page whose count is 0 (its bytes are wiped when installed);
//  - pages, div and bits never change after init_spbm.
struct sp_bitmap {
	spinlock_t lock;    // guards every field below and every page's bytes and count
	struct page **pt;   // pages entries, null or a page of bits
	struct page *cache; // the spare page, or null
	u32 pages;          // (bits >> 15) + 1
	u32 div;            // SPBM_PAGE_BITS
	u64 bits;
};

// Every operation below that takes the lock takes it with interrupts saved and disabled, and
// takes no other lock while holding it.

// Creates an empty bitmap over `bits` bits and stores it in *spbm. 0 on success; 1 when memory
// for the record or the table could not be had (nothing is left allocated, *spbm untouched).
// May sleep.
int init_spbm(struct sp_bitmap **spbm, u64 bits);

// Frees every page, the spare, the table and the record. Not null-safe.
// REQUIRES: nobody else uses the bitmap any more.
// Never sleeps.
void free_spbm(struct sp_bitmap *spbm);

// Set (set != 0) or clear bit `bit`.
// Result: 1 when the bit now has the requested value (changed or not); 0 when setting and no
// spare page could be had (nothing changes, even when the region already has a page) or when a
// page's memory could not be reached; -1 when bit >= bits (logged; no bit changes, but a set
// may still have filled the spare slot).
// A page is allocated only by a set that finds no spare, always with the lock dropped, in a
// mode that never sleeps when the caller may not: safe in interrupt context and under the
// caller's spin locks. Pages are freed with the lock dropped.
int _spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit);
static inline int spbm_set_bit(struct sp_bitmap *spbm, u64 bit) { return _spbm_set_bit(spbm, 1, bit); }
static inline int spbm_unset_bit(struct sp_bitmap *spbm, u64 bit) { return _spbm_set_bit(spbm, 0, bit); }

// Sets (set != 0) or clears bits first .. first + n - 1, 1 <= n <= 64, in one hold of the lock
// (dropped only to allocate a page, as _spbm_set_bit drops it), each bit as _spbm_set_bit would
// change it. Result: how many bits from first on now have the requested value: n, or fewer when
// a set could not have a page for a region or a bit is out of range (logged); the bits after the
// first failure are untouched. Same contexts as _spbm_set_bit.
unsigned int _spbm_set_bits(struct sp_bitmap *spbm, int set, u64 first, unsigned int n);

// The unlocked core of _spbm_set_bit, same results. *page is the caller's spare slot: a set on
// a region without a page installs *page (and nulls the slot); a clear that empties a page makes
// it the bitmap's spare when there is none, else hands it back in *page for the caller to free.
// REQUIRES: spbm->lock held; when setting, *page holds a page of count 0.
// Never sleeps, allocates nothing, frees nothing.
int __spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, struct page **page);

// The value of bit `bit`: 0 or 1 (0 also in a region without a page, or when the page's memory
// could not be reached); -1 when bit >= bits (logged). Read under the lock, so it sees a
// concurrent set or clear of the same bit either before or after.
// Safe in interrupt context and under the caller's spin locks.
int spbm_check_bit(struct sp_bitmap *spbm, u64 bit);

// Bits first .. first + n - 1 as one word, 1 <= n <= 64: bit i of the result is bit first + i,
// read as spbm_check_bit reads it (a bit at or past `bits` reads as set, logged once a call).
// Read in one hold of the lock, so each bit is seen either before or after a concurrent set or
// clear of it: a write that covers many blocks tests each bitmap once a word, not once a block.
// Safe in interrupt context and under the caller's spin locks.
u64 spbm_check_bits(struct sp_bitmap *spbm, u64 first, unsigned int n);

// Bits first .. first + n - 1 as spbm_check_bits returns them, read without the lock. Only for
// a bitmap whose bits are never cleared while it is read this way: then no page ever leaves the
// table, and a bit once seen set stays set. A set ordered before the call (by a lock or an atomic
// the caller holds or has seen since) is seen; a set at the same moment may or may not be. A
// test that holds no lock and takes the answer "clear" for a decision must make that ordering
// itself. Never sleeps, takes no lock; any context.
u64 spbm_check_bits_unlocked(struct sp_bitmap *spbm, u64 first, unsigned int n);

// ---------------------------------------------------------------- extent map

// An ordered map from u64 key to u64 value. Entries are only added, never changed or removed
// one by one; the whole map is released at once.
struct extent_map {
	spinlock_t lock;     // guards root; held for a whole descent, never across alloc or free
	struct rb_root root; // extent_nodes, ordered by key as unsigned 64-bit numbers
};

struct extent_node {
	struct rb_node node;
	u64 key;   // unique within a map
	u64 value; // set when added, never changed
};

// The module-wide cache every extent_node comes from ("zu_extent_node"); null while not created.
extern struct kmem_cache *extent_node_slab;

// Creates extent_node_slab. 1 on success (also when it already exists); 0 on failure, logged.
// May sleep.
int extent_init_slabs(void);
// Destroys extent_node_slab if it exists and nulls it: a second call does nothing.
// REQUIRES: every extent map has been freed.
// May sleep.
void extent_destory_slabs(void);

// Allocates an empty map into *em. 1 on success; 0 on failure (*em untouched). May sleep.
int init_extent_map(struct extent_map **em);
// Frees every node back to extent_node_slab, then the map. Takes no lock.
// REQUIRES: exclusive use of the map.
void free_extent_map(struct extent_map *em);

// Adds key -> value. Returns the new node; null when no node could be allocated (logged) or
// when key is already present (the map, the existing value included, is unchanged). The node
// stays valid until free_extent_map. May sleep (the node is allocated before the lock is taken).
struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value);
// The node holding key, or null. It stays valid until free_extent_map.
// Safe in interrupt context and under the caller's spin locks.
struct extent_node *extent_search(struct extent_map *em, u64 key);

// Links a node the caller allocated from extent_node_slab and filled. 1 when linked; 0 when its
// key is already present (the node is not linked and stays the caller's).
// Safe in interrupt context and under the caller's spin locks.
int extent_insert(struct extent_map *em, struct extent_node *en);
// The same, without the lock. REQUIRES: em->lock held (or exclusive use).
int _extent_insert(struct rb_root *root, struct extent_node *en);
// extent_search without the lock. REQUIRES: em->lock held (or exclusive use).
struct extent_node *_extent_search(struct rb_root *root, u64 key);
