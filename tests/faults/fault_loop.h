// The fault loop: one scenario of an agent's whole backup run, repeated with the n-th call of
// one fault kind failed, for n = 1, 2, ... until a run fires no fault, either that call alone
// ("once") or every call from it on ("persistent").
//
// The scenario: a RAM disk mounted with the raw filesystem, whose freeze takes the oracle
// image; the module loaded; an agent that opens the control device, starts a session with
// change tracking, lends its IO thread and waits for it; writes through the mount; a full read
// of the snapshot device by reader processes below the agent, with more writes meanwhile; the
// session error; the change records; the stop; an unload request and the module's removal.
// The disk, the mount and the agent's processes are made before the fault is armed and go
// after it is disarmed: they are the test's, not the system's.
//
// After each run (run_scenario), whatever the fault hit:
//  - no hang: the run ends within a bound, else the process reports kind, mode and n and ends;
//  - every failure reached someone: the agent (an ioctl error, an I/O error reading the
//    snapshot, a session error, tracking 0) or the writer whose own write failed; a fault that
//    fired with nothing told of it passes only when the run came out whole and exact, i.e. the
//    system absorbed it (a retried allocation, a bio pool's reserve);
//  - every snapshot read that succeeded equals the image of the freeze;
//  - deliveries that said tracking 1 cover every sector written after the start;
//  - nothing is left: no allocation, cache object, cache, page or bio, no tripped sleep check,
//    no disk still intercepted, no device still frozen.
//
// Header only, so that any test program can include it (a folder's program takes only its
// *_test.cpp files).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed/machine.h"
#include "testbed/seed.h"
#include "tests/support/life_fixture.h"

#include "driver/cow.h"
#include "driver/tavdriver.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "machine/disks.h"
#include "machine/modules.h"
#include "machine/mount.h"
#include "machine/syscalls.h"

namespace fault_loop {

enum class mode { once, persistent };

inline const char *mode_name(mode m) { return m == mode::once ? "once" : "persistent"; }

inline const char *kind_name(enum fault_kind k)
{
	switch (k) {
	case FAULT_ALLOC:
		return "alloc";
	case FAULT_USER_COPY:
		return "user_copy";
	case FAULT_FILE_IO:
		return "file_io";
	case FAULT_BIO:
		return "bio";
	case FAULT_DEVICE_OPEN:
		return "device_open";
	case FAULT_FREEZE:
		return "freeze";
	case FAULT_FGET:
		return "fget";
	case FAULT_SHORT_IO:
		return "short_io";
	default:
		return "?";
	}
}

// The shape of the scenario. Small on purpose: a sweep runs it once per call of a kind.
struct scenario {
	u64 disk_bytes = 1 << 20;
	unsigned int blocksize = 4096;
	int readers = 3;
	int writes_before = 12; // after the start, before the snapshot is read
	int writes_during = 12; // while it is read
	size_t piece = 64 * 1024;
	u64 seed = 1; // places and contents of the writes
	unsigned int hang_seconds = 120;
};

// What one run did and found.
struct outcome {
	unsigned long fired = 0;                    // faults that failed a call
	unsigned long hits = 0;                     // times the rule fired, failing or delaying
	unsigned long matched = 0;                  // calls the rule's filters matched
	std::string site;                           // where the first fault landed
	unsigned long calls[FAULT_KIND_COUNT] = {}; // calls of each kind between arming and disarming
	std::vector<std::string> told;              // failures reported to the agent or a writer
	std::vector<std::string> broken;            // invariants that did not hold
	bool exact = false;                         // every step succeeded with the right result
	int pieces = 0, pieces_ok = 0;              // snapshot reads tried, and equal to the image
	size_t written = 0, recorded = 0;           // sectors written after the start, and recorded
};

inline std::string describe(const outcome &o)
{
	std::string s = "fired " + std::to_string(o.fired);
	if (o.hits != o.fired)
		s += " (delayed " + std::to_string(o.hits - o.fired) + ")";
	if (!o.site.empty())
		s += " at " + o.site;
	s += o.exact ? ", exact" : ", not exact";
	for (const std::string &t : o.told)
		s += "\n    told: " + t;
	for (const std::string &b : o.broken)
		s += "\n    BROKEN: " + b;
	return s;
}

namespace detail {

// The mount's freeze callback with faults paused: the oracle copy it takes is the test's own
// reading of the device, not the system's.
class unfaulted_oracle {
public:
	explicit unfaulted_oracle(life_mount &m) : sb_(mount_super(m.mount()))
	{
		w_.ops = *sb_->s_op;
		w_.orig = sb_->s_op->freeze_fs;
		w_.ops.freeze_fs = freeze;
		old_ = sb_->s_op;
		sb_->s_op = &w_.ops;
	}
	~unfaulted_oracle() { sb_->s_op = old_; }
	unfaulted_oracle(const unfaulted_oracle &) = delete;
	unfaulted_oracle &operator=(const unfaulted_oracle &) = delete;

private:
	struct wrapped {
		struct super_operations ops; // first: the superblock points here
		int (*orig)(struct super_block *) = nullptr;
	};
	static int freeze(struct super_block *sb)
	{
		auto *w = (const wrapped *)sb->s_op;
		fault_pause_scope paused;
		return w->orig(sb);
	}
	struct super_block *sb_;
	const struct super_operations *old_ = nullptr;
	wrapped w_;
};

// Ends the process when a run does not finish within its bound: a hung machine cannot be
// taken apart, and the loop must still say where it hung.
class watchdog {
public:
	watchdog(std::string what, unsigned int seconds) : what_(std::move(what))
	{
		t_ = std::thread([this, seconds]() {
			std::unique_lock<std::mutex> g(m_);
			if (cv_.wait_for(g, std::chrono::seconds(seconds), [this]() { return done_; }))
				return;
			std::string log = dmesg_text();
			if (log.size() > 6000)
				log = log.substr(log.size() - 6000);
			fprintf(stderr, "fault loop: HANG: %s did not finish within %u s\n--- kernel log (tail)\n%s\n", what_.c_str(),
				seconds, log.c_str());
			fflush(stderr);
			std::abort();
		});
	}
	~watchdog()
	{
		{
			std::lock_guard<std::mutex> g(m_);
			done_ = true;
		}
		cv_.notify_all();
		t_.join();
	}
	watchdog(const watchdog &) = delete;
	watchdog &operator=(const watchdog &) = delete;

private:
	std::string what_;
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::thread t_;
};

inline std::string call_text(const char *what, const life_call &c)
{
	return std::string(what) + ": " + std::to_string(c.rc) + (c.err ? std::string(" (") + strerror(c.err) + ")" : "");
}

inline void add_sectors(std::set<u64> &s, u64 off, u64 len)
{
	for (u64 x = off / SECTOR_SIZE; x < (off + len + SECTOR_SIZE - 1) / SECTOR_SIZE; x++)
		s.insert(x);
}

// The run's window, from the module's load to its removal: what the agent and the writer do and
// see. Returns true when every step went as in a run without faults.
inline bool agent_steps(const scenario &sc, const std::string &dir, dev_t dev, life_mount &mnt, life_agent &agent,
			std::vector<std::unique_ptr<life_agent>> &readers, outcome &out)
{
	// Readers report from their own threads while the test's task writes.
	std::mutex lock;
	auto tell = [&](const std::string &s) {
		std::lock_guard<std::mutex> g(lock);
		out.told.push_back(s);
	};
	auto broken = [&](const std::string &s) {
		std::lock_guard<std::mutex> g(lock);
		out.broken.push_back(s);
	};
	std::atomic<bool> whole{true};
	int id = -1;
	bool lent = false, stopped = false;
	std::set<u64> written;
	std::mt19937_64 rng(sc.seed);

	testbed::machine machine;
	int r = machine.boot();
	if (r) {
		tell("load: " + std::to_string(r));
		return false;
	}
	life_call c = agent.open_ctl();
	if (c.rc < 0) {
		tell(call_text("open /dev/tavctl", c));
		whole = false;
		goto remove;
	}
	c = agent.set_default_request_fn((unsigned long)&blk_mq_submit_bio);
	if (c.rc) {
		tell(call_text("set the default submit function", c));
		whole = false;
		goto unload;
	}
	{
		snap_shot_request req = life_agent::request(dev, dir + "/cow");
		c = agent.start(req);
		if (c.rc) {
			tell(call_text("start", c));
			whole = false;
			goto unload;
		}
		id = req.id;
	}
	{
		std::string backing;
		c = agent.text(IOCTL_GET_BACKING_FILE, id, &backing);
		if (c.rc) {
			tell(call_text("backing file name", c));
			whole = false;
			goto stop;
		}
		agent.lend(id, backing);
		lent = true;
		c = agent.thread_wait(id);
		if (c.rc) {
			tell(call_text("wait for the lent thread", c));
			whole = false;
			goto stop;
		}
	}
	{
		const std::vector<unsigned char> image = mnt.oracle();
		const u64 size = mnt.size();
		if (mnt.freezes() != 1 || image.size() != size) {
			broken("a started session without exactly one frozen image");
			whole = false;
			goto stop;
		}
		// The first delivery of a session tells of the time before its start (a record made
		// anew has no history to vouch for): its verdict is not this run's to judge.
		c = agent.take_records(nullptr, 4096);
		if (c.rc < 0) {
			tell(call_text("change records before the writes", c));
			whole = false;
		}
		// Writes through the mount by the test's task, never aligned on purpose.
		auto write = [&](u64 tag) {
			u64 off = rng() % size;
			u64 len = 1 + rng() % std::min<u64>(size - off, rng() % 4 ? 1500 : 3 * 4096 + 777);
			std::vector<unsigned char> data = life_pattern(sc.seed * 7919 + tag, len);
			ssize_t n = mount_write(mnt.mount(), (loff_t)off, data.data(), len);
			if (n != (ssize_t)len) {
				tell("write of " + std::to_string(len) + " at " + std::to_string(off) + ": " + std::to_string(n));
				whole = false;
			} else {
				add_sectors(written, off, len);
			}
		};
		for (int i = 0; i < sc.writes_before; i++)
			write((u64)i);

		// Each reader its share of the device, in pieces; the writes go on meanwhile.
		std::atomic<int> pieces{0}, pieces_ok{0};
		std::vector<life_call> opened(readers.size());
		for (size_t i = 0; i < readers.size(); i++) {
			opened[i] = readers[i]->open_tav(id);
			if (opened[i].rc < 0) {
				tell(call_text("open the snapshot device", opened[i]));
				whole = false;
			}
		}
		std::vector<std::future<void>> reads;
		for (size_t i = 0; i < readers.size(); i++) {
			if (opened[i].rc < 0)
				continue;
			reads.push_back(std::async(std::launch::async, [&, i]() {
				life_agent &rd = *readers[i];
				int fd = (int)opened[i].rc;
				u64 lo = size * i / readers.size(), hi = size * (i + 1) / readers.size();
				std::vector<unsigned char> got;
				for (u64 pos = lo; pos < hi; pos += sc.piece) {
					size_t len = (size_t)std::min<u64>(sc.piece, hi - pos);
					got.assign(len, 0);
					life_call rc = rd.pread(fd, got.data(), len, (loff_t)pos);
					pieces++;
					if (rc.rc < 0) {
						// An agent gives up on the first failed read.
						tell(call_text(("read of the snapshot at " + std::to_string(pos)).c_str(), rc));
						whole = false;
						break;
					}
					if (rc.rc != (long)len) {
						broken("short read of the snapshot at " + std::to_string(pos) + ": " + std::to_string(rc.rc));
						whole = false;
						break;
					}
					if (memcmp(got.data(), image.data() + pos, len) != 0) {
						size_t at = 0;
						while (got[at] == image[pos + at])
							at++;
						broken("a successful read of the snapshot differs from the frozen image at " +
						       std::to_string(pos + at));
						whole = false;
						break;
					}
					pieces_ok++;
				}
				life_call cl = rd.close(fd);
				if (cl.rc)
					broken(call_text("close of the snapshot device", cl));
			}));
		}
		for (int i = 0; i < sc.writes_during; i++)
			write((u64)(sc.writes_before + i));
		for (std::future<void> &f : reads)
			f.get();
		out.pieces = pieces;
		out.pieces_ok = pieces_ok;
	}
	{
		std::string err;
		c = agent.text(IOCTL_GET_SESSION_ERROR, id, &err);
		if (c.rc) {
			tell(call_text("session error", c));
			whole = false;
		} else if (!err.empty()) {
			tell("session error: " + err);
			whole = false;
		}
	}
	{
		// Until a take comes back empty; every delivery carries its own verdict.
		std::set<u64> recorded;
		bool intact = true, taken = false;
		for (int take = 0; take < 64; take++) {
			std::vector<life_record> recs;
			int tracking = -1;
			c = agent.take_records(&recs, 4096, false, &tracking);
			if (c.rc < 0) {
				tell(call_text("change records", c));
				whole = false;
				intact = false;
				break;
			}
			taken = true;
			if (tracking != 1) {
				tell("tracking " + std::to_string(tracking));
				whole = false;
				intact = false;
			}
			for (const life_record &rec : recs) {
				if (rec.major != MAJOR(dev) || rec.minor != MINOR(dev)) {
					broken("a change record of another device");
					continue;
				}
				add_sectors(recorded, rec.start_sector * SECTOR_SIZE, rec.num_sectors * SECTOR_SIZE);
			}
			if (c.rc == 0)
				break;
		}
		out.written = written.size();
		size_t covered = 0;
		for (u64 x : written)
			covered += recorded.count(x);
		out.recorded = covered;
		if (taken && intact && covered != written.size())
			broken("records said intact but miss " + std::to_string(written.size() - covered) + " of " +
			       std::to_string(written.size()) + " written sectors");
	}
stop:
	c = agent.stop(id);
	if (c.rc) {
		tell(call_text("stop", c));
		whole = false;
	} else {
		stopped = true;
	}
	if (lent && stopped) {
		long t = agent.join_lent(id);
		if (t) {
			tell("the lent thread came back with " + std::to_string(t));
			whole = false;
		}
	}
unload:
	c = agent.command_arg(IOCTL_UNLOAD, 0);
	if (c.rc) {
		tell(call_text("unload", c));
		whole = false;
	}
	if (lent && !stopped && c.rc) {
		// Nothing the agent asks reaches the driver any more, and its process ignores every
		// signal but a kill since it lent the thread: its sleeps in the driver end only with
		// the process. It ends as a process that cannot go on does, and the kill ends the
		// thread's service.
		tell("the agent was killed");
		whole = false;
		sys_kill(agent.pid(), SIGKILL);
	}
	if (lent && !stopped) {
		// The unload stopped the session, or the kill failed it: its thread comes back now.
		long t = agent.join_lent(id);
		if (t) {
			tell("the lent thread came back with " + std::to_string(t));
			whole = false;
		}
	}
	agent.close_ctl();
remove:
	r = machine.shutdown();
	if (r || tav_module.live)
		broken("module removal: " + std::to_string(r));
	return whole;
}

} // namespace detail

// One run of the scenario with rule armed (none: a run without faults). A rule whose nth is
// never reached leaves the run without faults and counts the calls it matches.
inline outcome run_scenario(const scenario &sc, const struct fault_rule *rule, const std::string &label)
{
	outcome out;
	detail::watchdog dog(label, sc.hang_seconds);
	const struct mem_stats base = mem_stats_now();
	const long bios = bioset_live_bios(&fs_bio_set);
	const unsigned long sleeps = sleep_check_violations();
	regular_file_reset_path_state();

	char tmpl[] = "/tmp/tavfault.XXXXXX";
	if (!mkdtemp(tmpl)) {
		out.broken.push_back("no scratch directory");
		return out;
	}
	const std::string dir = tmpl;
	machine_disk *d = ramdisk_create("faultsrc", 0, 0, sc.disk_bytes);
	if (!d) {
		out.broken.push_back("no disk");
		return out;
	}
	const dev_t dev = disk_devt(d, 0);
	{
		struct block_device *b = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE, nullptr);
		std::vector<unsigned char> fill = life_pattern(sc.seed, (size_t)sc.disk_bytes);
		if (IS_ERR(b) || blkdev_rw(b, true, fill.data(), fill.size(), 0) != (ssize_t)fill.size())
			out.broken.push_back("the disk could not be filled");
		if (!IS_ERR(b))
			blkdev_put(b, FMODE_READ | FMODE_WRITE);
	}
	sys_mknod("/dev/tavctl", S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 0));
	bool left_intercepted = false;
	{
		auto mnt = std::make_unique<life_mount>(dev, sc.blocksize);
		if (!mnt->ok()) {
			out.broken.push_back("no mount");
			disk_destroy(d);
			return out;
		}
		auto oracle = std::make_unique<detail::unfaulted_oracle>(*mnt);
		life_agent::options ao;
		ao.comm = "qagent";
		ao.open_ctl = false;
		auto agent = std::make_unique<life_agent>(ao);
		std::vector<std::unique_ptr<life_agent>> readers;
		for (int i = 0; i < sc.readers; i++) {
			life_agent::options ro;
			ro.comm = "reader";
			ro.parent = agent->task();
			ro.open_ctl = false;
			readers.push_back(std::make_unique<life_agent>(ro));
		}

		fault_reset();
		int id = rule ? fault_arm(*rule) : 0;
		out.exact = detail::agent_steps(sc, dir, dev, *mnt, *agent, readers, out);
		out.fired = fault_fired_total();
		if (id) {
			out.site = fault_fired_site(id);
			out.hits = fault_fired_rule(id);
			out.matched = fault_seen_rule(id);
		}
		for (int k = 0; k < FAULT_KIND_COUNT; k++)
			out.calls[k] = fault_calls((enum fault_kind)k);
		fault_reset();

		readers.clear();
		agent.reset();
		oracle.reset();
		struct block_device *src = mount_bdev(mnt->mount());
		if (src->bd_fsfreeze_count) {
			out.broken.push_back("the source device was left frozen");
			for (int i = 0; i < 8 && src->bd_fsfreeze_count; i++)
				thaw_bdev(src);
		}
		left_intercepted = disk_gendisk(d)->fops->submit_bio == cow_request;
		if (left_intercepted) {
			// Its bios would enter a module that is gone: the machine cannot be taken apart.
			out.broken.push_back("the disk is still intercepted after the module's removal");
			mnt.release();
		}
	}
	if (!left_intercepted) {
		sys_unlink("/dev/tavctl");
		disk_destroy(d);
		regular_file_reset_path_state();
		const struct mem_stats now = mem_stats_now();
		if (now.kmalloc_objects != base.kmalloc_objects) {
			out.broken.push_back("allocations leaked: " + std::to_string(now.kmalloc_objects - base.kmalloc_objects));
			mem_report_live();
		}
		if (now.cache_objects != base.cache_objects)
			out.broken.push_back("cache objects leaked: " + std::to_string(now.cache_objects - base.cache_objects));
		if (now.caches != base.caches)
			out.broken.push_back("caches leaked: " + std::to_string(now.caches - base.caches));
		if (now.pages != base.pages)
			out.broken.push_back("pages leaked: " + std::to_string(now.pages - base.pages));
		if (bioset_live_bios(&fs_bio_set) != bios)
			out.broken.push_back("bios leaked: " + std::to_string(bioset_live_bios(&fs_bio_set) - bios));
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
	if (sleep_check_violations() != sleeps)
		out.broken.push_back("sleeping in atomic context: " + std::to_string(sleep_check_violations() - sleeps));

	if (out.fired == 0 && !out.exact)
		out.broken.push_back("a run without a fault did not come out exact");
	if (out.fired && out.told.empty() && !out.exact)
		out.broken.push_back("a fault fired and nobody was told of a failure");
	return out;
}

// --- sweeps

// The n-th call of kind failed (once, or from n on) from construction to disarm(): the unit of
// a loop over the calls one step of a test makes.
class nth_fault {
public:
	nth_fault(enum fault_kind kind, unsigned long n, mode m = mode::once)
	{
		struct fault_rule r;
		r.kind = kind;
		r.nth = n;
		r.persistent = m == mode::persistent;
		id_ = fault_arm(r);
	}
	~nth_fault() { disarm(); }
	nth_fault(const nth_fault &) = delete;
	nth_fault &operator=(const nth_fault &) = delete;
	// Ends the rule; how many faults it fired, and where the first landed.
	unsigned long disarm()
	{
		if (id_) {
			fired_ = fault_fired_rule(id_);
			site_ = fault_fired_site(id_);
			fault_disarm(id_);
			id_ = 0;
		}
		return fired_;
	}
	const std::string &site() const { return site_; }

private:
	int id_ = 0;
	unsigned long fired_ = 0;
	std::string site_;
};

// The environment: TAV_SEED (the seed, else a random one), TAV_FAULT_SWEEP=full (every n until a
// run fires nothing), TAV_FAULT_N (that n alone, to replay one run), TAV_FAULT_VERBOSE (print the
// outcome of every run).
inline u64 env_seed() { return testbed::seed_from_env(); }
inline bool env_full() { return getenv("TAV_FAULT_SWEEP") && std::string(getenv("TAV_FAULT_SWEEP")) == "full"; }
inline bool env_verbose() { return getenv("TAV_FAULT_VERBOSE") != nullptr; }
inline unsigned long env_n()
{
	const char *s = getenv("TAV_FAULT_N");
	return s ? strtoul(s, nullptr, 0) : 0;
}

// The n of a sampled sweep over calls 1..total: the first few, every k-th, and a few drawn by
// the seed; in increasing order.
inline std::vector<unsigned long> sampled(unsigned long total, u64 seed, unsigned long first = 3,
					  unsigned long strides = 8, unsigned long drawn = 3)
{
	std::set<unsigned long> s;
	for (unsigned long n = 1; n <= std::min(first, total); n++)
		s.insert(n);
	unsigned long k = std::max(1ul, total / std::max(1ul, strides));
	for (unsigned long n = k; n <= total; n += k)
		s.insert(n);
	std::mt19937_64 rng(seed);
	for (unsigned long i = 0; i < drawn && total; i++)
		s.insert(1 + rng() % total);
	return std::vector<unsigned long>(s.begin(), s.end());
}

// The figures of one sweep.
struct sweep_result {
	unsigned long runs = 0, fired = 0, told = 0, absorbed = 0, broken = 0;
	unsigned long delayed = 0; // runs whose rule delayed calls instead of failing them
	unsigned long last_n = 0;
	bool quiet_end = false; // a full sweep ended with a run that fired nothing
};

// Runs the scenario over the n of plan (full: 1, 2, ... until the rule fires nothing, at most
// limit runs) with base's rule (its kind, and its filters: site, op; a delay instead of a
// failure) firing in mode m. Every broken run is a test failure naming kind, filters, mode, n
// and seed; the sweep stops at the first.
inline sweep_result sweep(const scenario &sc, const struct fault_rule &base, mode m,
			  const std::vector<unsigned long> &plan, bool full, unsigned long limit)
{
	sweep_result res;
	auto one = [&](unsigned long n) -> outcome {
		struct fault_rule rule = base;
		rule.nth = n;
		rule.persistent = m == mode::persistent;
		std::string label = std::string("kind ") + kind_name(rule.kind) +
				    (rule.site.empty() ? "" : " at " + rule.site) +
				    (rule.op >= 0 ? ", op " + std::to_string(rule.op) : "") +
				    (rule.delay_us ? ", delay " + std::to_string(rule.delay_us) + " us" : "") + ", mode " +
				    mode_name(m) + ", n " + std::to_string(n) + ", seed " + std::to_string(sc.seed);
		outcome o = run_scenario(sc, &rule, label);
		if (env_verbose())
			printf("fault loop: %s: %s\n", label.c_str(), describe(o).c_str());
		res.runs++;
		res.last_n = n;
		if (o.hits > o.fired)
			res.delayed++;
		if (o.fired) {
			res.fired++;
			if (!o.told.empty())
				res.told++;
			else if (o.exact)
				res.absorbed++;
		}
		if (!o.broken.empty()) {
			res.broken++;
			ADD_FAILURE() << label << " (replay: TAV_SEED=" << sc.seed << " TAV_FAULT_N=" << n << "): " << describe(o);
		}
		return o;
	};
	if (full) {
		for (unsigned long n = 1; n <= limit; n++) {
			outcome o = one(n);
			if (!o.broken.empty())
				break;
			if (!o.hits) {
				res.quiet_end = true;
				break;
			}
		}
		return res;
	}
	for (unsigned long n : plan) {
		if (!one(n).broken.empty())
			break;
	}
	return res;
}

} // namespace fault_loop
