#include <sched.h>

#include <atomic>
#include <chrono>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/spin_wait.h"

#include "kernel/host_lock.h"

namespace {

using sem_clock = std::chrono::steady_clock;

struct sem_waiter {
	struct list_head list;
	struct task_struct *task;
	sem_clock::time_point queued_at;
	std::atomic<bool> up;	  // the count was handed to this waiter
	std::atomic<bool> first;  // the waiter is at the head of the queue
	std::atomic<bool> nudged; // something changed for the waiter: look again
};

// Takes a free count: true when it did. Counts are made only under the guard; one is taken
// wherever it is seen, so spinners look at the count without the guard and leave it to the
// releaser.
bool __sem_try_take(struct semaphore *sem)
{
	unsigned int c = sem->count.load(std::memory_order_relaxed);
	while (c > 0)
		if (sem->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed))
			return true;
	return false;
}

// REQUIRES: guard held, w queued. Wakes w if it sleeps; once per change.
void __sem_nudge(sem_waiter *w)
{
	if (!w->nudged.exchange(true, std::memory_order_acq_rel))
		wake_up_process(w->task);
}

// REQUIRES: guard held, w queued. True when w is among the first SEM_AWAKE_WAITERS waiters.
bool __sem_in_window(struct semaphore *sem, sem_waiter *w)
{
	int i = 0;
	sem_waiter *x;
	list_for_each_entry(x, &sem->wait_list, list)
	{
		if (x == w)
			return true;
		if (++i >= tuning::SEM_AWAKE_WAITERS)
			return false;
	}
	return false;
}

// REQUIRES: guard held. A waiter has left the queue: the new head learns it is first (a count
// may be waiting for it), and the waiter that has just moved into the awake window is woken.
void __sem_queue_changed(struct semaphore *sem)
{
	int i = 0;
	sem_waiter *x;
	list_for_each_entry(x, &sem->wait_list, list)
	{
		if (i == 0) {
			x->first.store(true, std::memory_order_release);
			__sem_nudge(x);
		} else if (i == tuning::SEM_AWAKE_WAITERS - 1) {
			__sem_nudge(x);
			break;
		}
		i++;
	}
}

// REQUIRES: guard held, w queued. Leaves the queue.
void __sem_leave(struct semaphore *sem, sem_waiter *w)
{
	list_del(&w->list);
	__sem_queue_changed(sem);
}

// Waiters queue first come, first served, and the first of them takes the next count. The
// first few stay awake, looking for their turn, so that a count made by a holder that let go
// within microseconds is taken within microseconds too, not after a host wake-up; each sleeps
// again once its look has found nothing, and is woken when it moves into that window or to the
// head. A task that arrives while a count is free takes it, also ahead of the waiters (as the
// kernel's mutexes let a running task take the lock from a waiter that has yet to run): a host
// thread that holds the semaphore can be preempted at any instruction, which a kernel task
// inside a short section under it is not, and a count reserved for a waiter the host has not
// put back on a processor would leave the semaphore idle meanwhile, with every task behind
// waiting too. A waiter that has waited SEM_HANDOFF_AFTER is handed the next count directly, so
// that none waits behind newcomers for ever.
// Whether a signal ends a wait in state: any pending one for an interruptible wait, only a
// fatal one for a killable wait.
bool __sem_signalled(unsigned int state, struct task_struct *t)
{
	if (state & TASK_INTERRUPTIBLE)
		return signal_pending(t);
	if (state & TASK_WAKEKILL)
		return fatal_signal_pending(t);
	return false;
}

int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	if (likely(__sem_try_take(sem)))
		return 0;
	// Spin a little before queueing: holders let go within a microsecond or two. Not while
	// spinners already take most processors: the holder may be among those left without one.
	if (!spin_detail::crowded()) {
		spin_detail::spinner_scope looking;
		for (int spin = 0; spin < tuning::SEM_SPIN_ROUNDS; spin++) {
			for (int i = 0; i < tuning::SEM_SPIN_PAUSES; i++)
				cpu_relax();
			if (__sem_try_take(sem))
				return 0;
		}
	}
	raw_guard_lock(&sem->guard);
	if (__sem_try_take(sem)) {
		raw_guard_unlock(&sem->guard);
		return 0;
	}
	sem_waiter w;
	w.task = current;
	w.queued_at = sem_clock::now();
	w.up.store(false, std::memory_order_relaxed);
	w.first.store(list_empty(&sem->wait_list), std::memory_order_relaxed);
	w.nudged.store(false, std::memory_order_relaxed);
	list_add_tail(&w.list, &sem->wait_list);
	const bool timed = timeout != MAX_SCHEDULE_TIMEOUT;
	bool look = !timed;
	for (;;) {
		if (w.up) {
			raw_guard_unlock(&sem->guard);
			return 0;
		}
		if (w.first && __sem_try_take(sem)) {
			__sem_leave(sem, &w);
			raw_guard_unlock(&sem->guard);
			return 0;
		}
		if (__sem_signalled(state, w.task)) {
			__sem_leave(sem, &w);
			raw_guard_unlock(&sem->guard);
			return -EINTR;
		}
		if (timeout <= 0) {
			__sem_leave(sem, &w);
			raw_guard_unlock(&sem->guard);
			return -ETIME;
		}
		bool nudged = w.nudged.exchange(false, std::memory_order_relaxed);
		if (!timed && (look || nudged) && __sem_in_window(sem, &w)) {
			raw_guard_unlock(&sem->guard);
			look = spin_wait(
				[&w, sem, state] {
					return w.up.load(std::memory_order_acquire) ||
					       w.nudged.load(std::memory_order_acquire) ||
					       (w.first.load(std::memory_order_acquire) &&
						sem->count.load(std::memory_order_relaxed) > 0) ||
					       __sem_signalled(state, w.task);
				},
				tuning::SEM_QUEUED_LOOK);
			raw_guard_lock(&sem->guard);
			continue;
		}
		__set_current_state(state);
		raw_guard_unlock(&sem->guard);
		timeout = schedule_timeout(timeout);
		raw_guard_lock(&sem->guard);
		look = false;
	}
}

} // namespace

void sema_init(struct semaphore *sem, int val)
{
	raw_guard_init(&sem->guard);
	sem->count.store((unsigned int)val);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem)
{
	might_sleep();
	__down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
	might_sleep();
	return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
	might_sleep();
	return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_trylock(struct semaphore *sem) { return __sem_try_take(sem) ? 0 : 1; }

int down_timeout(struct semaphore *sem, long timeout)
{
	might_sleep();
	return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

void up(struct semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count.fetch_add(1, std::memory_order_release);
	} else {
		sem_waiter *w = list_first_entry(&sem->wait_list, sem_waiter, list);
		if (sem_clock::now() - w->queued_at >= tuning::SEM_HANDOFF_AFTER) {
			w->up.store(true, std::memory_order_release);
			// w may be gone once up is seen; the task is not.
			struct task_struct *t = w->task;
			list_del(&w->list);
			__sem_queue_changed(sem);
			wake_up_process(t);
		} else {
			sem->count.fetch_add(1, std::memory_order_release);
			__sem_nudge(w);
		}
	}
	raw_guard_unlock(&sem->guard);
}

// ---------------------------------------------------------------- mutex

void mutex_init(struct mutex *lock)
{
	sema_init(&lock->sem, 1);
	lock->owner.store(nullptr);
}

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	__down_common(&lock->sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	lock->owner.store(current);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	might_sleep();
	int ret = __down_common(&lock->sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	if (ret)
		return -EINTR;
	lock->owner.store(current);
	return 0;
}

int mutex_trylock(struct mutex *lock)
{
	if (down_trylock(&lock->sem))
		return 0;
	lock->owner.store(current);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	if (lock->owner.load() != current)
		printk(KERN_ERR "BUG: mutex_unlock of a mutex not held by %s (pid %d)\n", current->comm, current->pid);
	lock->owner.store(nullptr);
	up(&lock->sem);
}

bool mutex_is_locked(struct mutex *lock) { return lock->owner.load() != nullptr; }

// ---------------------------------------------------------------- rw semaphore

namespace {
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	bool writer;
	bool granted;
};

// REQUIRES: guard held. Grants the lock to the waiters at the head that can have it now.
void __rwsem_grant(struct rw_semaphore *sem)
{
	while (!list_empty(&sem->wait_list)) {
		rwsem_waiter *w = list_first_entry(&sem->wait_list, rwsem_waiter, list);
		if (w->writer) {
			if (sem->count != 0)
				return;
			sem->count = -1;
		} else {
			if (sem->count < 0)
				return;
			sem->count++;
		}
		list_del(&w->list);
		w->granted = true;
		wake_up_process(w->task);
		if (w->writer)
			return;
	}
}

void __rwsem_down(struct rw_semaphore *sem, bool writer)
{
	might_sleep();
	raw_guard_lock(&sem->guard);
	if (list_empty(&sem->wait_list) && (writer ? sem->count == 0 : sem->count >= 0)) {
		sem->count = writer ? -1 : sem->count + 1;
		raw_guard_unlock(&sem->guard);
		return;
	}
	rwsem_waiter w;
	w.task = current;
	w.writer = writer;
	w.granted = false;
	list_add_tail(&w.list, &sem->wait_list);
	while (!w.granted) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		raw_guard_unlock(&sem->guard);
		schedule();
		raw_guard_lock(&sem->guard);
	}
	raw_guard_unlock(&sem->guard);
}
} // namespace

void init_rwsem(struct rw_semaphore *sem)
{
	raw_guard_init(&sem->guard);
	sem->count = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(struct rw_semaphore *sem) { __rwsem_down(sem, false); }
void down_write(struct rw_semaphore *sem) { __rwsem_down(sem, true); }

int down_read_trylock(struct rw_semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	int ok = list_empty(&sem->wait_list) && sem->count >= 0;
	if (ok)
		sem->count++;
	raw_guard_unlock(&sem->guard);
	return ok;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	int ok = sem->count == 0;
	if (ok)
		sem->count = -1;
	raw_guard_unlock(&sem->guard);
	return ok;
}

void up_read(struct rw_semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	sem->count--;
	__rwsem_grant(sem);
	raw_guard_unlock(&sem->guard);
}

void up_write(struct rw_semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	sem->count = 0;
	__rwsem_grant(sem);
	raw_guard_unlock(&sem->guard);
}
