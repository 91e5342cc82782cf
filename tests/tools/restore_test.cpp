// tavctl's commands on a repository, as a script and a user see them: restore writes only a new
// name or, with --force, a regular file nobody holds (never a device node, even a loop device in
// use); SIGINT and SIGTERM during a restore leave nothing behind; a restore on a terminal shows
// its progress; with --json every failure is one object on stdout; verify says "not checked"
// where it checked nothing and checks XFS points with xfs_repair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/shell.h"
#include "tests/tools/image_util.h"
#include "tests/tools/program_util.h"
#include "tools/repo/repository.h"
#include "tools/tavctl/report.h"

namespace {

using namespace tavctl;

// ---------------------------------------------------------------- the JSON failure object

// A reason that needs escaping still makes one line of valid JSON, with "ok" false.
TEST(JsonFailure, AnyReasonIsOneObjectOnOneLine)
{
	for (const std::string &why : {std::string("plain"), std::string("a \"quoted\" path\nand a second line"),
				       std::string("bad utf-8 \xff\xfe here"), std::string()}) {
		FILE *f = tmpfile();
		ASSERT_NE(f, nullptr);
		print_json_failure(why, f);
		rewind(f);
		char buf[4096] = {};
		const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
		fclose(f);
		const std::string text(buf, n);
		ASSERT_FALSE(text.empty());
		EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
		const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
		ASSERT_TRUE(j.is_object()) << text;
		EXPECT_EQ(j.value("ok", true), false);
		ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << text;
		if (why.find('\xff') == std::string::npos) {
			EXPECT_EQ(j["error"].get<std::string>(), why);
		}
	}
}

// ---------------------------------------------------------------- the tavctl program

struct outcome {
	int code = -1;
	std::string out, err;
};

// A repository with full points of device images made in the test.
class TavctlRepo : public ::testing::Test {
protected:
	void SetUp() override
	{
		bin = tavctl_binary();
		if (bin.empty())
			GTEST_SKIP() << "tavctl is not built beside this test program";
		ASSERT_FALSE(dir.path().empty());
		ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
	}
	// A full point of the image file (its whole contents) as device name.
	void add_point(const std::string &image, const std::string &name)
	{
		std::string err;
		auto r = repo::repository::open(repo, true, &err);
		ASSERT_TRUE(r) << err;
		const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		struct stat st;
		ASSERT_EQ(fstat(fd, &st), 0);
		repo::point_info info;
		info.device = name;
		info.device_bytes = (uint64_t)st.st_size;
		info.block_size = 4096;
		info.reason = "the first point";
		repo::point p;
		const int rc = r->add_full(
			info,
			[fd](uint64_t off, void *buf, size_t len) {
				return pread(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
			},
			nullptr, &p, &err);
		close(fd);
		ASSERT_EQ(rc, 0) << err;
	}
	// A device image of patterned bytes (no zeros, so nothing of it is a hole).
	std::string pattern_image(const std::string &name, size_t bytes)
	{
		std::vector<unsigned char> v = bytes_of(11, bytes);
		for (auto &b : v)
			b |= 1;
		const std::string path = dir / name;
		EXPECT_TRUE(test_files::write_whole(path, v.data(), v.size()));
		return path;
	}
	outcome run(const std::vector<std::string> &args)
	{
		outcome o;
		pid_t pid = spawn_program(bin, args,
					  {.cwd = dir.path(), .out_path = dir / "stdout", .err_path = dir / "stderr",
					   .env = {{"TMPDIR", dir.path()}}});
		int status = 0;
		if (pid > 0 && waitpid(pid, &status, 0) == pid)
			o.code = exit_code_of(status);
		o.out = slurp(dir / "stdout");
		o.err = slurp(dir / "stderr");
		return o;
	}
	// The names beside the outputs that a restore writes under before its rename.
	std::vector<std::string> temporaries(const std::string &d)
	{
		std::vector<std::string> names;
		for (const std::string &n : test_files::names_in(d))
			if (n.find(".tmp-") != std::string::npos)
				names.push_back(n);
		return names;
	}
	// stdout holds exactly one JSON object, on one line, with "ok" false and error saying why.
	static void expect_json_failure(const outcome &o, const std::string &why)
	{
		ASSERT_FALSE(o.out.empty()) << o.err;
		EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
		const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
		ASSERT_TRUE(j.is_object()) << o.out;
		EXPECT_EQ(j.value("ok", true), false) << o.out;
		EXPECT_NE(j.value("error", std::string()).find(why), std::string::npos) << o.out;
	}

	std::string bin;
	temp_dir dir;
	std::string repo = dir / "repo";
};

// Everything but a new name or a regular file nobody holds is refused with exit 2 and the
// reason, on stderr and as the JSON failure object, and stays what it was.
TEST_F(TavctlRepo, RestoreWritesOnlyANewNameOrARegularFileNobodyHolds)
{
	add_point(pattern_image("dev.img", 3 << 20), "sda1");
	const std::string out = dir / "out";
	ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkdir((out + "/dir").c_str(), 0700), 0);
	test_files::write_whole(out + "/target", "keep", 4);
	ASSERT_EQ(symlink((out + "/target").c_str(), (out + "/link").c_str()), 0);
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(sock, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	const std::string sock_path = out + "/sock";
	ASSERT_LT(sock_path.size(), sizeof(sa.sun_path));
	memcpy(sa.sun_path, sock_path.c_str(), sock_path.size());
	ASSERT_EQ(bind(sock, (struct sockaddr *)&sa, sizeof(sa)), 0);
	const bool nodes = mknod((out + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
			   mknod((out + "/loop").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
	// An image a service serves: it holds the lock on it.
	test_files::write_whole(out + "/served.img", "served", 6);
	int held = open((out + "/served.img").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(held, 0);
	ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

	struct {
		const char *name;
		const char *why;
	} cases[] = {
		{"fifo", "is a FIFO"},
		{"sock", "is a socket"},
		{"dir", "is a directory"},
		{"link", "is a symbolic link"},
		{"null", "is a character device"},
		{"loop", "is a block device"},
		{"served.img", "in use by a running service or backup"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = out + "/" + c.name;
		struct stat before, after;
		if (lstat(path.c_str(), &before) != 0)
			continue; // a device node without root
		for (bool json : {false, true}) {
			std::vector<std::string> args = {"restore", "--repo", repo, "--out", path, "--force"};
			if (json)
				args.push_back("--json");
			const outcome o = run(args);
			EXPECT_EQ(o.code, 2) << o.out << o.err;
			EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
			if (json)
				expect_json_failure(o, c.why);
			ASSERT_EQ(lstat(path.c_str(), &after), 0);
			EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
			EXPECT_EQ(after.st_ino, before.st_ino);
		}
	}
	EXPECT_EQ(slurp(out + "/target"), "keep");
	EXPECT_EQ(slurp(out + "/served.img"), "served");
	EXPECT_TRUE(temporaries(out).empty());
	EXPECT_TRUE(nodes || geteuid() != 0);
	// Let go, it is an ordinary file to replace; a new name needs no --force.
	close(held);
	close(sock);
	outcome o = run({"restore", "--repo", repo, "--out", out + "/served.img", "--force"});
	EXPECT_EQ(o.code, 0) << o.err;
	o = run({"restore", "--repo", repo, "--out", out + "/new.img", "--json"});
	EXPECT_EQ(o.code, 0) << o.err;
	EXPECT_EQ(nlohmann::json::parse(o.out, nullptr, false).value("ok", false), true) << o.out;
	EXPECT_EQ(slurp(out + "/new.img"), slurp(dir / "dev.img"));
}

// The lock of the host tests, which take loop devices: held already when this test runs under
// `flock /tmp/tav-host.lock` (the descriptor is inherited), else taken here and waited for.
struct host_lock {
	int fd = -1;
	host_lock()
	{
		if (DIR *d = opendir("/proc/self/fd")) {
			while (struct dirent *e = readdir(d)) {
				char target[256] = {};
				const std::string link = std::string("/proc/self/fd/") + e->d_name;
				if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
				    strcmp(target, "/tmp/tav-host.lock") == 0 && flock(atoi(e->d_name), LOCK_EX | LOCK_NB) == 0) {
					closedir(d);
					return;
				}
			}
			closedir(d);
		}
		fd = open("/tmp/tav-host.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
		if (fd >= 0)
			flock(fd, LOCK_EX);
	}
	~host_lock()
	{
		if (fd >= 0)
			close(fd);
	}
};

// An attached loop device named as --out stays the device, attached to its file.
TEST_F(TavctlRepo, RestoreOntoALoopDeviceInUseIsRefusedAndTheDeviceStays)
{
	std::string text;
	if (geteuid() != 0 || test_shell::sh("losetup --version", &text) != 0)
		GTEST_SKIP() << "needs root and losetup";
	add_point(pattern_image("dev.img", 2 << 20), "sda1");
	const std::string backing = pattern_image("backing.img", 4 << 20);
	host_lock lock;
	std::string loop;
	if (test_shell::sh("losetup --find --show " + backing, &loop) != 0)
		GTEST_SKIP() << "no free loop device: " << loop;
	while (!loop.empty() && loop.back() == '\n')
		loop.pop_back();
	struct stat before, after;
	ASSERT_EQ(stat(loop.c_str(), &before), 0);
	ASSERT_TRUE(S_ISBLK(before.st_mode)) << loop;
	// Should the node be replaced after all, it is made again before the device is detached.
	struct detach {
		std::string dev;
		struct stat node;
		~detach()
		{
			struct stat now;
			if (lstat(dev.c_str(), &now) != 0 || !S_ISBLK(now.st_mode) || now.st_rdev != node.st_rdev) {
				unlink(dev.c_str());
				if (mknod(dev.c_str(), node.st_mode, node.st_rdev) == 0 &&
				    chown(dev.c_str(), node.st_uid, node.st_gid) != 0)
					ADD_FAILURE() << "chown " << dev;
			}
			test_shell::sh("losetup -d " + dev);
		}
	} detach_at_end{loop, before};

	const outcome o = run({"restore", "--repo", repo, "--out", loop, "--force", "--json"});
	EXPECT_EQ(o.code, 2) << o.out << o.err;
	EXPECT_NE(o.err.find("is a block device"), std::string::npos) << o.err;
	expect_json_failure(o, "is a block device");
	ASSERT_EQ(lstat(loop.c_str(), &after), 0);
	EXPECT_TRUE(S_ISBLK(after.st_mode)) << loop << " is no longer a device node";
	EXPECT_EQ(after.st_rdev, before.st_rdev);
	ASSERT_EQ(test_shell::sh("losetup -n -O BACK-FILE " + loop, &text), 0) << text;
	EXPECT_NE(text.find("backing.img"), std::string::npos) << text;
	EXPECT_TRUE(temporaries("/dev").empty());
}

// Whether pid sleeps in a write to a terminal whose output is held, by /proc/<pid>/wchan.
bool waits_on_terminal(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
	std::string w;
	std::getline(f, w);
	return w == "wait_woken" || w == "n_tty_write";
}

// Whether the main thread of pid blocks sig, by /proc/<pid>/status; false once it has exited.
bool blocks_signal(pid_t pid, int sig)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("SigBlk:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
	return false;
}

// A restore on a terminal draws its progress; SIGINT or SIGTERM during it removes the temporary
// file, leaves no output and ends with one line and 130 or 143. The terminal is stopped (XOFF)
// before the restore starts, so the first progress line holds the restore in the middle of its
// copy until the signal has been sent.
TEST_F(TavctlRepo, RestoreShowsProgressAndAnInterruptionLeavesNothing)
{
	add_point(pattern_image("dev.img", 24 << 20), "sda1");
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
		const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(master, 0);
		ASSERT_EQ(grantpt(master), 0);
		ASSERT_EQ(unlockpt(master), 0);
		const std::string slave_path = ptsname(master);
		const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(slave, 0);
		struct termios tio;
		ASSERT_EQ(tcgetattr(slave, &tio), 0);
		tio.c_iflag |= IXON;
		ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
		ASSERT_EQ(write(master, "\x13", 1), 1); // XOFF
		// The line discipline takes the XOFF asynchronously: wait until output is held.
		bool held = false;
		for (int i = 0; i < 100000 && !held; i++) {
			held = write(slave, "", 0) == 0 && write(slave, "x", 1) < 0 && errno == EAGAIN;
			if (!held)
				usleep(100);
		}
		if (!held)
			GTEST_SKIP() << "this terminal does not hold output on XOFF";

		const std::string out = dir / "out/restored.img";
		pid_t pid = spawn_program(bin, {"restore", "--repo", repo, "--out", out},
					  {.cwd = dir.path(), .out_path = dir / "stdout", .err_path = slave_path,
					   .env = {{"TMPDIR", dir.path()}}});
		ASSERT_GT(pid, 0);
		// The signal watch is the first thing tavctl sets up, before it writes anything.
		int status = 0;
		bool exited = false, stuck = false;
		while (!blocks_signal(pid, sig) && !exited && !stuck) {
			exited = waitpid(pid, &status, WNOHANG) == pid;
			stuck = !exited && waits_on_terminal(pid) && !blocks_signal(pid, sig);
			usleep(200);
		}
		EXPECT_FALSE(exited) << "tavctl restore ended (" << exit_code_of(status)
				     << ") with its terminal stopped: it drew no progress";
		EXPECT_FALSE(stuck) << "tavctl restore writes to its terminal without a signal watch";
		if (stuck) {
			kill(pid, SIGKILL);
			ASSERT_EQ(write(master, "\x11", 1), 1);
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
		} else if (!exited) {
			kill(pid, sig);
			ASSERT_EQ(write(master, "\x11", 1), 1); // XON
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
		} else {
			ASSERT_EQ(write(master, "\x11", 1), 1);
		}
		std::string shown;
		char buf[4096];
		ssize_t n;
		const int flags = fcntl(master, F_GETFL);
		fcntl(master, F_SETFL, flags | O_NONBLOCK);
		while ((n = read(master, buf, sizeof(buf))) > 0)
			shown.append(buf, (size_t)n);
		close(slave);
		close(master);

		EXPECT_EQ(exit_code_of(status), 128 + sig) << shown;
		EXPECT_NE(shown.find("restore"), std::string::npos) << "no progress bar: " << shown;
		EXPECT_NE(shown.find(std::string("tavctl: interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM")),
			  std::string::npos)
			<< shown;
		struct stat st;
		EXPECT_NE(lstat(out.c_str(), &st), 0) << "an output was written";
		EXPECT_TRUE(temporaries(dir / "out").empty());
	}
}

// Failures a script meets: each is one JSON object on stdout with --json, and a file compare
// cannot read is a setup error (2), not a difference (1).
TEST_F(TavctlRepo, FailuresAreOneJsonObjectAndUnreadableFilesAreSetupErrors)
{
	add_point(pattern_image("dev.img", 1 << 20), "sda1");
	test_files::write_whole(dir / "out/exists.img", "x", 1);
	struct {
		std::vector<std::string> args;
		int code;
		const char *why;
	} cases[] = {
		{{"restore", "--repo", dir / "none", "--out", dir / "out/a.img", "--json"}, 2, "none"},
		{{"restore", "--repo", repo, "--point", "7", "--out", dir / "out/a.img", "--json"}, 2, "has no point 7"},
		{{"restore", "--repo", repo, "--out", dir / "out/exists.img", "--json"}, 2, "already exists"},
		{{"points", "--repo", dir / "none", "--json"}, 2, "none"},
		{{"verify", "--repo", dir / "none", "--json"}, 2, "none"},
		{{"compare", "--json", dir / "missing.img", dir / "dev.img"}, 2, "missing.img"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[2]);
		const outcome o = run(c.args);
		EXPECT_EQ(o.code, c.code) << o.out << o.err;
		EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
		expect_json_failure(o, c.why);
	}
	for (const auto &args : {std::vector<std::string>{"compare", dir / "missing.img", dir / "dev.img"},
				 std::vector<std::string>{"compare", dir / "dev.img", dir / "out"}}) {
		const outcome o = run(args);
		EXPECT_EQ(o.code, 2) << o.out << o.err;
	}
	EXPECT_TRUE(test_files::names_in(dir / "out") == std::set<std::string>{"exists.img"});
}

// Offset of the magic of XFS's AGI header of the first allocation group: the third sector.
uint64_t xfs_agi_offset(const std::string &image)
{
	const std::vector<uint8_t> sb = test_files::read_file(image);
	return sb.size() > 104 ? 2u * ((uint64_t)sb[102] << 8 | sb[103]) : 0;
}

// A point without a filesystem tavctl knows is "not checked", never PASS; an XFS point is
// checked with xfs_repair -n on its restored copy, and damage in it fails the verification.
TEST_F(TavctlRepo, VerifyChecksXfsPointsAndSaysNotCheckedOtherwise)
{
	std::string text;
	if (test_shell::sh("mkfs.xfs -V", &text) != 0 || test_shell::sh("xfs_repair -V", &text) != 0)
		GTEST_SKIP() << "needs mkfs.xfs and xfs_repair";
	add_point(pattern_image("raw.img", 1 << 20), "raw");
	const std::string xfs = dir / "xfs.img";
	ASSERT_EQ(test_shell::sh("truncate -s 320M " + xfs + " && mkfs.xfs -q -f " + xfs, &text), 0) << text;
	add_point(xfs, "xfs");
	outcome o = run({"verify", "--repo", repo});
	EXPECT_EQ(o.code, 0) << o.out << o.err;
	bool raw_seen = false, xfs_seen = false;
	std::istringstream lines(o.out);
	for (std::string l; std::getline(lines, l);) {
		if (l.find("point 1 (full of raw): filesystem check") != std::string::npos) {
			raw_seen = true;
			EXPECT_NE(l.find("not checked"), std::string::npos) << l;
			EXPECT_EQ(l.find("PASS"), std::string::npos) << l;
		}
		if (l.find("point 2 (full of xfs): passes xfs_repair -n") != std::string::npos) {
			xfs_seen = true;
			EXPECT_NE(l.find("PASS"), std::string::npos) << l;
		}
	}
	EXPECT_TRUE(raw_seen && xfs_seen) << o.out;
	o = run({"verify", "--repo", repo, "--point", "1", "--json"});
	const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.out;
	bool not_checked = false;
	for (const auto &v : j["verdicts"])
		not_checked |= v.value("verdict", std::string()) == "not checked" && !v.value("checked", true);
	EXPECT_TRUE(not_checked) << o.out;

	// Damage stored as the point's own data passes every checksum: only xfs_repair sees it.
	const uint64_t agi = xfs_agi_offset(xfs);
	ASSERT_GT(agi, 0u);
	{
		std::fstream f(xfs, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp((std::streamoff)agi);
		f.write("YAGI", 4);
	}
	add_point(xfs, "xfs");
	o = run({"verify", "--repo", repo, "--point", "3"});
	EXPECT_EQ(o.code, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("passes xfs_repair -n"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("FAIL"), std::string::npos) << o.out;
}

// A copy of a mounted XFS, taken as a snapshot is, may hold changes in its log that xfs_repair -n
// cannot replay: such a point is sound and must not fail; it is clean or "not checked".
TEST_F(TavctlRepo, AnXfsPointWithChangesInItsLogDoesNotFail)
{
	std::string text;
	if (geteuid() != 0 || test_shell::sh("losetup --version && mkfs.xfs -V && xfs_repair -V", &text) != 0)
		GTEST_SKIP() << "needs root, losetup, mkfs.xfs and xfs_repair";
	const std::string xfs = dir / "xfs.img", copy = dir / "copy.img", mnt = dir / "mnt";
	ASSERT_EQ(test_shell::sh("truncate -s 320M " + xfs + " && mkfs.xfs -q -f " + xfs + " && mkdir " + mnt, &text), 0)
		<< text;
	{
		host_lock lock;
		std::string loop;
		if (test_shell::sh("losetup --find --show " + xfs, &loop) != 0)
			GTEST_SKIP() << "no free loop device: " << loop;
		while (!loop.empty() && loop.back() == '\n')
			loop.pop_back();
		struct undo {
			std::string loop, mnt;
			~undo() { test_shell::sh("umount " + mnt + "; losetup -d " + loop); }
		} undo_at_end{loop, mnt};
		ASSERT_EQ(test_shell::sh("mount " + loop + " " + mnt, &text), 0) << text;
		ASSERT_EQ(test_shell::sh("for i in $(seq 1 100); do echo $i > " + mnt + "/f$i; done; mkdir " + mnt +
						 "/d && sync -f " + mnt + " && cp --sparse=always " + loop + " " + copy,
					 &text),
			  0)
			<< text;
	}
	add_point(copy, "xfs");
	const outcome o = run({"verify", "--repo", repo, "--json"});
	EXPECT_EQ(o.code, 0) << o.out << o.err;
	const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.out;
	bool seen = false;
	for (const auto &v : j["verdicts"]) {
		if (v.value("name", std::string()).find("xfs_repair") == std::string::npos)
			continue;
		seen = true;
		const std::string word = v.value("verdict", std::string());
		EXPECT_TRUE(word == "PASS" || (word == "not checked" &&
					       v.value("detail", std::string()).find("log") != std::string::npos))
			<< v.dump();
	}
	EXPECT_TRUE(seen) << o.out;
}

} // namespace
