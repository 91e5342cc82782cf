// Processes and signals: the process tree, exit codes, task names, and kill ending
// interruptible waits in the target according to its handlers.
#include <signal.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// Spins (yielding) until t sleeps interruptibly: the wait under test has really begun.
void wait_until_sleeping(struct task_struct *t)
{
	// There is no timeout: a task that does not reach this state hangs the test.
	while (task_state(t) != TASK_INTERRUPTIBLE)
		sched_yield();
}

TEST(Process, TreeIdsAndExitCodes)
{
	pid_t me = sys_getpid();
	std::atomic<pid_t> child_pid{0}, child_ppid{0}, thread_tgid{0}, thread_tid{0}, grandchild_ppid{0};
	// sibling_descends starts as true, so the false expected below must have been written by the
	// grandchild.
	std::atomic<bool> grandchild_descends{false}, sibling_descends{true};
	sim_task sibling = spawn_process([]() -> int { return 0; });
	// Read before the wait; it serves as the id of a process that is no ancestor of the
	// grandchild.
	pid_t sibling_tgid = sibling.tgid();
	ASSERT_EQ(0, sibling.wait());

	sim_task child = spawn_process(
		[&]() -> int {
			child_pid = sys_getpid();
			child_ppid = sys_getppid();
			sim_task t = spawn_thread([&]() -> int {
				thread_tgid = sys_getpid();
				thread_tid = sys_gettid();
				return 5;
			});
			int thread_rc = t.wait();
			sim_task g = spawn_process([&]() -> int {
				grandchild_ppid = sys_getppid();
				grandchild_descends = task_is_descendant_of(current, me);
				sibling_descends = task_is_descendant_of(current, sibling_tgid);
				return 0;
			});
			// Joins both results in one exit code: thread 5 and grandchild 0 give 5 * 10 + 0 = 50.
			return thread_rc * 10 + g.wait();
		},
		{"child"});
	pid_t pid = child.pid();
	EXPECT_EQ(pid, child.tgid());
	EXPECT_EQ(50, child.wait());
	EXPECT_EQ(pid, child_pid.load());
	EXPECT_EQ(me, child_ppid.load());
	EXPECT_EQ(pid, thread_tgid.load());
	EXPECT_NE(pid, thread_tid.load());
	EXPECT_EQ(pid, grandchild_ppid.load());
	EXPECT_TRUE(grandchild_descends.load());
	EXPECT_FALSE(sibling_descends.load());
	// Signal 0 only asks whether the target exists, and the child has been waited for.
	EXPECT_EQ(-1, sys_kill(pid, 0)); // gone
	EXPECT_EQ(ESRCH, errno);
}

TEST(Process, NamesAreCutLikePrSetName)
{
	// TASK_COMM_LEN is 16, room for 15 characters and the terminator, so the name is cut after
	// "a-rather-long-t". Exit code 1 means a call failed, 2 a wrong name.
	sim_task t = spawn_process([]() -> int {
		char name[TASK_COMM_LEN];
		if (sys_set_comm("a-rather-long-task-name") != 0 || sys_get_comm(name) != 0)
			return 1;
		return strcmp(name, "a-rather-long-t") == 0 && strcmp(current->comm, name) == 0 ? 0 : 2;
	}, {"short"});
	EXPECT_EQ(0, t.wait());
}

TEST(Signals, KillEndsInterruptibleWaitsInTheTarget)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	std::atomic<struct task_struct *> waiter{nullptr};
	// 1 is a value the wait does not return, so it marks a result not yet written.
	std::atomic<int> queue_result{1};
	sim_task child = spawn_process([&]() -> int {
		sim_task t = spawn_thread([&]() -> int {
			waiter = current;
			// The condition is constantly false, so only a signal can end this wait.
			queue_result = wait_event_interruptible(wq, false);
			return 0;
		});
		int r = down_interruptible(&sem);
		t.wait();
		return r;
	});
	wait_until_sleeping(child.task());
	// The thread publishes its task before it sleeps, so the pointer must be seen first and the
	// sleeping state after it.
	while (!waiter.load())
		sched_yield();
	wait_until_sleeping(waiter.load());
	// Fatal by default and no handler: every thread of the process is woken.
	ASSERT_EQ(0, sys_kill(child.pid(), SIGTERM));
	// The two waits report the same signal differently: down_interruptible gives -EINTR,
	// wait_event_interruptible -ERESTARTSYS.
	EXPECT_EQ(-EINTR, child.wait());
	EXPECT_EQ(-ERESTARTSYS, queue_result.load());
}

void test_handler(int) {}

// Each row sends one signal to a process with two blocked threads and looks at which of them has
// it pending: both when it is fatal, the leader alone when a handler is set, neither when it is
// ignored.
TEST(Signals, DeliveryFollowsTheHandlerTable)
{
	struct row {
		const char *name;
		int sig;
		__sighandler_t handler;
		bool leader_gets, thread_gets;
	} rows[] = {
		{"fatal by default", SIGUSR1, SIG_DFL, true, true},
		{"ignored", SIGUSR1, SIG_IGN, false, false},
		{"ignored by default", SIGCHLD, SIG_DFL, false, false},
		{"with a handler", SIGUSR2, test_handler, true, false},
		{"kill cannot be ignored", SIGKILL, SIG_IGN, true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct semaphore ready, done;
		sema_init(&ready, 0);
		sema_init(&done, 0);
		std::atomic<struct task_struct *> thread{nullptr};
		sim_task child = spawn_process([&]() -> int {
			// A handler for SIGKILL cannot be set, so that row sends it with no attempt.
			if (r.sig != SIGKILL)
				sys_signal(r.sig, r.handler);
			sim_task t = spawn_thread([&]() -> int {
				// Stored before the up, so the pointer is set once the test's down returns.
				thread = current;
				up(&ready);
				// An uninterruptible wait, so the signal stays pending and both tasks stay alive
				// while the test reads their masks.
				down(&done);
				return 0;
			});
			down(&done);
			return t.wait();
		});
		down(&ready);
		ASSERT_EQ(0, sys_kill(thread.load()->pid, r.sig)); // any task id names the process
		// Signal n uses bit n - 1: SIGKILL, 9, is 1 << 8.
		u64 bit = 1ULL << (r.sig - 1);
		EXPECT_EQ(r.leader_gets, (child.task()->pending_signals.load() & bit) != 0);
		EXPECT_EQ(r.thread_gets, (thread.load()->pending_signals.load() & bit) != 0);
		// One up for the leader and one for the thread, in whichever order they take them.
		up(&done);
		up(&done);
		EXPECT_EQ(0, child.wait());
	}
}

TEST(Signals, ThreadDirectedAndBadTargets)
{
	struct semaphore done;
	sema_init(&done, 0);
	std::atomic<struct task_struct *> thread{nullptr};
	std::atomic<int> result{1};
	sim_task child = spawn_process([&]() -> int {
		sim_task t = spawn_thread([&]() -> int {
			thread = current;
			struct semaphore never;
			sema_init(&never, 0);
			result = down_interruptible(&never);
			return 0;
		});
		down(&done);
		return t.wait();
	});
	while (!thread.load())
		sched_yield();
	wait_until_sleeping(thread.load());
	// The thread exists but not in the process named, so nothing may be sent; the thread stays
	// asleep for the next call.
	EXPECT_EQ(-1, sys_tgkill(child.pid() + 100000, thread.load()->pid, SIGUSR1));
	EXPECT_EQ(ESRCH, errno);
	ASSERT_EQ(0, sys_tgkill(child.pid(), thread.load()->pid, SIGUSR1));
	while (result.load() == 1)
		sched_yield();
	EXPECT_EQ(-EINTR, result.load());
	// The leader is still blocked on done, so its task can be read here.
	EXPECT_FALSE(signal_pending(child.task())); // only that thread got it
	up(&done);
	EXPECT_EQ(0, child.wait());

	EXPECT_EQ(-1, sys_kill(0, SIGTERM));
	EXPECT_EQ(EINVAL, errno);
	// 64 is the highest signal number.
	EXPECT_EQ(-1, sys_kill(sys_getpid(), 65));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(SIG_ERR, sys_signal(SIGKILL, SIG_IGN));
	EXPECT_EQ(EINVAL, errno);
}

} // namespace
