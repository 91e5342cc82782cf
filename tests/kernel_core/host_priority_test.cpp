// The host's priority of the threads that run tasks: a task's nice value reaches its host
// thread, and a disk's completion threads run above every task, as interrupts do. Read back
// from the host itself (/proc/self/task/<tid>/stat), not from the task.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/context.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "machine/disks.h"

namespace {

// The host nice value of thread tid of this process (field 19 of its stat line).
int host_nice(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string line;
	std::getline(f, line);
	// The name (field 2) may hold spaces; the fields after it do not.
	std::istringstream rest(line.substr(line.rfind(')') + 2));
	std::string field;
	for (int i = 3; i <= 19 && rest >> field; i++) {
	}
	return std::stoi(field);
}

// The host thread ids of this process whose name is comm.
std::vector<pid_t> threads_named(const std::string &comm)
{
	std::vector<pid_t> out;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(f, name);
		if (name == comm)
			out.push_back((pid_t)std::stoi(e->d_name));
	}
	closedir(d);
	return out;
}

// Whether this process may lower a thread's nice value below 0 (root here; a CI runner may not).
bool may_lower_nice()
{
	std::atomic<bool> ok{false};
	std::thread t([&] { ok = setpriority(PRIO_PROCESS, (id_t)gettid(), -1) == 0; });
	t.join();
	return ok;
}

// A task that reports its host thread and stays until told to end.
struct parked_task {
	std::atomic<pid_t> tid{0};
	std::atomic<bool> end{false};
	struct task_struct *t = nullptr;

	explicit parked_task(const task_start_args &a)
	{
		t = task_start(
			[this] {
				tid = gettid();
				while (!end)
					schedule_timeout_uninterruptible(1);
				return 0;
			},
			a);
		while (t && !tid)
			schedule_timeout_uninterruptible(1);
	}
	~parked_task()
	{
		end = true;
		if (t)
			task_join(t);
	}
};

TEST(HostPriority, SetUserNiceReachesTheHostThread)
{
	const bool lower = may_lower_nice();
	struct {
		long nice;
		int expect; // clamped to the kernel's range
		bool needs_privilege;
	} cases[] = {{5, 5, false}, {25, 19, false}, {-19, -19, true}, {-30, -20, true}, {0, 0, true}};
	task_start_args a;
	a.comm = "nicety";
	parked_task p(a);
	ASSERT_NE(p.t, nullptr);
	ASSERT_EQ(host_nice(p.tid), 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.nice);
		if (c.needs_privilege && !lower)
			continue;
		set_user_nice(p.t, c.nice);
		EXPECT_EQ(task_nice(p.t), c.expect);
		EXPECT_EQ(host_nice(p.tid), c.expect);
	}
	if (!lower)
		GTEST_SKIP() << "nice values below 0 need privilege here";
}

TEST(HostPriority, ANewTaskRunsAtItsOwnNiceNotItsCreators)
{
	// The creating thread stays at 0 while the parent task it names runs at 7: a thread, made
	// by the creator, takes the parent's value; a kernel thread takes 0 from a creator at 7.
	task_start_args pa;
	pa.comm = "parent";
	parked_task parent(pa);
	ASSERT_NE(parent.t, nullptr);
	set_user_nice(parent.t, 7);

	task_start_args child;
	child.comm = "child";
	child.parent = parent.t;
	parked_task c(child);
	ASSERT_NE(c.t, nullptr);
	EXPECT_EQ(task_nice(c.t), 7);
	EXPECT_EQ(host_nice(c.tid), 7);

	set_user_nice(current, 7);
	ASSERT_EQ(host_nice(gettid()), 7);
	task_start_args k;
	k.comm = "kworker";
	k.kthread = true;
	parked_task kt(k);
	ASSERT_NE(kt.t, nullptr);
	EXPECT_EQ(task_nice(kt.t), 0);
	EXPECT_EQ(host_nice(kt.tid), 0);
	set_user_nice(current, 0);
}

TEST(HostPriority, ADisksCompletionThreadsRunAboveEveryTask)
{
	if (!may_lower_nice())
		GTEST_SKIP() << "nice values below 0 need privilege here";
	struct {
		unsigned int threads;
	} cases[] = {{1}, {3}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.threads);
		machine_disk_options o;
		o.completion_threads = c.threads;
		struct machine_disk *d = ramdisk_create("prio0", 0, 0, 1 << 20, o);
		ASSERT_NE(d, nullptr);
		std::vector<pid_t> tids;
		// The threads name themselves as they start.
		for (int i = 0; i < 1000 && tids.size() < c.threads; i++) {
			tids = threads_named("irq/prio0");
			if (tids.size() < c.threads)
				schedule_timeout_uninterruptible(1);
		}
		EXPECT_EQ(tids.size(), c.threads);
		for (pid_t tid : tids) {
			// A thread sets its priority first thing; wait for it within a bound.
			int n = host_nice(tid);
			for (int i = 0; i < 1000 && n != -20; i++) {
				schedule_timeout_uninterruptible(1);
				n = host_nice(tid);
			}
			EXPECT_EQ(n, -20);
		}
		disk_destroy(d);
	}
}

} // namespace
