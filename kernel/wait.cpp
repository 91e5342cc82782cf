/*
 * Keeps lists of waiting tasks and builds counted completions on top of them. A waiter links its
 * entry and sets its task state in one guarded step, tests its condition, sleeps if that fails,
 * and unlinks itself at the end; wakers walk the list but leave entries linked. Completions share
 * the queue's guard for their count, so testing the count and changing it cannot interleave with a
 * wake-up.
 */
#include <sched.h>

#include "kernel/host_lock.h"
#include "kernel/wait.h"

void init_waitqueue_head(wait_queue_head_t *wq)
{
	raw_guard_init(&wq->guard);
	INIT_LIST_HEAD(&wq->head);
}

void init_wait_entry(struct wait_queue_entry *w, unsigned int flags)
{
	w->flags = flags;
	w->task = current;
	INIT_LIST_HEAD(&w->entry);
}

// Non-exclusive entries go to the front and exclusive ones to the back, so a wake-up reaches every
// non-exclusive waiter before its exclusive quota can end the walk. An entry still linked from an
// earlier round keeps its place, and only the task state is set again.
static void __prepare(wait_queue_head_t *wq, struct wait_queue_entry *w, unsigned int state, bool exclusive)
{
	raw_guard_lock(&wq->guard);
	if (list_empty(&w->entry)) {
		if (exclusive) {
			w->flags |= WQ_FLAG_EXCLUSIVE;
			list_add_tail(&w->entry, &wq->head);
		} else if (w->flags & WQ_FLAG_EXCLUSIVE) {
			list_add_tail(&w->entry, &wq->head);
		} else {
			list_add(&w->entry, &wq->head);
		}
	}
	// The state is set while the entry is visible to wakers, before the caller tests its condition.
	__set_current_state(state);
	raw_guard_unlock(&wq->guard);
}

void prepare_to_wait(wait_queue_head_t *wq, struct wait_queue_entry *w, unsigned int state)
{
	__prepare(wq, w, state, false);
}

void prepare_to_wait_exclusive(wait_queue_head_t *wq, struct wait_queue_entry *w, unsigned int state)
{
	__prepare(wq, w, state, true);
}

void finish_wait(wait_queue_head_t *wq, struct wait_queue_entry *w)
{
	// Wakers never unlink, so an entry living on the waiter's stack must come off here before its
	// frame goes away.
	__set_current_state(TASK_RUNNING);
	raw_guard_lock(&wq->guard);
	if (!list_empty(&w->entry))
		list_del_init(&w->entry);
	raw_guard_unlock(&wq->guard);
}

bool waitqueue_active(wait_queue_head_t *wq)
{
	raw_guard_lock(&wq->guard);
	bool active = !list_empty(&wq->head);
	raw_guard_unlock(&wq->guard);
	return active;
}

void __wake_up(wait_queue_head_t *wq, unsigned int state, int nr)
{
	raw_guard_lock(&wq->guard);
	struct wait_queue_entry *w;
	list_for_each_entry(w, &wq->head, entry)
	{
		bool woke = wake_up_state(w->task, state);
		// Only an exclusive waiter that really woke uses up nr. With two non-exclusive and three
		// exclusive sleepers, nr = 1 wakes three tasks; nr = 0 never breaks, so all are tried.
		if (woke && (w->flags & WQ_FLAG_EXCLUSIVE) && nr > 0 && --nr == 0)
			break;
	}
	raw_guard_unlock(&wq->guard);
}

// ---------------------------------------------------------------- completions
//
// `done` is guarded by the wait queue's own guard, and complete() wakes the waiters while it
// still holds it: a waiter that sees `done` can only return (and free an on-stack completion)
// after complete() has stopped touching the completion.

static void __wake_up_locked(wait_queue_head_t *wq, unsigned int state, int nr)
{
	struct wait_queue_entry *w;
	list_for_each_entry(w, &wq->head, entry)
	{
		bool woke = wake_up_state(w->task, state);
		if (woke && (w->flags & WQ_FLAG_EXCLUSIVE) && nr > 0 && --nr == 0)
			break;
	}
}

void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

void reinit_completion(struct completion *x)
{
	raw_guard_lock(&x->wait.guard);
	x->done = 0;
	raw_guard_unlock(&x->wait.guard);
}

void complete(struct completion *x)
{
	raw_guard_lock(&x->wait.guard);
	// ~0u means completed for good: counting past it would wrap to 0.
	if (x->done != ~0u)
		x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	raw_guard_unlock(&x->wait.guard);
}

void complete_all(struct completion *x)
{
	raw_guard_lock(&x->wait.guard);
	x->done = ~0u;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	raw_guard_unlock(&x->wait.guard);
}

bool try_wait_for_completion(struct completion *x)
{
	raw_guard_lock(&x->wait.guard);
	bool ok = x->done > 0;
	// After complete_all the count is not consumed, so waits keep succeeding until
	// reinit_completion.
	if (ok && x->done != ~0u)
		x->done--;
	raw_guard_unlock(&x->wait.guard);
	return ok;
}

bool completion_done(struct completion *x)
{
	raw_guard_lock(&x->wait.guard);
	bool ok = x->done > 0;
	raw_guard_unlock(&x->wait.guard);
	return ok;
}
static long __wait_completion(struct completion *x, unsigned int state, long timeout)
{
	// The condition itself takes one count, so two waiters cannot both return on a single
	// complete().
	return __wait_event_cond(&x->wait, [x] { return try_wait_for_completion(x); }, state, timeout, true);
}

void wait_for_completion(struct completion *x) { __wait_completion(x, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
void wait_for_completion_io(struct completion *x) { wait_for_completion(x); }

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	long r = __wait_completion(x, TASK_UNINTERRUPTIBLE, (long)timeout);
	return r > 0 ? (unsigned long)r : 0;
}

int wait_for_completion_interruptible(struct completion *x)
{
	long r = __wait_completion(x, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	// Remaining jiffies collapse to 0; only the negative signal result passes through.
	return r < 0 ? (int)r : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return __wait_completion(x, TASK_INTERRUPTIBLE, (long)timeout);
}
