#include <linux/futex.h>
#include <sched.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spin_wait.h"
#include "kernel/task_hooks.h"

struct task_sleep {
	std::mutex m;
	std::condition_variable cv;
	std::thread thread;
	bool exited = false;
	std::condition_variable exit_cv;
	// The host thread that runs the task while it runs (0 before and after), for the host
	// priority set_user_nice gives it. Guarded by m.
	pid_t host_tid = 0;
	// Bios of the task that devices with completion threads hold, how many of them have been
	// completed so far (a futex word), and whether the task parks on that word in a poll.
	std::atomic<int> io_in_flight{0};
	std::atomic<int> io_done_seq{0};
	std::atomic<bool> io_polling{false};
};

namespace {

std::mutex g_tasks_lock;
std::map<pid_t, task_struct *> &tasks()
{
	static auto *m = new std::map<pid_t, task_struct *>();
	return *m;
}
std::atomic<pid_t> g_next_pid{2};
thread_local task_struct *tl_current;

sighand_struct *sighand_new()
{
	auto *s = new sighand_struct();
	atomic_set(&s->count, 1);
	return s;
}

void sighand_put(sighand_struct *s)
{
	if (s && atomic_dec_and_test(&s->count))
		delete s;
}

task_struct *task_alloc()
{
	auto *t = new task_struct();
	t->sleep = new task_sleep();
	atomic_set(&t->usage, 1);
	t->__state.store(TASK_RUNNING);
	return t;
}

void task_register(task_struct *t)
{
	std::lock_guard<std::mutex> g(g_tasks_lock);
	tasks()[t->pid] = t;
}

void task_unregister(task_struct *t)
{
	std::lock_guard<std::mutex> g(g_tasks_lock);
	auto it = tasks().find(t->pid);
	if (it != tasks().end() && it->second == t)
		tasks().erase(it);
}

// Exited tasks are kept (never freed) so that a pointer to a parent read by a tree walk, or a
// task pointer a signal sender holds, never dangles; their resources are released at exit.
std::mutex g_graveyard_lock;
std::vector<task_struct *> &graveyard()
{
	static auto *v = new std::vector<task_struct *>();
	return *v;
}

void task_release_resources(task_struct *t)
{
	if (t->files)
		files_struct_put(t->files);
	if (t->mm)
		mm_struct_put(t->mm);
	sighand_struct *sh;
	{
		// Signal senders read the handler table under the same lock (task_sig_handler).
		std::lock_guard<std::mutex> g(t->sleep->m);
		sh = t->sighand;
		t->sighand = nullptr;
	}
	sighand_put(sh);
	t->files = nullptr;
	t->mm = nullptr;
}

// The children of an exiting task get init as their parent, as orphans do.
void reparent_children(task_struct *t)
{
	task_struct *init = init_task_get();
	std::lock_guard<std::mutex> g(g_tasks_lock);
	for (auto &[pid, c] : tasks()) {
		if ((task_struct *)c->real_parent == t) {
			c->real_parent = init;
			c->parent = init;
		}
	}
}

task_struct *make_idle_task()
{
	task_struct *t = task_alloc();
	t->pid = 0;
	t->tgid = 0;
	strcpy(t->comm, "swapper/0");
	t->real_parent = t;
	t->parent = t;
	t->group_leader = t;
	t->flags |= PF_KTHREAD;
	t->sighand = sighand_new();
	return t;
}

task_struct *make_init_task()
{
	static task_struct *idle = make_idle_task();
	task_struct *t = task_alloc();
	t->pid = 1;
	t->tgid = 1;
	strcpy(t->comm, "init");
	t->real_parent = idle;
	t->parent = idle;
	t->group_leader = t;
	t->sighand = sighand_new();
	t->files = files_struct_new();
	t->mm = mm_struct_new();
	task_register(t);
	return t;
}

// The host thread's priority follows the task's nice value, so that the host shares processors
// as the kernel would: a task at -19 runs whenever it is runnable against tasks at 0. Raising
// nice is always allowed; lowering it needs privilege, and without it the task keeps its nice
// value for the kernel's readers while the host runs it at the priority it had.
void host_set_nice(pid_t tid, int nice)
{
	if (tid > 0)
		(void)host_thread_priority(tid, nice);
}

// Binds t to the calling host thread; the host thread takes t's nice value (a new host thread
// has its creator's, which need not be the task's parent's).
void host_thread_bind(task_struct *t)
{
	std::lock_guard<std::mutex> g(t->sleep->m);
	t->sleep->host_tid = gettid();
	host_set_nice(t->sleep->host_tid, t->nice);
}

void host_thread_unbind(task_struct *t)
{
	std::lock_guard<std::mutex> g(t->sleep->m);
	t->sleep->host_tid = 0;
}

// A host thread the layer did not start becomes the only task of a new process.
struct adopted_task {
	task_struct *task = nullptr;
	~adopted_task()
	{
		if (!task)
			return;
		task->flags |= PF_EXITING;
		host_thread_unbind(task);
		task_unregister(task);
		reparent_children(task);
		task_release_resources(task);
		put_task_struct(task);
	}
};
thread_local adopted_task tl_adopted;

void fill_new_task(task_struct *t, task_struct *parent, const task_start_args &a)
{
	t->pid = g_next_pid.fetch_add(1);
	const char *comm = a.comm ? a.comm : parent->comm;
	memcpy(t->comm, comm, strnlen(comm, TASK_COMM_LEN - 1));
	t->nice = a.kthread ? 0 : parent->nice;
	t->compat_32bit = a.compat_32bit;
	if (a.kthread) {
		task_struct *init = init_task_get();
		t->flags |= PF_KTHREAD;
		t->tgid = t->pid;
		t->group_leader = t;
		t->real_parent = init;
		t->parent = init;
		t->sighand = sighand_new();
		t->files = files_struct_get(init->files);
		t->mm = nullptr;
	} else if (a.new_process) {
		t->tgid = t->pid;
		t->group_leader = t;
		t->real_parent = parent;
		t->parent = parent;
		t->sighand = sighand_new();
		// A child inherits its parent's handler table, as fork does.
		if (parent->sighand)
			memcpy(t->sighand->action, parent->sighand->action, sizeof(t->sighand->action));
		t->files = files_struct_dup(parent->files);
		t->mm = mm_struct_new();
	} else {
		t->tgid = parent->tgid;
		t->group_leader = parent->group_leader;
		t->real_parent = parent->real_parent;
		t->parent = parent->parent;
		t->compat_32bit = parent->compat_32bit;
		t->sighand = parent->sighand;
		atomic_inc(&t->sighand->count);
		t->files = files_struct_get(parent->files);
		t->mm = mm_struct_get(parent->mm);
	}
}

} // namespace

struct task_struct *init_task_get(void)
{
	static task_struct *init = make_init_task();
	return init;
}

struct task_struct *get_current(void)
{
	if (likely(tl_current))
		return tl_current;
	task_struct *init = init_task_get();
	task_struct *t = task_alloc();
	task_start_args a;
	a.comm = "host";
	fill_new_task(t, init, a);
	tl_adopted.task = t;
	tl_current = t;
	{
		// The host thread keeps the priority it has until set_user_nice changes it.
		std::lock_guard<std::mutex> g(t->sleep->m);
		t->sleep->host_tid = gettid();
	}
	task_register(t);
	return t;
}

void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }

void put_task_struct(struct task_struct *t)
{
	if (!atomic_dec_and_test(&t->usage))
		return;
	if (t->sleep->thread.joinable())
		t->sleep->thread.detach();
	std::lock_guard<std::mutex> g(g_graveyard_lock);
	graveyard().push_back(t);
}

struct task_struct *task_start(std::function<int(void)> fn, const task_start_args &args)
{
	task_struct *parent = args.parent ? args.parent : current;
	task_struct *t = task_alloc();
	fill_new_task(t, parent, args);
	atomic_set(&t->usage, 2); // the thread's and the caller's
	task_register(t);
	try {
		t->sleep->thread = std::thread([t, fn = std::move(fn)]() {
			tl_current = t;
			// The host thread carries the task's name, so profilers and debuggers show it.
			pthread_setname_np(pthread_self(), t->comm);
			host_thread_bind(t);
			int rc = fn();
			t->exit_code = rc;
			t->flags |= PF_EXITING;
			host_thread_unbind(t);
			task_unregister(t);
			reparent_children(t);
			task_release_resources(t);
			{
				std::lock_guard<std::mutex> g(t->sleep->m);
				t->sleep->exited = true;
			}
			t->sleep->exit_cv.notify_all();
			tl_current = nullptr;
			put_task_struct(t);
		});
	} catch (...) {
		task_unregister(t);
		task_release_resources(t);
		atomic_set(&t->usage, 1);
		put_task_struct(t);
		return nullptr;
	}
	return t;
}

int task_join(struct task_struct *t)
{
	might_sleep();
	{
		std::unique_lock<std::mutex> g(t->sleep->m);
		t->sleep->exit_cv.wait(g, [t] { return t->sleep->exited; });
	}
	if (t->sleep->thread.joinable() && t->sleep->thread.get_id() != std::this_thread::get_id())
		t->sleep->thread.join();
	int rc = t->exit_code;
	put_task_struct(t);
	return rc;
}

struct task_struct *find_get_task_by_pid(pid_t pid)
{
	std::lock_guard<std::mutex> g(g_tasks_lock);
	auto it = tasks().find(pid);
	if (it == tasks().end())
		return nullptr;
	get_task_struct(it->second);
	return it->second;
}

void for_each_task(const std::function<void(struct task_struct *)> &fn)
{
	std::lock_guard<std::mutex> g(g_tasks_lock);
	for (auto &[pid, t] : tasks())
		fn(t);
}

struct task_struct *kthread_run_fn(std::function<int(void)> fn, const char *name)
{
	task_start_args a;
	a.comm = name;
	a.kthread = true;
	return task_start(std::move(fn), a);
}

int kthread_stop(struct task_struct *t)
{
	{
		std::lock_guard<std::mutex> g(t->sleep->m);
		t->kthread_should_stop = true;
	}
	wake_up_process(t);
	return task_join(t);
}

bool kthread_should_stop(void)
{
	task_struct *t = current;
	std::lock_guard<std::mutex> g(t->sleep->m);
	return t->kthread_should_stop;
}

// ---------------------------------------------------------------- sleeping and waking

bool wake_up_state(struct task_struct *t, unsigned int state)
{
	std::lock_guard<std::mutex> g(t->sleep->m);
	if (!(t->__state.load() & state))
		return false;
	t->__state.store(TASK_RUNNING);
	t->sleep->cv.notify_all();
	return true;
}

bool wake_up_process(struct task_struct *t) { return wake_up_state(t, TASK_NORMAL); }

int spin_detail::usable_cpus(void)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 1;
	int n = CPU_COUNT(&set);
	return n > 0 ? n : 1;
}

void (*sched_flush_plug_hook)(struct task_struct *) = nullptr;

namespace {
std::chrono::nanoseconds jiffies_to_host(long j)
{
	double ns = (double)j * (1e9 / HZ) / time_get_dilation();
	if (ns > 1e17)
		ns = 1e17;
	return std::chrono::nanoseconds((long long)ns);
}

// The task looks for its wake-up for a short while before it blocks, which saves both sides the
// host's sleep and wake-up. The look never outlasts the timeout.
void sleep_spin(task_struct *t, bool forever, std::chrono::steady_clock::time_point deadline)
{
	spin_budget budget = tuning::SLEEP_LOOK;
	if (!forever)
		budget.total = std::min(budget.total, std::chrono::duration_cast<std::chrono::nanoseconds>(
							      deadline - std::chrono::steady_clock::now()));
	spin_wait(
		[t] {
			unsigned int state = t->__state.load(std::memory_order_acquire);
			return state == TASK_RUNNING || ((state & TASK_INTERRUPTIBLE) && signal_pending(t));
		},
		budget);
}
} // namespace

void sched_io_started(struct task_struct *t) { t->sleep->io_in_flight.fetch_add(1, std::memory_order_relaxed); }

int sched_io_in_flight(struct task_struct *t) { return t->sleep->io_in_flight.load(std::memory_order_relaxed); }

void sched_io_done(struct task_struct *t) { sched_io_done(t, 1); }

void sched_io_done(struct task_struct *t, unsigned int n)
{
	if (!n)
		return;
	task_sleep *s = t->sleep;
	s->io_in_flight.fetch_sub((int)n, std::memory_order_relaxed);
	// Sequentially consistent against the poller's flag-then-count: either it sees the new
	// count and does not park, or this sees its flag and wakes it. The count comes down before
	// the sequence moves, so a poller woken by the move sees every completion of the request.
	s->io_done_seq.fetch_add((int)n);
	if (s->io_polling.load())
		syscall(SYS_futex, reinterpret_cast<int *>(&s->io_done_seq), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {
// The poll of a running task (schedule_timeout in TASK_RUNNING).
void running_poll(task_struct *t)
{
	task_sleep *s = t->sleep;
	if (s->io_in_flight.load(std::memory_order_relaxed) <= 0) {
		sched_yield();
		return;
	}
	const int seq = s->io_done_seq.load();
	if (spin_wait([s, seq] { return s->io_done_seq.load(std::memory_order_acquire) != seq; },
		      tuning::RUNNING_YIELD_LOOK))
		return;
	// With processors to spare a yield costs less than a park and its wake-up.
	if (!spin_detail::crowded()) {
		sched_yield();
		return;
	}
	s->io_polling.store(true);
	if (s->io_done_seq.load() == seq) {
		const long long ns = tuning::RUNNING_YIELD_PARK.count();
		struct timespec rel = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
		syscall(SYS_futex, reinterpret_cast<int *>(&s->io_done_seq), FUTEX_WAIT_PRIVATE, seq, &rel, nullptr, 0);
	}
	s->io_polling.store(false);
}
} // namespace

long schedule_timeout(long timeout)
{
	might_sleep();
	task_struct *t = current;
	unsigned int state = t->__state.load();
	if (state == TASK_RUNNING) {
		running_poll(t);
		return timeout;
	}
	// A task about to sleep sends its plugged requests first, or they could wait on its sleep.
	if (sched_flush_plug_hook && t->plug)
		sched_flush_plug_hook(t);
	bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	unsigned long start = jiffies;
	auto deadline = std::chrono::steady_clock::now() + jiffies_to_host(forever ? 0 : timeout);
	bool timed_out = false;
	sleep_spin(t, forever, deadline);
	// Woken during the look: the waker may still hold the task's lock for its notify, and
	// taking the lock now would only make this task wait for it.
	if (t->__state.load(std::memory_order_acquire) != TASK_RUNNING) {
		std::unique_lock<std::mutex> g(t->sleep->m);
		while (t->__state.load() != TASK_RUNNING) {
			if ((t->__state.load() & TASK_INTERRUPTIBLE) && signal_pending(t))
				break;
			if ((t->__state.load() & TASK_WAKEKILL) && fatal_signal_pending(t))
				break;
			if (forever) {
				t->sleep->cv.wait(g);
			} else if (t->sleep->cv.wait_until(g, deadline) == std::cv_status::timeout) {
				timed_out = true;
				break;
			}
		}
		t->__state.store(TASK_RUNNING);
	}
	if (forever)
		return timeout;
	if (timed_out)
		return 0;
	long left = timeout - (long)(jiffies - start);
	return left > 0 ? left : 1;
}

void schedule(void) { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}


void io_schedule(void)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

long io_schedule_timeout(long timeout)
{
	might_sleep();
	if (sched_flush_plug_hook && current->plug)
		sched_flush_plug_hook(current);
	return schedule_timeout(timeout);
}

void cond_resched(void) { might_sleep(); }

void yield(void)
{
	might_sleep();
	sched_yield();
}

void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	std::lock_guard<std::mutex> g(p->sleep->m);
	p->nice = (int)nice;
	host_set_nice(p->sleep->host_tid, p->nice);
}

void set_task_comm(struct task_struct *t, const char *name)
{
	std::lock_guard<std::mutex> g(t->sleep->m);
	memset(t->comm, 0, TASK_COMM_LEN);
	memcpy(t->comm, name, strnlen(name, TASK_COMM_LEN - 1));
	if (t == tl_current)
		pthread_setname_np(pthread_self(), t->comm);
}

char *get_task_comm(char *buf, struct task_struct *t)
{
	std::lock_guard<std::mutex> g(t->sleep->m);
	memcpy(buf, t->comm, TASK_COMM_LEN);
	buf[TASK_COMM_LEN - 1] = 0;
	return buf;
}

// ---------------------------------------------------------------- signals

namespace {
// Signals whose default action is to do nothing: with no handler they are not even queued.
bool sig_default_ignored(int sig)
{
	return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}
} // namespace

__sighandler_t task_sig_handler(struct task_struct *t, int sig)
{
	// The exit path drops the table under the task's lock, so holding it keeps the table alive.
	std::lock_guard<std::mutex> g(t->sleep->m);
	if (!t->sighand)
		return SIG_DFL;
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	__sighandler_t h = t->sighand->action[sig - 1].sa.sa_handler;
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return h;
}

bool sig_ignored(struct task_struct *t, int sig)
{
	__sighandler_t h = task_sig_handler(t, sig);
	return h == SIG_IGN || (h == SIG_DFL && sig_default_ignored(sig));
}

int send_sig(int sig, struct task_struct *t, int priv)
{
	if (sig <= 0 || sig >= _NSIG)
		return -EINVAL;
	// The slot decides for every signal alike: a SIG_IGN that kernel code wrote over SIGKILL or
	// SIGSTOP drops them as it drops any other.
	if (sig_ignored(t, sig))
		return 0;
	t->pending_signals.fetch_or(1ULL << (sig - 1));
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	wake_up_state(t, sig == SIGKILL ? TASK_NORMAL : TASK_INTERRUPTIBLE);
	return 0;
}

int kill_pid_tgid(pid_t tgid, int sig)
{
	std::vector<task_struct *> targets;
	{
		std::lock_guard<std::mutex> g(g_tasks_lock);
		for (auto &[pid, t] : tasks())
			if (t->tgid == tgid) {
				get_task_struct(t);
				targets.push_back(t);
			}
	}
	for (task_struct *t : targets) {
		send_sig(sig, t, 0);
		put_task_struct(t);
	}
	return targets.empty() ? -ESRCH : 0;
}

void flush_signals(struct task_struct *t)
{
	t->pending_signals.store(0);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

// ---------------------------------------------------------------- time

namespace {
// The clock's base, read by every jiffies and time query on every thread: a sequence count
// rather than a lock, so that readers never meet. Only a change of the dilation writes it.
struct clock_state {
	std::chrono::steady_clock::time_point boot = std::chrono::steady_clock::now();
	long long boot_wall_ns;
	std::mutex m; // writers
	std::atomic<unsigned> seq{0}; // odd while a writer changes the base
	std::atomic<long long> base_real_ns{0}; // steady-clock time since boot at the base
	std::atomic<long long> base_virtual_ns{0};
	std::atomic<double> factor{1.0};
	clock_state()
	{
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		boot_wall_ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
	}
	long long real_ns() const
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - boot).count();
	}
};
clock_state &clk()
{
	static clock_state *c = new clock_state();
	return *c;
}

long long virtual_ns()
{
	clock_state &c = clk();
	for (;;) {
		unsigned s = c.seq.load(std::memory_order_acquire);
		if (s & 1) {
			cpu_relax();
			continue;
		}
		long long base_real = c.base_real_ns.load(std::memory_order_relaxed);
		long long base_virtual = c.base_virtual_ns.load(std::memory_order_relaxed);
		double factor = c.factor.load(std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_acquire);
		if (c.seq.load(std::memory_order_relaxed) == s)
			return base_virtual + (long long)((double)(c.real_ns() - base_real) * factor);
	}
}
} // namespace

void time_set_dilation(double factor)
{
	if (factor <= 0)
		factor = 1;
	clock_state &c = clk();
	std::lock_guard<std::mutex> g(c.m);
	long long now_virtual = virtual_ns();
	unsigned s = c.seq.load(std::memory_order_relaxed);
	c.seq.store(s + 1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
	c.base_real_ns.store(c.real_ns(), std::memory_order_relaxed);
	c.base_virtual_ns.store(now_virtual, std::memory_order_relaxed);
	c.factor.store(factor, std::memory_order_relaxed);
	c.seq.store(s + 2, std::memory_order_release);
}

double time_get_dilation(void) { return clk().factor.load(); }

unsigned long get_jiffies(void) { return INITIAL_JIFFIES + (unsigned long)(virtual_ns() / (1000000000LL / HZ)); }
u64 get_jiffies_64(void) { return get_jiffies(); }

unsigned long msecs_to_jiffies(unsigned int m) { return ((unsigned long)m * HZ + 999) / 1000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
unsigned long usecs_to_jiffies(unsigned int u) { return ((unsigned long)u * HZ + 999999) / 1000000; }

void ktime_get_real_ts64(struct timespec64 *ts)
{
	long long ns = clk().boot_wall_ns + virtual_ns();
	ts->tv_sec = ns / 1000000000LL;
	ts->tv_nsec = (long)(ns % 1000000000LL);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	const long long tick = 1000000000LL / HZ;
	long long ns = clk().boot_wall_ns + virtual_ns() / tick * tick;
	ts->tv_sec = ns / 1000000000LL;
	ts->tv_nsec = (long)(ns % 1000000000LL);
}

u64 ktime_get_ns(void) { return (u64)virtual_ns(); }

time64_t ktime_get_real_seconds(void)
{
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	return ts.tv_sec;
}

struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	r.tv_sec = a.tv_sec - b.tv_sec;
	r.tv_nsec = a.tv_nsec - b.tv_nsec;
	if (r.tv_nsec < 0) {
		r.tv_nsec += 1000000000L;
		r.tv_sec--;
	}
	return r;
}

void msleep(unsigned int m)
{
	long timeout = (long)msecs_to_jiffies(m) + 1;
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int m)
{
	long timeout = (long)msecs_to_jiffies(m) + 1;
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}

void ssleep(unsigned int s) { msleep(s * 1000); }

void udelay(unsigned long usecs)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds((long long)(usecs * 1000 / time_get_dilation()));
	while (std::chrono::steady_clock::now() < end)
		;
}
