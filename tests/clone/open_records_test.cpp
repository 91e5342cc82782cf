// The per-process open records of the snapshot devices when an open outlives its device: opens
// by qel processes never hold a stop back, so the device (and its replica) can be gone by the
// time they are closed, by the program or by the end of its process. The record still goes with
// the close, what an unload finds left goes with the unload, and nothing stays allocated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "machine/disks.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

using namespace life;

const char close_without_clone[] = "tav: ERROR: Close without clone!\n";

struct open_record {
	pid_t pid;
	std::string comm;
	u64 count;
};

// The open records now, newest first, read under their lock.
std::vector<open_record> open_records()
{
	std::vector<open_record> v;
	unsigned long flags;
	spin_lock_irqsave(&device_users_lock, flags);
	for (struct device_users *du = device_users_head; du; du = du->next)
		v.push_back({du->pid, du->comm, du->count});
	spin_unlock_irqrestore(&device_users_lock, flags);
	return v;
}

// Polls cond a bounded number of times, sleeping briefly between looks; its last value.
bool eventually(const std::function<bool()> &cond)
{
	for (int i = 0; i < 200000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return cond();
}

// A qel program below the agent that opens tav<id> and reads it over and over until it is
// killed. It never closes the device itself: its descriptor goes with the end of its process.
class killed_reader {
public:
	killed_reader(life_agent *agent, int id)
	{
		node_ = "/dev/tav" + std::to_string(id);
		int r = sys_mknod(node_.c_str(), S_IFBLK | 0600, MKDEV(TAV_CLONE_MAJOR, (unsigned int)id));
		EXPECT_TRUE(r == 0 || errno == EEXIST);
		process_options po;
		po.comm = "qel-reader";
		po.parent = agent->task();
		task_ = spawn_process(
			[this]() -> int {
				pid_ = current->pid;
				int fd = sys_open(node_.c_str(), O_RDONLY);
				if (fd < 0) {
					opened_ = -errno;
					return 1;
				}
				void *buf = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
				opened_ = 1;
				// Bounded, though the kill ends it long before.
				for (long i = 0; i < 10000000 && !signal_pending(current); i++) {
					sys_pread(fd, buf, 4096, (loff_t)(i % 64) * 4096);
					reads_++;
				}
				return signal_pending(current) ? 0 : 2;
			},
			po);
		EXPECT_TRUE(task_);
		EXPECT_TRUE(eventually([this]() { return opened_.load() != 0; }));
	}
	~killed_reader()
	{
		if (task_) {
			sys_kill(task_.pid(), SIGKILL);
			task_.wait();
		}
		sys_unlink(node_.c_str());
	}
	bool opened() const { return opened_.load() == 1; }
	pid_t pid() const { return pid_; }
	long reads() const { return reads_.load(); }
	// Kills the process and waits for its end: 0 when it was reading until killed.
	int kill()
	{
		EXPECT_EQ(sys_kill(task_.pid(), SIGKILL), 0);
		return task_.wait();
	}

private:
	std::string node_;
	sim_task task_;
	std::atomic<int> opened_{0};
	std::atomic<long> reads_{0};
	pid_t pid_ = 0;
};

// An agent whose name makes it a qel process, with the default submit function handed in.
class OpenRecords : public life_test {
protected:
	void SetUp() override
	{
		life_test::SetUp();
		time_set_dilation(1000);
		d_ = disk("records", 4 << 20);
		dev_ = disk_devt(d_, 0);
		mount(dev_, 4096);
		a_ = agent({"qel-agent"});
	}
	int start(const std::string &name)
	{
		snap_shot_request r = life_agent::request(dev_, backing(name));
		return a_->start_session(r);
	}
	machine_disk *d_ = nullptr;
	dev_t dev_ = 0;
	life_agent *a_ = nullptr;
};

// The stop succeeds while a qel process still holds the device open; the later close finds no
// replica any more, and still takes the process's record with it.
TEST_F(OpenRecords, AQelOpenClosedAfterTheStopTakesItsRecordWithIt)
{
	struct way {
		const char *what;
		// Opens tav<id> in a qel process and reads it: the opener's pid, or 0 on failure.
		std::function<pid_t(int id)> open;
		// Ends that open after the stop: true when it went as it should.
		std::function<bool()> end;
	};
	int fd = -1;
	std::unique_ptr<killed_reader> reader;
	long reads_at_stop = 0;
	const way ways[] = {
		{"closed by the agent",
		 [&](int id) -> pid_t {
			 life_call o = a_->open_tav(id);
			 EXPECT_GE(o.rc, 0) << strerror(o.err);
			 if (o.rc < 0)
				 return 0;
			 fd = (int)o.rc;
			 std::vector<unsigned char> buf(4096);
			 EXPECT_EQ(a_->pread(fd, buf.data(), buf.size(), 0).rc, 4096);
			 return a_->pid();
		 },
		 [&]() { return a_->close(fd).rc == 0; }},
		{"killed while reading",
		 [&](int id) -> pid_t {
			 reader = std::make_unique<killed_reader>(a_, id);
			 if (!reader->opened())
				 return 0;
			 EXPECT_TRUE(eventually([&]() { return reader->reads() > 0; }));
			 return reader->pid();
		 },
		 [&]() {
			 // Still reading the removed device when it is killed.
			 bool reading = eventually([&]() { return reader->reads() > reads_at_stop; });
			 int rc = reader->kill();
			 reader.reset();
			 return reading && rc == 0;
		 }},
	};
	int n = 0;
	for (const way &w : ways) {
		SCOPED_TRACE(w.what);
		int id = start("qel" + std::to_string(n++));
		ASSERT_EQ(id, 1);
		pid_t opener = w.open(id);
		ASSERT_NE(opener, 0);
		std::vector<open_record> held = open_records();
		ASSERT_EQ(held.size(), 1u);
		EXPECT_EQ(held[0].pid, opener);
		EXPECT_EQ(held[0].count, 1u);
		EXPECT_EQ(atomic_read(&device_users_count), 1);

		printk_capture log;
		EXPECT_EQ(a_->stop_session(id), 0) << "a qel open held the stop back";
		EXPECT_EQ(get_blkdev_replica(id), nullptr);
		if (reader)
			reads_at_stop = reader->reads();
		EXPECT_TRUE(w.end());
		EXPECT_EQ(log.count(close_without_clone), 1u);
		EXPECT_TRUE(open_records().empty()) << "the close left its record behind";
		EXPECT_EQ(atomic_read(&device_users_count), 0);
	}
}

// The last close of a file runs in whichever thread of the process drops it last: it takes the
// open off the opener's record and off the counter the open went to, whatever that thread's name.
TEST_F(OpenRecords, ACloseInAnotherThreadOfTheOpenerUndoesTheOpen)
{
	int id = start("thread");
	ASSERT_EQ(id, 1);
	life_call o = a_->open_tav(id);
	ASSERT_GE(o.rc, 0) << strerror(o.err);
	int fd = (int)o.rc;
	struct blkdev_replica *rep = get_blkdev_replica(id);
	ASSERT_NE(rep, nullptr);
	EXPECT_EQ(atomic_read(&rep->users_qel), 1);
	ASSERT_EQ(open_records().size(), 1u);

	long closed = a_->run([fd]() -> long {
		struct task_struct *t = thread_spawn([fd]() { return (int)sys_close(fd); }, "closer");
		return t ? task_join(t) : -1;
	});
	EXPECT_EQ(closed, 0);
	EXPECT_EQ(atomic_read(&rep->users_qel), 0);
	EXPECT_EQ(atomic_read(&rep->users), 0) << "the open was a qel process's";
	EXPECT_TRUE(open_records().empty());
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(a_->stop_session(id), 0);
}

// An unload stops the sessions whatever qel processes hold open; the records of those opens go
// with it, and the closes that come later find nothing to take.
TEST_F(OpenRecords, TheUnloadFreesTheRecordsOfOpensThatOutliveTheirDevice)
{
	ASSERT_EQ(start("unload"), 1);
	life_call o = a_->open_tav(1);
	ASSERT_GE(o.rc, 0) << strerror(o.err);
	ASSERT_EQ(open_records().size(), 1u);

	EXPECT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, 0);
	EXPECT_EQ(a_->join_lent(1), 0);
	EXPECT_TRUE(open_records().empty()) << "the unload left a record behind";
	EXPECT_EQ(atomic_read(&device_users_count), 0);

	printk_capture log;
	EXPECT_EQ(a_->close((int)o.rc).rc, 0);
	EXPECT_EQ(log.count(close_without_clone), 1u);
	EXPECT_TRUE(open_records().empty());
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

} // namespace
