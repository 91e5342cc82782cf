// Simulated processes and threads: programs of the machine run as tasks of processes that form
// a tree (pid, tgid, parent), each process with its file table, address space and signal
// handlers (kernel/sched.h, kernel/fs.h, kernel/uaccess.h).
//
// A new process is a child of the calling task (or of the parent given). Like fork it starts
// with a copy of its parent's file table (each open file gains a reference) and signal
// handlers, and with an address space of its own (empty: it owns no mapped memory yet). A
// thread shares its process's file table, address space and handlers. A process ends with its
// last thread: its files are closed then and its mappings unmapped.
//
// Every call here may sleep and must be made in process context.
#pragma once

#include <functional>

#include "kernel/sched.h"

struct process_options {
	const char *comm = nullptr;           // default: the parent's comm
	struct task_struct *parent = nullptr; // default: current
	bool compat_32bit = false;            // a 32-bit process (ioctls without compat entry fail)
};

// Starts fn as the first task of a new child process. Returns the task with a reference for
// the caller, dropped by process_wait (or put_task_struct); null when no thread could be made.
struct task_struct *process_spawn(std::function<int(void)> fn, const process_options &opts = {});
// Starts fn as a new thread of the calling task's process (same tgid, parent and files).
struct task_struct *thread_spawn(std::function<int(void)> fn, const char *comm = nullptr);
// Waits for t to end and returns fn's result (its exit code); drops the caller's reference.
int process_wait(struct task_struct *t);

// The process tree. ppid is the parent process's tgid (the init task is its own parent).
static inline pid_t task_pid_nr(const struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(const struct task_struct *t) { return t->tgid; }
pid_t task_ppid_nr(const struct task_struct *t);
// True when t belongs to the process with thread-group id tgid or to one of its descendants.
// REQUIRES: the processes between t and that ancestor are still alive.
bool task_is_descendant_of(const struct task_struct *t, pid_t tgid);

// A process or thread owned by the caller: waits for it when it goes out of scope.
class sim_task {
public:
	sim_task() = default;
	explicit sim_task(struct task_struct *t) : t_(t) {}
	sim_task(sim_task &&o) noexcept : t_(o.t_) { o.t_ = nullptr; }
	sim_task &operator=(sim_task &&o) noexcept
	{
		if (this != &o) {
			join_if_running();
			t_ = o.t_;
			o.t_ = nullptr;
		}
		return *this;
	}
	sim_task(const sim_task &) = delete;
	sim_task &operator=(const sim_task &) = delete;
	~sim_task() { join_if_running(); }

	explicit operator bool() const { return t_ != nullptr; }
	struct task_struct *task() const { return t_; }
	pid_t pid() const { return t_->pid; }
	pid_t tgid() const { return t_->tgid; }
	// Waits for the task and returns its exit code. Call once.
	int wait()
	{
		struct task_struct *t = t_;
		t_ = nullptr;
		return process_wait(t);
	}

private:
	void join_if_running()
	{
		if (t_)
			wait();
	}
	struct task_struct *t_ = nullptr;
};

static inline sim_task spawn_process(std::function<int(void)> fn, const process_options &opts = {})
{
	return sim_task(process_spawn(std::move(fn), opts));
}
static inline sim_task spawn_thread(std::function<int(void)> fn, const char *comm = nullptr)
{
	return sim_task(thread_spawn(std::move(fn), comm));
}
