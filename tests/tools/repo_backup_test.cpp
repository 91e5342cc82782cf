// The in-run backup into a chunk store, through the tavctl program: a full point of only the blocks
// in use and incremental points from the change records, each restoring by itself to an image
// that passes e2fsck and holds the files, and a full point when tracking broke; three
// incrementals, each point equal to its snapshot on every block in use; verify --repo passes on
// them; an encrypted store takes its key and refuses a backup without it or with another (exit 2),
// one whose config is damaged fails with exit 1; an old-format directory
// is never written, though its points still verify and a flipped byte or an edited index in it is
// found; a store a prune holds is refused; an interruption during a full copy leaves the store at
// its previous point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/image_util.h"
#include "tests/tools/program_util.h"
#include "backup/locator.h"
#include "tools/repo/repository.h"
#include "tools/tavctl/ext4_tools.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;



// A tavctl process with its stdout and stderr in files, TMPDIR set; killed if still running.
struct tavctl_proc {
	pid_t pid = -1;
	std::string out_path, err_path;
	int code = -1;

	bool start(const std::string &bin, const std::vector<std::string> &args, const std::string &dir,
		   const std::string &tmpdir)
	{
		out_path = dir + "/stdout";
		err_path = dir + "/stderr";
		pid = spawn_program(bin, args, {.cwd = dir, .out_path = out_path, .err_path = err_path, .env = {{"TMPDIR", tmpdir}}});
		return pid > 0;
	}
	// Waits, a bounded number of times, for a line of stdout that starts with prefix.
	bool wait_for_line(const std::string &prefix)
	{
		for (int i = 0; i < 6000; i++) {
			std::istringstream lines(slurp(out_path));
			for (std::string l; std::getline(lines, l);)
				if (l.rfind(prefix, 0) == 0)
					return true;
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				code = exit_code_of(status);
				pid = -1;
				return false;
			}
			usleep(10000);
		}
		return false;
	}
	int finish()
	{
		int status = 0;
		if (pid > 0 && waitpid(pid, &status, 0) == pid)
			code = exit_code_of(status);
		pid = -1;
		return code;
	}
	std::string out() const { return slurp(out_path); }
	std::string err() const { return slurp(err_path); }
	~tavctl_proc()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			finish();
		}
	}
};

std::vector<std::string> names_in(const std::string &d)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (auto &e : fs::directory_iterator(d, ec))
		names.push_back(e.path().filename().string());
	return names;
}

class TavctlRepoBackup : public ::testing::Test {
protected:
	void SetUp() override
	{
		bin = tavctl_binary();
		if (bin.empty())
			GTEST_SKIP() << "tavctl is not built beside this test program";
		ASSERT_FALSE(dir.path().empty());
		ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
		ASSERT_EQ(mkdir((dir / "run").c_str(), 0700), 0);
		// Files in a third of the device: the rest is free space a full point does not read.
		make_image(image, 48 << 20, files);
	}
	struct done {
		int code;
		std::string out, err;
	};
	done run(const std::vector<std::string> &args)
	{
		tavctl_proc p;
		EXPECT_TRUE(p.start(bin, args, dir / "run", dir / "tmp"));
		p.finish();
		return {p.code, p.out(), p.err()};
	}
	// One JSON object on stdout.
	json run_json(const std::vector<std::string> &args, int want_code)
	{
		done d = run(args);
		EXPECT_EQ(d.code, want_code) << d.err;
		json j = json::parse(d.out, nullptr, false);
		EXPECT_TRUE(j.is_object()) << d.out << d.err;
		return j;
	}
	// The ids of the store's points, oldest first; none when there is no store.
	std::vector<std::string> point_ids(const std::string &repo_dir, const std::string &key_file = "")
	{
		backup::locate_options lo;
		lo.key_file = key_file;
		auto l = backup::open_repository(repo_dir, lo);
		std::vector<std::string> ids;
		if (backup::is_absent(l))
			return ids;
		EXPECT_TRUE(l.ok()) << l.message();
		if (!l.ok())
			return ids;
		auto pts = l->repo->points();
		EXPECT_TRUE(pts.ok()) << pts.message();
		if (pts.ok())
			for (auto &p : pts->points)
				ids.push_back(p.id);
		return ids;
	}
	// An old-format directory of two points of the image: a full one and an incremental of its
	// first MiB (unchanged bytes, so both are the same ext4).
	void make_old_repository(const std::string &old)
	{
		std::string err;
		auto r = repo::repository::open(old, true, &err);
		ASSERT_TRUE(r) << err;
		const int fd = open(image.c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		auto read = [fd](uint64_t off, void *buf, size_t len) {
			return pread(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
		};
		repo::point_info info;
		info.device = "source.img";
		info.device_bytes = fs::file_size(image);
		info.block_size = 4096;
		repo::point p;
		EXPECT_EQ(r->add_full(info, read, nullptr, &p, &err), 0) << err;
		EXPECT_EQ(r->add_incremental(info, p.number, {repo::range{0, 1 << 20}}, read, &p, &err), 0) << err;
		close(fd);
	}
	// Nothing of an unfinished point remains in the repository directory.
	void expect_only_named_files(const std::string &repo_dir)
	{
		for (const std::string &name : names_in(repo_dir))
			EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
	}

	std::string bin;
	temp_dir dir;
	std::string image = dir / "source.img";
	std::string repo_dir = dir / "repo";
	const file_set files = {{"/keep", bytes_of(7, 30000)}, {"/big", bytes_of(8, 12 << 20)}};
};

TEST_F(TavctlRepoBackup, AFullAndThreeIncrementalPointsRestoreCheckedAndTheFullReadsOnlyTheBlocksInUse)
{
	json j = run_json({"backup", "--image", image, "--repo", repo_dir, "--incrementals", "3", "--workload",
			   "--between-ms", "200", "--json"},
			  0);
	ASSERT_EQ(j["result"], "verified") << j.dump();
	const json &points = j["points"];
	ASSERT_EQ(points.size(), 4u) << j.dump();
	const uint64_t device_bytes = j["device_bytes"];
	EXPECT_EQ(device_bytes, 48u << 20);
	EXPECT_EQ(points[0]["kind"], "full");
	EXPECT_EQ(points[0]["copied"], "used blocks");
	EXPECT_GT(points[0]["used_bytes"].get<uint64_t>(), 12u << 20);
	EXPECT_LT(points[0]["bytes_read"].get<uint64_t>(), device_bytes * 2 / 3) << "the free space is not read";
	for (size_t k = 1; k < 4; k++) {
		SCOPED_TRACE("point " + std::to_string(k + 1));
		EXPECT_EQ(points[k]["kind"], "incremental");
		EXPECT_EQ(points[k]["parent"], points[k - 1]["id"]);
		EXPECT_GT(points[k]["bytes_stored"].get<uint64_t>(), 0u) << "the workload changed files between the snapshots";
		EXPECT_LT(points[k]["bytes_read"].get<uint64_t>(), device_bytes / 2);
	}
	// Every point was restored by the run itself and compared with its snapshot on every block
	// in use, its files with their state at its freeze.
	std::vector<std::string> byte_checks;
	for (const json &v : j["verdicts"]) {
		EXPECT_TRUE(v["pass"].get<bool>()) << v.dump();
		const std::string name = v["name"];
		if (name.find("on every block in use") != std::string::npos)
			byte_checks.push_back(name);
	}
	EXPECT_EQ(byte_checks.size(), 4u);

	// Restored again here by the library, each point by itself passes e2fsck and holds the files
	// the workload never touched; each incremental point differs from its parent.
	{
	auto l = backup::open_repository(repo_dir, {});
	ASSERT_TRUE(l.ok()) << l.message();
	ASSERT_FALSE(l->old_format);
	auto listed = l->repo->points();
	ASSERT_TRUE(listed.ok()) << listed.message();
	ASSERT_EQ(listed->points.size(), 4u);
	const ext4_digest_map want = digests_of(files);
	std::vector<unsigned char> previous;
	for (const backup::point_index &p : listed->points) {
		SCOPED_TRACE("point " + p.id);
		const std::string out = dir / "point.img";
		backup::status st =
			l->repo->restore_file(p, out, [](const std::string &) { return backup::status{}; }, {});
		ASSERT_TRUE(st.ok()) << st.message();
		std::string fsck;
		EXPECT_EQ(ext4_fsck_image(out.c_str(), &fsck), 0) << fsck;
		ext4_digest_map got;
		ASSERT_EQ(ext4_digest_image(out.c_str(), &got), 0);
		for (auto &f : want)
			EXPECT_EQ(got[f.first], f.second) << f.first;
		std::vector<unsigned char> bytes = read_host(out);
		EXPECT_NE(bytes, previous);
		previous = std::move(bytes);
		unlink(out.c_str());
	}
	}
	done v = run({"verify", "--repo", repo_dir});
	EXPECT_EQ(v.code, 0) << v.out << v.err;
	EXPECT_TRUE(names_in(dir / "tmp").empty()) << "the work directory and the temporary copies are removed";
}

// A broken verdict cannot name what changed: the point reads the used blocks and stores only the
// chunks that differ from the last point, which it names as its parent.
TEST_F(TavctlRepoBackup, BrokenTrackingMakesTheSecondPointContentComparedWithTheReasonSaid)
{
	json j = run_json({"backup", "--image", image, "--repo", repo_dir, "--incremental", "--workload",
			   "--between-ms", "100", "--break-tracking", "--json"},
			  0);
	ASSERT_EQ(j["points"].size(), 2u) << j.dump();
	const json &second = j["points"][1];
	EXPECT_EQ(second["kind"], "content-compared");
	EXPECT_EQ(second["parent"], j["points"][0]["id"]);
	EXPECT_FALSE(second["tracking"].get<bool>());
	EXPECT_NE(second["reason"].get<std::string>().find("was broken since point " +
							    j["points"][0]["id"].get<std::string>()),
		  std::string::npos)
		<< second;
	EXPECT_EQ(second["copied"], "used blocks");
	for (const json &v : j["verdicts"])
		EXPECT_TRUE(v["pass"].get<bool>()) << v.dump();
}

TEST_F(TavctlRepoBackup, VerifyPassesOnTheRunsPointsAndAnEncryptedStoreTakesItsKey)
{
	json j = run_json({"backup", "--image", image, "--repo", repo_dir, "--incremental", "--workload",
			   "--between-ms", "200", "--json"},
			  0);
	ASSERT_EQ(j["points"].size(), 2u) << j.dump();
	ASSERT_EQ(j["points"][1]["kind"], "incremental");
	json ok = run_json({"verify", "--repo", repo_dir, "--json"}, 0);
	size_t fscks = 0;
	for (const json &v : ok["verdicts"]) {
		EXPECT_TRUE(v["pass"].get<bool>()) << v.dump();
		fscks += v["name"].get<std::string>().find("e2fsck -fn") != std::string::npos;
	}
	EXPECT_EQ(fscks, 2u) << "each point's restored copy is checked" << ok.dump();
	done none = run({"verify", "--repo", dir / "no-such-repo"});
	EXPECT_EQ(none.code, 2) << none.err;

	const std::string key = dir / "key", other = dir / "other-key", sealed = dir / "sealed";
	ASSERT_EQ(run({"key", "create", key}).code, 0);
	ASSERT_EQ(run({"key", "create", other}).code, 0);
	done made = run({"backup", "--image", image, "--repo", sealed, "--key", key, "--no-check"});
	ASSERT_EQ(made.code, 0) << made.out << made.err;
	EXPECT_EQ(point_ids(sealed, key).size(), 1u);
	struct {
		const char *name;
		std::vector<std::string> key_args;
		const char *said;
	} refused[] = {
		{"no key", {}, "its key is needed"},
		{"another key", {"--key", other}, "wrong key"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args = {"backup", "--image", image, "--repo", sealed, "--no-check"};
		args.insert(args.end(), c.key_args.begin(), c.key_args.end());
		done d = run(args);
		EXPECT_EQ(d.code, 2) << d.out << d.err;
		EXPECT_NE(d.err.find(c.said), std::string::npos) << d.err;
	}
	EXPECT_EQ(point_ids(sealed, key).size(), 1u) << "a refused backup adds nothing";
	// Damage in the store is no set-up error: exit 1, as verify reports damage.
	const std::string damaged = dir / "damaged";
	fs::copy(sealed, damaged, fs::copy_options::recursive);
	flip_byte(damaged + "/config", 10);
	done d = run({"backup", "--image", image, "--repo", damaged, "--key", key, "--no-check"});
	EXPECT_EQ(d.code, 1) << d.out << d.err;
	EXPECT_NE(d.err.find("damaged"), std::string::npos) << d.err;
	EXPECT_TRUE(names_in(dir / "tmp").empty());
}

TEST_F(TavctlRepoBackup, AnOldFormatDirectoryIsNeverWrittenButItsDamageIsStillFound)
{
	const std::string old = dir / "old";
	make_old_repository(old);
	const auto before = names_in(old);
	done refused = run({"backup", "--image", image, "--repo", old, "--incremental"});
	EXPECT_EQ(refused.code, 2);
	EXPECT_NE(refused.err.find("Moving an old repository"), std::string::npos) << refused.err;
	EXPECT_EQ(names_in(old), before);

	json ok = run_json({"verify", "--repo", old, "--json"}, 0);
	EXPECT_EQ(ok["points"], (json{1, 2}));
	struct {
		const char *name;
		void (*damage)(const std::string &repo);
		const char *failing; // the start of the name of the verdict that fails
		bool point1_passes;  // verify --point 1 (the full point's chain alone) still passes
	} cases[] = {
		{"a data byte of the incremental flipped",
		 [](const std::string &d) { flip_byte(d + "/000002.incr", fs::file_size(d + "/000002.incr") - 1); },
		 "point 2", true},
		{"a member of the full point's index entry edited",
		 [](const std::string &d) {
			 json index = json::parse(slurp(d + "/index.json"));
			 index["points"][0]["bytes_read"] = index["points"][0]["bytes_read"].get<uint64_t>() + 1;
			 std::ofstream(d + "/index.json", std::ios::trunc) << index.dump();
		 },
		 "point 1", false},
		{"the index cut short",
		 [](const std::string &d) { ASSERT_EQ(truncate((d + "/index.json").c_str(), 40), 0); }, "the index",
		 false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string copy = dir / "copy";
		fs::remove_all(copy);
		fs::copy(old, copy, fs::copy_options::recursive);
		c.damage(copy);
		json bad = run_json({"verify", "--repo", copy, "--json"}, 1);
		EXPECT_EQ(bad["result"], "verification failed");
		bool named = false;
		for (const json &v : bad["verdicts"])
			if (!v["pass"].get<bool>())
				named = named || v["name"].get<std::string>().rfind(c.failing, 0) == 0;
		EXPECT_TRUE(named) << bad.dump();
		done one = run({"verify", "--repo", copy, "--point", "1"});
		EXPECT_EQ(one.code, c.point1_passes ? 0 : 1) << one.out << one.err;
	}
	EXPECT_TRUE(names_in(dir / "tmp").empty());
}

TEST_F(TavctlRepoBackup, AStoreAPruneHoldsIsRefused)
{
	backup::locate_options lo;
	lo.create = true;
	auto l = backup::open_repository(repo_dir, lo);
	ASSERT_TRUE(l.ok()) << l.message();
	ASSERT_TRUE(l->repo->store().has_locks());
	auto held = l->repo->store().lock(backup::lock_mode::exclusive, false);
	ASSERT_TRUE(held.ok()) << held.message();
	done d = run({"backup", "--image", image, "--repo", repo_dir, "--incremental"});
	EXPECT_EQ(d.code, 2);
	EXPECT_NE(d.err.find("is in use (a prune holds it)"), std::string::npos) << d.err;
	EXPECT_TRUE(point_ids(repo_dir).empty());
	EXPECT_TRUE(names_in(dir / "tmp").empty());
}

// The copy is slowed down so the signal lands in its middle; the point being written is dropped.
TEST_F(TavctlRepoBackup, AnInterruptionDuringAFullCopyLeavesTheRepositoryAtItsPreviousPoint)
{
	struct {
		const char *name;
		int sig;
		bool earlier_point; // a backup into the repository first
	} cases[] = {
		{"SIGINT during the full copy of a second backup", SIGINT, true},
		{"SIGTERM during the full copy into an empty repository", SIGTERM, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove_all(repo_dir);
		std::vector<std::string> before;
		if (c.earlier_point) {
			ASSERT_EQ(run({"backup", "--image", image, "--repo", repo_dir, "--no-check"}).code, 0);
			before = point_ids(repo_dir);
			ASSERT_EQ(before.size(), 1u);
		}
		tavctl_proc p;
		ASSERT_TRUE(p.start(bin,
				    {"backup", "--image", image, "--repo", repo_dir, "--incremental", "--workload",
				     "--read-limit", "1", "--no-progress"},
				    dir / "run", dir / "tmp"));
		ASSERT_TRUE(p.wait_for_line("[point]")) << p.out() << p.err();
		kill(p.pid, c.sig);
		EXPECT_EQ(p.finish(), 128 + c.sig) << p.err();
		EXPECT_NE(p.err().find("is at its previous point, nothing added"), std::string::npos) << p.err();
		EXPECT_EQ(point_ids(repo_dir), before);
		expect_only_named_files(repo_dir);
		if (c.earlier_point) {
			done v = run({"verify", "--repo", repo_dir});
			EXPECT_EQ(v.code, 0) << v.out << v.err;
		}
		std::string fsck;
		EXPECT_EQ(ext4_fsck_image(image.c_str(), &fsck), 0) << fsck;
		ext4_digest_map left;
		ASSERT_EQ(ext4_digest_image(image.c_str(), &left), 0);
		EXPECT_EQ(left, digests_of(files)) << "the workload's files are removed";
		EXPECT_TRUE(names_in(dir / "tmp").empty());
	}
}

} // namespace
