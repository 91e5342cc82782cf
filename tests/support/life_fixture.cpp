// Test support for the session lifecycle end to end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/support/life_fixture.h"

#include "driver/cow.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "machine/syscalls.h"
#include "testbed/disks.h"

namespace {

// Layout of the agent's record memory.
constexpr size_t rec_area = 64 * 1024;            // command records
constexpr size_t records_off = rec_area;          // change records
constexpr size_t records_max = 192 * 1024;        // 6144 records of the second form
constexpr size_t data_off = records_off + records_max;
constexpr size_t data_max = 2 << 20;              // one pread/pwrite step
// The three areas do not overlap: commands start at 0, change records at 65536 and transfer data
// at 262144, for 2359296 bytes in all. A request record at the start can therefore point to an
// array in the second area during the same call.
constexpr size_t mem_len = data_off + data_max;

// errno counts only when rc is negative, so this has to run in the thread that made the system
// call, before another call can change errno.
life_call result_of(long rc) { return life_call{rc, rc < 0 ? errno : 0}; }

std::string tav_node(int id) { return "/dev/tav" + std::to_string(id); }

} // namespace

// The bytes depend only on tag and position, so a test can rebuild the expected content instead of
// keeping it, and a shorter length gives a prefix of a longer one. The state advances once per 8
// bytes and is then emitted low byte first: i = 8 makes a new word and i = 9 takes its bits 8 to
// 15.
std::vector<unsigned char> life_pattern(u64 tag, size_t len)
{
	std::vector<unsigned char> v(len);
	u64 x = tag * 0x9E3779B97F4A7C15ull + 1;
	for (size_t i = 0; i < len; i++) {
		if (i % 8 == 0)
			x = x * 6364136223846793005ull + 1442695040888963407ull;
		v[i] = (unsigned char)(x >> (8 * (i % 8)));
	}
	return v;
}

// ---------------------------------------------------------------- agent

life_agent::life_agent(const options &o) : opt_(o)
{
	std::promise<void> ready;
	std::future<void> up = ready.get_future();
	process_options po;
	po.comm = o.comm;
	po.parent = o.parent;
	process_ = spawn_process(
		[this, &ready]() {
			main_ = current;
			// The reference keeps the task structure valid for pid() and is dropped by the
			// destructor only after the process has ended.
			get_task_struct(main_);
			// Mapped from inside the new process because the addresses given to the driver must
			// belong to the task that makes the ioctl.
			void *m = sys_mmap(nullptr, mem_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			EXPECT_NE(m, MAP_FAILED);
			mem_ = (unsigned long)m;
			mem_len_ = mem_len;
			// main_ and mem_ are set before this, so the constructor may rely on both once its
			// wait on the future returns.
			ready.set_value();
			return main_loop();
		},
		po);
	EXPECT_TRUE(process_);
	up.wait();
	if (o.open_ctl) {
		life_call c = open_ctl();
		EXPECT_GE(c.rc, 0) << strerror(c.err);
	}
}

life_agent::~life_agent()
{
	// Lent threads are polled here before join_lent is called, because join_lent waits inside the
	// agent's only job thread and has no limit of its own. The poll allows at least 60 seconds
	// (60000 sleeps of 1 ms) for each thread.
	for (auto &[id, l] : lent_) {
		if (l->joined)
			continue;
		// A lent thread returns only when its session stops; the tests stop every session.
		for (int i = 0; i < 60000 && !l->returned.load(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		if (!l->returned.load()) {
			fprintf(stderr, "lent thread of session %d never came back\n", id);
			abort();
		}
		join_lent(id);
	}
	// Descriptors and mappings belong to the agent's process, so they are released by a last job
	// there, before quit_ lets the loop end. Nodes in nodes_ are unlinked even if open_tav found
	// them already present.
	run([this]() -> long {
		for (int fd : tav_fds_)
			sys_close(fd);
		tav_fds_.clear();
		for (int id : nodes_)
			sys_unlink(tav_node(id).c_str());
		if (ctl_ >= 0)
			sys_close(ctl_);
		ctl_ = -1;
		sys_munmap((void *)mem_, mem_len_);
		return 0;
	});
	{
		std::lock_guard<std::mutex> g(m_);
		// Set under m_ so that the loop cannot test its condition, miss the change and then sleep
		// through the notification.
		quit_ = true;
	}
	cv_.notify_all();
	process_.wait();
	if (main_)
		put_task_struct(main_);
}

// Runs the queued jobs one at a time, in order, in the agent's main thread. This serial order is
// what lets the jobs share mem_ without a lock. After quit_ is set, jobs still queued are run
// first, and the loop returns only when the queue is empty.
int life_agent::main_loop()
{
	for (;;) {
		std::function<void()> job;
		{
			std::unique_lock<std::mutex> g(m_);
			cv_.wait(g, [this]() { return quit_ || !jobs_.empty(); });
			if (jobs_.empty())
				return 0;
			job = std::move(jobs_.front());
			jobs_.pop_front();
		}
		// Called with m_ released, so other threads can queue work while a job runs.
		job();
	}
}

std::future<long> life_agent::run_async(std::function<long()> fn)
{
	// std::function needs a copyable callable and packaged_task can only be moved, so the task is
	// held through a shared pointer that the queued lambda copies.
	auto task = std::make_shared<std::packaged_task<long()>>(std::move(fn));
	std::future<long> f = task->get_future();
	{
		std::lock_guard<std::mutex> g(m_);
		jobs_.push_back([task]() { (*task)(); });
	}
	cv_.notify_all();
	return f;
}

// Blocks until the job has finished, which is why callers can capture their locals by reference.
// It must not be called from within a job: the inner job would wait behind the outer one, which is
// itself waiting for it.
long life_agent::run(std::function<long()> fn) { return run_async(std::move(fn)).get(); }

pid_t life_agent::pid() const { return main_->pid; }

// Has to be called from a job, since ctl_ is a descriptor of the agent's process.
life_call life_agent::ioctl_on(unsigned int cmd, unsigned long arg)
{
	long rc = sys_ioctl(ctl_, cmd, arg);
	return result_of(rc);
}

life_call life_agent::open_ctl()
{
	life_call c;
	run([&]() -> long {
		c = result_of(sys_open("/dev/tavctl", O_RDWR));
		if (c.rc >= 0)
			ctl_ = (int)c.rc;
		return 0;
	});
	return c;
}

life_call life_agent::close_ctl()
{
	life_call c;
	run([&]() -> long {
		c = result_of(sys_close(ctl_));
		// Forgotten whatever the close returned, so the destructor does not close the same number
		// again.
		ctl_ = -1;
		return 0;
	});
	return c;
}

// Carries a record through the agent's memory: rec is copied to the start of mem_, the ioctl gets
// that address, and the result is copied back over rec even when the call failed. Callers thus
// read the driver's answers, such as the id of a started session, from the record they passed in.
life_call life_agent::command(unsigned int cmd, void *rec, size_t len)
{
	EXPECT_LE(len, rec_area);
	life_call c;
	run([&]() -> long {
		memcpy((void *)mem_, rec, len);
		c = ioctl_on(cmd, mem_);
		memcpy(rec, (void *)mem_, len);
		return 0;
	});
	return c;
}

// Passes arg to the driver as it is, without a record in mem_; TearDown uses it for the unload
// request.
life_call life_agent::command_arg(unsigned int cmd, unsigned long arg)
{
	life_call c;
	run([&]() -> long {
		c = ioctl_on(cmd, arg);
		return 0;
	});
	return c;
}

life_call life_agent::set_default_request_fn(unsigned long addr)
{
	u64 a = addr;
	return command(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, &a, sizeof(a));
}

// Fills a start request for dev, leaving the id and other unnamed fields zero. For device 8:1 the
// name is "dev8_1" and the path "/dev/block/8:1". Strings too long for their fields are cut and
// still terminated.
snap_shot_request life_agent::request(dev_t dev, const std::string &backing_base, int mode)
{
	snap_shot_request r;
	memset(&r, 0, sizeof(r));
	r.major = (int)MAJOR(dev);
	r.minor = (int)MINOR(dev);
	r.mode = mode;
	snprintf(r.device_name, sizeof(r.device_name), "dev%u_%u", MAJOR(dev), MINOR(dev));
	snprintf(r.device_path, sizeof(r.device_path), "/dev/block/%u:%u", MAJOR(dev), MINOR(dev));
	snprintf(r.backing_file, sizeof(r.backing_file), "%s", backing_base.c_str());
	snprintf(r.backing_dev, sizeof(r.backing_dev), "scratch");
	r.bfree = 123456789;
	return r;
}

life_call life_agent::start(snap_shot_request &req) { return command(IOCTL_START_TAV2, &req, sizeof(req)); }

life_call life_agent::stop(int id, snap_shot_request *reply)
{
	snap_shot_request r;
	memset(&r, 0, sizeof(r));
	r.id = id;
	life_call c = command(IOCTL_STOP_TAV, &r, sizeof(r));
	// The record is handed over for a refused stop as well, so c.rc has to be checked first.
	if (reply)
		*reply = r;
	return c;
}

life_call life_agent::thread_wait(int id)
{
	snap_shot_request r;
	memset(&r, 0, sizeof(r));
	r.id = id;
	return command(IOCTL_THREAD_WAIT_TIMEOUT, &r, sizeof(r));
}

life_call life_agent::no_thread_shutdown(int id)
{
	snap_shot_request r;
	memset(&r, 0, sizeof(r));
	r.id = id;
	return command(IOCTL_NO_THREAD_SHUTDOWN, &r, sizeof(r));
}

// out receives the text up to the first NUL, or the whole field if there is none; field receives
// every byte of it, so a test can also look at what follows the terminator.
life_call life_agent::text(unsigned int cmd, int id, std::string *out, std::vector<char> *field)
{
	get_string gs;
	memset(&gs, 0, sizeof(gs));
	gs.id = id;
	life_call c = command(cmd, &gs, sizeof(gs));
	if (out)
		*out = std::string(gs.string, strnlen(gs.string, sizeof(gs.string)));
	if (field)
		field->assign(gs.string, gs.string + sizeof(gs.string));
	return c;
}

life_call life_agent::take_records(std::vector<life_record> *out, int capacity, bool v1, int *tracking, int *inqueue)
{
	size_t rsize = v1 ? sizeof(change_record_usr) : sizeof(change_record_usr_v2);
	// The array must fit its area, or the clearing below would run into the transfer data.
	EXPECT_LE((size_t)capacity * rsize, records_max);
	life_call c;
	run([&]() -> long {
		// Without the release the take would wait for capacity records, and once a thread is
		// lent nothing but a kill interrupts it (the process ignores every other signal): a
		// failed release is the call's failure.
		c = ioctl_on(IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
		if (c.rc < 0) {
			if (out)
				out->clear();
			return 0;
		}
		auto *crr = (change_recrod_request *)mem_;
		// The request sits at the start of mem_ and its array at records_off. Both are cleared so
		// that nothing from an earlier command or take can be mistaken for this answer.
		memset(crr, 0, sizeof(*crr));
		crr->size = capacity;
		crr->cru = (change_record_usr *)(mem_ + records_off);
		memset((void *)(mem_ + records_off), 0, (size_t)capacity * rsize);
		c = ioctl_on(v1 ? IOCTL_GET_CHANGED_RECORDS : IOCTL_GET_CHANGED_RECORDS_V2, mem_);
		if (tracking)
			*tracking = crr->tracking;
		if (inqueue)
			*inqueue = crr->inqueue;
		if (out) {
			out->clear();
			// c.rc is the number of records returned; a negative result skips the loop and leaves
			// out empty. The two record forms differ in size, so each branch steps through the
			// array with its own type.
			for (long i = 0; i < c.rc; i++) {
				if (v1) {
					auto *r = (change_record_usr *)(mem_ + records_off) + i;
					out->push_back({r->major, r->minor, r->start_sector, r->num_sectors});
				} else {
					auto *r = (change_record_usr_v2 *)(mem_ + records_off) + i;
					out->push_back({r->major, r->minor, r->start_sector, r->num_sectors});
				}
			}
		}
		return 0;
	});
	return c;
}

void life_agent::lend(int id, const std::string &path, int buffer_size)
{
	auto l = std::make_unique<lent>();
	// The thread keeps this raw pointer. It stays valid when l is moved into lent_ at the end,
	// because only the owning pointer moves, not the object.
	lent *lp = l.get();
	run([&]() -> long {
		lp->file_fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0600);
		EXPECT_GE(lp->file_fd, 0) << path << ": " << strerror(errno);
		// Rounded up to whole pages for the mapping, while the driver is told the size asked for:
		// with 4096-byte pages a buffer_size of 8193 maps 12288 bytes.
		lp->buffer_len = ((size_t)buffer_size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
		void *b = sys_mmap(nullptr, lp->buffer_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(b, MAP_FAILED);
		lp->buffer = (unsigned long)b;
		void *rec = sys_mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(rec, MAP_FAILED);
		lp->ti = (unsigned long)rec;
		auto *ti = (struct zu_thread_info *)rec;
		ti->id = id;
		ti->session_id = id;
		ti->file_fd = lp->file_fd;
		ti->buffer_size = buffer_size;
		ti->user_addr = lp->buffer;
		// Copied so that the new thread does not read ctl_, which later jobs may change.
		int ctl = ctl_;
		lp->thread = spawn_thread(
			[lp, ctl]() {
				long r = sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, lp->ti);
				lp->result = r;
				// Stored after result, so whoever sees returned as true can also read the result.
				// lend itself does not wait for the request; start_session does that with
				// thread_wait.
				lp->returned.store(true);
				return (int)r;
			},
			"lender");
		EXPECT_TRUE(lp->thread);
		return 0;
	});
	lent_[id] = std::move(l);
}

bool life_agent::lent_returned(int id)
{
	auto it = lent_.find(id);
	return it != lent_.end() && it->second->returned.load();
}

// Waits for the lent thread and gives the result of its request; a repeated call returns the saved
// result. The session must already be told to stop, because the wait occupies the job thread and a
// stop command queued behind it could not run.
long life_agent::join_lent(int id)
{
	auto it = lent_.find(id);
	if (it == lent_.end()) {
		ADD_FAILURE() << "no thread lent to session " << id;
		return -1000;
	}
	lent *lp = it->second.get();
	if (lp->joined)
		return lp->result;
	run([lp]() -> long {
		// The thread may use the buffer, the record and the file until its request returns, so
		// they are released only after this wait.
		lp->thread.wait();
		sys_munmap((void *)lp->buffer, lp->buffer_len);
		sys_munmap((void *)lp->ti, PAGE_SIZE);
		if (lp->file_fd >= 0)
			sys_close(lp->file_fd);
		return 0;
	});
	lp->joined = true;
	return lp->result;
}

// The steps depend on each other: start puts the session's id into req, the driver is asked for
// the backing file's name under that id, a thread is lent with that file, and thread_wait confirms
// that it has joined. Returns the id, or -1 if the start was refused.
int life_agent::start_session(snap_shot_request &req)
{
	life_call c = start(req);
	EXPECT_EQ(c.rc, 0) << "start refused";
	if (c.rc != 0)
		return -1;
	std::string name;
	EXPECT_EQ(text(IOCTL_GET_BACKING_FILE, req.id, &name).rc, 0);
	lend(req.id, name);
	life_call w = thread_wait(req.id);
	EXPECT_EQ(w.rc, 0) << "the lent thread did not join";
	return req.id;
}

long life_agent::stop_session(int id, snap_shot_request *reply)
{
	life_call c = stop(id, reply);
	EXPECT_EQ(c.rc, 0) << "stop of " << id << " refused";
	// Joined only after an accepted stop, since otherwise the lent thread would have no reason to
	// return. Sessions for which this agent lent no thread skip the join.
	if (c.rc == 0 && lent_.count(id)) {
		EXPECT_EQ(join_lent(id), 0);
	}
	return c.rc;
}

life_call life_agent::open_tav(int id, int flags)
{
	life_call c;
	run([&]() -> long {
		if (!nodes_.count(id)) {
			int r = sys_mknod(tav_node(id).c_str(), S_IFBLK | 0600, MKDEV(TAV_CLONE_MAJOR, (unsigned int)id));
			// An existing node is accepted, as another agent may have made it. errno is looked at
			// only when the call failed.
			EXPECT_TRUE(r == 0 || errno == EEXIST);
			nodes_.insert(id);
		}
		c = result_of(sys_open(tav_node(id).c_str(), flags));
		// A failed open is returned without a test failure, so tests can use this to check that an
		// open is refused.
		if (c.rc >= 0)
			tav_fds_.insert((int)c.rc);
		return 0;
	});
	return c;
}

// Reads through the agent's data area in steps of at most 2 MiB, so 5 MiB takes steps of 2, 2 and
// 1. A short step ends the read and the total so far is returned. An error is returned in place of
// the count, even if earlier steps have already filled part of buf.
life_call life_agent::pread(int fd, void *buf, size_t len, loff_t pos)
{
	life_call c;
	run([&]() -> long {
		size_t done = 0;
		while (done < len) {
			size_t n = std::min(len - done, data_max);
			ssize_t r = sys_pread(fd, (void *)(mem_ + data_off), n, pos + (loff_t)done);
			if (r < 0) {
				c = result_of(r);
				return 0;
			}
			memcpy((char *)buf + done, (void *)(mem_ + data_off), (size_t)r);
			done += (size_t)r;
			if ((size_t)r < n)
				break;
		}
		c = life_call{(long)done, 0};
		return 0;
	});
	return c;
}

// The mirror of pread, with each step copied into the agent's memory before the call. After an
// error the earlier steps remain written, though the result no longer tells how many bytes that
// was.
life_call life_agent::pwrite(int fd, const void *buf, size_t len, loff_t pos)
{
	life_call c;
	run([&]() -> long {
		size_t done = 0;
		while (done < len) {
			size_t n = std::min(len - done, data_max);
			memcpy((void *)(mem_ + data_off), (const char *)buf + done, n);
			ssize_t r = sys_pwrite(fd, (void *)(mem_ + data_off), n, pos + (loff_t)done);
			if (r < 0) {
				c = result_of(r);
				return 0;
			}
			done += (size_t)r;
			if ((size_t)r < n)
				break;
		}
		c = life_call{(long)done, 0};
		return 0;
	});
	return c;
}

life_call life_agent::close(int fd)
{
	life_call c;
	run([&]() -> long {
		c = result_of(sys_close(fd));
		tav_fds_.erase(fd);
		return 0;
	});
	return c;
}

struct machine_mount *life_agent::mount_tav(int id, unsigned int blocksize, int *err)
{
	struct machine_mount *m = nullptr;
	run([&]() -> long {
		m = mount_dev(MKDEV(TAV_CLONE_MAJOR, (unsigned int)id), blocksize, nullptr, nullptr, err);
		return 0;
	});
	return m;
}

int life_agent::umount_tav(struct machine_mount *m)
{
	return (int)run([m]() -> long { return umount_dev(m); });
}

// ---------------------------------------------------------------- mount with an oracle

life_mount::life_mount(dev_t dev, unsigned int blocksize) : dev_(dev)
{
	// The raw filesystem's operations are copied and only the freeze hook is replaced. Passing
	// this to mount_dev lets the static hook find its object again through s_fs_info.
	ops_ = raw_fs_super_ops;
	ops_.freeze_fs = freeze_fs;
	int err = 0;
	m_ = mount_dev(dev, blocksize, &ops_, this, &err);
	EXPECT_NE(m_, nullptr) << "mount failed: " << err;
	if (m_)
		size_ = (u64)bdev_nr_sectors(mount_bdev(m_)) * SECTOR_SIZE;
}

life_mount::~life_mount()
{
	if (m_) {
		EXPECT_EQ(unmount(), 0);
	}
}

int life_mount::unmount()
{
	int r = umount_dev(m_);
	// After a failed unmount m_ is kept, so the call can be repeated and the destructor tries once
	// more.
	if (r == 0)
		m_ = nullptr;
	return r;
}

// Runs in the freezing task, with the filesystem's writers drained and held: the device holds
// exactly the image a snapshot of this moment must show.
int life_mount::freeze_fs(struct super_block *sb)
{
	auto *self = (life_mount *)sb->s_fs_info;
	// A failure set by the test is used up by one freeze. That freeze records no image, so
	// freezes() counts only the ones that succeeded.
	int fail = self->fail_next_.exchange(0);
	if (fail)
		return fail;
	std::vector<unsigned char> img(self->size_);
	ssize_t n = blkdev_rw(sb->s_bdev, false, img.data(), img.size(), 0);
	EXPECT_EQ(n, (ssize_t)img.size()) << "oracle read failed";
	// Taken only for the append, so freezes() and oracle() are not held up while the whole device
	// is read.
	std::lock_guard<std::mutex> g(self->lock_);
	self->oracles_.push_back(std::move(img));
	return 0;
}

int life_mount::freezes()
{
	std::lock_guard<std::mutex> g(lock_);
	return (int)oracles_.size();
}

// Returns a copy of image n, counted from 0, or of the latest one for a negative n. With no image
// yet the result is empty; otherwise n must be below freezes().
std::vector<unsigned char> life_mount::oracle(int n)
{
	std::lock_guard<std::mutex> g(lock_);
	if (oracles_.empty())
		return {};
	return oracles_[n < 0 ? oracles_.size() - 1 : (size_t)n];
}

// ---------------------------------------------------------------- writers

life_writers::life_writers(life_mount &m, const std::vector<unsigned char> &initial, int tasks, u64 seed, u64 stripe)
	: mount_(m), model_(initial), tasks_(tasks), seed_(seed), stripe_(stripe)
{
	// Model and device are indexed with the same offsets, so their sizes must match.
	EXPECT_EQ(model_.size(), m.size());
}

life_writers::~life_writers() { stop(); }

void life_writers::start()
{
	for (int i = 0; i < tasks_; i++)
		threads_.push_back(kthread_run_fn([this, i]() { return run(i); }, "writer"));
}

// kthread_stop returns once the thread has exited, so after this nothing changes the model any
// more. A second call finds an empty list and does nothing.
void life_writers::stop()
{
	for (struct task_struct *t : threads_)
		kthread_stop(t);
	threads_.clear();
}

void life_writers::wait_writes(u64 n)
{
	// An error also ends the wait, because a failed writer stops and the count might never reach
	// n. Returning therefore does not prove that n writes were made.
	while (writes_.load() < n && errors_.load() == 0)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int life_writers::run(int index)
{
	std::mt19937_64 rng(seed_ * 1000003 + (u64)index);
	std::vector<u64> units;
	// Deals the stripes out in turn: with 4 tasks, index 1 gets stripes 1, 5, 9 and so on. No two
	// tasks share a stripe, which is why they can update the model without a lock. A tail shorter
	// than a stripe is left alone.
	for (u64 u = (u64)index; (u + 1) * stripe_ <= model_.size(); u += (u64)tasks_)
		units.push_back(u);
	if (units.empty())
		return 0;
	u64 n = 0;
	while (!kthread_should_stop()) {
		u64 u = units[rng() % units.size()];
		u64 off = u * stripe_ + rng() % stripe_;
		u64 room = (u + 1) * stripe_ - off;
		// Mostly pieces within a block, sometimes several blocks, never aligned on purpose.
		u64 longest = (rng() % 4 == 0) ? 3 * 4096 + 777 : 1500;
		// Bounded by the room left in the stripe, so a write cannot reach a neighbour's: with 384
		// bytes left the length is 1 to 384. Otherwise the limit is 1500 bytes, or 13065 in about
		// one case out of four.
		u64 len = 1 + rng() % std::min(room, longest);
		std::vector<unsigned char> data = life_pattern(seed_ * 7919 + (u64)index * 104729 + n++, len);
		ssize_t r = mount_write(mount_.mount(), (loff_t)off, data.data(), len);
		if (r != (ssize_t)len) {
			errors_++;
			return 1;
		}
		// The model follows only after the full write succeeded, and the count only after the
		// model, so a counted write is already in both.
		memcpy(&model_[off], data.data(), len);
		writes_++;
	}
	return 0;
}

// ---------------------------------------------------------------- fixture

void life_test::SetUp()
{
	fault_reset();
	// The baseline is taken before the boot, so whatever the module or the machine fails to give
	// back shows up in TearDown's comparisons.
	base_ = mem_stats_now();
	live_bios_ = bioset_live_bios(&fs_bio_set);
	regular_file_reset_path_state();
	testbed::boot_options boot;
	boot.control_node = true;
	ASSERT_EQ(machine_.boot(boot), 0);
	char tmpl[] = "/tmp/tavlife.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir_ = tmpl;
}

void life_test::TearDown()
{
	// What a test left running goes with an unload request; it fails only while a snapshot
	// device is in use, which a test must not leave behind.
	if (tav_module.live) {
		life_agent cleaner;
		EXPECT_EQ(cleaner.command_arg(IOCTL_UNLOAD, 0).rc, 0);
	}
	// Agents go first, while the machine is still up, because their destructors make system calls
	// and wait for lent threads. Mounts follow, and the disks are destroyed only after the
	// shutdown.
	agents_.clear();
	mounts_.clear();
	EXPECT_EQ(machine_.shutdown(), 0);
	disk_destroy_all();
	fault_reset();
	time_set_dilation(1.0);
	regular_file_reset_path_state();
	EXPECT_EQ(bioset_live_bios(&fs_bio_set), live_bios_) << "bios leaked";
	struct mem_stats now = mem_stats_now();
	EXPECT_EQ(now.pages, base_.pages) << "pages leaked";
	EXPECT_EQ(now.cache_objects, base_.cache_objects) << "cache objects leaked";
	EXPECT_EQ(now.kmalloc_objects, base_.kmalloc_objects) << "allocations leaked";
	if (now.kmalloc_objects != base_.kmalloc_objects)
		mem_report_live();
	EXPECT_EQ(sleep_check_violations(), 0u);
	std::error_code ec;
	if (!dir_.empty())
		std::filesystem::remove_all(dir_, ec);
}

// The fixture owns the agent and the pointer stays valid until TearDown, even as more agents are
// added. With hand_in_submit_fn the driver is first given the address of blk_mq_submit_bio.
life_agent *life_test::agent(const life_agent::options &o, bool hand_in_submit_fn)
{
	agents_.push_back(std::make_unique<life_agent>(o));
	life_agent *a = agents_.back().get();
	if (hand_in_submit_fn) {
		EXPECT_EQ(a->set_default_request_fn((unsigned long)&blk_mq_submit_bio).rc, 0);
	}
	return a;
}

machine_disk *life_test::disk(const char *name, u64 bytes, u64 seed, sector_t part_start_sector, sector_t part_sectors)
{
	std::vector<testbed::partition_spec> parts;
	if (part_sectors)
		parts.push_back({1, part_start_sector, part_sectors});
	std::string why;
	// The content is life_pattern of seed over the whole disk, so a test can compute what any
	// untouched range must hold.
	machine_disk *d = testbed::ramdisk(name, bytes, life_pattern(seed, (size_t)bytes), parts, &why);
	EXPECT_NE(d, nullptr) << why;
	return d;
}

life_mount *life_test::mount(dev_t dev, unsigned int blocksize)
{
	mounts_.push_back(std::make_unique<life_mount>(dev, blocksize));
	return mounts_.back().get();
}

std::vector<unsigned char> life_test::device_bytes(dev_t dev, u64 pos, u64 len)
{
	struct block_device *b = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
	EXPECT_FALSE(IS_ERR(b));
	// EXPECT_FALSE does not leave the function, so this return keeps the error pointer from being
	// used.
	if (IS_ERR(b))
		return {};
	// A length of 0 means from pos to the end: on a 1 MiB device with pos 4096 that is 1044480
	// bytes.
	if (!len)
		len = (u64)bdev_nr_sectors(b) * SECTOR_SIZE - pos;
	std::vector<unsigned char> v(len);
	EXPECT_EQ(blkdev_rw(b, false, v.data(), v.size(), (loff_t)pos), (ssize_t)len);
	blkdev_put(b, FMODE_READ);
	return v;
}
