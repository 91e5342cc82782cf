// Host headers first: kernel/types.h redefines dev_t and kernel/sched.h defines `current`.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "backup/locator.h"
#include "backup/point_writer.h"
#include "backup/tracking_state.h"
#include "agent/thread_annotations.h"
#include "tools/tavd/fuse_fs.h"
#include "tools/tavd/hostmount.h"
#include "tools/tavd/service.h"

#include "agent/control.h"
#include "agent/drainer.h"
#include "agent/reader.h"
#include "agent/session.h"
#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/process.h"
#include "machine/syscalls.h"
#include "testbed/machine.h"
#include "testbed/probe.h"

namespace tavd {

using nlohmann::json;

namespace {

// Wall-clock time as one number, so that freeze times can be compared with other clocks of the
// host: 2 s and 5 ns become 2000000005.
uint64_t realtime_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The shape every refused or failed verb answers with. Callers test "ok" first and find the text
// in "error".
json failure(const std::string &what)
{
	return json{{"ok", false}, {"error", what}};
}

// The edge between the verbs' results and the protocol: an input or set-up the caller must mend
// (kind invalid) is a setup_error, a cancel by the client says so, anything else is a failure.
json failure_of(const agent::error &e)
{
	if (e.kind == agent::error_kind::system && e.err == ECANCELED)
		return json{{"ok", false}, {"error", "cancelled: nothing written"}, {"cancelled", true}};
	json j{{"ok", false}, {"error", e.op.empty() ? e.detail : e.message()}};
	if (e.kind == agent::error_kind::invalid)
		j["setup_error"] = true;
	return j;
}

json reply_of(const agent::result<json> &r) { return r.ok() ? r.value() : failure_of(r.err()); }

// A refusal whose text is all the caller needs: no operation in front of it.
agent::error setup(const std::string &what) { return agent::invalid_input("", what); }

// A refusal the caller mends in its set-up (a name, a path, a mount, a lock held elsewhere).
json setup_failure(const std::string &what)
{
	return json{{"ok", false}, {"error", what}, {"setup_error", true}};
}

// The attachments of the host's loop devices to files, named as "sda on /dev/loop3, ...".
std::string attachments_text(const std::vector<std::pair<std::string, host_loop>> &held)
{
	std::string t;
	for (auto &[name, l] : held)
		t += (t.empty() ? "" : ", ") + name + " on /dev/" + l.name;
	return t;
}

// Prints the number the way the host's tools do, so major 8 and minor 1 give "8:1".
std::string devno(uint32_t dev) { return std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev)); }

// Gives 0 for a file that cannot be examined as well as for an empty one, so a status reply never
// fails because of it.
uint64_t file_bytes(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Resolves links so that one directory reached by two names compares equal, which the repository
// check of a backup relies on. A path that cannot be resolved is returned unchanged.
std::string canonical_dir(const std::string &dir)
{
	char buf[PATH_MAX];
	return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
}

// Work handed to tasks of the machine: any number of them take functions in order until the
// queue is closed and empty.
struct task_queue {
	// Work posted before close still runs, because work() leaves only when the queue is empty as
	// well as closed. A caller that waits for the result of an accepted function therefore gets
	// it, as long as some task is working on the queue.
	std::mutex m;
	std::condition_variable cv;
	std::deque<std::function<void()>> q; // REQUIRES: m
	bool closed = false;                 // REQUIRES: m

	// False, and fn dropped, once the queue is closed.
	bool post(std::function<void()> fn)
	{
		{
			std::lock_guard<std::mutex> g(m);
			if (closed)
				return false;
			q.push_back(std::move(fn));
		}
		// Signalled after the lock is released, so the woken task does not at once block on it.
		cv.notify_one();
		return true;
	}
	// Runs what is posted, in the calling task, until the queue is closed and empty.
	void work()
	{
		for (;;) {
			std::function<void()> fn;
			{
				std::unique_lock<std::mutex> g(m);
				cv.wait(g, [&] { return closed || !q.empty(); });
				if (q.empty())
					return;
				// Taken out under the lock but run without it, so other tasks can post and take
				// work while this one runs, and fn itself may post.
				fn = std::move(q.front());
				q.pop_front();
			}
			fn();
		}
	}
	void close()
	{
		{
			std::lock_guard<std::mutex> g(m);
			// Set under the mutex, so a worker cannot test the condition, miss the change and then
			// sleep through the wake-up.
			closed = true;
		}
		cv.notify_all();
	}
};

// n threads of the calling process named comm working on q; returns once all of them have ended.
void work_in_threads(task_queue &q, unsigned int n, const char *comm)
{
	std::vector<sim_task> threads;
	for (unsigned int i = 0; i < n; i++)
		threads.push_back(spawn_thread([&q] {
			q.work();
			return 0;
		}, comm));
	for (auto &t : threads)
		if (t)
			t.wait();
}

// The tasks that serve the FUSE requests on one snapshot file. Only the task that started a
// session and its descendants may open its device, so they are a child process of that task.
struct owner_pool {
	task_queue q;
	sim_task proc;

	// Serves what is queued, then ends the process: the files it opened close with it.
	void stop()
	{
		q.close();
		if (proc)
			proc.wait();
	}
};

// Movable as a whole: end_session takes the entry out of the map while it works on it and can put
// the same entry back.
struct live_session {
	std::string device;
	std::unique_ptr<agent::session> s;
	bool kept = false; // a snapshot verb's session, until release
	std::string key;   // the FUSE server's owner key of its file
	// Shared, because run_as_owner may still be posting to the pool after the entry has left the
	// map.
	std::shared_ptr<owner_pool> pool;
};

} // namespace

struct service::impl {
	service_options opt;
	// Counted before the machine boots and compared at the end of shutdown to find leaks.
	struct mem_stats base_mem {};
	testbed::machine machine;
	bool booted = false;
	std::vector<struct machine_disk *> disks;
	std::vector<std::string> nodes;

	struct device {
		std::string name, node;
		uint32_t dev = 0;
		uint64_t bytes = 0;
		bool read_only = false;
		std::string disk; // the disk a partition is on; empty for a disk
		std::string image; // the host image file of the device's disk
		struct machine_mount *mount = nullptr; // guarded by mount_m
	};
	std::vector<device> devices; // fixed once started

	// The service's locks. Taken in this order, never the other way round:
	//   backup_m   one backup or snapshot start at a time (held across the whole backup)
	//   mount_m    the machine's view of the host mounts (device::mount)
	//   sm         the sessions and what the service knows of each device's last point
	//   served_m   the list of served files
	// and then, with none of the above held, the interval book's own (see point_writer.h).
	// Leaves, under which no other lock is taken: jobs.m, wm, watch_m (condition variables wait
	// on them, so they are plain mutexes and not annotated), and the FUSE server's.
	agent::mutex backup_m ACQUIRED_BEFORE(mount_m);
	agent::mutex mount_m ACQUIRED_BEFORE(sm);

	// The agent process and its queue of verbs.
	sim_task agent;
	int agent_pid = 0;
	task_queue jobs;
	uint64_t next_key GUARDED_BY(sm) = 1;
	agent::control ctl;                                 // the agent's handle (its file table)
	std::unique_ptr<agent::change_drainer> drainer;
	std::string driver_version;

	agent::mutex sm ACQUIRED_BEFORE(served_m);
	std::map<int, live_session> sessions GUARDED_BY(sm);
	agent::mutex served_m;
	std::vector<served_device> served GUARDED_BY(served_m);

	// The change records of every device since its last point (its own locks, taken last).
	std::unique_ptr<backup::interval_book> book;
	// Where each device's last point taken by this service is, as its client named it.
	std::map<std::string, std::string> last_where GUARDED_BY(sm);
	// Devices whose interval was taken back from the last clean stop, until their next point:
	// the repository the interval's point is in (canonical). The book's link names no repository
	// identity for them, since that is known only once the repository is opened.
	std::map<std::string, std::string> resumed_where GUARDED_BY(sm);
	// What begin_run found; set when the service keeps its change records across restarts.
	std::optional<backup::restart> restart;

	std::unique_ptr<fuse_server> fuse;
	std::atomic<bool> shutdown_req{false};
	std::atomic<bool> closing{false};
	std::mutex wm;
	std::condition_variable wcv;
	std::string state_dir;
	bool own_state_dir = false;
	bool stopped = false;
	// Each disk image's file, held open with an exclusive flock for the service's life: another
	// service, an in-run backup of the image or a restore onto it is refused meanwhile.
	std::vector<int> image_locks;

	// The watcher keeps the record of host loop devices on the served files in the state
	// directory up to date.
	std::thread watcher;
	std::mutex watch_m;
	std::condition_variable watch_cv;
	bool watch_stop = false; // REQUIRES: watch_m
	std::string recorded;    // what the record holds now; REQUIRES: watch_m

	std::string record_path() const { return state_dir + "/" + host_loops_record; }

	// Every served file's name and path: the devices and the snapshots.
	std::vector<std::pair<std::string, std::string>> served_files()
	{
		std::vector<std::pair<std::string, std::string>> out;
		agent::lock_guard g(served_m);
		for (auto &sd : served)
			out.push_back({sd.name, opt.fuse_dir + "/" + sd.name});
		return out;
	}

	// The host's loop devices attached to served files, with the file's name.
	std::vector<std::pair<std::string, host_loop>> attachments()
	{
		std::vector<std::pair<std::string, host_loop>> out;
		for (auto &[name, path] : served_files())
			for (auto &l : loops_backed_by(path))
				out.push_back({name, l});
		return out;
	}

	// Rewrites the record when what is attached changed.
	void update_record()
	{
		loops_record r;
		r.fuse_dir = opt.fuse_dir;
		r.own_state_dir = own_state_dir;
		r.pid = (int)getpid();
		for (auto &[name, l] : attachments()) {
			loops_record::entry e;
			e.name = l.name;
			e.file = opt.fuse_dir + "/" + name;
			loop_identity_of(l.name, &e.id);
			r.loops.push_back(e);
		}
		std::string key;
		for (auto &e : r.loops)
			key += e.name + "=" + std::to_string(e.id.diskseq) + ";";
		std::lock_guard<std::mutex> g(watch_m);
		if (key == recorded && !key.empty())
			return;
		if (write_loops_record(record_path(), r) == 0)
			recorded = key;
	}

	void watch()
	{
		std::unique_lock<std::mutex> g(watch_m);
		while (!watch_stop) {
			g.unlock();
			update_record();
			g.lock();
			// The host attaches on its own, unseen by the service: a look four times a second.
			watch_cv.wait_for(g, std::chrono::milliseconds(250), [this] { return watch_stop; });
		}
	}

	void stop_watcher()
	{
		{
			std::lock_guard<std::mutex> g(watch_m);
			watch_stop = true;
		}
		watch_cv.notify_all();
		if (watcher.joinable())
			watcher.join();
	}

	void say(const std::string &line)
	{
		if (opt.log) {
			fprintf(opt.log, "tavd: %s\n", line.c_str());
			fflush(opt.log);
		}
	}

	// Null for an unknown name. Partitions are found here too, under names such as "vda1".
	device *find(const std::string &name)
	{
		for (auto &d : devices)
			if (d.name == name)
				return &d;
		return nullptr;
	}

	std::string fuse_file(const device &d) const { return opt.fuse_dir + "/" + d.name; }

	void rebuild_served()
	{
		std::vector<served_device> v;
		for (auto &d : devices)
			v.push_back({d.name, d.node, d.bytes, d.read_only, false});
		{
			agent::lock_guard g(sm);
			for (auto &[id, ls] : sessions) {
				const device *d = find(ls.device);
				v.push_back({"tav" + std::to_string(id), ls.s->device_node(), d ? d->bytes : 0, true, true, ls.key});
			}
		}
		agent::lock_guard g(served_m);
		served = std::move(v);
	}

	// --------------------------------------------------------- the agent's tasks

	bool run_as_owner(const std::string &key, std::function<void()> fn)
	{
		std::shared_ptr<owner_pool> pool;
		{
			agent::lock_guard g(sm);
			for (auto &[id, ls] : sessions)
				if (ls.key == key)
					pool = ls.pool;
		}
		return pool && pool->q.post(std::move(fn));
	}

	// Runs fn on a job task of the agent and waits for its reply.
	json in_agent(std::function<json()> fn)
	{
		// Shared because std::function must be copyable and a promise is not. It also keeps the
		// promise alive until set_value has returned, even if the waiting caller has already gone
		// on.
		auto done = std::make_shared<std::promise<json>>();
		auto f = done->get_future();
		if (!jobs.post([fn = std::move(fn), done] { done->set_value(fn()); }))
			return failure("the service is shutting down");
		return f.get();
	}

	int agent_main(std::promise<std::string> &ready, unsigned int job_threads)
	{
		auto c = agent::control::open();
		if (!c) {
			ready.set_value(c.message());
			return 2;
		}
		ctl = std::move(*c);
		auto ver = ctl.version();
		if (!ver) {
			ready.set_value(ver.message());
			return 2;
		}
		driver_version = std::to_string(ver->major) + "." + std::to_string(ver->minor) + "." +
				 std::to_string(ver->maint) + " build " + std::to_string(ver->build);
		// Image disks have no submit function of their own: the driver passes their bios on to
		// the block layer's, whose address an agent reads from the kernel's symbol table.
		agent::status fn = ctl.set_default_request_fn((uint64_t)(uintptr_t)&blk_mq_submit_bio);
		if (!fn) {
			ready.set_value(fn.message());
			return 2;
		}
		auto d = agent::change_drainer::start();
		if (!d) {
			ready.set_value(d.message());
			return 2;
		}
		drainer = std::move(*d);
		ready.set_value("");
		work_in_threads(jobs, job_threads, "tavd-agent");
		// Sessions the verbs left running end with the agent.
		std::map<int, live_session> left;
		{
			agent::lock_guard g(sm);
			left.swap(sessions);
		}
		rebuild_served();
		for (auto &[id, ls] : left) {
			if (ls.pool)
				ls.pool->stop();
			agent::status st = ls.s->stop();
			if (!st)
				say("stopping session " + std::to_string(id) + ": " + st.message());
		}
		left.clear();
		agent::status ds = drainer->stop();
		if (!ds)
			say("stopping the change-record drainer: " + ds.message());
		drainer.reset();
		ctl.close();
		return 0;
	}

	// --------------------------------------------------------- host mounts

	// Makes the machine's view of d's host mount match the host's: a host mount of a loop device
	// backed by d's file becomes a mounted filesystem of d, one that went away is unmounted.
	std::string sync_host_mount(device &d)
	{
		std::optional<host_mount> hm = find_host_mount(fuse_file(d));
		agent::lock_guard g(mount_m);
		if (d.mount && (!hm || !host_fs_matches(d.mount, *hm))) {
			int e = umount_dev(d.mount);
			if (e)
				return "the host filesystem of " + d.name + " went away but its machine mount stays: " + strerror(-e);
			d.mount = nullptr;
		}
		if (hm && !d.mount) {
			int e = 0;
			const std::string name = d.name;
			auto hook = [this, name] {
				if (opt.on_frozen)
					opt.on_frozen(name);
			};
			d.mount = mount_host_fs(d.dev, *hm, hook, &e);
			if (!d.mount)
				return "representing the host mount " + hm->mount_point + " of " + d.name + ": " + strerror(-e);
			say(d.name + ": host " + hm->fstype + " at " + hm->mount_point + " (/dev/" + hm->loop + ") is its mounted filesystem");
		}
		return "";
	}

	// --------------------------------------------------------- sessions

	agent::result<std::unique_ptr<agent::session>> start_session(const device &d)
	{
		agent::session_options so;
		so.request.major = MAJOR(d.dev);
		so.request.minor = MINOR(d.dev);
		so.request.change_tracking = true;
		so.request.device_name = d.name;
		so.request.device_path = d.node;
		so.request.backing_base = state_dir + "/" + d.name;
		so.request.backing_dev = "host";
		so.node_dir = "/dev";
		return agent::session::start(so);
	}

	// Serves the session's file from now on. Called by the task that started the session: its
	// owner pool is a child process of it.
	int add_session(const std::string &device, std::unique_ptr<agent::session> s, bool kept)
	{
		int id = s->id();
		auto pool = std::make_shared<owner_pool>();
		process_options po;
		po.comm = "tavd-reader";
		const unsigned int n = opt.owner_threads ? opt.owner_threads : 1;
		owner_pool *pp = pool.get();
		pool->proc = spawn_process(
			[pp, n] {
				work_in_threads(pp->q, n, "tavd-reader");
				return 0;
			},
			po);
		{
			agent::lock_guard g(sm);
			std::string key = "tav" + std::to_string(id) + "#" + std::to_string(next_key++);
			sessions[id] = live_session{device, std::move(s), kept, key, pool};
		}
		rebuild_served();
		return id;
	}

	// Takes the session off the served files and stops it; a refused stop puts it back.
	std::string end_session(int id)
	{
		live_session ls;
		{
			agent::lock_guard g(sm);
			auto it = sessions.find(id);
			if (it == sessions.end())
				return "no session " + std::to_string(id);
			ls = std::move(it->second);
			sessions.erase(it);
		}
		rebuild_served();
		if (ls.pool)
			ls.pool->stop();
		agent::status st = ls.s->stop();
		if (st)
			return "";
		std::string why = st.message();
		{
			// Still running, but its file is no longer served: its readers ended with the pool.
			agent::lock_guard g(sm);
			ls.pool = nullptr;
			sessions[id] = std::move(ls);
		}
		rebuild_served();
		return "session " + std::to_string(id) + " keeps running: " + why;
	}

	// Takes what the drainer gathered into every device's interval.
	agent::status gather()
	{
		return book->gather([this]() -> agent::result<agent::change_set> {
			agent::status c = drainer->checkpoint();
			if (!c)
				return c.err();
			return drainer->take();
		});
	}

	// A session of d, with the book told of the start (collect: a point of d is being taken).
	agent::result<std::unique_ptr<agent::session>> start_tracked(const device &d, bool collect)
	{
		book->before_start(d.name, collect);
		auto s = start_session(d);
		book->after_start(d.name, s.ok());
		return s;
	}

	// --------------------------------------------------------- across restarts

	// The repository as the saved state names it: a directory canonical, s3://... as given.
	static std::string repo_name(const std::string &where)
	{
		return where.rfind("s3://", 0) == 0 ? where : canonical_dir(where);
	}

	// At the start, before the files are served: the intervals the last clean stop saved, for
	// the devices whose image is provably unchanged since; the reason for every other.
	void resume_intervals()
	{
		if (!restart)
			return;
		if (!restart->refused.empty())
			say("change records of the last run are not continued: " + restart->refused);
		for (auto &d : devices) {
			backup::resume_decision rd = backup::resume_disk(*restart, d.name, d.image);
			if (!rd.state || rd.state->chains.empty()) {
				if (restart->refused.empty()) {
					say(d.name + ": saved change records discarded: " + rd.reason);
					book->note_discarded(d.name, rd.reason);
				} else {
					book->note_discarded(d.name, restart->refused);
				}
				continue;
			}
			const backup::tracking_chain &c = rd.state->chains.front();
			// The driver keeps no record of a device until a session of it starts: one is
			// started and stopped now, while nothing can write the device, so that every write
			// from here on is recorded. Its first delivery speaks of the time before it. A start
			// needs a mounted filesystem to freeze: the device is mounted raw meanwhile, which
			// writes nothing to it.
			json j = in_agent([this, &d]() -> json {
				int me = 0;
				struct machine_mount *m = mount_dev(d.dev, 4096, nullptr, nullptr, &me);
				if (!m)
					return failure(std::string("mounting it for the start: ") + strerror(-me));
				(void)gather();
				auto s = start_tracked(d, false);
				agent::status st = s ? (*s)->stop() : agent::status(s.err());
				int ue = umount_dev(m);
				if (!st)
					return failure(st.message());
				if (ue)
					return failure(std::string("unmounting it after the start: ") + strerror(-ue));
				agent::status g = gather();
				return g ? json{{"ok", true}} : failure(g.message());
			});
			if (!j.value("ok", false)) {
				const std::string why = "its change records could not be started: " + j.value("error", std::string());
				say(d.name + ": saved change records discarded: " + why);
				book->note_discarded(d.name, why);
				continue;
			}
			backup::interval iv;
			for (const agent::extent &x : c.sectors)
				iv.written.insert(x.start, x.count);
			iv.intact = c.intact;
			iv.since = backup::point_link{"", c.point};
			iv.restart_note = backup::continued_reason;
			book->resume(d.name, iv);
			{
				agent::lock_guard l(sm);
				resumed_where[d.name] = c.repo;
				last_where[d.name] = c.repo;
			}
			say(d.name + ": change records " + backup::continued_reason + " (" +
			    std::to_string(iv.written.total() * 512) + " bytes written since point " + c.point +
			    (c.intact ? "" : ", tracking broken") + ")");
		}
	}

	// At a clean stop, once nothing can write the devices: the records of every device since its
	// last point. Errors: a line of the stop's report.
	std::vector<backup::disk_state> collect_intervals()
	{
		std::vector<backup::disk_state> out;
		for (auto &d : devices) {
			backup::interval iv = book->interval_of(d.name);
			if (!iv.since)
				continue;
			std::string where;
			{
				agent::lock_guard l(sm);
				auto it = resumed_where.find(d.name);
				if (it != resumed_where.end())
					where = it->second;
				else if (last_where.count(d.name))
					where = repo_name(last_where[d.name]);
			}
			if (where.empty())
				continue;
			backup::disk_state ds;
			ds.name = d.name;
			ds.image = d.image;
			ds.chains.push_back(backup::tracking_chain{where, iv.since->point, iv.intact, iv.written.extents()});
			out.push_back(std::move(ds));
		}
		return out;
	}

	// --------------------------------------------------------- verbs (in the agent)

	json do_status()
	{
		json j;
		j["ok"] = true;
		j["driver_version"] = driver_version;
		j["fuse"] = opt.fuse_dir;
		json disks_j = json::array();
		for (auto &d : devices) {
			if (!d.disk.empty())
				continue;
			auto mount_of = [&](const device &x) -> json {
				auto hm = find_host_mount(fuse_file(x));
				return hm ? json(hm->mount_point) : json(nullptr);
			};
			json dj{{"name", d.name}, {"dev", devno(d.dev)}, {"bytes", d.bytes}, {"read_only", d.read_only},
				{"host_mount", mount_of(d)}};
			json parts = json::array();
			for (auto &p : devices)
				if (p.disk == d.name)
					parts.push_back(json{{"name", p.name}, {"dev", devno(p.dev)}, {"bytes", p.bytes},
							     {"host_mount", mount_of(p)}});
			dj["partitions"] = parts;
			disks_j.push_back(dj);
		}
		j["disks"] = disks_j;
		json sess = json::array();
		{
			agent::lock_guard g(sm);
			for (auto &[id, ls] : sessions) {
				auto e = ctl.session_error(id);
				const device *d = find(ls.device);
				// Listed sessions are stopped only after they leave this map (under sm).
				const atomic_t *q = testbed::probe_io_queue(id);
				sess.push_back(json{{"id", id}, {"device", ls.device}, {"dev", d ? devno(d->dev) : ""},
						    {"node", "tav" + std::to_string(id)},
						    {"error", e ? *e : "(" + e.message() + ")"}, {"kept", ls.kept},
						    {"backing_file", ls.s->backing_path()},
						    {"backing_bytes", file_bytes(ls.s->backing_path())},
						    {"io_queue", q ? json(atomic_read(q)) : json(nullptr)}});
			}
		}
		j["sessions"] = sess;
		agent::status g = gather();
		json tr = json::array();
		for (auto &d : devices) {
			backup::interval iv = book->interval_of(d.name);
			json last(nullptr);
			if (iv.since) {
				agent::lock_guard l(sm);
				last = json{{"repo", last_where[d.name]}, {"point", iv.since->point}};
			}
			tr.push_back(json{{"device", d.name}, {"intact", iv.intact && g.ok()}, {"extents", iv.written.size()},
					  {"bytes", iv.written.total() * 512}, {"last_point", last}});
		}
		j["tracking"] = tr;
		if (!g)
			j["drainer_error"] = g.message();
		struct mem_stats m = mem_stats_now();
		j["memory"] = json{{"kernel_bytes", m.bytes}, {"kernel_allocations", m.kmalloc_objects},
				   {"cache_objects", m.cache_objects}, {"pages", m.pages}};
		j["queues"] = json{{"change_records", testbed::probe_leftovers().queued_changes}};
		return j;
	}

	json do_snapshot(const std::string &name)
	{
		device *d = find(name);
		if (!d)
			return setup_failure("no device named " + name);
		agent::lock_guard bl(backup_m);
		std::string why = sync_host_mount(*d);
		if (!why.empty())
			return failure(why);
		// The breaks owed by earlier starts are taken before this one: see before_start().
		(void)gather();
		const uint64_t t0 = realtime_ns();
		auto s = start_tracked(*d, false);
		const uint64_t t1 = realtime_ns();
		if (!s)
			return start_failure(*d, s.message());
		(void)gather();
		std::string node = (*s)->device_node();
		const agent::start_reply reply = (*s)->reply();
		int id = add_session(name, std::move(*s), true);
		return json{{"ok", true}, {"id", id}, {"node", node}, {"file", opt.fuse_dir + "/tav" + std::to_string(id)},
			    {"freeze_start_ns", t0}, {"freeze_end_ns", t1}, {"freeze_ms", (double)reply.freeze.count() / 1e6},
			    {"frozen_ms", (double)reply.frozen.count() / 1e6}};
	}

	// Why a session of d did not start; a host filesystem that someone froze is said as such.
	json start_failure(device &d, const std::string &why)
	{
		int fe = 0;
		std::string mp;
		{
			agent::lock_guard g(mount_m);
			fe = host_fs_freeze_error(d.mount);
		}
		if (fe == EBUSY) {
			auto hm = find_host_mount(fuse_file(d));
			mp = hm ? hm->mount_point : "MOUNTPOINT";
			return setup_failure("the host filesystem of " + d.name + " at " + mp +
					     " is frozen (fsfreeze -f), so no snapshot can freeze it: thaw it with `fsfreeze -u " +
					     mp + "` and try again");
		}
		return setup_failure("starting a session of " + d.name + ": " + why);
	}

	json do_release(int id)
	{
		const std::string name = "tav" + std::to_string(id);
		std::vector<std::pair<std::string, host_loop>> held;
		for (auto &l : loops_backed_by(opt.fuse_dir + "/" + name))
			held.push_back({name, l});
		if (!held.empty())
			return setup_failure(name + " is attached on the host (" + attachments_text(held) +
					     "): detach it first");
		std::string why = end_session(id);
		return why.empty() ? json{{"ok", true}} : failure(why);
	}

	// --------------------------------------------------------- groups

	// A group's devices with their sessions started at one instant.
	struct group_start {
		std::vector<device *> devs;                            // in the service's order
		std::vector<std::unique_ptr<agent::session>> sessions; // of devs, same order
		uint64_t window_start_ns = 0, window_end_ns = 0;        // the first freeze, the last thaw
	};

	// The named devices in the service's order of devices: every group freezes in the same order
	// whatever its request's, so two groups sharing devices never wait on each other crosswise.
	agent::result<std::vector<device *>> group_devices(const std::vector<std::string> &names)
	{
		if (names.empty())
			return setup("a group needs at least one device");
		if (names.size() > backup::group_max)
			return setup("a group of " + std::to_string(names.size()) + " devices: at most " +
				     std::to_string(backup::group_max) + " (the session limit)");
		std::set<std::string> named;
		for (const std::string &n : names) {
			if (!find(n))
				return setup("no device named " + n);
			if (!named.insert(n).second)
				return setup(n + " is named twice in the group");
		}
		std::vector<device *> out;
		for (device &d : devices)
			if (named.count(d.name))
				out.push_back(&d);
		return out;
	}

	// Thaws the held host filesystems, last frozen first; a thaw that fails is tried again, as a
	// filesystem left frozen stops every writer of it. "" or what stayed frozen.
	std::string release_holds(std::vector<device *> &held)
	{
		std::string why;
		for (size_t i = held.size(); i-- > 0;) {
			int e = 0;
			for (int attempt = 0; attempt < 5; attempt++) {
				{
					agent::lock_guard g(mount_m);
					e = release_host_fs_frozen(held[i]->mount);
				}
				if (!e)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			if (e) {
				why += (why.empty() ? "" : "; ") + std::string("the host filesystem of ") + held[i]->name +
				       " could not be thawed: " + strerror(-e);
				say(why);
			}
		}
		held.clear();
		return why;
	}

	// Freezes every host filesystem of devs (in order), starts every session while all are
	// frozen, thaws them all (in reverse). REQUIRES: backup_m. On a failure nothing of the group
	// is left: every filesystem thawed, every session it started stopped, the book told of
	// them (collect), and the error names the device.
	agent::result<group_start> start_group(const std::vector<device *> &devs, bool collect)
	{
		for (device *d : devs) {
			std::string why = sync_host_mount(*d);
			if (!why.empty())
				return agent::error{agent::error_kind::system, "", 0, why};
			agent::lock_guard g(mount_m);
			if (!d->mount)
				return setup(d->name + " has no mounted filesystem: attach " + fuse_file(*d) +
					     " to a host loop device and mount it first (nothing of the group was taken)");
		}
		// The breaks owed by earlier starts are taken before these: see before_start().
		(void)gather();
		group_start gs;
		gs.devs = devs;
		std::vector<device *> held;
		size_t told = 0; // devices whose start the book was told of
		auto undo = [&](agent::error e) -> agent::error {
			std::string thaw_why = release_holds(held);
			for (size_t i = gs.sessions.size(); i-- > 0;) {
				agent::status st = gs.sessions[i]->stop();
				if (!st) {
					say("stopping the session of " + devs[i]->name + " of a failed group: " + st.message());
					e.detail += "; the session of " + devs[i]->name + " keeps running: " + st.message();
				}
			}
			gs.sessions.clear();
			if (collect)
				for (size_t i = 0; i < told; i++)
					book->abandoned(devs[i]->name);
			if (!thaw_why.empty())
				e.detail += "; " + thaw_why;
			say("group of " + std::to_string(devs.size()) + " devices not taken: " + e.message());
			return e;
		};
		gs.window_start_ns = realtime_ns();
		for (device *d : devs) {
			int e = 0;
			{
				agent::lock_guard g(mount_m);
				e = hold_host_fs_frozen(d->mount);
			}
			if (e) {
				auto hm = find_host_mount(fuse_file(*d));
				const std::string mp = hm ? hm->mount_point : "MOUNTPOINT";
				if (e == -EBUSY)
					return undo(setup("freezing the host filesystem of " + d->name + " at " + mp +
							  ": it is frozen already (fsfreeze -f?): thaw it with `fsfreeze -u " + mp +
							  "` and try again; nothing of the group was taken"));
				return undo(setup("freezing the host filesystem of " + d->name + " at " + mp + ": " +
						  strerror(-e) + "; nothing of the group was taken"));
			}
			held.push_back(d);
		}
		for (device *d : devs) {
			auto s = start_tracked(*d, collect);
			told++;
			if (!s) {
				json f = start_failure(*d, s.message());
				return undo(setup(f.value("error", s.message()) + "; nothing of the group was taken"));
			}
			gs.sessions.push_back(std::move(*s));
		}
		std::string thaw_why = release_holds(held);
		gs.window_end_ns = realtime_ns();
		if (!thaw_why.empty())
			return undo(agent::error{agent::error_kind::system, "", 0, thaw_why});
		return gs;
	}

	static std::vector<std::string> names_of(const std::vector<device *> &devs)
	{
		std::vector<std::string> n;
		for (const device *d : devs)
			n.push_back(d->name);
		return n;
	}

	agent::result<json> group_point(const std::vector<std::string> &names, const std::string &where,
					const std::string &key_file, const request_hooks &hooks)
	{
		auto devs = group_devices(names);
		if (!devs)
			return devs.err();
		auto o = open_for_backup(where, key_file, "");
		if (!o)
			return o.err();
		backup::repository &r = *o->loc.repo;
		agent::lock_guard bl(backup_m);
		const auto began = std::chrono::steady_clock::now();
		auto gs = start_group(*devs, true);
		if (!gs)
			return gs.err();
		const size_t n = gs->devs.size();
		const backup::group_mark mark{backup::new_point_id(gs->window_start_ns), (uint32_t)n, gs->window_start_ns,
					      gs->window_end_ns};
		std::vector<int> ids;
		std::vector<std::string> nodes;
		std::vector<uint32_t> block_sizes;
		std::vector<agent::start_reply> replies;
		for (size_t i = 0; i < n; i++) {
			nodes.push_back(gs->sessions[i]->device_node());
			block_sizes.push_back(gs->sessions[i]->block_size());
			replies.push_back(gs->sessions[i]->reply());
			ids.push_back(add_session(gs->devs[i]->name, std::move(gs->sessions[i]), false));
		}
		json points = json::array();
		std::vector<std::string> stored;
		std::optional<agent::error> failed;
		for (size_t i = 0; i < n && !failed; i++) {
			auto out = write_point(*gs->devs[i], r, where, nodes[i], block_sizes[i], replies[i],
					       gs->window_start_ns, "", hooks, mark);
			if (!out) {
				failed = out.err();
				if (out.err().err != ECANCELED)
					failed->detail = "the point of " + gs->devs[i]->name + ": " + out.err().message();
				break;
			}
			stored.push_back((*out)["point"]["id"].get<std::string>());
			(*out)["session"] = ids[i];
			points.push_back(std::move(*out));
		}
		std::string warnings;
		for (int id : ids) {
			std::string w = end_session(id);
			if (!w.empty())
				warnings += (warnings.empty() ? "" : "; ") + w;
		}
		if (failed) {
			// No part of a group stands alone: the points already stored go again.
			for (const std::string &id : stored) {
				backup::status rs = r.remove_point(id);
				if (!rs.ok())
					failed->detail += "; the point " + id + " of the group could not be removed: " + rs.message();
			}
			for (device *d : gs->devs)
				book->abandoned(d->name);
			if (failed->err == ECANCELED)
				say("the group backup " + mark.id + " was cancelled by its client: nothing written");
			else
				say("the group backup " + mark.id + " failed: " + failed->message());
			return *failed;
		}
		for (size_t i = 0; i < n; i++)
			commit(*gs->devs[i], r, where, stored[i]);
		json j{{"ok", true},
		       {"group", mark.id},
		       {"devices", names_of(gs->devs)},
		       {"repo", where},
		       {"window_ms", (double)(mark.window_end_ns - mark.window_start_ns) / 1e6},
		       {"window_start_ns", mark.window_start_ns},
		       {"window_end_ns", mark.window_end_ns},
		       {"points", points},
		       {"took_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count()}};
		if (!warnings.empty())
			j["warning"] = warnings;
		say("group backup " + mark.id + " of " + std::to_string(n) + " devices, frozen together for " +
		    std::to_string(j["window_ms"].get<double>()) + " ms");
		return j;
	}

	json do_group_snapshot(const std::vector<std::string> &names)
	{
		auto devs = group_devices(names);
		if (!devs)
			return failure_of(devs.err());
		agent::lock_guard bl(backup_m);
		auto gs = start_group(*devs, false);
		if (!gs)
			return failure_of(gs.err());
		(void)gather();
		json list = json::array();
		for (size_t i = 0; i < gs->devs.size(); i++) {
			const std::string node = gs->sessions[i]->device_node();
			int id = add_session(gs->devs[i]->name, std::move(gs->sessions[i]), true);
			list.push_back(json{{"device", gs->devs[i]->name}, {"id", id}, {"node", node},
					    {"file", opt.fuse_dir + "/tav" + std::to_string(id)}});
		}
		return json{{"ok", true},
			    {"devices", names_of(gs->devs)},
			    {"snapshots", list},
			    {"window_ms", (double)(gs->window_end_ns - gs->window_start_ns) / 1e6},
			    {"window_start_ns", gs->window_start_ns},
			    {"window_end_ns", gs->window_end_ns}};
	}

	json do_backup(const std::string &name, const std::string &where, const std::string &key_file,
		       const std::string &raw_copy, const request_hooks &hooks)
	{
		return reply_of(backup_point(name, where, key_file, raw_copy, hooks));
	}

	// The repository a backup writes into, opened, and its store's shared lock when it has locks.
	struct opened_repo {
		backup::located loc;
		std::unique_ptr<backup::store_lock> held;
	};

	agent::result<opened_repo> open_for_backup(const std::string &where, const std::string &key_file,
						   const std::string &raw_copy)
	{
		const bool s3 = where.rfind("s3://", 0) == 0;
		if (!s3 && (where.empty() || where[0] != '/'))
			return setup("the repository must be an absolute path or s3://BUCKET/PREFIX");
		if (!key_file.empty() && key_file[0] != '/')
			return setup("the key file must be an absolute path");
		if (!raw_copy.empty() && raw_copy[0] != '/')
			return setup("the raw copy must be an absolute path");
		backup::locate_options lo;
		lo.create = true;
		lo.key_file = key_file;
		// A prune holding the repository refuses the backup now rather than after the freeze.
		lo.repo.wait_for_lock = false;
		auto loc = backup::open_repository(where, lo);
		if (!loc)
			return loc.err().kind == agent::error_kind::system && loc.err().err != ENOENT ? loc.err()
											: setup(loc.message());
		if (loc->old_format)
			return setup(backup::old_format_refusal(where).message() + "; see README: moving an old repository");
		opened_repo o{std::move(*loc), nullptr};
		backup::repository &r = *o.loc.repo;
		if (r.store().has_locks()) {
			auto l = r.store().lock(backup::lock_mode::shared, false);
			if (!l) {
				if (l.err().err == EWOULDBLOCK)
					return setup("the repository " + where + " is in use (a prune holds it): try again later");
				return l.err();
			}
			o.held = std::move(*l);
		}
		return o;
	}

	agent::result<json> backup_point(const std::string &name, const std::string &where, const std::string &key_file,
					 const std::string &raw_copy, const request_hooks &hooks)
	{
		device *d = find(name);
		if (!d)
			return setup("no device named " + name);
		auto o = open_for_backup(where, key_file, raw_copy);
		if (!o)
			return o.err();
		backup::repository &r = *o->loc.repo;
		agent::lock_guard bl(backup_m);
		const auto began = std::chrono::steady_clock::now();
		std::string why = sync_host_mount(*d);
		if (!why.empty())
			return agent::error{agent::error_kind::system, "", 0, why};
		{
			agent::lock_guard g(mount_m);
			if (!d->mount)
				return setup(name + " has no mounted filesystem: attach " + fuse_file(*d) +
					     " to a host loop device and mount it first");
		}
		// What is queued now is of writes before the freeze, which this point stores; the take
		// also delivers the breaks owed by earlier starts before this one begins.
		(void)gather();
		const uint64_t t0 = realtime_ns();
		auto s = start_tracked(*d, true);
		const uint64_t t1 = realtime_ns();
		if (!s) {
			book->abandoned(name);
			json f = start_failure(*d, s.message());
			return setup(f.value("error", s.message()));
		}
		const std::string node = (*s)->device_node();
		const uint32_t block_size = (*s)->block_size();
		const agent::start_reply reply = (*s)->reply();
		int id = add_session(name, std::move(*s), false);

		auto out = write_point(*d, r, where, node, block_size, reply, t0, raw_copy, hooks);
		if (!out)
			book->abandoned(name);
		std::string stop_why = end_session(id);
		if (!out) {
			if (out.err().err == ECANCELED)
				say("the backup of " + d->name + " was cancelled by its client: nothing written");
			return out;
		}
		json j = std::move(*out);
		if (!stop_why.empty())
			j["warning"] = stop_why;
		j["freeze_start_ns"] = t0;
		j["freeze_end_ns"] = t1;
		j["freeze_ms"] = (double)reply.freeze.count() / 1e6;
		j["frozen_ms"] = (double)reply.frozen.count() / 1e6;
		j["took_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
		j["session"] = id;
		return j;
	}

	void commit(const device &d, backup::repository &r, const std::string &where, const std::string &id)
	{
		// The next interval starts with what was taken since the start: those records may be
		// of writes just after the freeze, which the next point must copy.
		book->committed(d.name, backup::point_link{backup::repo_identity(r), id});
		agent::lock_guard l(sm);
		last_where[d.name] = where;
		resumed_where.erase(d.name);
	}

	// Everything of a backup between the start and the stop of its session.
	agent::result<json> write_point(device &d, backup::repository &r, const std::string &where, const std::string &node,
					uint32_t block_size, const agent::start_reply &reply, uint64_t t0,
					const std::string &raw_copy, const request_hooks &hooks,
					const backup::group_mark &group = {})
	{
		// Every write made before the freeze is queued by now: the checkpoint takes them.
		agent::status g = gather();
		if (!g)
			return agent::error{g.err().kind, "change records", g.err().err, g.err().message()};
		backup::interval iv = book->interval_of(d.name);
		if (iv.since && iv.since->repo.empty()) {
			agent::lock_guard l(sm);
			auto it = resumed_where.find(d.name);
			if (it != resumed_where.end() && it->second == repo_name(where))
				iv.since->repo = backup::repo_identity(r);
		}
		auto last = r.latest(d.name);
		if (!last)
			return last.err();
		const backup::device_facts facts{d.name, d.bytes, block_size};
		auto dec = backup::decide(facts, *last, iv, backup::repo_identity(r), "this run of the service");
		if (!dec)
			return dec.err();
		backup::job_callbacks cb;
		cb.progress = hooks.progress;
		cb.cancelled = hooks.cancelled;
		auto rd = backup::snapshot_reader::open(node, cb);
		if (!rd)
			return rd.err();
		auto pt = backup::write_point(r, backup::point_job{facts, t0, *dec, rd->get(), group});
		if (!pt) {
			if (pt.err().err == ECANCELED)
				return pt.err();
			return agent::error{pt.err().kind, "", pt.err().err, "writing the point of " + d.name + ": " + pt.message()};
		}
		rd->reset();
		const backup::point_index &p = pt->point;
		json out{{"ok", true}, {"kind", backup::kind_name(p.kind)}, {"reason", dec->reason}, {"device", d.name},
			 {"device_bytes", d.bytes}, {"block_size", block_size}, {"tracking", iv.intact},
			 {"tracking_verdict", dec->verdict}, {"bytes_read", pt->bytes_read}, {"bytes_stored", p.bytes_stored},
			 {"point", json{{"id", p.id}, {"kind", backup::kind_name(p.kind)}, {"parent", p.parent},
					{"chunks", p.chunks.size()}}},
			 {"repo", where}, {"snapshot_time", reply.time}};
		// bytes_read counts the filesystem's metadata read to find the used blocks as well.
		out["copied"] = pt->copied;
		if (pt->used_bytes)
			out["used_bytes"] = *pt->used_bytes;
		// A group's points are committed once every one of them is stored.
		if (group.id.empty())
			commit(d, r, where, p.id);
		if (!raw_copy.empty()) {
			auto c = agent::copy_device(node, raw_copy);
			if (!c)
				return agent::error{c.err().kind, "", c.err().err,
						    "the point " + p.id + " was stored, but the raw copy failed: " + c.message()};
			out["raw_copy"] = raw_copy;
		} else {
			out["raw_copy"] = nullptr;
		}
		return out;
	}
};

std::unique_ptr<service> service::start(const service_options &opt, std::string *err)
{
	std::unique_ptr<service> sv(new service);
	sv->p_ = std::make_unique<impl>();
	impl &p = *sv->p_;
	p.opt = opt;
	p.base_mem = mem_stats_now();
	if (opt.fuse_dir.empty() || opt.disks.empty()) {
		*err = "a FUSE directory and at least one disk are needed";
		return nullptr;
	}
	p.opt.fuse_dir = canonical_dir(opt.fuse_dir);
	if (!opt.state_dir.empty()) {
		// Checked now, not at the first backup: a service that says "ready" can back up.
		struct stat st;
		if (stat(opt.state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
			*err = "the state directory " + opt.state_dir + " does not exist or is not a directory";
			return nullptr;
		}
		if (access(opt.state_dir.c_str(), W_OK | X_OK) != 0) {
			*err = "the state directory " + opt.state_dir + " is not writable: " + strerror(errno);
			return nullptr;
		}
	}
	for (auto &ds : opt.disks) {
		int fd = open(ds.path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			*err = "disk " + ds.name + ": " + ds.path + ": " + strerror(errno);
			sv->shutdown(nullptr);
			return nullptr;
		}
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			int e = errno;
			close(fd);
			*err = e == EWOULDBLOCK ? "disk " + ds.name + ": the image " + ds.path +
							  " is in use (locked by another tavd, a tavctl backup --image or a restore)"
						: "disk " + ds.name + ": locking " + ds.path + ": " + strerror(e);
			sv->shutdown(nullptr);
			return nullptr;
		}
		p.image_locks.push_back(fd);
	}
	if (opt.state_dir.empty()) {
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tavd-state.XXXXXX";
		if (!mkdtemp(tmpl.data())) {
			*err = "mkdtemp " + tmpl + ": " + strerror(errno);
			return nullptr;
		}
		p.state_dir = tmpl;
		p.own_state_dir = true;
	} else {
		p.state_dir = opt.state_dir;
		// Before any image is served: a crash of this run must not be taken for its clean stop.
		auto rs = backup::begin_run(p.state_dir);
		if (rs)
			p.restart = std::move(*rs);
		else
			p.say("change records of the last run are not continued, nor will this run's be: " + rs.message());
	}
	int e = p.machine.boot({.control_node = true});
	if (e) {
		*err = std::string("loading the driver: ") + strerror(-e);
		sv->shutdown(nullptr);
		return nullptr;
	}
	p.booted = true;
	for (auto &ds : opt.disks) {
		struct stat st;
		if (stat(ds.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
			*err = "disk " + ds.name + ": " + ds.path + " is not a regular file";
			sv->shutdown(nullptr);
			return nullptr;
		}
		machine_disk_options mo;
		mo.image_read_only = ds.read_only;
		// A queue per processor, as a host's multi-queue disk has: a backup's large reads of the
		// image then do not stand in one completion thread's line ahead of the host's own small
		// writes, and the host's requests of several processors go on side by side.
		mo.hw_queues = 0;
		int de = 0;
		struct machine_disk *md = imagedisk_create(ds.name.c_str(), ds.path.c_str(), 0, mo, &de);
		if (!md) {
			*err = "disk " + ds.name + " over " + ds.path + ": " + strerror(-de);
			sv->shutdown(nullptr);
			return nullptr;
		}
		p.disks.push_back(md);
		impl::device d;
		d.name = ds.name;
		d.node = "/dev/" + ds.name;
		d.dev = disk_devt(md, 0);
		d.bytes = (uint64_t)st.st_size & ~511ull;
		d.read_only = ds.read_only;
		d.image = ds.path;
		p.devices.push_back(d);
	}
	for (auto &ps : opt.partitions) {
		struct machine_disk *md = disk_find(ps.disk.c_str());
		impl::device *disk = p.find(ps.disk);
		if (!md || !disk) {
			*err = "partition " + std::to_string(ps.partno) + ": no disk named " + ps.disk;
			sv->shutdown(nullptr);
			return nullptr;
		}
		if (ps.sectors == 0 || ps.start + ps.sectors > disk->bytes / 512) {
			*err = "partition " + ps.disk + std::to_string(ps.partno) + " does not fit on its disk";
			sv->shutdown(nullptr);
			return nullptr;
		}
		int pe = disk_add_partition(md, ps.partno, ps.start, ps.sectors);
		if (pe) {
			*err = "partition " + ps.disk + std::to_string(ps.partno) + ": " + strerror(-pe);
			sv->shutdown(nullptr);
			return nullptr;
		}
		impl::device d;
		d.name = ps.disk + std::to_string(ps.partno);
		d.node = "/dev/" + d.name;
		d.dev = disk_devt(md, ps.partno);
		d.bytes = ps.sectors * 512;
		d.read_only = disk->read_only;
		d.disk = ps.disk;
		d.image = disk->image;
		p.devices.push_back(d);
	}
	for (auto &d : p.devices) {
		if (sys_mknod(d.node.c_str(), S_IFBLK | 0600, d.dev) != 0) {
			*err = "mknod " + d.node + ": " + strerror(errno);
			sv->shutdown(nullptr);
			return nullptr;
		}
		p.nodes.push_back(d.node);
	}
	p.rebuild_served();
	{
		std::vector<backup::tracked_device> tracked;
		for (auto &d : p.devices)
			tracked.push_back({d.name, agent::device_id{MAJOR(d.dev), MINOR(d.dev)}});
		p.book = std::make_unique<backup::interval_book>(std::move(tracked));
	}

	std::promise<std::string> ready;
	auto ready_f = ready.get_future();
	process_options po;
	po.comm = "tavd-agent";
	impl *pp = &p;
	p.agent = spawn_process([pp, &ready] { return pp->agent_main(ready, 2); }, po);
	if (!p.agent) {
		*err = "the agent process could not be started";
		sv->shutdown(nullptr);
		return nullptr;
	}
	p.agent_pid = p.agent.pid();
	std::string why = ready_f.get();
	if (!why.empty()) {
		*err = "the agent: " + why;
		sv->shutdown(nullptr);
		return nullptr;
	}

	p.resume_intervals();

	fuse_options fo;
	fo.mount_dir = p.opt.fuse_dir;
	fo.threads = opt.fuse_threads;
	fo.devices = [pp] {
		agent::lock_guard g(pp->served_m);
		return pp->served;
	};
	fo.run_as_owner = [pp](const std::string &key, std::function<void()> fn) {
		return pp->run_as_owner(key, std::move(fn));
	};
	p.fuse = fuse_server::start(fo, err);
	if (!p.fuse) {
		sv->shutdown(nullptr);
		return nullptr;
	}
	p.say("serving " + std::to_string(p.devices.size()) + " devices at " + p.opt.fuse_dir + " (driver " +
	      p.driver_version + ", agent pid " + std::to_string(p.agent_pid) + ")");
	p.update_record();
	p.watcher = std::thread([pp] { pp->watch(); });
	return sv;
}

service::~service()
{
	if (p_ && !p_->stopped)
		shutdown(nullptr);
}

json service::handle(const json &req, const request_hooks &hooks)
{
	if (!req.is_object() || !req.contains("verb") || !req["verb"].is_string())
		return failure("malformed request: an object with a string \"verb\" is needed");
	const std::string verb = req["verb"];
	if (p_->closing.load())
		return failure("the service is shutting down");
	auto str = [&](const char *k) -> std::optional<std::string> {
		if (!req.contains(k))
			return std::string();
		if (!req[k].is_string())
			return std::nullopt;
		return req[k].get<std::string>();
	};
	if (verb == "status")
		return status();
	// "devices": a group, taken at one instant; "device": one.
	auto names = [&]() -> std::optional<std::vector<std::string>> {
		if (!req.contains("devices"))
			return std::nullopt;
		std::vector<std::string> v;
		if (!req["devices"].is_array())
			return v;
		for (auto &x : req["devices"]) {
			if (!x.is_string() || x.get<std::string>().empty())
				return std::vector<std::string>{};
			v.push_back(x.get<std::string>());
		}
		return v;
	};
	if (verb == "backup" && req.contains("devices")) {
		auto devs = names();
		auto repo = str("repo"), key = str("key");
		if (req.contains("device") || req.contains("raw_copy"))
			return failure("a group backup names \"devices\" only, without \"device\" or \"raw_copy\"");
		if (devs->empty() || !repo || !key || repo->empty())
			return failure("a group backup needs \"devices\" (a list of names) and \"repo\" (a string), and \"key\" is a string");
		return group_backup(*devs, *repo, hooks, *key);
	}
	if (verb == "snapshot" && req.contains("devices")) {
		auto devs = names();
		if (req.contains("device") || devs->empty())
			return failure("a group snapshot needs \"devices\" (a list of names), without \"device\"");
		return group_snapshot(*devs);
	}
	if (verb == "backup") {
		auto dev = str("device"), repo = str("repo"), raw = str("raw_copy"), key = str("key");
		if (!dev || !repo || !raw || !key || dev->empty() || repo->empty())
			return failure("backup needs \"device\" and \"repo\" (strings), and \"raw_copy\" and \"key\" are strings");
		return backup(*dev, *repo, *raw, hooks, *key);
	}
	if (verb == "snapshot") {
		auto dev = str("device");
		if (!dev || dev->empty())
			return failure("snapshot needs \"device\" (a string)");
		return snapshot(*dev);
	}
	if (verb == "release") {
		if (!req.contains("id") || !req["id"].is_number_integer())
			return failure("release needs \"id\" (an integer)");
		return release(req["id"].get<int>());
	}
	if (verb == "shutdown") {
		const bool force = req.contains("force") && req["force"].is_boolean() && req["force"].get<bool>();
		if (!force) {
			auto held = p_->attachments();
			if (!held.empty())
				return setup_failure("the host still has files of this service attached (" +
						     attachments_text(held) +
						     "): unmount and detach them first, or stop anyway with `tavctl shutdown "
						     "--force` (the service then syncs and unmounts the host's mounts of its "
						     "files and detaches the loop devices)");
		}
		request_shutdown();
		return json{{"ok", true}};
	}
	if (verb == "cancel")
		return failure("nothing to cancel: a cancel line cancels the request under way on its own connection");
	return failure("unknown verb \"" + verb + "\" (status, backup, snapshot, release, shutdown)");
}

json service::status()
{
	return p_->in_agent([this] { return p_->do_status(); });
}

json service::backup(const std::string &device, const std::string &repo, const std::string &raw_copy,
		     const request_hooks &hooks, const std::string &key_file)
{
	return p_->in_agent([=, this] { return p_->do_backup(device, repo, key_file, raw_copy, hooks); });
}

json service::group_backup(const std::vector<std::string> &devices, const std::string &repo,
			   const request_hooks &hooks, const std::string &key_file)
{
	return p_->in_agent([=, this] { return reply_of(p_->group_point(devices, repo, key_file, hooks)); });
}

json service::group_snapshot(const std::vector<std::string> &devices)
{
	return p_->in_agent([=, this] { return p_->do_group_snapshot(devices); });
}

json service::snapshot(const std::string &device)
{
	return p_->in_agent([=, this] { return p_->do_snapshot(device); });
}

json service::release(int id)
{
	return p_->in_agent([=, this] { return p_->do_release(id); });
}

// The new process is a child of init and not of the agent, so it stands outside the family of
// tasks that may open a session's device. Returns what fn returned, or -1 when the process could
// not be started.
int service::run_in_process(std::function<int()> fn, const char *comm)
{
	process_options po;
	po.comm = comm;
	po.parent = init_task_get();
	sim_task t = spawn_process(std::move(fn), po);
	return t ? t.wait() : -1;
}

int service::agent_pid() const { return p_->agent_pid; }

void service::wait_for_shutdown()
{
	std::unique_lock<std::mutex> g(p_->wm);
	p_->wcv.wait(g, [this] { return p_->shutdown_req.load(); });
}

void service::request_shutdown()
{
	{
		// The flag is atomic, but without the lock the store and the wake-up could both fall
		// between the waiter's test and its sleep, and it would then wait for ever.
		std::lock_guard<std::mutex> g(p_->wm);
		p_->shutdown_req.store(true);
	}
	p_->wcv.notify_all();
}

bool service::shutdown_requested() const { return p_->shutdown_req.load(); }

int service::shutdown(std::string *report)
{
	impl &p = *p_;
	if (p.stopped)
		return 0;
	p.stopped = true;
	p.closing.store(true);
	std::string rep;
	int rc = 0;
	auto note = [&](const std::string &line, bool bad) {
		rep += line + "\n";
		if (bad)
			rc = 1;
	};
	{
		// A backup in progress finishes first.
		agent::lock_guard bl(p.backup_m);
	}
	// While the files are still served: once they are not, a host filesystem on them aborts
	// its journal or shuts down, and what it had not written is lost.
	bool forced = false;
	for (auto &[name, l] : p.attachments()) {
		std::string steps;
		bool f = false;
		int e = take_down_loop(l, &steps, &f);
		forced = forced || f;
		std::istringstream in(steps);
		for (std::string line; std::getline(in, line);)
			note(line, false);
		if (e)
			note("the host's use of " + name + " on /dev/" + l.name + " could not be taken away: " + strerror(-e),
			     true);
	}
	if (forced)
		note("the host still had files of this service attached: its mounts of them were taken away", true);
	p.stop_watcher();
	bool left = !p.attachments().empty();
	if (left)
		note("the host keeps loop devices on files of this service: their later I/O fails (`tavd --cleanup` "
		     "finds them through " + p.record_path() + ")",
		     true);
	if (p.fuse)
		p.fuse->stop();
	p.fuse.reset();
	// Nothing writes the devices any more: the records of every write are taken in now.
	std::vector<backup::disk_state> keep;
	const bool save = p.restart && !left && p.agent && p.book;
	if (p.restart && left)
		note("the change records are not kept for the next start: the host may still write the devices", true);
	if (save) {
		json g = p.in_agent([&p]() -> json {
			agent::status st = p.gather();
			return st ? json{{"ok", true}} : failure(st.message());
		});
		if (!g.value("ok", false))
			note("the last change records could not be taken: " + g.value("error", std::string()) +
			     " (the saved intervals say broken)", true);
		keep = p.collect_intervals();
	}
	if (p.agent) {
		p.jobs.close();
		int ac = p.agent.wait();
		if (ac)
			note("the agent ended with " + std::to_string(ac), true);
	}
	{
		agent::lock_guard g(p.mount_m);
		for (auto &d : p.devices) {
			if (!d.mount)
				continue;
			int e = umount_dev(d.mount);
			if (e)
				note("unmounting the machine's view of " + d.name + ": " + strerror(-e), true);
			d.mount = nullptr;
		}
	}
	for (auto *md : p.disks)
		disk_destroy(md);
	p.disks.clear();
	for (auto &n : p.nodes)
		sys_unlink(n.c_str());
	p.nodes.clear();
	if (p.booted) {
		int e = p.machine.shutdown();
		if (e)
			note(std::string("unloading the driver: ") + strerror(-e), true);
	}
	struct mem_stats now = mem_stats_now();
	if (now.kmalloc_objects != p.base_mem.kmalloc_objects || now.cache_objects != p.base_mem.cache_objects ||
	    now.pages != p.base_mem.pages) {
		note("kernel memory leaked: " + std::to_string(now.kmalloc_objects - p.base_mem.kmalloc_objects) +
			     " allocations, " + std::to_string(now.cache_objects - p.base_mem.cache_objects) +
			     " cache objects, " + std::to_string(now.pages - p.base_mem.pages) + " pages",
		     true);
	} else {
		note("no kernel memory leaked", false);
	}
	if (save) {
		// The disks are closed: what the images hold now is what the identities stand for.
		backup::tracking_state ts;
		ts.generation = p.restart->generation;
		ts.saved_ns = realtime_ns();
		for (auto &ds : keep) {
			auto id = backup::settled_identity_of(ds.image);
			if (!id) {
				note("the change records of " + ds.name + " are not kept: " + id.message(), true);
				continue;
			}
			ds.identity = *id;
			std::string bad = backup::disk_state_problem(ds);
			if (!bad.empty()) {
				note("the change records of " + ds.name + " are not kept: " + bad, true);
				continue;
			}
			ts.disks.push_back(std::move(ds));
		}
		backup::status st = backup::save_tracking_state(p.state_dir, ts);
		if (!st.ok())
			note("saving the change records: " + st.message(), true);
		else
			note("change records of " + std::to_string(ts.disks.size()) + " devices kept in " + p.state_dir + "/" +
				     backup::tracking_state_file,
			     false);
	}
	for (int fd : p.image_locks)
		close(fd);
	p.image_locks.clear();
	if (!left && !p.state_dir.empty()) {
		std::error_code ec;
		if (p.own_state_dir)
			std::filesystem::remove_all(p.state_dir, ec);
		else
			std::filesystem::remove(p.record_path(), ec);
	}
	if (report)
		*report = rep;
	return rc;
}

} // namespace tavd
