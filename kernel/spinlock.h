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

// A waiter that finds the lock held spins briefly, then parks its thread in the host until the
// release wakes it (the lock word's protocol is the platform's own, not part of this interface).
typedef struct spinlock {
	std::atomic<int> locked{0}; // the host lock word; touched only through the calls below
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
