// atomic_t and atomic64_t: sequentially consistent counters, safe in every context.
#pragma once

#include <atomic>

#include "kernel/types.h"

// Kernel-style counters and bitmap operations built on C++ atomics. The counters wrap std::atomic
// in a struct, while the bit helpers lay std::atomic_ref over words of a plain unsigned long
// array. Updates are single read-modify-write steps, so concurrent ones are not lost; a separate
// read followed by a set can overwrite another thread's change.
typedef struct {
	std::atomic<int> counter;
} atomic_t;

typedef struct {
	std::atomic<long long> counter;
} atomic64_t;

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
static inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
static inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
static inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
static inline int atomic_inc_return(atomic_t *v) { return v->counter.fetch_add(1) + 1; }
static inline int atomic_dec_return(atomic_t *v) { return v->counter.fetch_sub(1) - 1; }
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
// fetch_sub yields the value before the subtraction, so 1 means this call brought the count to 0.
static inline bool atomic_dec_and_test(atomic_t *v) { return v->counter.fetch_sub(1) == 1; }
static inline bool atomic_inc_and_test(atomic_t *v) { return v->counter.fetch_add(1) == -1; }
static inline int atomic_xchg(atomic_t *v, int n) { return v->counter.exchange(n); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	// A failed exchange loads the current value into old; on success old already equals it, so the
	// prior value is returned either way. The strong form is needed: a spurious failure would
	// return old unchanged and look like success.
	v->counter.compare_exchange_strong(old, n);
	return old;
}

static inline long long atomic64_read(const atomic64_t *v) { return v->counter.load(); }
static inline void atomic64_set(atomic64_t *v, long long i) { v->counter.store(i); }
static inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1); }
static inline void atomic64_dec(atomic64_t *v) { v->counter.fetch_sub(1); }
static inline void atomic64_add(long long i, atomic64_t *v) { v->counter.fetch_add(i); }
static inline long long atomic64_inc_return(atomic64_t *v) { return v->counter.fetch_add(1) + 1; }
static inline long long atomic64_add_return(long long i, atomic64_t *v) { return v->counter.fetch_add(i) + i; }
static inline long long atomic64_sub_return(long long i, atomic64_t *v) { return v->counter.fetch_sub(i) - i; }

// Bit operations on unsigned long words, atomic with respect to each other.
static inline void set_bit(int nr, unsigned long *addr)
{
	// Bit 70 is bit 6 of addr[1]; the caller's array must reach that word.
	std::atomic_ref<unsigned long>(addr[nr / 64]).fetch_or(1UL << (nr % 64));
}
static inline void clear_bit(int nr, unsigned long *addr)
{
	std::atomic_ref<unsigned long>(addr[nr / 64]).fetch_and(~(1UL << (nr % 64)));
}
static inline bool test_bit(int nr, const unsigned long *addr)
{
	return (std::atomic_ref<unsigned long>(const_cast<unsigned long *>(addr)[nr / 64]).load() >> (nr % 64)) & 1;
}
static inline bool test_and_set_bit(int nr, unsigned long *addr)
{
	unsigned long m = 1UL << (nr % 64);
	// The old word tells whether the bit was already set, so of callers racing on a clear bit one
	// gets false.
	return std::atomic_ref<unsigned long>(addr[nr / 64]).fetch_or(m) & m;
}
