#include <sched.h>

#include <atomic>
#include <chrono>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/spin_wait.h"

#include "kernel/host_lock.h"

namespace {

struct sem_waiter {
	struct list_head list;
	struct task_struct *task;
	std::atomic<bool> up;
};

// Waits FIFO for a count; the releasing up() hands the count straight to the first waiter.
int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	raw_guard_lock(&sem->guard);
	if (likely(sem->count > 0)) {
		sem->count--;
		raw_guard_unlock(&sem->guard);
		return 0;
	}
	// Spin a little before sleeping, as long as nobody sleeps on it yet (sleepers keep their
	// first-come order and hand-off).
	for (int spin = 0; spin < tuning::SEM_SPIN_ROUNDS && list_empty(&sem->wait_list); spin++) {
		raw_guard_unlock(&sem->guard);
		for (int i = 0; i < tuning::SEM_SPIN_PAUSES; i++)
			cpu_relax();
		raw_guard_lock(&sem->guard);
		if (sem->count > 0 && list_empty(&sem->wait_list)) {
			sem->count--;
			raw_guard_unlock(&sem->guard);
			return 0;
		}
	}
	sem_waiter w;
	w.task = current;
	w.up.store(false, std::memory_order_relaxed);
	list_add_tail(&w.list, &sem->wait_list);
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		raw_guard_unlock(&sem->guard);
		// Queued behind others, the waiter stays awake for its hand-off: one to a sleeping
		// waiter would make everyone queued behind it wait out a host wake-up too. Ends early
		// on a signal; the loop below then gives up the place in the queue.
		spin_wait(
			[&w, state] {
				return w.up.load(std::memory_order_acquire) ||
				       ((state & TASK_INTERRUPTIBLE) && signal_pending(w.task));
			},
			tuning::SEM_QUEUED_LOOK);
		raw_guard_lock(&sem->guard);
		if (w.up) {
			raw_guard_unlock(&sem->guard);
			return 0;
		}
	}
	for (;;) {
		if ((state & TASK_INTERRUPTIBLE) && signal_pending(w.task)) {
			list_del(&w.list);
			raw_guard_unlock(&sem->guard);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&w.list);
			raw_guard_unlock(&sem->guard);
			return -ETIME;
		}
		__set_current_state(state);
		raw_guard_unlock(&sem->guard);
		timeout = schedule_timeout(timeout);
		raw_guard_lock(&sem->guard);
		if (w.up) {
			raw_guard_unlock(&sem->guard);
			return 0;
		}
	}
}

} // namespace

void sema_init(struct semaphore *sem, int val)
{
	raw_guard_init(&sem->guard);
	sem->count = (unsigned int)val;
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
	return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_trylock(struct semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	int busy = 1;
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_guard_unlock(&sem->guard);
	return busy;
}

int down_timeout(struct semaphore *sem, long timeout)
{
	might_sleep();
	return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

void up(struct semaphore *sem)
{
	raw_guard_lock(&sem->guard);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		sem_waiter *w = list_first_entry(&sem->wait_list, sem_waiter, list);
		list_del(&w->list);
		struct task_struct *t = w->task;
		w->up.store(true, std::memory_order_release);
		// w may be gone once up is seen; the task is not.
		wake_up_process(t);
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
