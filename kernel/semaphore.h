// Counting semaphores, mutexes and read-write semaphores. Waiters are served first come, first
// served; a semaphore's (and so a mutex's) count that falls free may also go to a task arriving
// at that moment, ahead of the queued waiters, but never for longer than a bound on how long the
// first of them waits (kernel/semaphore.cpp says why). Read-write semaphores are strictly in
// order. Every acquiring call may sleep and trips the sleep check in atomic context; up(),
// mutex_unlock() and the rwsem releases are safe in every context.
#pragma once

#include "kernel/list.h"
#include "kernel/spinlock.h"

// The guard of a primitive's own fields: a host lock word that only the platform operates.
// Never counts as a held spin lock; held only for a few instructions, never across a sleep.
struct raw_guard {
	std::atomic<int> locked{0};
};

struct semaphore {
	raw_guard guard; // the wait list, and every increase of count
	std::atomic<unsigned int> count;
	struct list_head wait_list;
};

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
// 0 when taken, -EINTR when a signal ended the wait (nothing taken).
int down_interruptible(struct semaphore *sem);
// 0 when taken, -EINTR when a fatal signal (SIGKILL) ended the wait; other signals do not.
int down_killable(struct semaphore *sem);
// 0 when taken, 1 when it would have had to wait (kernel convention). Never sleeps.
int down_trylock(struct semaphore *sem);
// 0 when taken, -ETIME when timeout jiffies passed first.
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);

struct task_struct;

struct mutex {
	struct semaphore sem;
	std::atomic<struct task_struct *> owner;
};

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
// 0 when taken, -EINTR when a signal ended the wait.
int mutex_lock_interruptible(struct mutex *lock);
// 1 when taken, 0 when busy. Never sleeps.
int mutex_trylock(struct mutex *lock);
// REQUIRES: the caller holds lock (a release by another task is reported as a bug).
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);

struct rw_semaphore {
	raw_guard guard;
	long count; // > 0: readers, -1: a writer, 0: free
	struct list_head wait_list;
};

void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem); // 1 when taken
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem); // 1 when taken
void up_write(struct rw_semaphore *sem);
