// A kill of an agent that has lent its IO thread: the lent thread makes the whole process ignore
// signals, and a kill must still reach every thread of it. The threads outside the module leave
// at once; the lent thread fails its session and leaves too, so the process ends: its handles
// close, and the last close of the control device breaks the tracking of the sessions still
// listed. A new agent sees the break, stops the session, and the
// module goes with nothing left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "machine/mount.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// A thread of a killed process never runs its program again: it leaves as its call returns.
bool killed() { return fatal_signal_pending(current); }

void host_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// An agent program about to be killed. Its main task starts a change-tracked session of dev,
// lends a second thread of its own as the session's IO thread and then waits inside the module
// for change records, as a drainer does. The constructor returns once the program waits (id()
// is -1 when it could not get there).
class doomed_agent {
public:
	doomed_agent(const char *comm, dev_t dev, const std::string &backing) : dev_(dev), backing_(backing)
	{
		init_completion(&ready_);
		process_options o;
		o.comm = comm;
		process_ = spawn_process([this] { return program(); }, o);
		wait_for_completion(&ready_);
	}
	// Brings every thread of the program out, also when the test failed half-way: released from
	// its wait the main task leaves by itself, and a session error brings the lent thread back.
	~doomed_agent()
	{
		quit_ = true;
		if (process_) {
			life_agent cleaner;
			cleaner.command_arg(IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
			wait_main();
		}
		if (lent_) {
			if (struct cow_session *cs = life::by_id(session_))
				invalidate_session(cs, "TEST ENDED");
			wait_lent();
		}
	}
	doomed_agent(const doomed_agent &) = delete;
	doomed_agent &operator=(const doomed_agent &) = delete;

	int id() const { return ready_ok_ ? session_.load() : -1; }
	pid_t pid() const { return process_.pid(); }
	struct task_struct *main_task() const { return process_.task(); }
	struct task_struct *lent_task() const { return lent_; }
	bool lent_returned() const { return lent_returned_.load(); }
	long lent_result() const { return lent_result_.load(); }
	// The main task's exit code: SIGKILL when it saw the kill.
	int wait_main() { return process_.wait(); }
	// Waits until the lent thread has left the module and ended.
	void wait_lent()
	{
		task_join(lent_);
		lent_ = nullptr;
	}
	// Waits (a bounded while) for the lent thread's request to return; false if it did not.
	bool lent_comes_back()
	{
		for (int i = 0; i < 60000 && !lent_returned(); i++)
			host_pause();
		return lent_returned();
	}

private:
	int setup(char *mem)
	{
		int ctl = sys_open("/dev/tavctl", O_RDWR);
		if (ctl < 0)
			return -1;
		auto *req = (snap_shot_request *)mem;
		*req = life_agent::request(dev_, backing_);
		if (sys_ioctl(ctl, IOCTL_START_TAV2, (unsigned long)req) != 0)
			return -1;
		int id = req->id;
		session_ = id;
		auto *gs = (get_string *)mem;
		memset(gs, 0, sizeof(*gs));
		gs->id = id;
		if (sys_ioctl(ctl, IOCTL_GET_BACKING_FILE, (unsigned long)gs) != 0)
			return -1;
		int file_fd = sys_open(gs->string, O_RDWR | O_CREAT, 0600);
		void *buffer = sys_mmap(nullptr, 64 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (file_fd < 0 || buffer == MAP_FAILED)
			return -1;
		auto *ti = (zu_thread_info *)(mem + 64 * 1024);
		ti->id = id;
		ti->session_id = id;
		ti->file_fd = file_fd;
		ti->buffer_size = 64 * 4096;
		ti->user_addr = (unsigned long)buffer;
		// Nothing of the program runs after the request, killed or not.
		lent_ = thread_spawn(
			[this, ctl, ti] {
				long r = sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)ti);
				lent_result_ = r;
				lent_returned_ = true;
				return (int)r;
			},
			"lender");
		if (!lent_)
			return -1;
		memset(req, 0, sizeof(*req));
		req->id = id;
		if (sys_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)req) != 0)
			return -1;
		// What came before, and a verdict owed for it, are taken now: the waits that follow
		// are for new records only.
		if (sys_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0) != 0 || take(ctl, mem) < 0)
			return -1;
		return ctl;
	}

	long take(int ctl, char *mem)
	{
		auto *crr = (change_recrod_request_v2 *)mem;
		memset(crr, 0, sizeof(*crr));
		crr->size = 4096;
		crr->cru = (change_record_usr_v2 *)(mem + 128 * 1024);
		return sys_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)crr);
	}

	int program()
	{
		char *mem = (char *)sys_mmap(nullptr, 512 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		int ctl = mem == MAP_FAILED ? -1 : setup(mem);
		ready_ok_ = ctl >= 0;
		complete(&ready_);
		if (ctl < 0)
			return 1;
		// The drainer's loop; the process's files are closed when its last thread ends.
		for (;;) {
			take(ctl, mem);
			if (killed())
				return SIGKILL;
			if (quit_)
				return 0;
		}
	}

	dev_t dev_;
	std::string backing_;
	struct completion ready_;
	sim_task process_;
	std::atomic<int> session_{0};
	std::atomic<bool> ready_ok_{false};
	struct task_struct *lent_ = nullptr;
	std::atomic<bool> lent_returned_{false};
	std::atomic<long> lent_result_{-1000};
	std::atomic<bool> quit_{false};
};

class KilledAgent : public life_test {
protected:
	void SetUp() override
	{
		life_test::SetUp();
		time_set_dilation(100);
		// Partition 1 of 8 MiB at 1 MiB of a 12 MiB disk, mounted.
		d_ = disk("kill", 12 << 20, 3, 2048, 16384);
		part_ = disk_devt(d_, 1);
		mnt_ = mount(part_, 4096);
		// The default submit function is the module's for good; the handle goes again, so
		// that the doomed agent's is the only one.
		life_agent setter;
		EXPECT_EQ(setter.set_default_request_fn((unsigned long)&blk_mq_submit_bio).rc, 0);
	}
	void write(u64 off, size_t len, u64 tag)
	{
		std::vector<unsigned char> data = life_pattern(tag, len);
		EXPECT_EQ(mount_write(mnt_->mount(), (loff_t)off, data.data(), len), (ssize_t)len);
	}
	machine_disk *d_ = nullptr;
	dev_t part_ = 0;
	life_mount *mnt_ = nullptr;
};

TEST_F(KilledAgent, EndsWithItsLentThreadAndItsLastCloseBreaksTheTracking)
{
	doomed_agent doomed("qel-agent", part_, backing("doomed"));
	int id = doomed.id();
	ASSERT_GT(id, 0);
	struct cow_session *cs = life::by_id(id);
	ASSERT_NE(cs, nullptr);
	ASSERT_NE(cs->cts, nullptr);
	write(3 << 20, 4096, 1); // copied by the lent thread and recorded
	ASSERT_EQ(atomic_read(&users), 1) << "the doomed agent holds the only control handle";

	ASSERT_EQ(sys_kill(doomed.pid(), SIGKILL), 0);
	// Every thread has it, the lent thread too, though the whole process has ignored the
	// ignorable signals since it lent itself.
	ASSERT_TRUE(fatal_signal_pending(doomed.main_task()));
	ASSERT_TRUE(fatal_signal_pending(doomed.lent_task()));
	EXPECT_EQ(doomed.wait_main(), SIGKILL) << "its wait for records ended and the task left";

	// The kill ends the lent thread's service too: its session fails (nobody will store its
	// copies), the thread comes back and, killed, ends the process.
	ASSERT_TRUE(doomed.lent_comes_back());
	doomed.wait_lent();
	EXPECT_EQ(doomed.lent_result(), 0);
	EXPECT_TRUE(is_error(cs));
	EXPECT_EQ(atomic_read(&users), 0) << "the end of the process closed its control handle";
	EXPECT_EQ(atomic_read(&cs->cts->missed_write), 1) << "the last close broke the tracking";

	// A new agent: the records went with the last close and the verdict says so; the failed
	// session still stops. The module goes at the end (fixture) with nothing left behind.
	life_agent next;
	int tracking = -1, inqueue = -1;
	std::vector<life_record> recs;
	EXPECT_EQ(next.take_records(&recs, 64, false, &tracking, &inqueue).rc, 0);
	EXPECT_EQ(tracking, 0);
	EXPECT_EQ(inqueue, 0);
	std::string err;
	EXPECT_EQ(next.text(IOCTL_GET_SESSION_ERROR, id, &err).rc, 0);
	EXPECT_EQ(err, "IO THREAD KILLED");
	EXPECT_EQ(next.stop(id).rc, 0);
	EXPECT_EQ(life::by_id(id), nullptr);
}

} // namespace
