// Wait queues and completions.
//
// wait_event*(wq, condition) evaluate condition repeatedly in the waiting task until it holds,
// following the set-state / test / schedule protocol, so a wake_up() after the condition became
// true is never lost. They may sleep. wake_up*() and complete*() are safe in every context.
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"

struct wait_queue_entry {
	unsigned int flags; // WQ_FLAG_EXCLUSIVE
	struct task_struct *task;
	struct list_head entry;
};
#define WQ_FLAG_EXCLUSIVE 0x01

typedef struct wait_queue_head {
	raw_guard guard;
	struct list_head head;
} wait_queue_head_t;

void init_waitqueue_head(wait_queue_head_t *wq);
void init_wait_entry(struct wait_queue_entry *w, unsigned int flags);
// Queues w (if not queued yet) and sets the current state.
void prepare_to_wait(wait_queue_head_t *wq, struct wait_queue_entry *w, unsigned int state);
void prepare_to_wait_exclusive(wait_queue_head_t *wq, struct wait_queue_entry *w, unsigned int state);
// Sets TASK_RUNNING and unqueues w.
void finish_wait(wait_queue_head_t *wq, struct wait_queue_entry *w);
bool waitqueue_active(wait_queue_head_t *wq);

// Wakes every non-exclusive waiter in the given states and at most nr exclusive ones (0 = all).
void __wake_up(wait_queue_head_t *wq, unsigned int state, int nr);
#define wake_up(wq) __wake_up(wq, TASK_NORMAL, 1)
#define wake_up_all(wq) __wake_up(wq, TASK_NORMAL, 0)
#define wake_up_nr(wq, nr) __wake_up(wq, TASK_NORMAL, nr)
#define wake_up_interruptible(wq) __wake_up(wq, TASK_INTERRUPTIBLE, 1)
#define wake_up_interruptible_all(wq) __wake_up(wq, TASK_INTERRUPTIBLE, 0)

// The core of the wait_event family: waits in state until cond() holds, a signal arrives (when
// state is interruptible) or timeout jiffies pass. Returns: -ERESTARTSYS on a signal; 0 when the
// time ran out with cond() still false; otherwise the jiffies left, at least 1.
template <typename Cond>
long __wait_event_cond(wait_queue_head_t *wq, Cond &&cond, unsigned int state, long timeout, bool exclusive)
{
	might_sleep();
	if (cond())
		return timeout > 0 ? timeout : 1;
	struct wait_queue_entry w;
	init_wait_entry(&w, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	long ret = timeout;
	for (;;) {
		prepare_to_wait(wq, &w, state);
		if (cond()) {
			if (ret <= 0)
				ret = 1;
			break;
		}
		if ((state & TASK_INTERRUPTIBLE) && signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		ret = schedule_timeout(ret);
		if (ret == 0) {
			ret = cond() ? 1 : 0;
			break;
		}
	}
	finish_wait(wq, &w);
	return ret;
}

#define wait_event(wq, condition) \
	((void)__wait_event_cond(&(wq), [&]() -> bool { return (condition); }, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, false))
#define wait_event_timeout(wq, condition, timeout) \
	__wait_event_cond(&(wq), [&]() -> bool { return (condition); }, TASK_UNINTERRUPTIBLE, (timeout), false)
// 0 when condition holds, -ERESTARTSYS on a signal.
#define wait_event_interruptible(wq, condition)                                                              \
	((int)({                                                                                             \
		long __r = __wait_event_cond(&(wq), [&]() -> bool { return (condition); }, TASK_INTERRUPTIBLE, \
					     MAX_SCHEDULE_TIMEOUT, false);                                  \
		__r < 0 ? __r : 0;                                                                           \
	}))
#define wait_event_interruptible_timeout(wq, condition, timeout) \
	__wait_event_cond(&(wq), [&]() -> bool { return (condition); }, TASK_INTERRUPTIBLE, (timeout), false)
#define wait_event_interruptible_exclusive(wq, condition)                                                   \
	((int)({                                                                                            \
		long __r = __wait_event_cond(&(wq), [&]() -> bool { return (condition); }, TASK_INTERRUPTIBLE, \
					     MAX_SCHEDULE_TIMEOUT, true);                                   \
		__r < 0 ? __r : 0;                                                                          \
	}))

struct completion {
	unsigned int done; // guarded by wait.guard
	wait_queue_head_t wait;
};

void init_completion(struct completion *x);
void reinit_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// Jiffies left (at least 1) when completed, 0 on timeout.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
// 0 when completed, -ERESTARTSYS on a signal.
int wait_for_completion_interruptible(struct completion *x);
// Jiffies left when completed, 0 on timeout, -ERESTARTSYS on a signal.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
