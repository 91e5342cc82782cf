// Host headers first: kernel/types.h redefines dev_t and kernel/sched.h defines `current`.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "agent/control.h"
#include "agent/drainer.h"
#include "agent/reader.h"
#include "agent/session.h"
#include "backup/point_writer.h"
#include "backup/repository.h"
#include "tools/tavctl/exit_code.h"
#include "tools/tavctl/ext4_tools.h"
#include "tools/tavctl/job.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/store_cmd.h"

#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/ext4fs.h"
#include "machine/process.h"
#include "machine/syscalls.h"
#include "testbed/machine.h"

namespace tavctl {

// An empty verdict list counts as verified, so a job that ended before any check also returns true
// here. That is why exit_code() and print_summary() look at error first.
bool job_result::verified() const
{
	for (auto &v : verdicts)
		if (!v.pass)
			return false;
	return true;
}

// An error outranks the verdicts: with a recorded cause the code comes from exit_code_of(),
// without one it is exit_code_setup. With no error, the result is 0 when all verdicts passed and 1
// when at least one failed.
int job_result::exit_code() const
{
	if (!error.empty())
		return cause ? exit_code_of(*cause) : exit_code_setup;
	return verified() ? 0 : 1;
}

namespace {

using namespace std::chrono;

// The separate declaration carries the format attribute, so the compiler checks the arguments of
// each call against its format string. Argument 2 is the format and the values start at argument
// 3.
void say(FILE *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(FILE *log, const char *fmt, ...)
{
	// A null log means a quiet job, so callers need no test of their own.
	if (!log)
		return;
	va_list ap;
	va_start(ap, fmt);
	vfprintf(log, fmt, ap);
	va_end(ap);
	fputc('\n', log);
	// Flushed line by line, so a log that goes to a file or a pipe is current while a long copy
	// runs.
	fflush(log);
}

// Takes an errno value of either sign: the machine's calls return negative values, and -EIO and
// EIO give the same text.
std::string errtext(int err)
{
	return strerror(err < 0 ? -err : err);
}

// Adds a plain "s" for each number but 1: "1 extent", "0 extents", "3 extents". The noun must
// therefore form its plural that way.
std::string count_of(uint64_t n, const char *noun)
{
	return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// "/backup/full.img" gives "full.img", and a name without a slash comes back unchanged. A path
// that ends in a slash gives an empty string.
std::string base_name(const std::string &p)
{
	size_t s = p.rfind('/');
	return s == std::string::npos ? p : p.substr(s + 1);
}

// What the agent process is told, and the harness's hooks around it.
struct agent_plan {
	uint32_t major = 0, minor = 0;
	std::string device_name, device_path;
	uint64_t submit_fn = 0; // the address of the block layer's submit function, as a number
	std::string backing_base;
	// An empty incremental_path ends the plain job after the full backup, and an empty check_path
	// skips the extra copy of snapshot 2. Neither is used when repo is set.
	std::string full_path, incremental_path, check_path;
	bool break_tracking = false;
	bool progress = false;
	milliseconds between{0};
	FILE *log = nullptr;
	std::string full_label, incremental_label;
	std::function<void(int snapshot, bool before)> around_start; // stamps the freeze window
	std::function<uint64_t()> workload_ops;
	// May be left unset, in which case stopped() is always false. It is polled from the waits, the
	// copies and the verification, so it should be cheap and must stay callable for the whole job.
	std::function<bool()> stop_requested;
	// When set, agent_main() takes repository points instead of writing a full and an incremental
	// file. The pointer is borrowed from the job options.
	backup::repository *repo = nullptr;
	std::string repo_where, repo_device;
	// The number of points after the first: 3 here makes four snapshots, with indexes 0 to 3.
	unsigned int incrementals = 0;
	// In bytes per second; 0 means no limit. The repository path applies it through its cancel
	// callback.
	uint64_t read_limit = 0;
	std::string check_base; // repository points: snapshot k's check copy is <check_base><k>.img
	bool stopped() const { return stop_requested && stop_requested(); }
	// Takes the zero-based snapshot index, while the file names count from 1: index 0 gives
	// <check_base>1.img. The agent writes and verify_points() reads the copies through this one
	// function, so the names can't drift apart.
	std::string check_copy(int k) const { return check_base + std::to_string(k + 1) + ".img"; }
};

// Wall-clock time, because the value is stored with a repository point as its freeze time.
// Durations in this code are measured with steady_clock instead, which a clock change doesn't
// disturb.
uint64_t realtime_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The size of a file, the way a program of the machine learns it.
uint64_t file_size_of(const std::string &path)
{
	int fd = sys_open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return 0;
	loff_t end = sys_lseek(fd, 0, SEEK_END);
	sys_close(fd);
	// A failed open or seek is reported as size 0. The result only feeds the figures of the log
	// and the summary, so a failure here does not fail the job.
	return end < 0 ? 0 : (uint64_t)end;
}

copy_figures figures_of(const agent::copy_stats &st, nanoseconds took)
{
	copy_figures f;
	// Marks the figures as real. print_summary() leaves out the row of a copy whose done flag is
	// not set.
	f.done = true;
	f.bytes_read = st.bytes_read;
	f.bytes_written = st.bytes_written;
	f.ranges = st.ranges;
	f.took = took;
	return f;
}

// The backup agent: everything through the agent library and the system calls.
int agent_main(const agent_plan &p, job_result &r)
{
	using namespace agent;
	// The message goes to r.error for the user, and the error itself to r.cause, from which
	// exit_code() picks the exit code. The 2 returned is only the process's status; run_job()
	// judges the outcome by r.
	auto fail = [&](const error &e) {
		r.error = e.message();
		r.cause = e;
		return 2;
	};
	// Every early return ends the sessions and the drainer through their destructors.
	auto interrupted = [&]() {
		r.interrupted = true;
		r.error = "interrupted";
		return 2;
	};
	// A copy that was cancelled also comes back as an error. When a stop was requested, the error
	// is taken as that interruption and its own text is dropped.
	auto failed_copy = [&](const error &e) { return p.stopped() ? interrupted() : fail(e); };
	auto ctl = control::open();
	if (!ctl)
		return fail(ctl.err());
	auto ver = ctl->version();
	if (!ver)
		return fail(ver.err());
	r.driver_version = std::to_string(ver->major) + "." + std::to_string(ver->minor) + "." +
			   std::to_string(ver->maint) + " build " + std::to_string(ver->build);
	status fn = ctl->set_default_request_fn(p.submit_fn);
	if (!fn)
		return fail(fn.err());
	say(p.log, "[agent]     qel-agent (pid %d) talks to driver %s; submit function 0x%" PRIx64 " handed in",
	    sys_getpid(), r.driver_version.c_str(), p.submit_fn);

	// Stays null when only a full backup is wanted, as nothing would use the change records. Code
	// shared by both cases has to test it; code past the incremental_path check may use it freely.
	// It is declared ahead of the sessions, so on an early return they are destroyed first.
	std::unique_ptr<change_drainer> drainer;
	if (!p.incremental_path.empty() || (p.repo && p.incrementals)) {
		auto d = change_drainer::start();
		if (!d)
			return fail(d.err());
		drainer = std::move(*d);
		// The interval of the incremental begins at snapshot 1: what came before is in the full
		// backup.
		status c = drainer->checkpoint();
		if (!c)
			return fail(c.err());
		(void)drainer->take();
		say(p.log, "[agent]     change-record drainer running");
	}

	session_options so;
	so.request.major = p.major;
	so.request.minor = p.minor;
	so.request.change_tracking = true;
	so.request.device_name = p.device_name;
	so.request.device_path = p.device_path;
	so.request.backing_base = p.backing_base;
	so.request.backing_dev = "host";
	// One slot for each possible snapshot, indexed like r.snap. run_job() must have sized r.snap
	// before the agent starts, because start() writes both by index.
	std::vector<uint64_t> freeze_ns(r.snap.size());
	// Takes snapshot k (zero-based) and fills r.snap[k]. On failure it has already set r.error and
	// r.cause and returns null, so callers just return 2. The two around_start() calls bracket the
	// session start closely: the freeze lies somewhere between them, and the file checks later use
	// that window.
	auto start = [&](int k) -> std::unique_ptr<session> {
		p.around_start(k, true);
		freeze_ns[k] = realtime_ns();
		const auto t0 = steady_clock::now();
		auto s = session::start(so);
		const auto took = steady_clock::now() - t0;
		p.around_start(k, false);
		if (!s) {
			// Kept apart from the message so that a caller can tell "this system can't take such
			// snapshots" from other failures.
			r.sessions_unsupported = s.err().kind == error_kind::unsupported;
			r.cause = s.err();
			r.error = "snapshot " + std::to_string(k + 1) + ": " + s.message();
			return nullptr;
		}
		snapshot_figures &f = r.snap[k];
		f.taken = true;
		f.id = (*s)->id();
		f.node = (*s)->device_node();
		f.freeze = (*s)->freeze_duration();
		f.frozen = (*s)->frozen_duration();
		f.time = (*s)->snapshot_time();
		f.block_size = (*s)->block_size();
		f.start_call = duration_cast<nanoseconds>(took);
		say(p.log, "[snapshot]  %d of %s with change tracking: %s; device frozen %s, the freeze itself %s (the "
			   "driver's figures); the start took %s",
		    k + 1, p.device_path.c_str(), f.node.c_str(), human_duration(f.frozen).c_str(),
		    human_duration(f.freeze).c_str(), human_duration(f.start_call).c_str());
		return std::move(*s);
	};
	auto stop = [&](std::unique_ptr<session> &s, int k) -> bool {
		snapshot_figures &f = r.snap[k];
		// Measured before stop(), while the session still holds its backing file. The log line
		// turns it into blocks: 8 MiB with a block size of 4096 is 2048 blocks, and an unknown
		// block size of 0 is shown as 0 blocks rather than divided by.
		f.backing_bytes = file_size_of(s->backing_path());
		status st = s->stop();
		if (!st) {
			r.error = "stopping snapshot " + std::to_string(k + 1) + ": " + st.message();
			return false;
		}
		say(p.log, "[stop]      session %d stopped; %" PRIu64 " blocks had been preserved (backing file %s)", f.id,
		    f.block_size ? f.backing_bytes / f.block_size : 0, human_bytes(f.backing_bytes).c_str());
		return true;
	};
	auto copy_opts = [&](progress_bar &bar) {
		copy_options o;
		// The callback holds a reference to the bar, so the bar must outlive the copy that gets
		// these options. Callers declare the bar first in the same scope.
		o.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
		if (p.stop_requested)
			o.cancelled = p.stop_requested;
		return o;
	};

	// The workload's time between two snapshots; false on a stop request.
	auto wait_between = [&]() {
		say(p.log, "[between]   the workload goes on for %s", human_duration(p.between).c_str());
		// Sleeps in pieces of at most 20 ms so that a stop request is seen quickly. The last piece
		// is cut to the time left: 50 ms is slept as about 20, 20 and 10.
		for (auto until = steady_clock::now() + p.between; steady_clock::now() < until;) {
			if (p.stopped())
				return false;
			std::this_thread::sleep_for(
				std::min<steady_clock::duration>(milliseconds(20), until - steady_clock::now()));
		}
		return !p.stopped();
	};
	if (p.repo) {
		// Every point through the backup layer's point writer, as the service takes its points:
		// the book keeps the interval of the change records, decide() the kind of each point.
		const device_id dev{p.major, p.minor};
		backup::interval_book book({backup::tracked_device{p.repo_device, dev}});
		const std::string ident = backup::repo_identity(*p.repo);
		// Drains the queued change records into the book and adds their number to
		// r.change_records, so the figure is a total over all points. Without a drainer it does
		// nothing and succeeds, which lets the loop below call it in either case.
		auto gather = [&]() -> status {
			if (!drainer)
				return {};
			return book.gather([&]() -> result<change_set> {
				status c = drainer->checkpoint();
				if (!c)
					return c.err();
				change_set cs = drainer->take();
				r.change_records += cs.records;
				return cs;
			});
		};
		// Point 0 is taken at once, and each later one after a stretch of workload. The order
		// inside one round matters: gather, start the snapshot, gather again, decide, write the
		// point, commit the interval, stop the session.
		for (unsigned int k = 0; k <= p.incrementals; k++) {
			if (k) {
				if (!wait_between())
					return interrupted();
				// Done once, before the second point. That point then has to cope with the broken
				// interval, and the points after it show whether tracking recovers.
				if (p.break_tracking && k == 1) {
					status b = ctl->error_cts();
					if (!b)
						return fail(b.err());
					say(p.log, "[between]   change tracking marked broken on request");
				}
			}
			if (p.stopped())
				return interrupted();
			// What is queued now is of writes before the freeze, which this point stores.
			status g = gather();
			if (!g)
				return fail(g.err());
			// The book is told on both sides of the start, and after_start() also when the start
			// failed, so this pair must stay together around start().
			book.before_start(p.repo_device, true);
			std::unique_ptr<session> s = start((int)k);
			book.after_start(p.repo_device, s != nullptr);
			if (!s)
				return 2;
			// The size is read once, from the first snapshot. All later points use r.device_bytes
			// for their facts and percentages.
			if (!k) {
				auto size = device_size(s->device_node());
				if (!size)
					return fail(size.err());
				r.device_bytes = *size;
			}
			// Every write made before the freeze is queued by now.
			g = gather();
			if (!g)
				return fail(g.err());
			const backup::interval iv = book.interval_of(p.repo_device);
			auto last = p.repo->latest(p.repo_device);
			if (!last)
				return fail(last.err());
			const backup::device_facts facts{p.repo_device, r.device_bytes,
							 r.snap[k].block_size ? r.snap[k].block_size : 4096};
			// Weighs the device's facts, the latest point in the repository and the interval of
			// change records, and returns the kind of point to write, with the reason that is
			// logged and shown in the summary.
			auto dec = backup::decide(facts, *last, iv, ident, "this run of tavctl");
			if (!dec)
				return fail(dec.err());
			// The first point is left out of the change figures, since they describe what changed
			// between snapshots of this run. An interval that is not intact marks the whole job as
			// fallen back, even if later points are incremental again.
			if (k) {
				r.change_extents += dec->extents;
				r.changed_bytes += dec->changed_bytes;
				if (!iv.intact) {
					r.tracking = false;
					r.fell_back = true;
				}
			}
			if (dec->kind == backup::point_kind::incremental)
				say(p.log, "[changes]   %s, %s; tracking intact", count_of(dec->extents, "extent").c_str(),
				    human_bytes(dec->changed_bytes).c_str());
			else if (k)
				say(p.log, "[changes]   a full point instead: %s", dec->reason.c_str());

			point_figures f;
			f.snapshot = (int)k;
			progress_bar bar(dec->kind == backup::point_kind::incremental ? "incremental point" : "full point",
					 p.progress);
			// The read limit is kept between two pieces, in short waits that see a stop.
			backup::snapshot_reader *rdp = nullptr;
			const auto t0 = steady_clock::now();
			backup::job_callbacks cb;
			// done is capped at total, so the bar can't pass 100% when more is read than was
			// estimated.
			cb.progress = [&bar](uint64_t done, uint64_t total) { bar.update(std::min(done, total), total); };
			// This callback also does the throttling. It works out when the bytes read so far were
			// due and sleeps until then: with a limit of 50,000,000 bytes per second and
			// 25,000,000 read, that is 0.5 s after t0. rdp is null until open() has returned, so
			// reads made during the open are not delayed.
			cb.cancelled = [&]() {
				if (p.read_limit && rdp) {
					const auto due = t0 + nanoseconds((int64_t)((long double)rdp->bytes_read() * 1e9L /
										    (long double)p.read_limit));
					for (auto now = steady_clock::now(); now < due && !p.stopped(); now = steady_clock::now())
						std::this_thread::sleep_for(
							std::min<steady_clock::duration>(milliseconds(20), due - now));
				}
				return p.stopped();
			};
			auto rd = backup::snapshot_reader::open(s->device_node(), cb);
			if (!rd)
				return fail(rd.err());
			rdp = rd->get();
			say(p.log, "[point]     %s -> %s point of %s: %s", s->device_node().c_str(),
			    dec->kind == backup::point_kind::incremental ? "an incremental" : "a full",
			    p.repo_where.c_str(), dec->reason.c_str());
			auto pt = backup::write_point(*p.repo, backup::point_job{facts, freeze_ns[k], *dec, rdp});
			bar.finish();
			if (!pt) {
				// The point was not stored, so the book must hear of it before any return. The
				// interval then isn't taken as covered by a point that doesn't exist.
				book.abandoned(p.repo_device);
				// Cancellation arrives as an ordinary error with ECANCELED. It is reported as an
				// interruption, not as a failure of the repository.
				if (pt.err().err == ECANCELED || p.stopped())
					return interrupted();
				error e = pt.err();
				e.detail = "adding the point of snapshot " + std::to_string(k + 1) + ": " + e.message();
				e.op.clear();
				return fail(e);
			}
			// Only a stored point closes the interval. The link names the repository and the new
			// point, which is the base that the next round's decision checks against.
			book.committed(p.repo_device, backup::point_link{ident, pt->point.id});
			f.id = pt->point.id;
			f.parent = pt->point.parent;
			f.kind = backup::kind_name(pt->point.kind);
			f.reason = dec->reason;
			f.copied = pt->copied;
			f.tracking = dec->tracking;
			f.bytes_read = pt->bytes_read;
			f.bytes_stored = pt->point.bytes_stored;
			f.used_bytes = pt->used_bytes.value_or(0);
			f.took = steady_clock::now() - t0;
			if (pt->used_bytes)
				say(p.log, "[point]     %s of the %s device are in use by the filesystem's bitmaps: only those "
					   "were read",
				    human_bytes(*pt->used_bytes).c_str(), human_bytes(r.device_bytes).c_str());
			say(p.log, "[point]     point %s (%s%s): %s read (%s of the device) in %s, %s stored; %s",
			    short_id(f.id).c_str(), f.kind.c_str(), f.parent.empty() ? "" : (" on " + short_id(f.parent)).c_str(),
			    human_bytes(f.bytes_read).c_str(), percent(f.bytes_read, r.device_bytes).c_str(),
			    human_duration(f.took).c_str(), human_bytes(f.bytes_stored).c_str(), f.copied.c_str());
			r.points.push_back(f);
			// Lets go of the snapshot device before the session is stopped below. rdp dangles from
			// here on, so cb must not be called again in this round.
			rd->reset();
			if (!p.check_base.empty()) {
				progress_bar cbar("check copy", p.progress);
				auto st = copy_device(s->device_node(), p.check_copy((int)k), copy_opts(cbar));
				cbar.finish();
				if (!st)
					return failed_copy(st.err());
			}
			if (!stop(s, (int)k))
				return 2;
		}
		if (drainer) {
			// Stopped by hand rather than left to the destructor, so that an error at the end
			// still fails the job.
			status ds = drainer->stop();
			if (!ds)
				return fail(ds.err());
		}
		return 0;
	}

	if (p.stopped())
		return interrupted();
	std::unique_ptr<session> s1 = start(0);
	if (!s1)
		return 2;
	if (drainer) {
		// The first delivery after the start speaks for the time before it (for a device
		// tracked for the first time: that there is no history); the full backup covers it.
		status b = drainer->begin_interval();
		if (!b)
			return fail(b.err());
	}
	auto size = device_size(s1->device_node());
	if (!size)
		return fail(size.err());
	r.device_bytes = *size;
	{
		progress_bar bar("full backup", p.progress);
		// The difference of two readings of the running counter gives the operations done during
		// the copy, which shows that the workload was not held up by it.
		const uint64_t ops0 = p.workload_ops();
		const auto t0 = steady_clock::now();
		auto st = copy_device(s1->device_node(), p.full_path, copy_opts(bar));
		bar.finish();
		if (!st)
			return failed_copy(st.err());
		r.full = figures_of(*st, steady_clock::now() - t0);
		r.ops_during_full_copy = p.workload_ops() - ops0;
		say(p.log, "[full]      %s -> %s: %s read in %s (%s stored, zeros left as holes) while the workload did %" PRIu64
			   " operations",
		    s1->device_node().c_str(), p.full_label.c_str(), human_bytes(st->bytes_read).c_str(),
		    human_duration(r.full.took).c_str(), human_bytes(st->bytes_written).c_str(), r.ops_during_full_copy);
	}
	if (!stop(s1, 0))
		return 2;
	if (p.incremental_path.empty())
		return 0;
	uint64_t base_digest = 0;
	{
		progress_bar bar("digest of the full", p.progress);
		// The digest of the full image is handed to write_incremental() below, which ties the
		// incremental to the full backup it belongs to. It is computed before the wait, outside
		// the time of either snapshot.
		auto d = image_digest(p.full_path, copy_opts(bar));
		bar.finish();
		if (!d)
			return failed_copy(d.err());
		base_digest = *d;
	}

	if (!wait_between())
		return interrupted();
	if (p.break_tracking) {
		status b = ctl->error_cts();
		if (!b)
			return fail(b.err());
		say(p.log, "[between]   change tracking marked broken on request");
	}

	// Every record of a write before the freeze of snapshot 2 is taken by the checkpoint after
	// its start, whose verdict also tells of any break before it.
	status before = drainer->checkpoint();
	if (!before)
		return fail(before.err());
	std::unique_ptr<session> s2 = start(1);
	if (!s2)
		return 2;
	// Every write made before the freeze of snapshot 2 is queued by now.
	status c = drainer->checkpoint();
	if (!c)
		return fail(c.err());
	change_set cs = drainer->take();
	r.change_records = cs.records;
	r.tracking = cs.tracking;
	// Extents are counted in sectors of 512 bytes and cover only this device, as the change set
	// can hold records of others.
	std::vector<extent> extents = cs.of(device_id{p.major, p.minor}).extents();
	if (!cs.tracking) {
		r.fell_back = true;
		// With broken tracking the records can't be relied on to be complete, so a single extent
		// over the whole device replaces them. For 1 GiB that is 1073741824 / 512 = 2097152
		// sectors, and r.changed_bytes then equals the device size.
		extents = {extent{0, r.device_bytes / 512}};
		say(p.log, "[changes]   %" PRIu64 " change records, tracking verdict BROKEN: the incremental falls back to a "
			   "full copy",
		    cs.records);
	}
	for (const extent &e : extents)
		r.changed_bytes += e.count * 512;
	r.change_extents = extents.size();
	if (cs.tracking)
		say(p.log, "[changes]   %" PRIu64 " change records -> %s, %s; tracking intact", cs.records,
		    count_of(extents.size(), "extent").c_str(), human_bytes(r.changed_bytes).c_str());
	{
		progress_bar bar("incremental", p.progress);
		const auto t0 = steady_clock::now();
		auto st = write_incremental(s2->device_node(), extents, p.incremental_path, copy_opts(bar), base_digest);
		bar.finish();
		if (!st)
			return failed_copy(st.err());
		r.incremental = figures_of(*st, steady_clock::now() - t0);
		say(p.log, "[increment] %s -> %s: %s in %s (%s of the device) in %s", s2->device_node().c_str(),
		    p.incremental_label.c_str(), human_bytes(st->bytes_read).c_str(),
		    count_of(st->ranges, "range").c_str(), percent(st->bytes_read, r.device_bytes).c_str(),
		    human_duration(r.incremental.took).c_str());
	}
	if (!p.check_path.empty()) {
		progress_bar bar("check copy", p.progress);
		// A second, independent read of snapshot 2 that doesn't depend on the change records. A
		// write that tracking missed would therefore show up as a difference in the later
		// comparison.
		const auto t0 = steady_clock::now();
		auto st = copy_device(s2->device_node(), p.check_path, copy_opts(bar));
		bar.finish();
		if (!st)
			return failed_copy(st.err());
		r.check = figures_of(*st, steady_clock::now() - t0);
		say(p.log, "[check]     a full copy of snapshot 2 for the byte check: %s in %s",
		    human_bytes(st->bytes_read).c_str(), human_duration(r.check.took).c_str());
	}
	if (!stop(s2, 1))
		return 2;
	status ds = drainer->stop();
	if (!ds)
		return fail(ds.err());
	return 0;
}

// The machine's pieces, taken down in reverse order whatever happened.
struct machine_setup {
	struct machine_disk *disk = nullptr;
	struct ext4_fs *fs = nullptr;
	testbed::machine driver;
	std::vector<std::string> nodes;
	std::string teardown_error;

	// Can run twice, once by hand and once from the destructor: the pointers are nulled and the
	// node list is cleared, so nothing is unmounted or destroyed twice. The filesystem goes before
	// the disk it sits on. An error does not stop the remaining steps; the first one is returned
	// and its text kept.
	int teardown()
	{
		int first = 0;
		auto note = [&](const std::string &what, int err) {
			if (err && teardown_error.empty())
				teardown_error = what + ": " + errtext(err);
			if (err && !first)
				first = err;
		};
		if (fs)
			note("ext4_umount", ext4_umount(fs));
		fs = nullptr;
		if (disk)
			disk_destroy(disk);
		disk = nullptr;
		note("unloading the driver", driver.shutdown());
		for (auto &n : nodes)
			sys_unlink(n.c_str());
		nodes.clear();
		return first;
	}
	~machine_setup() { teardown(); }
};

// Every point the job added, restored from the repository into the work directory and checked:
// the restore itself (every chunk's checksum and name), e2fsck -fn, the files at the freeze, and
// with check copies the image against the snapshot on every block it uses.
void verify_points(const job_options &opt, const agent_plan &plan, const workload_record &rec,
		   const ext4_digest_map &static_files, const std::vector<freeze_window> &window, job_result &r)
{
	say(opt.log, "[verify]    restoring and checking every point");
	progress_bar bar("verification", opt.progress);
	const uint64_t steps = r.points.size() * 4;
	uint64_t step = 0;
	// Returns true when the job has to end. It is called after each check, so verdicts already
	// reached stay in r even if the job is interrupted.
	auto next_step = [&]() {
		bar.steps(++step, steps);
		if (!plan.stopped())
			return false;
		r.interrupted = true;
		r.error = "interrupted";
		return true;
	};
	bar.steps(0, steps);
	for (const point_figures &pf : r.points) {
		const std::string name = "point " + short_id(pf.id) + " (" + pf.kind + ")";
		const std::string snapshot = "snapshot " + std::to_string(pf.snapshot + 1);
		const std::string image = opt.work_dir + "/point" + std::to_string(pf.snapshot + 1) + ".img";
		backup::job_callbacks cb;
		cb.cancelled = [&plan] { return plan.stopped(); };
		auto pt = opt.repo->load(pf.id);
		// A point that can't be loaded becomes a failed status and so a failed verdict, not a job
		// error. The remaining points are still checked.
		agent::status st = pt ? opt.repo->restore_file(
						*pt, image, [](const std::string &) { return agent::status{}; }, cb)
				      : agent::status(pt.err());
		verdict v;
		v.name = name + " restores, every chunk's checksum checked";
		v.pass = st.ok();
		v.detail = st.ok() ? "from " + count_of(pt->chunks.size(), "chunk") : st.message();
		r.verdicts.push_back(v);
		if (next_step())
			return;
		if (!st) {
			// Without an image the other three checks of this point can't run. Their steps are
			// skipped so the bar stays in line: if the first of two points fails, step goes from 1
			// to 4 and the next point begins at 5 of 8.
			step += 3;
			continue;
		}
		r.verdicts.push_back(check_fsck(image, name + " passes e2fsck -fn"));
		if (next_step())
			break;
		ext4_digest_map at;
		// pf.snapshot selects the freeze window of the snapshot this point was made from. The
		// workload's record tells what its files could hold in that window, and static_files
		// covers all the others.
		r.verdicts.push_back(check_files_at_freeze(image, rec, static_files, window[pf.snapshot],
							   name + " files = their state at " + snapshot, &at));
		r.files_at[pf.snapshot] = at.size();
		if (next_step())
			break;
		if (!plan.check_base.empty())
			r.verdicts.push_back(check_same_used_bytes(image, plan.check_copy(pf.snapshot),
								   name + " = " + snapshot + " on every block in use"));
		// A checked image is deleted before the next point is restored, so the work directory
		// needn't hold them all at once.
		unlink(image.c_str());
		if (next_step())
			return;
	}
	bar.finish();
}

} // namespace

// Builds the simulated machine over an image, runs the agent in it beside the workload, takes the
// machine down and only then checks the backups as host files. Problems that prevent a result go
// to r.error and end the job; failed checks become verdicts and the job goes on. In both cases the
// figures gathered so far are returned.
job_result run_job(const job_options &opt)
{
	job_result r;
	FILE *log = opt.log;
	if (opt.work_dir.empty() || (opt.full_path.empty() && !opt.repo)) {
		r.error = "a work directory and a full backup path or a repository are needed";
		return r;
	}
	// One entry for the first point and one for each incremental: 3 incrementals need 4. The
	// vector only grows, and it must have its final size before files_at, window and the agent's
	// freeze times are sized from it.
	if (opt.repo)
		r.snap.resize(std::max<size_t>(r.snap.size(), opt.incrementals + 1));
	r.files_at.resize(r.snap.size());
	// Declared before anything is set up, so that each return below takes the machine down through
	// the destructor. The workload is declared later and is therefore destroyed first, before its
	// filesystem is unmounted.
	machine_setup m;
	std::string image = opt.image;
	if (image.empty()) {
		image = opt.work_dir + "/fs.img";
		int e = ext4_mkfs(image.c_str(), opt.fresh_bytes, opt.fresh_block_size);
		if (e) {
			r.error = "mkfs.ext4 " + image + ": " + errtext(e);
			return r;
		}
		say(log, "[machine]   fresh ext4 image of %s (block size %u): %s", human_bytes(opt.fresh_bytes).c_str(),
		    opt.fresh_block_size, image.c_str());
	}
	int err = 0;
	m.disk = imagedisk_create("sda", image.c_str(), 0, {}, &err);
	if (!m.disk) {
		r.error = "image disk over " + image + ": " + errtext(err);
		return r;
	}
	const dev_t dev = disk_devt(m.disk, 0);
	r.device = "sda (" + std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev)) + ")";
	// The node is noted for removal only when this call created it. A failure, such as a node that
	// exists already, is not an error here.
	if (sys_mknod("/dev/sda", S_IFBLK | 0600, dev) == 0)
		m.nodes.push_back("/dev/sda");
	// Without a workload nothing writes: the image is to be left as it was, superblock included.
	m.fs = ext4_mount(dev, &err, opt.run_workload ? 0 : EXT4_MOUNT_KEEP_SUPER);
	if (!m.fs) {
		r.error = "mounting the ext4 filesystem of " + image + ": " + errtext(err);
		if (err == -EINVAL)
			r.error += " (an ext4 image without a journal to replay, with a block size of 1024, 2048 or 4096)";
		return r;
	}
	r.fs_block_size = ext4_blocksize(m.fs);
	// Sectors are 512 bytes, so the shift by 9 gives bytes.
	r.device_bytes = (uint64_t)bdev_nr_sectors(ext4_bdev(m.fs)) << 9;
	int ins = m.driver.boot({.control_node = true});
	if (ins) {
		r.error = "loading the driver: " + errtext(ins);
		return r;
	}
	say(log, "[machine]   disk %s over the image, %s ext4 (block size %u) mounted, driver loaded", r.device.c_str(),
	    human_bytes(r.device_bytes).c_str(), r.fs_block_size);

	// Nothing but the workload writes files: what the others hold now, they hold at every freeze.
	ext4_digest_map static_files;
	// Must come before the workload starts; otherwise its files would be counted among those that
	// do not change.
	int d = ext4_digest(m.fs, &static_files);
	if (d) {
		r.error = "digests of the mounted filesystem: " + errtext(d);
		return r;
	}
	std::unique_ptr<workload> load;
	if (opt.run_workload) {
		std::string why;
		load = workload::start(m.fs, opt.load, &why);
		if (!load) {
			r.error = why;
			return r;
		}
		r.workload_root = load->root();
		say(log, "[workload]  %d tasks create, rewrite, extend, truncate and delete files under %s the whole time",
		    opt.load.tasks, load->root().c_str());
	}

	std::vector<freeze_window> window(r.snap.size());
	agent_plan plan;
	plan.major = MAJOR(dev);
	plan.minor = MINOR(dev);
	plan.device_name = "sda";
	plan.device_path = "/dev/sda";
	plan.submit_fn = (uint64_t)(uintptr_t)&blk_mq_submit_bio;
	plan.backing_base = opt.work_dir + "/cow";
	plan.full_path = opt.full_path;
	plan.incremental_path = opt.incremental_path;
	plan.full_label = opt.full_label.empty() ? base_name(opt.full_path) : opt.full_label;
	plan.incremental_label = opt.incremental_label.empty() ? base_name(opt.incremental_path) : opt.incremental_label;
	plan.stop_requested = opt.stop_requested;
	plan.repo = opt.repo;
	plan.repo_where = opt.repo_where;
	plan.repo_device = opt.repo_device;
	plan.incrementals = opt.incrementals;
	plan.read_limit = opt.read_limit;
	if (opt.repo && opt.check_bytes)
		plan.check_base = opt.work_dir + "/snapshot-check";
	if (!opt.incremental_path.empty() && opt.check_bytes)
		plan.check_path = opt.work_dir + "/snapshot2-check.img";
	plan.break_tracking = opt.break_tracking;
	plan.progress = opt.progress;
	plan.between = opt.between;
	plan.log = log;
	// The agent writes into window through this reference, by snapshot index. The vector has its
	// final size already and outlives the agent, and it is read only after agent_task.wait().
	plan.around_start = [&window](int k, bool before) {
		(before ? window[k].begin : window[k].end) = now_ns();
	};
	// A plain pointer is enough because load lives until after the agent has ended. Without a
	// workload the count is 0.
	workload *lp = load.get();
	plan.workload_ops = [lp]() -> uint64_t { return lp ? lp->ops() : 0; };

	process_options po;
	po.comm = "qel-agent";
	// The agent runs as a process of its own but fills r and reads plan by reference. Until wait()
	// returns, run_job() must not touch what the agent writes.
	sim_task agent_task = spawn_process([&plan, &r] { return agent_main(plan, r); }, po);
	if (!agent_task) {
		r.error = "the agent process could not be started";
		return r;
	}
	r.agent_pid = agent_task.pid();
	agent_task.wait();

	workload_record rec;
	if (load) {
		// Stopped only after the agent is done, so that writes go on through all snapshots and
		// copies. The record is fetched after the stop, when it no longer grows, and all of this
		// needs the filesystem still mounted.
		bool ok = load->stop();
		rec = load->record();
		r.workload_ops = rec.ops;
		r.workload_bytes = rec.bytes_written;
		// An error from the agent came first and is the more useful one, so later errors from the
		// workload, the clean-up and the teardown don't replace it.
		if (!ok && r.error.empty())
			r.error = "workload: " + load->failure();
		if (opt.remove_workload_files || r.interrupted) {
			int rm = load->remove_files();
			if (rm && r.error.empty())
				r.error = "removing the workload's files: " + errtext(rm);
		}
	}
	// teardown() is the left operand so that it runs in any case, also when an error is already
	// set. The backups are checked only after a teardown without errors.
	if (m.teardown() && r.error.empty())
		r.error = m.teardown_error;
	if (!r.error.empty())
		return r;
	auto stopped = [&]() {
		if (!plan.stopped())
			return false;
		r.interrupted = true;
		r.error = "interrupted";
		return true;
	};
	if (stopped())
		return r;

	// ---------------------------------------------------------------- verification
	if (opt.repo) {
		verify_points(opt, plan, rec, static_files, window, r);
		return r;
	}
	say(log, "[verify]    checking the backups");
	progress_bar bar("verification", opt.progress);
	const uint64_t steps = opt.incremental_path.empty() ? 3 : 8;
	uint64_t step = 0;
	// After every step: the bar moves on, and a stop request ends the job there.
	auto next_step = [&]() {
		bar.steps(++step, steps);
		return stopped();
	};
	bar.steps(0, steps);
	ext4_digest_map at_freeze1, at_freeze2;
	r.verdicts.push_back(check_fsck(opt.full_path, "full backup passes e2fsck -fn"));
	if (next_step())
		return r;
	r.verdicts.push_back(check_files_at_freeze(opt.full_path, rec, static_files, window[0],
						   "full backup files = their state at snapshot 1", &at_freeze1));
	r.files_at[0] = at_freeze1.size();
	if (next_step())
		return r;
	if (!opt.full_manifest.empty()) {
		manifest mf;
		mf.kind = "full";
		mf.device_bytes = r.device_bytes;
		mf.snapshot_time = r.snap[0].time;
		mf.files = at_freeze1;
		u64 h = 0;
		// A hash that can't be computed is not an error: the manifest is written without one.
		if (hash_file(opt.full_path, &h) == 0) {
			mf.has_image_hash = true;
			mf.image_hash = h;
		}
		std::string why;
		if (write_manifest(opt.full_manifest, mf, &why)) {
			r.error = why;
			return r;
		}
	}
	if (next_step() || opt.incremental_path.empty())
		return r;

	std::string target = opt.full_path;
	// In place, the incremental is applied to the full backup file itself, which then holds the
	// state of snapshot 2. Otherwise a copy in the work directory is changed and the full backup
	// stays as it was.
	if (!opt.apply_in_place) {
		target = opt.work_dir + "/restored.img";
		int c = copy_file(opt.full_path, target);
		if (c) {
			r.error = "copying the full backup to " + target + ": " + errtext(c);
			return r;
		}
	}
	if (next_step())
		return r;
	r.restored_path = target;
	const std::string applied = "full + incremental";
	// After either branch the checks below expect target to hold full plus incremental. With a
	// check copy the result is a verdict; without one, only a failure to apply is noticed here,
	// and it ends the job with its cause.
	if (!plan.check_path.empty()) {
		r.verdicts.push_back(check_incremental(opt.incremental_path, target, plan.check_path,
						       applied + " = snapshot 2, byte for byte"));
	} else {
		auto a = agent::apply_incremental(opt.incremental_path, target);
		if (!a) {
			r.error = a.message();
			r.cause = a.err();
			return r;
		}
	}
	if (next_step())
		return r;
	r.verdicts.push_back(check_fsck(target, applied + " passes e2fsck -fn"));
	if (next_step())
		return r;
	r.verdicts.push_back(check_files_at_freeze(target, rec, static_files, window[1],
						   applied + " files = their state at snapshot 2", &at_freeze2));
	r.files_at[1] = at_freeze2.size();
	if (!opt.incremental_manifest.empty()) {
		manifest mf;
		mf.kind = "incremental";
		mf.device_bytes = r.device_bytes;
		mf.snapshot_time = r.snap[1].time;
		mf.files = at_freeze2;
		u64 h = 0;
		// The hash is taken from the direct copy of snapshot 2, not from the restored file, so it
		// describes the snapshot itself. Without a check copy the manifest has no image hash.
		if (!plan.check_path.empty() && hash_file(plan.check_path, &h) == 0) {
			mf.has_image_hash = true;
			mf.image_hash = h;
		}
		std::string why;
		if (write_manifest(opt.incremental_manifest, mf, &why)) {
			r.error = why;
			return r;
		}
	}
	if (next_step())
		return r;
	bar.finish();
	// A failed comparison leaves the copy of snapshot 2 for a look.
	if (!plan.check_path.empty() && r.verified())
		unlink(plan.check_path.c_str());
	return r;
}

// Rows are printed only for figures that exist, so a job that ended early still shows how far it
// came. The final line is the error if there is one, and otherwise the outcome of the verdicts.
void print_summary(FILE *out, const job_result &r)
{
	table facts;
	auto preserved = [](const snapshot_figures &s) {
		return std::to_string(s.block_size ? s.backing_bytes / s.block_size : 0) + " blocks preserved (backing file " +
		       human_bytes(s.backing_bytes) + ")";
	};
	if (!r.device.empty())
		facts.add({"device", r.device + ": " + human_bytes(r.device_bytes) + " ext4, block size " +
					     std::to_string(r.fs_block_size)});
	if (!r.driver_version.empty())
		facts.add({"driver", r.driver_version + "; agent qel-agent pid " + std::to_string(r.agent_pid)});
	if (r.workload_ops)
		facts.add({"workload", std::to_string(r.workload_ops) + " operations, " + human_bytes(r.workload_bytes) +
					       " written (" + std::to_string(r.ops_during_full_copy) +
					       " during the full copy)"});
	// Entries can exist for snapshots that were not taken, for example after an interruption or
	// with only a full backup, and these are skipped.
	for (size_t k = 0; k < r.snap.size(); k++) {
		const snapshot_figures &s = r.snap[k];
		if (!s.taken)
			continue;
		facts.add({"snapshot " + std::to_string(k + 1), s.node + ": device frozen " + human_duration(s.frozen) +
									" (freeze " + human_duration(s.freeze) +
									", start call " + human_duration(s.start_call) +
									"), " + preserved(s)});
	}
	if (r.full.done)
		facts.add({"full backup", human_bytes(r.full.bytes_read) + " copied (" +
						  percent(r.full.bytes_read, r.device_bytes) + " of the device), " +
						  human_bytes(r.full.bytes_written) + " stored, " +
						  human_duration(r.full.took)});
	if (r.incremental.done) {
		// With broken tracking the extent figures describe the whole-device fallback and not real
		// changes, so just the number of records is shown.
		if (r.tracking)
			facts.add({"change records", count_of(r.change_records, "record") + " -> " +
							     count_of(r.change_extents, "extent") + ", " +
							     human_bytes(r.changed_bytes) + "; tracking intact"});
		else
			facts.add({"change records", count_of(r.change_records, "record") +
							     "; tracking BROKEN: the whole device is copied"});
		facts.add({"incremental", human_bytes(r.incremental.bytes_read) + " copied (" +
						  percent(r.incremental.bytes_read, r.device_bytes) + " of the device) in " +
						  count_of(r.incremental.ranges, "range") + ", " +
						  human_duration(r.incremental.took) +
						  (r.fell_back ? "; a FULL COPY (fallback)" : "")});
	}
	if (r.check.done)
		facts.add({"check copy", human_bytes(r.check.bytes_read) + " of snapshot 2, for the byte comparison"});
	for (const point_figures &p : r.points)
		facts.add({"point " + short_id(p.id),
			   p.kind + (p.parent.empty() ? "" : " on point " + short_id(p.parent)) + " of snapshot " +
				   std::to_string(p.snapshot + 1) + ", " + p.copied + ": " + human_bytes(p.bytes_read) +
				   " read (" + percent(p.bytes_read, r.device_bytes) + " of the device), " +
				   human_bytes(p.bytes_stored) + " stored, " + human_duration(p.took) + "; " + p.reason});
	fprintf(out, "\nSummary\n");
	facts.print(out);

	if (!r.verdicts.empty()) {
		fprintf(out, "\n");
		print_verdicts(out, r.verdicts);
	}
	fprintf(out, "\n");
	// The summary may go to stdout; an error always goes to stderr.
	if (!r.error.empty())
		fprintf(stderr, "ERROR: %s\n", r.error.c_str());
	else if (r.verified())
		fprintf(out, "RESULT: every verification passed\n");
	else
		fprintf(out, "RESULT: a verification FAILED\n");
}

} // namespace tavctl
