// Host headers first: kernel/types.h redefines dev_t and kernel/sched.h defines `current`.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "tools/tavctl/workload.h"

namespace tavctl {

// Runs writer threads that change files on an ext4 mount while each keeps an exact in-memory copy
// of its own files, then judges a snapshot by the histories they leave. start() spawns the process
// and its threads, each looping in run_task() until stop() joins them. record() then merges the
// per-task histories into the input of check_state_at_freeze(). Per-task state has no lock, which
// is why record() and remove_files() must wait for stop(). The tasks share just the atomic
// counters and flags, and failure_ under m_.
int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

namespace {

std::string hex(u64 v)
{
	char b[24];
	snprintf(b, sizeof(b), "%016" PRIx64, (uint64_t)v);
	return b;
}

// Takes either sign: -28 and 28 give the same text.
std::string errtext(long err)
{
	return strerror((int)(err < 0 ? -err : err));
}

// The splitmix64 step. Each stage can be inverted, so different inputs give different results, and
// neighbouring ones (task 0 and task 1) get unrelated seeds.
u64 mix(u64 x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

// len bytes that start with the stamp and continue with data derived from it.
void fill(std::vector<unsigned char> &buf, size_t len, u64 stamp)
{
	buf.resize(len);
	size_t i = 0;
	for (u64 w = 0; i < len; w++) {
		// Word 0 is the bare stamp, so two writes of at least 8 bytes with different stamps differ
		// in their first 8 bytes.
		u64 v = w == 0 ? stamp : mix(stamp * 0x100000001b3ull + w);
		// The last word may be cut: a len of 20 is copied as 8, 8 and 4 bytes.
		size_t n = std::min<size_t>(8, len - i);
		memcpy(buf.data() + i, &v, n);
		i += n;
	}
}

} // namespace

struct workload::task_state {
	int index = 0;
	std::mt19937_64 rng;
	uint64_t serial = 0;
	// Changed to match the filesystem once a call has succeeded; the recorded hashes are computed
	// from it.
	std::map<std::string, std::vector<unsigned char>> live; // path -> contents now
	// Keeps the histories of deleted paths too, unlike live.
	std::map<std::string, file_history> files;
	std::vector<unsigned char> buf;
	uint64_t bytes = 0;
	uint64_t ops = 0;
};

std::unique_ptr<workload> workload::start(struct ext4_fs *fs, const workload_options &opt, std::string *err)
{
	// The floor on the file size keeps max - 512 in run_task() from wrapping and its size ranges
	// from being empty.
	if (opt.tasks < 1 || opt.files_per_task < 1 || opt.max_file_bytes < 4096) {
		*err = "workload: at least one task and one file per task, and files of at least 4096 bytes";
		return nullptr;
	}
	std::unique_ptr<workload> w(new workload());
	w->fs_ = fs;
	w->opt_ = opt;
	// Starting at -EEXIST lets the first round run; after that only an existing directory leads to
	// another name, up to ".99".
	int ret = -EEXIST;
	for (int n = 1; n < 100 && ret == -EEXIST; n++) {
		w->root_ = n == 1 ? opt.root : opt.root + "." + std::to_string(n);
		ret = ext4_mkdir(fs, w->root_.c_str());
	}
	if (ret) {
		*err = "workload: ext4_mkdir " + w->root_ + ": " + errtext(ret);
		return nullptr;
	}
	for (int k = 0; k < opt.tasks; k++) {
		auto t = std::make_unique<task_state>();
		t->index = k;
		t->rng.seed(mix(opt.seed * 1000003 + (u64)k));
		w->tasks_.push_back(std::move(t));
	}
	// The threads hold this raw pointer. It stays valid when the unique_ptr is handed to the
	// caller, and the destructor joins them before the members go.
	workload *self = w.get();
	process_options po;
	po.comm = "workload";
	w->process_ = spawn_process(
		[self] {
			std::vector<sim_task> threads;
			for (auto &t : self->tasks_) {
				std::string name = "writer-" + std::to_string(t->index);
				task_state *ts = t.get();
				threads.push_back(spawn_thread([self, ts] { return self->run_task(*ts); }, name.c_str()));
			}
			int rc = 0;
			for (auto &t : threads)
				if (t && t.wait() != 0)
					rc = 1;
			return rc;
		},
		po);
	if (!w->process_) {
		*err = "workload: the process could not be started";
		return nullptr;
	}
	while (w->ready_.load() < opt.tasks && w->failure().empty())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (!w->failure().empty()) {
		w->stop();
		*err = "workload: " + w->failure();
		return nullptr;
	}
	return w;
}

workload::~workload()
{
	stop();
}

// Tasks see the flag between operations, so this can last one operation and one pause. stopped_ is
// a plain bool: calls must not overlap.
bool workload::stop()
{
	if (!stopped_) {
		stop_ = true;
		if (process_)
			process_.wait();
		stopped_ = true;
	}
	return failure().empty();
}

std::string workload::failure() const
{
	std::lock_guard<std::mutex> g(m_);
	return failure_;
}

// Returns 0 after a stop and 1 at this task's first failed operation; the other tasks carry on
// until stop().
int workload::run_task(task_state &t)
{
	enum { CREATE, REWRITE, OVERWRITE, APPEND, TRUNCATE, DELETE };
	const uint32_t max = opt_.max_file_bytes;
	auto size_in = [&](uint64_t lo, uint64_t hi) { return lo + t.rng() % (hi - lo + 1); };
	auto fail = [&](const char *op, const std::string &path, long err) {
		std::lock_guard<std::mutex> g(m_);
		if (failure_.empty())
			failure_ = std::string(op) + " " + path + ": " + errtext(err);
		return 1;
	};
	// REQUIRES: live is not empty, or the modulo divides by zero. The main loop forces CREATE in
	// that case.
	auto pick_live = [&]() -> std::string {
		auto it = t.live.begin();
		std::advance(it, (long)(t.rng() % t.live.size()));
		return it->first;
	};
	auto one_op = [&](int kind) -> int {
		std::string path;
		if (kind == CREATE)
			path = root_ + "/t" + std::to_string(t.index) + "-" + std::to_string(t.serial++);
		else
			path = pick_live();
		file_op rec;
		// A begin taken too early or an end taken too late only adds candidate states to the later
		// check; the reverse could rule out the true one.
		rec.begin = now_ns();
		if (kind == DELETE) {
			int r = ext4_unlink(fs_, path.c_str());
			rec.end = now_ns();
			if (r)
				return fail("ext4_unlink", path, r);
			t.live.erase(path);
		} else if (kind == TRUNCATE) {
			std::vector<unsigned char> &data = t.live[path];
			// The new size is strictly smaller, except that an empty file stays empty and so
			// repeats its state.
			u64 size = data.empty() ? 0 : t.rng() % data.size();
			int r = ext4_truncate(fs_, path.c_str(), size);
			rec.end = now_ns();
			if (r)
				return fail("ext4_truncate", path, r);
			data.resize(size);
		} else {
			std::vector<unsigned char> &data = t.live[path];
			u64 off = 0, len;
			unsigned int flags = 0;
			switch (kind) {
			case CREATE:
			case REWRITE:
				len = size_in(512, max);
				flags = EXT4_WRITE_TRUNC;
				break;
			case OVERWRITE:
				off = data.empty() ? 0 : t.rng() % data.size();
				// Leaves room for the 512-byte minimum: with max 262144, off is at most 261632.
				// The write may still run past the old end and extend the file.
				off = std::min<u64>(off, max - 512);
				len = size_in(512, std::min<u64>(64 << 10, max - off));
				break;
			default: // APPEND
				// A nearly full file gets its tail rewritten instead: at 262000 bytes with max
				// 262144, off is 261632 and len 512.
				off = std::min<u64>(data.size(), max - 512);
				len = size_in(512, std::min<u64>(32 << 10, max - off));
				break;
			}
			fill(t.buf, (size_t)len, next_stamp_.fetch_add(1));
			ssize_t r = ext4_write(fs_, path.c_str(), t.buf.data(), (size_t)len, off, flags);
			rec.end = now_ns();
			// A short write counts as a failure too, reported as EIO because it carries no errno.
			if (r != (ssize_t)len)
				return fail("ext4_write", path, r < 0 ? r : -EIO);
			if (flags & EXT4_WRITE_TRUNC)
				data.clear();
			// off never exceeds the old size, so growing leaves no gap of zeros.
			if (data.size() < off + len)
				data.resize((size_t)(off + len));
			memcpy(data.data() + off, t.buf.data(), (size_t)len);
			t.bytes += len;
		}
		auto it = t.live.find(path);
		rec.present = it != t.live.end();
		// An absent file gets hash 0 so that it equals a default file_state in the check.
		rec.hash = rec.present ? ext4_hash(it->second.data(), it->second.size()) : 0;
		t.files[path].ops.push_back(rec);
		t.ops++;
		ops_.fetch_add(1);
		return 0;
	};

	// This loop does not look at stop_, so a stop during start() still waits for the first files.
	for (int i = 0; i < opt_.files_per_task; i++)
		if (one_op(CREATE))
			return 1;
	ready_.fetch_add(1);
	while (!stop_.load()) {
		const size_t target = (size_t)opt_.files_per_task;
		// Pulls the number of files towards the target. With a target of 24, a roll of 30 creates
		// at 20 files, deletes at 30 files, and changes an existing file at exactly 24.
		unsigned int p_create = t.live.size() < target ? 35 : 10;
		unsigned int p_delete = t.live.empty() ? 0 : (t.live.size() > target ? 25 : 8);
		unsigned int roll = (unsigned int)(t.rng() % 100);
		int kind;
		if (roll < p_create || t.live.empty())
			kind = CREATE;
		else if (roll < p_create + p_delete)
			kind = DELETE;
		else {
			unsigned int r = (unsigned int)(t.rng() % 100);
			kind = r < 25 ? REWRITE : r < 65 ? OVERWRITE : r < 90 ? APPEND : TRUNCATE;
		}
		if (one_op(kind))
			return 1;
		if (opt_.pause_us) {
			// Between half and one and a half times pause_us: 4000 gives 2000 to 6000.
			uint64_t us = opt_.pause_us / 2 + t.rng() % (opt_.pause_us + 1);
			std::this_thread::sleep_for(std::chrono::microseconds(us));
		}
	}
	return 0;
}

workload_record workload::record() const
{
	workload_record r;
	for (auto &t : tasks_) {
		// Paths contain the task index, so no task's history replaces another's.
		for (auto &f : t->files)
			r.files[f.first] = f.second;
		r.ops += t->ops;
		r.bytes_written += t->bytes;
	}
	return r;
}

int workload::remove_files()
{
	for (auto &t : tasks_) {
		for (auto it = t->live.begin(); it != t->live.end();) {
			int r = ext4_unlink(fs_, it->first.c_str());
			if (r)
				return r;
			// Erasing as it goes lets a call after an error resume at the file that failed.
			it = t->live.erase(it);
		}
	}
	return 0;
}

// ------------------------------------------------------------ the state of the files at a freeze

namespace {

// count goes on past max, and with lines null, so a verdict never depends on how many lines were
// kept.
struct problem_list {
	std::vector<std::string> *lines;
	size_t max;
	size_t count = 0;
	void add(std::string s)
	{
		if (lines && lines->size() < max)
			lines->push_back(std::move(s));
		count++;
	}
};

// A file's state: absent, or present with the hash of its contents.
struct file_state {
	bool present = false;
	u64 hash = 0;
	bool operator==(const file_state &) const = default;
};

std::string describe(const file_state &s)
{
	return s.present ? hex(s.hash) : "absent";
}

} // namespace

size_t compare_digests(const ext4_digest_map &expected, const ext4_digest_map &found, std::vector<std::string> *problems,
		       size_t max_problems)
{
	problem_list pl{problems, max_problems};
	for (auto &e : expected) {
		auto f = found.find(e.first);
		if (f == found.end())
			pl.add(e.first + ": missing");
		else if (f->second != e.second)
			pl.add(e.first + ": contents differ (expected " + hex(e.second) + ", found " + hex(f->second) + ")");
	}
	for (auto &f : found)
		if (!expected.count(f.first))
			pl.add(f.first + ": not expected (found " + hex(f.second) + ")");
	return pl.count;
}

state_check check_state_at_freeze(const workload_record &rec, const ext4_digest_map &static_files, freeze_window w,
				  const ext4_digest_map &found, size_t max_problems)
{
	state_check out;
	problem_list pl{&out.problems, max_problems};

	// The files the workload never touched.
	ext4_digest_map found_static;
	for (auto &f : found)
		if (!rec.files.count(f.first))
			found_static.insert(f);
	std::vector<std::string> lines;
	size_t differences = compare_digests(static_files, found_static, &lines, max_problems);
	for (auto &l : lines)
		pl.add(l);
	// Adds the differences that got no line: 20 found with a limit of 8 were counted 8 times
	// above, and 12 are added here.
	pl.count += differences - lines.size();
	out.expected = static_files;

	// The latest begin of an operation the snapshot holds, and the earliest end of one it lacks.
	int64_t max_begin_in = INT64_MIN, min_end_out = INT64_MAX;
	std::string path_in, path_out;
	for (auto &[path, hist] : rec.files) {
		const auto &ops = hist.ops;
		const size_t n = ops.size();
		// State k is the file after its first k operations: 0 is absent, n is the final state.
		auto state = [&](size_t k) {
			return k == 0 ? file_state{} : file_state{ops[k - 1].present, ops[k - 1].hash};
		};
		// Each task does one operation at a time, so both stamps grow along a history; an
		// operation that ended before the window began also began before it ended: lo <= hi.
		// States lo .. hi are those the file may have had at the freeze.
		size_t lo = 0, hi = 0;
		// Operations stamped 10-20, 30-40 and 50-60 with a window of 35-45 give lo 1 and hi 2: the
		// first is surely in, the third surely out, the second open.
		while (lo < n && ops[lo].end < w.begin)
			lo++;
		while (hi < n && ops[hi].begin < w.end)
			hi++;
		out.in_window += hi - lo;

		auto f = found.find(path);
		file_state got = f == found.end() ? file_state{} : file_state{true, f->second};
		std::vector<size_t> match;
		for (size_t k = lo; k <= hi; k++)
			if (state(k) == got)
				match.push_back(k);
		if (match.empty()) {
			file_state want = state(lo);
			if (want.present)
				out.expected[path] = want.hash;
			std::string states = hi == lo ? "the state" : "any of the " + std::to_string(hi - lo + 1) + " states";
			pl.add(path + ": " + describe(got) + " in the snapshot, not " + states + " it had at the freeze (" +
			       describe(want) + (hi > lo ? " or later" : "") + ")");
			continue;
		}
		if (got.present)
			out.expected[path] = got.hash;
		// A state reached twice (a truncate back to an earlier size) leaves the cut open here.
		if (match.size() != 1)
			continue;
		// The snapshot holds operations 0 to c - 1 and lacks the rest. As stamps grow along a
		// history, only the two beside the cut can set the limits.
		size_t c = match[0];
		if (c > 0 && ops[c - 1].begin > max_begin_in) {
			max_begin_in = ops[c - 1].begin;
			path_in = path;
		}
		if (c < n && ops[c].end < min_end_out) {
			min_end_out = ops[c].end;
			path_out = path;
		}
	}
	// If a missing operation ended at 100 and a held one began at 120, the freeze would have to be
	// both before 100 and after 120. With no limits found, the initial extremes pass.
	if (min_end_out < max_begin_in)
		pl.add("not one instant: an operation on " + path_out + " is missing although it completed before an operation on " +
		       path_in + " that the snapshot holds was begun");
	out.problem_count = pl.count;
	out.ok = pl.count == 0;
	return out;
}

} // namespace tavctl
