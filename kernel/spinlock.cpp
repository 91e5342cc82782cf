#include <sched.h>

#include "kernel/spinlock.h"

namespace {
// Holders keep these locks for well under a microsecond, so the waiter spins (pausing, which
// leaves the core to a sibling thread); only a holder that lost its processor keeps it longer,
// and then the waiter yields, since a host thread cannot keep itself from being preempted.
inline void raw_acquire(std::atomic<int> &l)
{
	for (int spins = 0;; spins++) {
		if (!l.load(std::memory_order_relaxed) && !l.exchange(1, std::memory_order_acquire))
			return;
		if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#endif
		} else {
			sched_yield();
		}
	}
}
} // namespace

void spin_lock_init(spinlock_t *lock) { lock->locked.store(0); }

void spin_lock(spinlock_t *lock)
{
	__preempt_count_add(1);
	raw_acquire(lock->locked);
}

void spin_unlock(spinlock_t *lock)
{
	lock->locked.store(0, std::memory_order_release);
	__preempt_count_add(-1);
}

bool spin_trylock(spinlock_t *lock)
{
	__preempt_count_add(1);
	if (!lock->locked.exchange(1, std::memory_order_acquire))
		return true;
	__preempt_count_add(-1);
	return false;
}

bool spin_is_locked(spinlock_t *lock) { return lock->locked.load() != 0; }

void spin_lock_irq(spinlock_t *lock)
{
	__irq_disable_count_add(1);
	spin_lock(lock);
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	__irq_disable_count_add(-1);
}

unsigned long __spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags = __local_irq_save();
	spin_lock(lock);
	return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock(lock);
	local_irq_restore(flags);
}

// The saved "flags" word records that this section disabled interrupts; restore re-enables.
unsigned long __local_irq_save(void)
{
	__irq_disable_count_add(1);
	return 1;
}

void local_irq_restore(unsigned long flags)
{
	if (flags)
		__irq_disable_count_add(-1);
}

void local_irq_disable(void) { __irq_disable_count_add(1); }
void local_irq_enable(void) { __irq_disable_count_add(-1); }
