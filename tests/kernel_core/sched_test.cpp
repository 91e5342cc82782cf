// Tasks, sleeping, signals, time and the sleep check.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <vector>

#include "kernel/fault.h"
#include "kernel/host_lock.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/wait.h"

namespace {

// Makes a sleep check violation non-fatal for one scope, so that a test can provoke it and read
// the count afterwards. The destructor sets fatal to true rather than to an earlier value, so an
// inner scope would end the effect of an outer one.
struct SleepCheckOff {
	SleepCheckOff() { sleep_check_set_fatal(false); }
	~SleepCheckOff() { sleep_check_set_fatal(true); }
};

TEST(SleepCheck, TripsInAtomicContextOnly)
{
	SleepCheckOff off;
	struct semaphore sem;
	sema_init(&sem, 1);
	spinlock_t lock;
	spin_lock_init(&lock);

	unsigned long before = sleep_check_violations();
	down(&sem); // process context: fine
	up(&sem);
	kfree(kmalloc(16, GFP_KERNEL));
	EXPECT_EQ(sleep_check_violations(), before);

	// Each sleeper must add exactly one violation per call. The semaphore has a free count
	// throughout, so down() would not have to wait here; it is expected to trip all the same,
	// because the context is checked and not whether the call really sleeps. The down_trylock()
	// before it must add nothing.
	struct {
		const char *what;
		std::function<void()> sleeper;
	} cases[] = {
		{"down", [&] { if (!down_trylock(&sem)) up(&sem); down(&sem); up(&sem); }},
		{"GFP_KERNEL", [&] { kfree(kmalloc(16, GFP_KERNEL)); }},
		{"GFP_NOIO page", [&] { __free_page(alloc_page(GFP_NOIO)); }},
		{"msleep", [&] { msleep(0); }},
	};
	for (auto &c : cases) {
		unsigned long n = sleep_check_violations();
		{
			// The inner block ends the interrupt context before the spin lock is taken, so that n
			// + 1 and n + 2 each come from one kind of atomic context alone.
			irq_context_scope irq;
			c.sleeper();
		}
		EXPECT_EQ(sleep_check_violations(), n + 1) << c.what << " in interrupt context";
		unsigned long flags;
		spin_lock_irqsave(&lock, flags);
		c.sleeper();
		spin_unlock_irqrestore(&lock, flags);
		EXPECT_EQ(sleep_check_violations(), n + 2) << c.what << " under a spin lock";
	}

	// Atomic allocations are allowed there.
	unsigned long n = sleep_check_violations();
	{
		irq_context_scope irq;
		kfree(kmalloc(16, GFP_ATOMIC));
		__free_page(alloc_page(GFP_ATOMIC));
	}
	EXPECT_EQ(sleep_check_violations(), n);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	std::vector<int> order;
	spinlock_t order_lock;
	spin_lock_init(&order_lock);
	std::vector<task_struct *> ts;
	std::atomic<int> queued{0};
	for (int i = 0; i < 5; i++) {
		task_start_args a;
		ts.push_back(task_start([&, i] {
			// Raised before down(), so it shows only that the task is running, not that it is on
			// the wait list. For i = 2 the creator spins until this reaches 3.
			queued++;
			down(&sem);
			spin_lock(&order_lock);
			order.push_back(i);
			spin_unlock(&order_lock);
			return 0;
		}, a));
		// Let each waiter queue before the next one starts.
		while (queued.load() <= i)
			sched_yield();
		// Covers the gap between queued++ and the task's place in the queue; without it two tasks
		// could queue in the wrong order.
		msleep(5);
	}
	for (int i = 0; i < 5; i++) {
		// One count at a time, and the next only after the woken task has recorded its index. With
		// several awake at once, order would show who won order_lock and not who was served first.
		up(&sem);
		for (;;) {
			spin_lock(&order_lock);
			size_t n = order.size();
			spin_unlock(&order_lock);
			if (n == (size_t)i + 1)
				break;
			sched_yield();
		}
	}
	for (auto *t : ts)
		task_join(t);
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Many tasks taking and giving back a semaphore at once, some with a timeout, some giving up
// on a signal: never more holders than counts, and every count given back is taken again (a
// lost one would leave the waiters queued for ever and the test hanging).
TEST(Semaphore, CountsAreNeitherLostNorDoubledUnderContention)
{
	for (int counts : {1, 2}) {
		struct semaphore sem;
		sema_init(&sem, counts);
		std::atomic<int> inside{0}, most{0};
		const int tasks = 12, rounds = 400;
		std::vector<task_struct *> ts;
		for (int i = 0; i < tasks; i++) {
			ts.push_back(task_start([&, i] {
				for (int r = 0; r < rounds; r++) {
					int got = 0;
					// A finite timeout, so the timed wait is used, but one too long to expire
					// during the test.
					if (i % 3 == 1)
						got = down_timeout(&sem, MAX_SCHEDULE_TIMEOUT - 1);
					else if (i % 3 == 2)
						got = down_interruptible(&sem);
					else
						down(&sem);
					// A wait that failed holds no count, so it must skip up(). The signal is
					// flushed because, left pending, it would end this task's later interruptible
					// waits too.
					if (got) {
						flush_signals(current);
						continue;
					}
					int now = ++inside;
					int m = most.load();
					// Raises most to now unless another task has already gone that high. A failed
					// exchange reloads m: with now 2 and m 1, if another task stores 2 first, m
					// becomes 2 and the loop ends.
					while (now > m && !most.compare_exchange_weak(m, now)) {
					}
					// Gives up the processor with the count still held, every eighth round, so
					// that other tasks run into a taken semaphore.
					if ((r & 7) == 0)
						sched_yield();
					// Must come before up(): otherwise the next holder could raise inside while
					// this one is still counted, and most would exceed counts with nothing wrong.
					--inside;
					up(&sem);
				}
				return 0;
			}, task_start_args{}));
		}
		// Signals now and then: an interrupted wait must give up its place and take nothing.
		for (int k = 0; k < 20; k++) {
			// Task 2 waits with down_interruptible() (2 % 3 is 2), the only one of the three waits
			// here that is meant to end on a signal.
			send_sig(SIGUSR1, ts[2], 0);
			msleep(1);
		}
		for (auto *t : ts)
			task_join(t);
		EXPECT_LE(most.load(), counts) << counts << " count(s)";
		// Every count is back: all can be taken at once, and no more.
		for (int c = 0; c < counts; c++)
			EXPECT_EQ(down_trylock(&sem), 0) << counts << " count(s)";
		EXPECT_EQ(down_trylock(&sem), 1) << counts << " count(s)";
	}
}

// A waiter signalled while it is still awake in the queue, looking for its hand-off, gives up
// its place and takes nothing: the count a later up() makes is there for exactly one taker.
TEST(Signals, EndAQueuedSemaphoreWaitBeforeItSleeps)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	for (int round = 0; round < 20; round++) {
		std::atomic<int> r{1};
		task_struct *t = task_start([&] { r = down_interruptible(&sem); return 0; }, task_start_args{});
		// Signalled as soon as it is queued, which is well inside its look for the hand-off.
		for (;;) {
			// The list is read under the semaphore's own guard, since the waiter is changing it at
			// the same time.
			raw_guard_lock(&sem.guard);
			bool queued = !list_empty(&sem.wait_list);
			raw_guard_unlock(&sem.guard);
			if (queued)
				break;
			sched_yield();
		}
		send_sig(SIGUSR1, t, 0);
		task_join(t);
		ASSERT_EQ(r.load(), -EINTR) << "round " << round;
		raw_guard_lock(&sem.guard);
		EXPECT_TRUE(list_empty(&sem.wait_list)) << "the waiter left the queue";
		raw_guard_unlock(&sem.guard);
		// With no waiter left, the count must stay in the semaphore. The first trylock takes it
		// and the second finds none, which also leaves the count at 0 for the next round.
		up(&sem);
		EXPECT_EQ(down_trylock(&sem), 0);
		EXPECT_EQ(down_trylock(&sem), 1) << "one up, one count";
	}
}

TEST(Signals, EndInterruptibleWaitsAndNotOthers)
{
	// The count stays 0 and flag stays false, so only a signal can end either wait. Both results
	// start at 1, which neither wait is expected to give.
	struct semaphore sem;
	sema_init(&sem, 0);
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	std::atomic<int> r_down{1}, r_wait{1};
	std::atomic<bool> flag{false};

	task_start_args a;
	task_struct *t1 = task_start([&] { r_down = down_interruptible(&sem); return 0; }, a);
	task_struct *t2 = task_start([&] { r_wait = wait_event_interruptible(wq, flag.load()); return 0; }, a);
	msleep(20);
	send_sig(SIGUSR1, t1, 0);
	send_sig(SIGUSR1, t2, 0);
	task_join(t1);
	task_join(t2);
	EXPECT_EQ(r_down.load(), -EINTR);
	EXPECT_EQ(r_wait.load(), -ERESTARTSYS);

	// An ignored signal is discarded and leaves the wait alone.
	std::atomic<int> r{1};
	task_struct *t3 = task_start([&] {
		spin_lock_irq(&current->sighand->siglock);
		current->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_IGN;
		spin_unlock_irq(&current->sighand->siglock);
		r = wait_event_interruptible_timeout(wq, flag.load(), 50);
		return 0;
	}, a);
	// Time for the task to write SIG_IGN into its slot. The slot is consulted as the signal is
	// sent, so a signal sent too early would be delivered and end the wait.
	msleep(10);
	send_sig(SIGUSR1, t3, 0);
	task_join(t3);
	EXPECT_EQ(r.load(), 0) << "timed out rather than interrupted";
}

TEST(Time, DilationAppliesToSleepsAndClocksAlike)
{
	time_set_dilation(1000);
	unsigned long j0 = jiffies;
	struct timespec64 w0, w1;
	ktime_get_real_ts64(&w0);
	msleep(30000); // 30 ms of host time
	unsigned long j1 = jiffies;
	ktime_get_real_ts64(&w1);
	EXPECT_GE(j1 - j0, 30UL * HZ);
	EXPECT_GE(timespec64_sub(w1, w0).tv_sec, 30);

	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	j0 = jiffies;
	long r = wait_event_interruptible_timeout(wq, false, 1250);
	EXPECT_EQ(r, 0);
	EXPECT_GE(jiffies - j0, 1250UL);
	// The dilation outlives the test, so it is put back for those that follow. The EXPECT checks
	// above do not return on failure, so this line is still reached.
	time_set_dilation(1);
}

TEST(WaitQueue, WakeAfterConditionIsNeverLost)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	for (int round = 0; round < 200; round++) {
		std::atomic<bool> cond{false};
		task_start_args a;
		task_struct *t = task_start([&] { wait_event(wq, cond.load()); return 0; }, a);
		// The task may not have started, may be about to sleep or may be asleep. Setting cond
		// before the wake covers them all: a task that comes late sees the condition true. A lost
		// wake would hang the join.
		cond = true;
		wake_up(&wq);
		task_join(t);
	}
}

TEST(Completion, TimeoutAndCompleteAll)
{
	struct completion c;
	init_completion(&c);
	EXPECT_EQ(wait_for_completion_timeout(&c, 2), 0UL);
	std::atomic<int> done{0};
	std::vector<task_struct *> ts;
	for (int i = 0; i < 3; i++)
		ts.push_back(task_start([&] { wait_for_completion(&c); done++; return 0; }, task_start_args{}));
	// Some tasks may not be waiting yet. The completion stays done after complete_all(), so they
	// pass whenever they arrive, as does the timed wait at the end.
	complete_all(&c);
	for (auto *t : ts)
		task_join(t);
	EXPECT_EQ(done.load(), 3);
	EXPECT_GT(wait_for_completion_timeout(&c, 2), 0UL);
}

TEST(Tasks, ProcessTreeAndThreads)
{
	task_struct *me = current;
	std::atomic<pid_t> child_parent{0}, child_tgid{0}, thread_tgid{0}, grandchild_parent{0};
	task_start_args a;
	task_struct *child = task_start([&] {
		child_parent = current->real_parent->pid;
		child_tgid = current->tgid;
		pid_t cpid = current->pid;
		task_start_args th;
		th.new_process = false;
		task_join(task_start([&] { thread_tgid = current->tgid; return 0; }, th));
		task_join(task_start([&] { grandchild_parent = current->real_parent->pid; return 0; }, task_start_args{}));
		EXPECT_EQ(thread_tgid.load(), cpid);
		return 7;
	}, a);
	// Read before the join, after which child is not used again.
	pid_t child_pid = child->pid;
	EXPECT_EQ(task_join(child), 7);
	EXPECT_EQ(child_parent.load(), me->pid);
	EXPECT_EQ(child_tgid.load(), child_pid);
	EXPECT_EQ(grandchild_parent.load(), child_pid);

	// An orphan is re-parented to init; init's parent is the idle task, its own parent.
	std::atomic<bool> child_gone{false};
	std::atomic<pid_t> orphan_parent{-1};
	task_struct *orphan = nullptr;
	task_join(task_start([&] {
		orphan = task_start([&] {
			while (!child_gone.load())
				sched_yield();
			orphan_parent = current->real_parent->pid;
			return 0;
		}, task_start_args{});
		return 0;
	}, a));
	// Set only once the middle task has been joined, so the orphan reads real_parent after its
	// parent has ended.
	child_gone = true;
	task_join(orphan);
	EXPECT_EQ(orphan_parent.load(), 1);
	task_struct *idle = init_task_get()->real_parent;
	EXPECT_EQ(idle->pid, 0);
	EXPECT_EQ((task_struct *)idle->real_parent, idle);

	task_struct *k = kthread_run_fn([] {
		while (!kthread_should_stop())
			schedule_timeout_interruptible(1000);
		return current->flags & PF_KTHREAD ? 1 : 0;
	}, "kworker");
	EXPECT_EQ(kthread_stop(k), 1);
}

TEST(Memory, AccountingAndFaultInjection)
{
	mem_stats s0 = mem_stats_now();
	void *p = kmalloc(100, GFP_KERNEL);
	struct kmem_cache *c = kmem_cache_create("test_cache", 56, 0, SLAB_HWCACHE_ALIGN, nullptr);
	void *o = kmem_cache_alloc(c, GFP_NOIO);
	EXPECT_EQ((unsigned long)o % 64, 0UL);
	mem_stats s1 = mem_stats_now();
	EXPECT_EQ(s1.kmalloc_objects, s0.kmalloc_objects + 1);
	EXPECT_EQ(s1.cache_objects, s0.cache_objects + 1);
	EXPECT_EQ(mem_caches_named("test_cache"), 1);
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	kfree(p);
	mem_stats s2 = mem_stats_now();
	EXPECT_EQ(s2.kmalloc_objects, s0.kmalloc_objects);
	EXPECT_EQ(s2.caches, s0.caches);
	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);

	// Worked out over the five calls: nth 2 alone fails the second; made persistent it fails the
	// second to the fifth, 4 in all; the __GFP_ATOMIC filter matches just the last call; a site
	// that matches no caller fails none.
	struct {
		fault_rule rule;
		int expect_failures; // of 4 GFP_NOIO kmallocs then 1 GFP_ATOMIC
	} cases[] = {
		{{.kind = FAULT_ALLOC, .nth = 2}, 1},
		{{.kind = FAULT_ALLOC, .nth = 2, .persistent = true}, 4},
		{{.kind = FAULT_ALLOC, .nth = 1, .persistent = true, .gfp_any = __GFP_ATOMIC}, 1},
		{{.kind = FAULT_ALLOC, .nth = 1, .persistent = true, .site = "no_such_function"}, 0},
	};
	for (auto &c : cases) {
		fault_reset();
		int id = fault_arm(c.rule);
		int failures = 0;
		for (int i = 0; i < 4; i++) {
			void *q = kmalloc(8, GFP_NOIO | __GFP_NOWARN);
			failures += !q;
			kfree(q);
		}
		void *q = kmalloc(8, GFP_ATOMIC | __GFP_NOWARN);
		failures += !q;
		kfree(q);
		EXPECT_EQ(failures, c.expect_failures);
		// The rule's own count must agree, which ties the null results to the rule and not to a
		// real shortage of memory.
		EXPECT_EQ(fault_fired_rule(id), (unsigned long)c.expect_failures);
	}
	// A persistent rule left armed would go on failing allocations in later tests.
	fault_reset();
}

} // namespace
