/*
 * Fills in task_start arguments for a new process or a new thread, waits for tasks through
 * task_join, and answers ancestry questions by following real_parent links.
 */
#include "machine/process.h"

struct task_struct *process_spawn(std::function<int(void)> fn, const process_options &opts)
{
	might_sleep();
	task_start_args a;
	a.comm = opts.comm;
	a.parent = opts.parent;
	a.new_process = true;
	a.compat_32bit = opts.compat_32bit;
	return task_start(std::move(fn), a);
}

struct task_struct *thread_spawn(std::function<int(void)> fn, const char *comm)
{
	might_sleep();
	task_start_args a;
	a.comm = comm;
	a.new_process = false;
	return task_start(std::move(fn), a);
}

int process_wait(struct task_struct *t)
{
	return task_join(t);
}

pid_t task_ppid_nr(const struct task_struct *t)
{
	return t->real_parent ? t->real_parent->tgid : 0;
}

bool task_is_descendant_of(const struct task_struct *t, pid_t tgid)
{
	for (;;) {
		if (t->tgid == tgid)
			return true;
		const struct task_struct *p = t->real_parent;
		// The init task is its own parent, so p == t ends the walk there. A parent with pid 0 ends
		// it without being compared.
		if (!p || p == t || p->pid == 0)
			return false;
		t = p;
	}
}
