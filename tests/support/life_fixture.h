// Test support for the session lifecycle end to end: an agent program in a simulated process,
// driven one step at a time and acting only through the system calls; source devices mounted
// with a filesystem whose freeze takes an oracle copy of the whole device; writer tasks that keep
// writing through a mount and know exactly what they wrote.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/tavdriver.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/types.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/process.h"
#include "testbed/machine.h"

// What one system call of the agent gave: its result, and errno when it failed (else 0).
struct life_call {
	long rc = 0;
	int err = 0;
};

// One change record as the agent receives it (both forms widened to the second).
struct life_record {
	u64 major, minor, start_sector, num_sectors;
};

// An agent program: a simulated process whose main task carries out the steps a test posts,
// one after the other, through the system calls. Records handed to the driver live in memory the
// process mapped. The main task is the one that starts sessions, so it (and its child processes)
// may open their snapshot devices. Lent IO threads are further threads of the process.
class life_agent {
public:
	struct options {
		const char *comm = "agent";
		struct task_struct *parent = nullptr; // default: the test's task
		bool open_ctl = true;                 // open /dev/tavctl at once
	};
	life_agent() : life_agent(options{}) {}
	explicit life_agent(const options &o);
	// Closes what the agent still holds open, waits for its lent threads (their sessions must
	// be stopped by then) and for the process.
	~life_agent();
	life_agent(const life_agent &) = delete;
	life_agent &operator=(const life_agent &) = delete;

	// Runs fn on the main task and returns its result; run_async does not wait.
	long run(std::function<long()> fn);
	std::future<long> run_async(std::function<long()> fn);
	struct task_struct *task() const { return main_; }
	pid_t pid() const;

	// --- the control device
	life_call open_ctl();
	life_call close_ctl();
	int ctl() const { return ctl_; }
	// Copies len bytes of rec into the agent's memory, issues cmd with its address, and copies
	// them back into rec.
	life_call command(unsigned int cmd, void *rec, size_t len);
	// Issues cmd with a raw argument.
	life_call command_arg(unsigned int cmd, unsigned long arg);
	// IOCTL_SET_DEFAULT_REQUEST_FN_ABS with addr.
	life_call set_default_request_fn(unsigned long addr);
	// The address of the agent's record memory (for arguments that must be readable) and an
	// address the process has not mapped.
	unsigned long user_memory() const { return mem_; }
	static unsigned long bad_address() { return 16; }

	// --- sessions
	// A start request for dev with backing base path and mode; the texts are derived from dev.
	static snap_shot_request request(dev_t dev, const std::string &backing_base,
					 int mode = CHANGE_TRACKING | USER_SPACE_FILE);
	life_call start(snap_shot_request &req);
	life_call stop(int id, snap_shot_request *reply = nullptr);
	life_call thread_wait(int id);
	life_call no_thread_shutdown(int id);
	// IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR for id; the whole
	// 4096-byte string field comes back in out when given.
	life_call text(unsigned int cmd, int id, std::string *out = nullptr, std::vector<char> *field = nullptr);
	// Takes up to capacity change records (first form when v1), releasing the wait first so
	// that the call takes what is queued; a failed release is the result, and nothing is taken.
	// tracking and inqueue of the reply when given.
	life_call take_records(std::vector<life_record> *out, int capacity = 4096, bool v1 = false,
			       int *tracking = nullptr, int *inqueue = nullptr);

	// --- the lent IO thread
	// A new thread of the process lends itself to session id, with the backing file at path
	// (opened read-write, created when missing) and a buffer of buffer_size bytes it mapped.
	void lend(int id, const std::string &path, int buffer_size = 64 * 4096);
	// Waits until the lent thread of id has come back; the request's result.
	long join_lent(int id);
	bool lent_returned(int id);

	// A whole agent start: start (req in and out), the derived backing file lent to a new
	// thread, and the thread wait. The session id, or -1 (a failure is reported to the test).
	int start_session(snap_shot_request &req);
	// Stops id and waits for its lent thread: the stop's result.
	long stop_session(int id, snap_shot_request *reply = nullptr);

	// --- snapshot devices: nodes /dev/tav<id>
	life_call open_tav(int id, int flags = O_RDONLY);
	// pread/pwrite of len bytes at pos through the agent's memory; data lands in / comes from buf.
	life_call pread(int fd, void *buf, size_t len, loff_t pos);
	life_call pwrite(int fd, const void *buf, size_t len, loff_t pos);
	life_call close(int fd);
	// Mounts /dev/tav<id> from the main task (as the agent would); null on failure.
	struct machine_mount *mount_tav(int id, unsigned int blocksize, int *err = nullptr);
	int umount_tav(struct machine_mount *m);

private:
	struct lent {
		sim_task thread;
		std::atomic<bool> returned{false};
		long result = -1000;
		int file_fd = -1;
		unsigned long buffer = 0;
		size_t buffer_len = 0;
		unsigned long ti = 0;
		bool joined = false;
	};
	int main_loop();
	life_call ioctl_on(unsigned int cmd, unsigned long arg);

	options opt_;
	sim_task process_;
	struct task_struct *main_ = nullptr;
	std::mutex m_;
	std::condition_variable cv_;
	std::deque<std::function<void()>> jobs_;
	bool quit_ = false;
	int ctl_ = -1;
	unsigned long mem_ = 0; // record memory of the process
	size_t mem_len_ = 0;
	std::map<int, std::unique_ptr<lent>> lent_;
	std::set<int> tav_fds_;
	std::set<int> nodes_;
};

// A source device mounted with a raw filesystem (machine/mount.h) whose freeze copies the whole
// device: the frozen image that a snapshot taken by that freeze must show.
class life_mount {
public:
	life_mount(dev_t dev, unsigned int blocksize);
	~life_mount(); // unmounts if still mounted
	life_mount(const life_mount &) = delete;
	life_mount &operator=(const life_mount &) = delete;

	bool ok() const { return m_ != nullptr; }
	struct machine_mount *mount() const { return m_; }
	dev_t dev() const { return dev_; }
	u64 size() const { return size_; }
	int freezes();
	// The image the n-th freeze (from 0) saw; the last one for -1.
	std::vector<unsigned char> oracle(int n = -1);
	// The next freeze fails with err after having copied nothing.
	void fail_next_freeze(int err) { fail_next_ = err; }
	int unmount();

private:
	static int freeze_fs(struct super_block *sb);
	dev_t dev_;
	u64 size_ = 0;
	struct machine_mount *m_ = nullptr;
	struct super_operations ops_ = {};
	std::mutex lock_;
	std::vector<std::vector<unsigned char>> oracles_;
	std::atomic<int> fail_next_{0};
};

// Tasks that keep writing through a mount until stopped, each into stripes of its own (units of
// stripe bytes, unit u belongs to task u % tasks), at random places and lengths of a seeded
// generator; together they keep an exact model of the device's bytes.
class life_writers {
public:
	life_writers(life_mount &m, const std::vector<unsigned char> &initial, int tasks, u64 seed,
		     u64 stripe = 64 * 1024);
	~life_writers();
	life_writers(const life_writers &) = delete;
	life_writers &operator=(const life_writers &) = delete;

	void start();
	void stop();
	// Writes completed so far, by all tasks.
	u64 writes() const { return writes_.load(); }
	// Waits until at least n writes have completed (progress, not time).
	void wait_writes(u64 n);
	// What the device must hold. REQUIRES: stopped.
	const std::vector<unsigned char> &model() const { return model_; }
	int errors() const { return errors_.load(); }

private:
	int run(int index);
	life_mount &mount_;
	std::vector<unsigned char> model_;
	int tasks_;
	u64 seed_;
	u64 stripe_;
	std::vector<struct task_struct *> threads_;
	std::atomic<u64> writes_{0};
	std::atomic<int> errors_{0};
};

// Bytes that differ from place to place and from tag to tag.
std::vector<unsigned char> life_pattern(u64 tag, size_t len);

// The base of the lifecycle tests: the module loaded, /dev/tavctl made, a scratch directory for
// backing files. At the end the sessions still running are stopped by an unload request, every
// agent is ended, the module is removed and nothing may be left: no bio, page, cache object or
// allocation, no tripped sleep check.
class life_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// An agent owned by the fixture, its default submit function handed in when asked.
	life_agent *agent(const life_agent::options &o = {}, bool hand_in_submit_fn = true);
	// A RAM disk of bytes filled with life_pattern(seed); with part_start_sector, partition 1
	// of part_sectors is added there.
	machine_disk *disk(const char *name, u64 bytes, u64 seed = 1, sector_t part_start_sector = 0,
			   sector_t part_sectors = 0);
	// A mount owned by the fixture (unmounted at the end before the module goes).
	life_mount *mount(dev_t dev, unsigned int blocksize);
	std::string backing(const std::string &name) const { return dir_ + "/" + name; }
	// The device's bytes read through the block layer by the test's task.
	std::vector<unsigned char> device_bytes(dev_t dev, u64 pos = 0, u64 len = 0);

	std::vector<std::unique_ptr<life_agent>> agents_;
	std::vector<std::unique_ptr<life_mount>> mounts_;
	std::string dir_;
	testbed::machine machine_;
	struct mem_stats base_ {};
	long live_bios_ = 0;
};
