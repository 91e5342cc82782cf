// A backup killed at any moment leaves a repository that opens, verifies and lists exactly the
// points it had before, or those and the new point complete, with nothing else left in its
// directory once it is opened again.
//
// A child process adds one point (full or incremental, seeded data and ranges) to a copy of a
// repository and is killed with SIGKILL: at a seeded system-call stop while the parent traces it
// (the files of the repository change only in system calls, so these are all the states a kill
// can leave), or from inside its read function after a seeded number of bytes.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tests/repo/repo_test_util.h"
#include "tests/support/seed.h"

namespace {

using namespace repo_test;
using repo::point;
using repo::range;
using repo::repository;

// A few chunks and a short last one.
const uint64_t dev_bytes = (3 << 20) + 3 * 4096 + 100;
constexpr int seeds = 60;

// One backup the child makes: the device at the new point and what the point covers.
struct backup_plan {
	bool full = true;
	std::vector<range> ranges; // used (full) or changed (incremental)
	model_device device{dev_bytes};
	uint64_t die_after_bytes = UINT64_MAX; // the read that reaches this many bytes kills the child
};

// The image a full point of plan restores to: the used ranges, zeros elsewhere.
bytes expected_image(const backup_plan &p)
{
	if (!p.full)
		return p.device.data;
	bytes img(dev_bytes, 0);
	for (const range &r : p.ranges)
		memcpy(img.data() + r.offset, p.device.data.data() + r.offset, r.length);
	return img;
}

// In the child: adds the point, and exits 0 when it was stored.
[[noreturn]] void child_backup(const std::string &dir, const backup_plan &p, uint32_t parent, bool traced)
{
	if (traced) {
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
			_exit(4);
		raise(SIGSTOP);
	}
	std::string err;
	auto r = repository::open(dir, false, &err);
	if (!r)
		_exit(2);
	uint64_t budget = p.die_after_bytes;
	auto reader = [&](uint64_t off, void *buf, size_t len) -> int {
		if (len >= budget)
			raise(SIGKILL);
		budget -= len;
		memcpy(buf, p.device.data.data() + off, len);
		return 0;
	};
	const repo::point_info info = info_of("sda1", dev_bytes, 300, p.full ? "full again" : "changes");
	int rc = p.full ? r->add_full(info, reader, &p.ranges, nullptr, &err)
			: r->add_incremental(info, parent, p.ranges, reader, nullptr, &err);
	_exit(rc == 0 ? 0 : 3);
}

// Runs the child to its end, or, traced, kills it at its kill_at-th system-call stop (entries and
// exits counted; -1: never). The child's wait status; *stops the stops it made.
int run_child(const std::string &dir, const backup_plan &p, uint32_t parent, bool traced, long kill_at,
	      long *stops)
{
	*stops = 0;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0)
		child_backup(dir, p, parent, traced);
	int st = 0;
	if (!traced) {
		waitpid(pid, &st, 0);
		return st;
	}
	if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) // the child's SIGSTOP
		return st;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
	int pass = 0;
	for (;;) {
		if (*stops == kill_at) {
			kill(pid, SIGKILL);
			while (waitpid(pid, &st, 0) == pid && !WIFEXITED(st) && !WIFSIGNALED(st)) {
			}
			return st;
		}
		ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(long)pass);
		pass = 0;
		if (waitpid(pid, &st, 0) != pid || WIFEXITED(st) || WIFSIGNALED(st))
			return st;
		if (WSTOPSIG(st) == (SIGTRAP | 0x80))
			++*stops;
		else
			pass = WSTOPSIG(st); // a signal of the child's own: delivered
	}
}

bool ptrace_works()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
			_exit(4);
		_exit(0);
	}
	int st = 0;
	return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::set<std::string> names_of(const std::vector<point> &points)
{
	std::set<std::string> s = {"index.json", "lock"};
	for (const point &p : points) {
		s.insert(p.file);
		if (!p.sums.empty())
			s.insert(p.sums);
	}
	return s;
}

TEST(RepositoryKillLoop, AKilledBackupLeavesThePreviousPointsOrTheNewOneComplete)
{
	TAV_TEST_SEED(start);
	temp_dir t;
	const bool traced = ptrace_works();
	if (!traced)
		printf("ptrace is not available: every kill is from inside the read function\n");

	// The repository every run starts from: a full point and an incremental on it.
	const std::string base = t / "base";
	model_device at2(dev_bytes);
	std::vector<point> before;
	{
		std::mt19937_64 rng(start);
		at2.scribble(rng, 0, dev_bytes);
		std::string err;
		auto r = repository::open(base, true, &err);
		ASSERT_TRUE(r) << err;
		ASSERT_EQ(r->add_full(info_of("sda1", dev_bytes, 100, "first"), at2.reader(), nullptr, nullptr, &err), 0)
			<< err;
		std::vector<range> w = at2.random_writes(rng, 5, 200000);
		ASSERT_EQ(r->add_incremental(info_of("sda1", dev_bytes, 200, "changes"), 1, w, at2.reader(), nullptr, &err),
			  0)
			<< err;
		before = r->points();
	}

	int kept = 0, completed = 0;
	for (uint64_t seed = start; seed < start + seeds; seed++) {
		SCOPED_TRACE(testbed::seed_note(seed));
		std::mt19937_64 rng(seed);
		backup_plan p;
		p.device = at2;
		p.full = rng() % 2;
		std::vector<range> w = p.device.random_writes(rng, 1 + (int)(rng() % 6), 300000);
		if (p.full) {
			// Used ranges, or the whole device.
			p.ranges = rng() % 3 ? p.device.random_writes(rng, 1 + (int)(rng() % 4), 1 << 20)
					     : std::vector<range>{{0, dev_bytes}};
		} else {
			p.ranges = w;
		}
		const bool by_read = !traced || rng() % 4 == 0;

		const std::string dir = t / ("repo-" + std::to_string(seed));
		std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
		long stops = 0, kill_at = -1;
		if (by_read) {
			uint64_t total = 0;
			for (const range &r : p.ranges)
				total += r.length;
			p.die_after_bytes = 1 + rng() % total;
		} else {
			// How many stops the whole backup makes, in a copy of its own.
			const std::string dry = dir + "-dry";
			std::filesystem::copy(base, dry, std::filesystem::copy_options::recursive);
			int st = run_child(dry, p, 2, true, -1, &stops);
			ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
			std::filesystem::remove_all(dry);
			// Anywhere, or in the last steps, where the files are renamed and the index
			// is written.
			const uint64_t span = rng() % 2 ? (uint64_t)stops + 1 : std::min<uint64_t>((uint64_t)stops + 1, 24);
			kill_at = stops - (long)(rng() % span);
		}
		SCOPED_TRACE(std::string(p.full ? "full" : "incremental") + ", killed " +
			     (by_read ? "after " + std::to_string(p.die_after_bytes) + " bytes read"
				      : "at stop " + std::to_string(kill_at) + " of " + std::to_string(stops)));
		int st = run_child(dir, p, 2, !by_read, kill_at, &stops);
		ASSERT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
			<< "status " << st;

		std::string err;
		auto r = repository::open(dir, false, &err);
		ASSERT_TRUE(r) << err;
		const std::vector<point> &now = r->points();
		ASSERT_TRUE(now.size() == before.size() || now.size() == before.size() + 1) << now.size() << " points";
		if (WIFEXITED(st)) {
			ASSERT_EQ(now.size(), before.size() + 1) << "the backup finished, its point is missing";
		}
		for (size_t i = 0; i < before.size(); i++) {
			EXPECT_EQ(now[i].number, before[i].number);
			EXPECT_EQ(now[i].identity, before[i].identity);
		}
		for (const point &q : now)
			ASSERT_EQ(r->verify(q.number, &err), 0) << "point " << q.number << ": " << err;
		if (now.size() > before.size()) {
			completed++;
			const point &q = now.back();
			EXPECT_EQ(q.number, 3u);
			EXPECT_EQ(q.kind, p.full ? "full" : "incremental");
			const std::string out = t / "restored.img";
			ASSERT_EQ(r->restore(q.number, out, true, &err), 0) << err;
			ASSERT_TRUE(read_file(out) == expected_image(p)) << "point 3 restores to other bytes";
		} else {
			kept++;
		}
		EXPECT_EQ(names_in(dir), names_of(now)) << "files left besides the points";
		r.reset();
		std::filesystem::remove_all(dir);
	}
	printf("%d runs left the previous points, %d the new point complete\n", kept, completed);
}

} // namespace
