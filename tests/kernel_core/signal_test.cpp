// Signal delivery decided by the target's handler table: a slot that reads SIG_IGN, or SIG_DFL
// for a signal ignored by default, drops the signal as it is sent. SIGKILL and SIGSTOP are no
// exception once kernel code has written SIG_IGN over them.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <vector>

#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/wait.h"

namespace {

void a_handler(int) {}

void set_slot(struct task_struct *t, int sig, __sighandler_t h)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	t->sighand->action[sig - 1].sa.sa_handler = h;
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

bool has_pending(struct task_struct *t, int sig) { return (t->pending_signals.load() >> (sig - 1)) & 1; }

// A task asleep interruptibly until released; its wait's result is kept.
struct sleeper {
	wait_queue_head_t wq;
	std::atomic<bool> released{false};
	std::atomic<long> result{1};
	struct task_struct *task = nullptr;

	explicit sleeper(const task_start_args &a = {})
	{
		init_waitqueue_head(&wq);
		task = task_start(
			[this] {
				result = wait_event_interruptible(wq, released.load());
				return 0;
			},
			a);
		// Asleep, or about to be: a signal or a release from here on is not lost either way.
		for (int i = 0; i < 1000000 && task_state(task) != TASK_INTERRUPTIBLE; i++)
			sched_yield();
	}
	// The wait's result once it has ended: by itself (a delivered signal ends it) or, when it
	// still sleeps after a long look, released. -ERESTARTSYS for a signal, 0 for the release.
	long finish()
	{
		for (int i = 0; i < 200000 && result.load() == 1; i++)
			sched_yield();
		released = true;
		wake_up_all(&wq);
		task_join(task);
		task = nullptr;
		return result.load();
	}
	// Releases a wait that must still be asleep; its result (0 when no signal ended it).
	long release()
	{
		released = true;
		wake_up_all(&wq);
		task_join(task);
		task = nullptr;
		return result.load();
	}
	~sleeper()
	{
		if (task)
			release();
	}
};

TEST(SignalDelivery, TheTargetsSlotDecidesForEverySignalKillAndStopIncluded)
{
	struct row {
		int sig;
		__sighandler_t slot;
		bool delivered;
	} rows[] = {
		{SIGKILL, SIG_DFL, true},
		{SIGKILL, SIG_IGN, false},
		{SIGSTOP, SIG_DFL, true},
		{SIGSTOP, SIG_IGN, false},
		{SIGTERM, SIG_DFL, true},
		{SIGUSR1, SIG_IGN, false},
		{SIGUSR1, a_handler, true},
		{SIGCHLD, SIG_DFL, false}, // ignored by default
		{SIGCONT, SIG_DFL, false},
		{SIGURG, SIG_DFL, false},
		{SIGWINCH, SIG_DFL, false},
		{SIGCHLD, a_handler, true},
		{SIGWINCH, SIG_IGN, false},
		{64, SIG_DFL, true},
		{64, SIG_IGN, false},
	};
	for (const row &r : rows) {
		std::string what = std::to_string(r.sig) + (r.slot == SIG_IGN ? " ignored" : r.slot == SIG_DFL ? " default" : " handled");
		SCOPED_TRACE(what);
		sleeper s;
		set_slot(s.task, r.sig, r.slot);
		EXPECT_EQ(sig_ignored(s.task, r.sig), !r.delivered);
		EXPECT_EQ(send_sig(r.sig, s.task, 0), 0) << "a dropped signal is no failure";
		EXPECT_EQ(has_pending(s.task, r.sig), r.delivered);
		EXPECT_EQ(signal_pending(s.task), r.delivered);
		EXPECT_EQ(fatal_signal_pending(s.task), r.delivered && r.sig == SIGKILL);
		EXPECT_EQ(r.delivered ? s.finish() : s.release(), r.delivered ? -ERESTARTSYS : 0)
			<< "only a delivered signal ends the sleep";
	}
	EXPECT_EQ(send_sig(0, current, 0), -EINVAL);
	EXPECT_EQ(send_sig(65, current, 0), -EINVAL);
}

// The table belongs to the process: SIG_IGN written over SIGKILL by one of its threads makes
// every thread deaf to a kill of the process, and SIG_DFL put back makes it reach them all.
TEST(SignalDelivery, AKillOfAProcessFollowsItsSharedTable)
{
	sleeper leader;
	task_start_args a;
	a.parent = leader.task;
	a.new_process = false;
	sleeper thread(a);
	ASSERT_EQ(thread.task->tgid, leader.task->tgid);
	ASSERT_EQ(thread.task->sighand, leader.task->sighand);

	set_slot(thread.task, SIGKILL, SIG_IGN);
	EXPECT_EQ(kill_pid_tgid(leader.task->tgid, SIGKILL), 0);
	for (struct task_struct *t : {leader.task, thread.task}) {
		EXPECT_FALSE(fatal_signal_pending(t));
		EXPECT_EQ(task_state(t), (unsigned int)TASK_INTERRUPTIBLE) << "still asleep";
	}

	set_slot(thread.task, SIGKILL, SIG_DFL);
	EXPECT_EQ(kill_pid_tgid(leader.task->tgid, SIGKILL), 0);
	for (struct task_struct *t : {leader.task, thread.task})
		EXPECT_TRUE(fatal_signal_pending(t));
	EXPECT_EQ(thread.finish(), -ERESTARTSYS);
	EXPECT_EQ(leader.finish(), -ERESTARTSYS);
}

// A killable wait for a semaphore: a signal the task handles leaves it waiting (the count that
// comes later is taken), a kill ends it with -EINTR.
TEST(SignalDelivery, AKillableSemaphoreWaitEndsOnlyForAKill)
{
	struct row {
		int sig;
		long result;
	} rows[] = {{SIGUSR1, 0}, {SIGTERM, 0}, {SIGKILL, -EINTR}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.sig);
		struct semaphore sem;
		sema_init(&sem, 0);
		std::atomic<long> result{1};
		struct task_struct *t = task_start([&] {
			result = down_killable(&sem);
			return 0;
		}, task_start_args{});
		for (int i = 0; i < 1000000 && !(task_state(t) & TASK_NORMAL); i++)
			sched_yield();
		if (r.sig != SIGKILL)
			set_slot(t, r.sig, a_handler);
		ASSERT_EQ(send_sig(r.sig, t, 0), 0);
		EXPECT_TRUE(signal_pending(t));
		// A wait the signal ends has ended by now; one it does not end still waits.
		for (int i = 0; i < 200000 && result.load() == 1; i++)
			sched_yield();
		up(&sem);
		task_join(t);
		EXPECT_EQ(result.load(), r.result);
	}
}

} // namespace
