// Tasks, processes, scheduling, signals and time.
//
// Every simulated task is a real host thread; `current` is the calling thread's task. A thread
// that the layer did not start (a test's main thread, say) becomes a task of a new process of
// its own, child of the init task, the first time it asks for `current`.
//
// Sleeping follows the kernel's protocol: set the task state, test the condition, schedule().
// A wake-up (wake_up_process) between the state change and schedule() is never lost, and a
// pending signal ends an interruptible sleep at once.
//
// NOTE: `current` is a macro, as in the kernel. Include host headers before kernel headers.
#pragma once

#include <signal.h>

#include <functional>

#include "kernel/atomic.h"
#include "kernel/compiler.h"
#include "kernel/context.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

#define TASK_COMM_LEN 16

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
// With TASK_UNINTERRUPTIBLE: a fatal signal (SIGKILL) ends the sleep, no other signal does.
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

// Task flags (task_struct.flags).
#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_KTHREAD 0x00200000

// Thread-info flag numbers.
#define TIF_SIGPENDING 2

// Signals: the numbers, SIG_DFL and SIG_IGN are the Linux ones, taken from the host. Its
// sa_handler macro is dropped so that the kernel's field name can be used.
#undef sa_handler
#ifndef _NSIG
#define _NSIG 65
#endif

struct sigaction_k {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
};

struct k_sigaction {
	struct sigaction_k sa;
};

// The signal-handler table, shared by all threads of a process.
struct sighand_struct {
	atomic_t count;
	spinlock_t siglock;
	struct k_sigaction action[_NSIG];
};

struct files_struct; // kernel/fs.h
struct mm_struct;    // kernel/uaccess.h
struct bio_list;     // kernel/bio.h
struct blk_plug;     // kernel/blkdev.h
struct task_sleep;   // the layer's sleep/wake mechanism, private

struct task_struct {
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	// The task that created this task's process; init once that task has exited (orphans are
	// re-parented). Read without locks by tree walks, hence a single-store field. Task structs
	// are never freed while the process runs, so a pointer read here stays valid.
	once_field<struct task_struct *> real_parent;
	once_field<struct task_struct *> parent; // same as real_parent (no tracing here)
	struct task_struct *group_leader;
	unsigned int flags;
	int nice; // -20 .. 19
	std::atomic<unsigned int> __state;
	std::atomic<unsigned long> thread_flags; // TIF_* bits
	std::atomic<u64> pending_signals;        // bit (sig - 1) per pending signal

	struct sighand_struct *sighand;
	struct files_struct *files;
	struct mm_struct *mm;

	// Submission loop: non-null while the task is inside submit_bio_noacct (two lists).
	struct bio_list *bio_list;
	struct blk_plug *plug;

	// Owned by the layer.
	struct task_sleep *sleep;
	atomic_t usage;
	bool kthread_should_stop;
	int exit_code;
	void *machine_data; // for machine/, never looked at by kernel/
	bool compat_32bit;  // a 32-bit process (no compat ioctl entries then)
};

struct task_struct *get_current(void);
#define current get_current()

// The init task (pid 1), root of every process tree; its parent is the idle task (pid 0), which
// is its own parent.
struct task_struct *init_task_get(void);

void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);

// --- Creating tasks (used by the layer and by machine/) ---

struct task_start_args {
	const char *comm = nullptr;     // default: the parent's comm
	struct task_struct *parent = nullptr; // default: current
	bool new_process = true;        // false: a thread in parent's process (shares files, mm, sighand)
	bool kthread = false;           // a kernel thread (PF_KTHREAD, child of init)
	bool compat_32bit = false;
};

// Starts fn on a new thread as a new task; returns it with a reference for the caller
// (task_join or put_task_struct drops it). Null when the thread could not be made. May sleep.
struct task_struct *task_start(std::function<int(void)> fn, const task_start_args &args);
// Waits for the task to end, returns fn's result and drops the caller's reference. May sleep.
int task_join(struct task_struct *t);
// True when a task with this pid is alive; finds a live task by pid (reference taken) or null.
struct task_struct *find_get_task_by_pid(pid_t pid);
// Runs fn for every live task (under the task-list lock: fn must not sleep or create tasks).
void for_each_task(const std::function<void(struct task_struct *)> &fn);

// Kernel threads.
struct task_struct *kthread_run_fn(std::function<int(void)> fn, const char *name);
// Asks the kthread to stop, wakes it, waits for it to end; returns its result. May sleep.
int kthread_stop(struct task_struct *t);
bool kthread_should_stop(void);

// --- States and sleeping ---

#define set_current_state(s) current->__state.store((s))
#define __set_current_state(s) current->__state.store((s))
static inline unsigned int task_state(struct task_struct *t) { return t->__state.load(); }

// Wakes t if it sleeps in one of the given states; true if it was woken. Safe in every context.
bool wake_up_state(struct task_struct *t, unsigned int state);
bool wake_up_process(struct task_struct *t);

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
// Sleeps in the current state until woken (or the timeout in jiffies passes); returns the jiffies
// left (0 on timeout). Returns at once in TASK_INTERRUPTIBLE with a signal pending. Sets the
// state back to TASK_RUNNING. May sleep.
// In TASK_RUNNING it is a poll that gives the processor away and returns the timeout: in the
// kernel the interrupts that end what a poller waits for preempt it, and here they are
// completion threads, which must get that processor. A task with bios of its own in flight on
// a device with completion threads (sched_io_started) waits until one of them completes, at
// most tuning::RUNNING_YIELD_PARK; any other task yields.
long schedule_timeout(long timeout);
void schedule(void);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// Sends the task's plugged requests, then schedules.
void io_schedule(void);
long io_schedule_timeout(long timeout);
void cond_resched(void);
void yield(void);

// Sets p's nice value (clamped to -20 .. 19); the host thread running p takes the same host
// priority where the host permits (lowering it needs privilege), so that a task at -19 gets a
// processor before tasks at 0, as in the kernel. A task started later takes its nice value onto
// its host thread likewise.
void set_user_nice(struct task_struct *p, long nice);
static inline int task_nice(const struct task_struct *p) { return p->nice; }
// Sets current's comm (cut to 15 characters plus NUL).
void set_task_comm(struct task_struct *t, const char *name);
char *get_task_comm(char *buf, struct task_struct *t);

// The layer's devices with completion threads (machine/ disks) account the bios they take per
// submitting task: sched_io_started when the device takes a bio from t (in t), sched_io_done
// when the device has completed it (from its completion thread, after the bio's end_io), which
// also ends a poll of t waiting for it (schedule_timeout in TASK_RUNNING). Safe in every
// context. sched_io_done(t, n) stands for n calls of sched_io_done(t) (a request of n bios
// completed together); n 0 does nothing.
void sched_io_started(struct task_struct *t);
void sched_io_done(struct task_struct *t);
void sched_io_done(struct task_struct *t, unsigned int n);
// The bios of t such devices have taken and not yet completed.
int sched_io_in_flight(struct task_struct *t);

// --- Signals ---

// The handler of sig (1 .. 64) in t's handler table: SIG_DFL, SIG_IGN or a function; SIG_DFL
// once t has exited and has no table left. Safe in every context.
__sighandler_t task_sig_handler(struct task_struct *t, int sig);
// True when t's handler table discards sig (1 .. 64) as it is sent: its slot reads SIG_IGN, or
// it reads SIG_DFL and the signal is ignored by default (SIGCHLD, SIGCONT, SIGURG, SIGWINCH).
// SIGKILL and SIGSTOP are no exception: user space cannot put SIG_IGN in their slots (sigaction
// refuses), but kernel code that writes the table can, and the signal is then lost. Safe in
// every context.
bool sig_ignored(struct task_struct *t, int sig);
// Sends sig to task t. A signal t's table discards (sig_ignored) is dropped: nothing becomes
// pending and no sleep of t ends. Otherwise it becomes pending, TIF_SIGPENDING is set and an
// interruptible sleep of t ends; SIGKILL wakes an uninterruptible sleep too (which goes back to
// sleep while its condition does not hold). Returns 0, -EINVAL for a bad number. Safe in every
// context.
int send_sig(int sig, struct task_struct *t, int priv);
// Sends sig (send_sig) to every thread of the process with thread-group id tgid; -ESRCH if none.
int kill_pid_tgid(pid_t tgid, int sig);
static inline bool signal_pending(const struct task_struct *t)
{
	return (t->thread_flags.load() >> TIF_SIGPENDING) & 1;
}
static inline bool fatal_signal_pending(const struct task_struct *t)
{
	return signal_pending(t) && (t->pending_signals.load() & (1ULL << (SIGKILL - 1)));
}
void flush_signals(struct task_struct *t);
static inline void set_tsk_thread_flag(struct task_struct *t, int flag) { t->thread_flags.fetch_or(1UL << flag); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag) { t->thread_flags.fetch_and(~(1UL << flag)); }
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag) { return (t->thread_flags.load() >> flag) & 1; }
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

// --- Time ---

#define HZ 250
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

// The jiffies counter: INITIAL_JIFFIES at boot, HZ per (dilated) second.
unsigned long get_jiffies(void);
#define jiffies get_jiffies()
u64 get_jiffies_64(void);

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

unsigned long msecs_to_jiffies(unsigned int m);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int u);

// The clock runs `factor` times faster than the host's for every sleep, timeout and clock
// reading alike (factor 1000: a 30-second wait takes 30 ms). Tests set it before they start.
void time_set_dilation(double factor);
double time_get_dilation(void);

typedef s64 time64_t;
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
// Wall clock at the last tick (jiffy granularity), and the precise wall clock.
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
u64 ktime_get_ns(void);          // monotonic nanoseconds since boot (dilated)
time64_t ktime_get_real_seconds(void);
struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b);

// Sleeps uninterruptibly for at least m milliseconds of the (dilated) clock. May sleep.
void msleep(unsigned int m);
// Returns the milliseconds left when a signal ended the sleep early, else 0. May sleep.
unsigned long msleep_interruptible(unsigned int m);
void ssleep(unsigned int s);
void udelay(unsigned long usecs); // busy wait; allowed in atomic context
