// The host lock word behind the platform's spin locks and the guards of its sleeping primitives
// (semaphores, mutexes, read-write semaphores, wait queues). Private to the platform: included
// by kernel/*.cpp and the platform's own tests, never by a kernel API header. Those headers embed
// the word by value (spinlock_t's locked, struct raw_guard's locked: a std::atomic<int> that
// starts at 0) and leave its protocol to this file.
//
// The word is 0 free, 1 held, 2 held with a waiter parked on it. A waiter spins briefly (the
// budget: kernel/tuning.h), then parks in the host kernel on the word until the holder's release
// wakes it: a host thread cannot keep itself from being preempted while it holds the lock, and
// spinning or yielding against a preempted holder collapses once runnable threads outnumber
// processors. A word must be released by the thread that took it.
//
// Context: every function here is safe in every context; acquiring may park the host thread
// (never a kernel sleep: it does not trip the sleep check and keeps no count of held locks).
#pragma once

#include <atomic>

#include "kernel/semaphore.h"

// The slow paths: spin, then park; and wake one parked waiter.
void __lock_word_wait(std::atomic<int> *word);
void __lock_word_wake(std::atomic<int> *word);

// True when the word was free and is now held by the caller.
static inline bool lock_word_try(std::atomic<int> *word)
{
	int free = 0;
	return word->compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

static inline void lock_word_acquire(std::atomic<int> *word)
{
	if (!lock_word_try(word))
		__lock_word_wait(word);
}

static inline void lock_word_release(std::atomic<int> *word)
{
	if (word->exchange(0, std::memory_order_release) == 2)
		__lock_word_wake(word);
}

// The guard of a primitive's own fields. Held only for a few instructions, never across a sleep.
static inline void raw_guard_init(struct raw_guard *g) { g->locked.store(0); }
static inline void raw_guard_lock(struct raw_guard *g) { lock_word_acquire(&g->locked); }
static inline void raw_guard_unlock(struct raw_guard *g) { lock_word_release(&g->locked); }
