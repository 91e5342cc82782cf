// Spin locks. While one is held, and in an irqsave/irq section, the calling thread is in atomic
// context: sleeping trips the check of kernel/context.h.
//
// Completions run on other threads than the submitters here, so "disabling interrupts" only
// marks the context; mutual exclusion comes from the lock itself. A lock must be released by
// the thread that took it.
#pragma once

#include <atomic>

#include "kernel/context.h"
#include "kernel/types.h"

// A lock word, the core of spin locks and of the guards of the sleeping primitives: 0 free, 1
// held, 2 held with a waiter parked on the word. A waiter spins briefly, then parks in the host
// kernel until the holder's release wakes it: a host thread cannot keep itself from being
// preempted while it holds the lock, and spinning or yielding against a preempted holder
// collapses once runnable threads outnumber processors.
void __lock_word_wait(std::atomic<int> *word);
void __lock_word_wake(std::atomic<int> *word);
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

typedef struct spinlock {
	std::atomic<int> locked{0};
	spinlock() = default;
	spinlock(const spinlock &) = delete;
	spinlock &operator=(const spinlock &) = delete;
} spinlock_t;

#define DEFINE_SPINLOCK(name) spinlock_t name

void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
bool spin_trylock(spinlock_t *lock);
bool spin_is_locked(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long __spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) ((flags) = __spin_lock_irqsave(lock))
#define spin_lock_bh spin_lock
#define spin_unlock_bh spin_unlock

unsigned long __local_irq_save(void);
void local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = __local_irq_save())
void local_irq_disable(void);
void local_irq_enable(void);
