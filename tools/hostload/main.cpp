// hostload: a host-side file workload that records what it wrote, and the check of a restored
// snapshot against that record.
//
//   hostload write --dir D --log L [--seconds S] [--files N] [--seed X] [--max-bytes B] [--tasks T]
//   hostload check --dir D --log L --freeze-start NS --freeze-end NS
//
// write makes files D/hl-<seq>, each written once under a temporary name, fsynced, renamed into
// place and made durable with a directory fsync, and now and then removes an older one; every
// operation becomes a line of L once it is complete (format in check.h). It stops after S
// seconds, after N files, or at SIGINT/SIGTERM once the current file is done.
//
// Exit codes: 0 done (write) or everything as the log says (check), 1 an error or a problem
// found, 64 a usage error.
#include <CLI/CLI.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/hostload/check.h"
#include "tools/hostload/content.h"

namespace {

using namespace hostload;

constexpr int exit_problem = 1;
constexpr int exit_usage = 64;
constexpr size_t chunk_bytes = 64 << 10;
// The log is the record of the host, not of the disk under test; a sync now and then keeps it
// whole on disk without slowing the workload down.
constexpr unsigned log_sync_every = 64;

volatile sig_atomic_t signalled = 0;

void on_signal(int)
{
	signalled = 1;
}

uint64_t now_ns()
{
	timespec ts {};
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int write_all(int fd, const void *buf, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	while (len) {
		const ssize_t n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return 0;
}

struct write_flags {
	std::string dir, log;
	double seconds = 0;
	uint64_t files = 0;
	uint64_t seed = 1;
	uint64_t max_bytes = 256 << 10;
	unsigned tasks = 1;
};

class log_file {
public:
	explicit log_file(int fd) : fd_(fd) {}

	// One write(2) a line, under the lock, so lines of different tasks never interleave.
	int put(const std::string &line)
	{
		std::lock_guard<std::mutex> g(m_);
		int rc = write_all(fd_, line.data(), line.size());
		if (rc == 0 && ++lines_ % log_sync_every == 0 && fdatasync(fd_) != 0)
			rc = -errno;
		return rc;
	}

	int finish()
	{
		std::lock_guard<std::mutex> g(m_);
		return fdatasync(fd_) == 0 ? 0 : -errno;
	}

private:
	int fd_;
	std::mutex m_;
	unsigned lines_ = 0;
};

struct shared_state {
	const write_flags *flags = nullptr;
	log_file *log = nullptr;
	uint64_t deadline_ns = 0; // 0: none
	std::atomic<uint64_t> claimed{0};
	std::atomic<bool> failed{false};
	std::atomic<uint64_t> written{0}, deleted{0}, bytes{0};

	bool stopping() const
	{
		return signalled || failed.load() || (deadline_ns && now_ns() >= deadline_ns);
	}
};

void report_error(shared_state *st, const std::string &what, int err)
{
	fprintf(stderr, "hostload: %s: %s\n", what.c_str(), strerror(-err));
	st->failed = true;
}

// Writes hl-<seq> and fills *o. Returns 0 or -errno; *renamed tells whether the final name may
// exist, in which case the caller still logs the operation.
int write_one(int dirfd, uint64_t seed, uint64_t seq, uint64_t size, op *o, bool *renamed, std::string *what)
{
	const std::string tmp = temp_name(seq), fin = final_name(seq);
	std::vector<unsigned char> buf(chunk_bytes);
	hasher h;
	*renamed = false;
	o->kind = 'w';
	o->seq = seq;
	o->size = size;
	o->begin_ns = now_ns();
	int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		*what = "create " + tmp;
		return -errno;
	}
	int rc = 0;
	for (uint64_t off = 0; off < size && rc == 0; off += chunk_bytes) {
		const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, size - off));
		fill_content(seed, seq, size, off, buf.data(), n);
		h.feed(buf.data(), n);
		rc = write_all(fd, buf.data(), n);
	}
	if (rc) {
		*what = "write " + tmp;
	} else if (fsync(fd) != 0) {
		rc = -errno;
		*what = "fsync " + tmp;
	}
	if (close(fd) != 0 && rc == 0) {
		rc = -errno;
		*what = "close " + tmp;
	}
	if (rc)
		return rc;
	o->hash = h.value();
	if (renameat(dirfd, tmp.c_str(), dirfd, fin.c_str()) != 0) {
		*what = "rename " + tmp;
		return -errno;
	}
	*renamed = true;
	rc = fsync(dirfd) == 0 ? 0 : -errno;
	if (rc)
		*what = "fsync of the directory after " + fin;
	o->end_ns = now_ns();
	return rc;
}

int delete_one(int dirfd, const op &w, op *o, std::string *what)
{
	*o = w;
	o->kind = 'd';
	o->begin_ns = now_ns();
	const std::string fin = final_name(w.seq);
	if (unlinkat(dirfd, fin.c_str(), 0) != 0) {
		*what = "unlink " + fin;
		return -errno;
	}
	if (fsync(dirfd) != 0) {
		*what = "fsync of the directory after removing " + fin;
		return -errno;
	}
	o->end_ns = now_ns();
	return 0;
}

void run_task(shared_state *st, unsigned task, int dirfd)
{
	const write_flags &f = *st->flags;
	rng r(mix64(f.seed) ^ mix64(task + 1ull));
	std::vector<op> live; // this task's files still in place: a task only deletes its own
	for (uint64_t k = 0; !st->stopping(); k++) {
		if (f.files && st->claimed.fetch_add(1) >= f.files)
			break;
		const uint64_t seq = task + f.tasks * k;
		// A quarter of the files are small, for the partial blocks and inline data of file systems.
		const uint64_t size = r.next() % 4 == 0 ? r.between(1, std::min<uint64_t>(4096, f.max_bytes))
							: r.between(1, f.max_bytes);
		op w;
		bool renamed = false;
		std::string what;
		int rc = write_one(dirfd, f.seed, seq, size, &w, &renamed, &what);
		if (rc) {
			report_error(st, what, rc);
			if (!renamed)
				return;
		}
		if (int lrc = st->log->put(format_op(w)); lrc) {
			report_error(st, "log " + f.log, lrc);
			return;
		}
		if (rc)
			return;
		st->written++;
		st->bytes += size;
		live.push_back(w);
		if (live.size() < 2 || r.next() % 10 != 0)
			continue;
		// Never the file just written: an older one, so deletes race with nothing of their own.
		const size_t victim = static_cast<size_t>(r.between(0, live.size() - 2));
		op d;
		rc = delete_one(dirfd, live[victim], &d, &what);
		if (rc) {
			report_error(st, what, rc);
			return;
		}
		live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
		if (int lrc = st->log->put(format_op(d)); lrc) {
			report_error(st, "log " + f.log, lrc);
			return;
		}
		st->deleted++;
	}
}

// Final names already in dir would be overwritten by this run's sequence numbers.
bool dir_has_final_names(int dirfd)
{
	const int fd = dup(dirfd);
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (!d) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	bool any = false;
	while (const dirent *e = readdir(d))
		if (strncmp(e->d_name, "hl-", 3) == 0)
			any = true;
	closedir(d);
	return any;
}

int do_write(const write_flags &f)
{
	if (mkdir(f.dir.c_str(), 0755) != 0 && errno != EEXIST) {
		fprintf(stderr, "hostload: mkdir %s: %s\n", f.dir.c_str(), strerror(errno));
		return exit_problem;
	}
	const int dirfd = open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		fprintf(stderr, "hostload: open %s: %s\n", f.dir.c_str(), strerror(errno));
		return exit_problem;
	}
	if (dir_has_final_names(dirfd)) {
		fprintf(stderr, "hostload: %s already holds files of an earlier run\n", f.dir.c_str());
		close(dirfd);
		return exit_problem;
	}
	const int logfd = open(f.log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
	if (logfd < 0) {
		fprintf(stderr, "hostload: create %s: %s (the log of a run must be new)\n", f.log.c_str(),
			strerror(errno));
		close(dirfd);
		return exit_problem;
	}
	log_file log(logfd);
	shared_state st;
	st.flags = &f;
	st.log = &log;
	const uint64_t start = now_ns();
	if (f.seconds > 0)
		st.deadline_ns = start + static_cast<uint64_t>(f.seconds * 1e9);
	char header[128];
	snprintf(header, sizeof(header), "# hostload seed=%llu tasks=%u max_bytes=%llu\n",
		 static_cast<unsigned long long>(f.seed), f.tasks, static_cast<unsigned long long>(f.max_bytes));
	if (int rc = log.put(header); rc)
		report_error(&st, "log " + f.log, rc);

	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	std::vector<std::thread> tasks;
	for (unsigned t = 0; t < f.tasks && !st.failed; t++)
		tasks.emplace_back(run_task, &st, t, dirfd);
	for (auto &t : tasks)
		t.join();
	if (int rc = log.finish(); rc)
		report_error(&st, "fdatasync " + f.log, rc);
	close(logfd);
	close(dirfd);
	printf("hostload: %llu files written (%llu bytes), %llu deleted, in %.1f s\n",
	       static_cast<unsigned long long>(st.written.load()), static_cast<unsigned long long>(st.bytes.load()),
	       static_cast<unsigned long long>(st.deleted.load()), static_cast<double>(now_ns() - start) / 1e9);
	return st.failed ? exit_problem : 0;
}

struct check_flags {
	std::string dir, log;
	uint64_t freeze_start = 0, freeze_end = 0;
};

int do_check(const check_flags &f)
{
	if (f.freeze_end < f.freeze_start) {
		fprintf(stderr, "hostload: --freeze-end is before --freeze-start\n");
		return exit_usage;
	}
	log_data log;
	if (int rc = read_log(f.log, &log); rc) {
		fprintf(stderr, "hostload: read %s: %s\n", f.log.c_str(), strerror(-rc));
		return exit_problem;
	}
	const report r = check_dir(f.dir, log, f.freeze_start, f.freeze_end);
	printf("hostload check: %llu files checked, %llu present, %zu problems\n",
	       static_cast<unsigned long long>(r.checked), static_cast<unsigned long long>(r.present), r.problems.size());
	constexpr size_t shown = 10;
	for (size_t i = 0; i < r.problems.size() && i < shown; i++)
		printf("  %s\n", r.problems[i].c_str());
	if (r.problems.size() > shown)
		printf("  ... and %zu more\n", r.problems.size() - shown);
	return r.problems.empty() ? 0 : exit_problem;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"hostload - a file workload that records what it wrote, and its check against a snapshot"};
	app.require_subcommand(1);

	write_flags w;
	CLI::App *cw = app.add_subcommand("write", "Write files and log every operation");
	cw->add_option("--dir", w.dir, "Directory of the files (made when missing)")->required();
	cw->add_option("--log", w.log, "The log to create")->required();
	cw->add_option("--seconds", w.seconds, "Stop after this many seconds (0: no limit)")->check(CLI::NonNegativeNumber);
	cw->add_option("--files", w.files, "Stop after this many files (0: no limit)");
	cw->add_option("--seed", w.seed, "Seed of the contents and choices")->capture_default_str();
	cw->add_option("--max-bytes", w.max_bytes, "Largest file size")
		->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
		->capture_default_str();
	cw->add_option("--tasks", w.tasks, "Writing threads")->check(CLI::Range(1u, 64u))->capture_default_str();

	check_flags c;
	CLI::App *cc = app.add_subcommand("check", "Check a snapshot's directory against the log");
	cc->add_option("--dir", c.dir, "Directory of the files in the mounted snapshot")->required();
	cc->add_option("--log", c.log, "The log of the write run")->required()->check(CLI::ExistingFile);
	cc->add_option("--freeze-start", c.freeze_start, "CLOCK_REALTIME ns just before the freeze")->required();
	cc->add_option("--freeze-end", c.freeze_end, "CLOCK_REALTIME ns just after the freeze")->required();

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		const int rc = app.exit(e);
		return rc == 0 ? 0 : exit_usage;
	}
	if (cw->parsed())
		return do_write(w);
	return do_check(c);
}
