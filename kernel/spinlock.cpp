#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "kernel/spin_wait.h"

#include "kernel/host_lock.h"
#include "kernel/spinlock.h"

void __lock_word_wait(std::atomic<int> *word)
{
	// A short spin usually wins against a holder that is running.
	for (int spins = 0; spins < tuning::LOCK_WORD_SPINS; spins++) {
		cpu_relax();
		if (word->load(std::memory_order_relaxed) == 0 && lock_word_try(word))
			return;
	}
	// Marked contended before parking, so that the release knows to wake; whoever takes the
	// word this way keeps it marked, which costs at most one needless wake-up.
	while (word->exchange(2, std::memory_order_acquire) != 0)
		syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void __lock_word_wake(std::atomic<int> *word)
{
	syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void spin_lock_init(spinlock_t *lock) { lock->locked.store(0); }

void spin_lock(spinlock_t *lock)
{
	__preempt_count_add(1);
	lock_word_acquire(&lock->locked);
}

void spin_unlock(spinlock_t *lock)
{
	lock_word_release(&lock->locked);
	__preempt_count_add(-1);
}

bool spin_trylock(spinlock_t *lock)
{
	__preempt_count_add(1);
	if (lock_word_try(&lock->locked))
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
