// The service under the host's own kernel: the host attaches the FUSE files of the machine's
// devices to loop devices, makes ext4 (with its journal) or XFS on them and writes through them
// while snapshots are taken and read.
//
// Needs root, /dev/fuse, free loop devices and the filesystem tools; without them every case is
// skipped with one line saying what is missing. Everything a case attaches or mounts is removed
// again in TearDown, also when the case fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell.h"
#include "tools/repo/repository.h"
#include "tools/tavd/hostmount.h"
#include "tools/tavd/service.h"

#include "kernel/fault.h"
#include "kernel/sched.h"
#include "machine/syscalls.h"

namespace {

using nlohmann::json;

using test_shell::sh;

std::string trim(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

bool usable(std::string *why)
{
	if (geteuid() != 0) {
		*why = "not root";
		return false;
	}
	for (const char *dev : {"/dev/fuse", "/dev/loop-control"}) {
		if (access(dev, R_OK | W_OK) != 0) {
			*why = std::string(dev) + " is missing";
			return false;
		}
	}
	for (const char *tool : {"losetup", "mkfs.ext4", "mkfs.xfs", "e2fsck", "xfs_repair"}) {
		if (sh(std::string("command -v ") + tool + " >/dev/null") != 0) {
			*why = std::string(tool) + " is not installed";
			return false;
		}
	}
	std::string free_loop;
	if (sh("losetup -f", &free_loop) != 0) {
		*why = "no free loop device";
		return false;
	}
	return true;
}

// Copies a host file, leaving holes where it reads zeros.
bool copy_sparse(const std::string &from, const std::string &to)
{
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	bool ok = in >= 0 && out >= 0;
	std::vector<char> buf(1 << 20), zero(1 << 20, 0);
	off_t off = 0;
	while (ok) {
		ssize_t n = pread(in, buf.data(), buf.size(), off);
		if (n < 0)
			ok = false;
		if (n <= 0)
			break;
		if (memcmp(buf.data(), zero.data(), (size_t)n) != 0 && pwrite(out, buf.data(), (size_t)n, off) != n)
			ok = false;
		off += n;
	}
	if (ok && ftruncate(out, off) != 0)
		ok = false;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok;
}

// The first byte offset where two files differ, -1 when they are equal (size included).
long long first_difference(const std::string &a, const std::string &b)
{
	std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
	if (!fa || !fb)
		return 0;
	std::vector<char> x(1 << 20), y(1 << 20);
	long long off = 0;
	for (;;) {
		fa.read(x.data(), (std::streamsize)x.size());
		fb.read(y.data(), (std::streamsize)y.size());
		std::streamsize na = fa.gcount(), nb = fb.gcount();
		std::streamsize n = std::min(na, nb);
		for (std::streamsize i = 0; i < n; i++)
			if (x[(size_t)i] != y[(size_t)i])
				return off + i;
		if (na != nb)
			return off + n;
		if (na == 0)
			return -1;
		off += na;
	}
}

// Files written and fsynced one after another under dir until stopped.
class host_writer {
public:
	explicit host_writer(const std::string &dir, uint64_t seed) : dir_(dir)
	{
		std::filesystem::create_directories(dir_);
		t_ = std::thread([this, seed] { run(seed); });
	}
	~host_writer() { stop(); }
	void stop()
	{
		stop_.store(true);
		if (t_.joinable())
			t_.join();
	}
	uint64_t files() const { return files_.load(); }
	const std::string &error() const { return error_; }

private:
	void run(uint64_t seed)
	{
		std::mt19937_64 rng(seed);
		std::vector<char> data(256 << 10);
		for (uint64_t i = 0; !stop_.load(); i++) {
			for (auto &c : data)
				c = (char)rng();
			size_t len = 4096 + rng() % (data.size() - 4096);
			std::string path = dir_ + "/f" + std::to_string(i % 64);
			int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd < 0 || write(fd, data.data(), len) != (ssize_t)len || fsync(fd) != 0) {
				error_ = path + ": " + strerror(errno);
				if (fd >= 0)
					close(fd);
				return;
			}
			close(fd);
			files_++;
		}
	}
	std::string dir_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> files_{0};
	std::string error_;
	std::thread t_;
};

class host_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!usable(&why))
			GTEST_SKIP() << "host tests skipped: " << why;
		char tmpl[] = "/tmp/tavd-host.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		fuse_ = dir_ + "/fuse";
		std::filesystem::create_directories(fuse_);
		image_ = dir_ + "/sda.img";
		ASSERT_EQ(truncate_new(image_, image_bytes), 0);
	}

	void TearDown() override
	{
		for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
			if (umount2(it->c_str(), 0) != 0)
				umount2(it->c_str(), MNT_DETACH);
		for (auto it = loops_.rbegin(); it != loops_.rend(); ++it)
			sh("losetup -d " + *it);
		if (sv_) {
			std::string report;
			int rc = sv_->shutdown(&report);
			EXPECT_EQ(rc, 0) << report;
			sv_.reset();
		}
		if (!dir_.empty()) {
			std::string report;
			tavd::cleanup_fuse_dir(fuse_, "", &report);
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
		fault_reset();
		time_set_dilation(1);
	}

	static int truncate_new(const std::string &path, uint64_t bytes)
	{
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (fd < 0)
			return -errno;
		int r = ftruncate(fd, (off_t)bytes) == 0 ? 0 : -errno;
		close(fd);
		return r;
	}

	void start_service(std::vector<tavd::disk_spec> extra = {})
	{
		tavd::service_options o;
		o.disks.push_back({"sda", image_, false});
		for (auto &d : extra)
			o.disks.push_back(d);
		o.fuse_dir = fuse_;
		o.state_dir = dir_;
		o.on_frozen = [this](const std::string &dev) {
			if (frozen_hook_)
				frozen_hook_(dev);
		};
		std::string err;
		sv_ = tavd::service::start(o, &err);
		ASSERT_TRUE(sv_) << err;
	}

	// Attaches a host loop device to file; returns its node.
	std::string attach(const std::string &file, bool direct, bool read_only = false)
	{
		std::string out;
		std::string cmd = std::string("losetup --find --show ") + (direct ? "--direct-io=on " : "") +
				  (read_only ? "--read-only " : "") + file;
		int rc = sh(cmd, &out);
		EXPECT_EQ(rc, 0) << cmd << ": " << out;
		if (rc != 0)
			return "";
		loops_.push_back(trim(out));
		return trim(out);
	}

	void detach(const std::string &loop)
	{
		EXPECT_EQ(sh("losetup -d " + loop), 0);
		std::erase(loops_, loop);
	}

	void mkfs(const std::string &fs, const std::string &loop)
	{
		std::string out;
		std::string cmd = fs == "xfs" ? "mkfs.xfs -q -f " + loop : "mkfs.ext4 -q -F " + loop;
		ASSERT_EQ(sh(cmd, &out), 0) << cmd << ": " << out;
	}

	std::string mount(const std::string &loop, const std::string &name, const std::string &opts = "")
	{
		std::string mp = dir_ + "/" + name;
		std::filesystem::create_directories(mp);
		std::string out;
		std::string cmd = "mount " + (opts.empty() ? "" : "-o " + opts + " ") + loop + " " + mp;
		int rc = sh(cmd, &out);
		EXPECT_EQ(rc, 0) << cmd << ": " << out;
		if (rc == 0)
			mounts_.push_back(mp);
		return rc == 0 ? mp : "";
	}

	void unmount(const std::string &mp)
	{
		EXPECT_EQ(umount2(mp.c_str(), 0), 0) << mp << ": " << strerror(errno);
		std::erase(mounts_, mp);
	}

	// The source device with a fresh filesystem, attached and mounted on the host.
	std::string mounted_source(const std::string &fs)
	{
		std::string loop = attach(fuse_ + "/sda", true);
		if (loop.empty())
			return "";
		mkfs(fs, loop);
		return mount(loop, "mnt");
	}

	// A copy of image mounted once (its journal or log replayed) and checked: the check's
	// exit status (0: clean).
	int replay_and_check(const std::string &fs, const std::string &image, std::string *out)
	{
		std::string copy = image + ".replay";
		if (!copy_sparse(image, copy))
			return -1;
		std::string loop = attach(copy, false);
		if (loop.empty())
			return -1;
		std::string mp = mount(loop, "replay-" + std::to_string(replays_++), fs == "xfs" ? "nouuid" : "");
		if (!mp.empty())
			unmount(mp);
		detach(loop);
		std::string cmd = fs == "xfs" ? "xfs_repair -n " + copy : "e2fsck -fn " + copy;
		return sh(cmd, out);
	}

	json ok_or_fail(const json &reply)
	{
		EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
		return reply;
	}

	// XFS needs 300 MiB at least.
	static constexpr uint64_t image_bytes = 320ull << 20;
	std::string dir_, fuse_, image_;
	std::vector<std::string> loops_, mounts_;
	std::unique_ptr<tavd::service> sv_;
	std::function<void(const std::string &)> frozen_hook_;
	int replays_ = 0;
};

// ------------------------------------------------------------ the point in time

class point_in_time : public host_test, public ::testing::WithParamInterface<const char *> {};

// With the host's filesystem writing through the intercepted device the whole time, the
// snapshot read through its FUSE file equals the source image as it was inside the freeze
// window, and a copy of it mounts (journal or log replayed) and checks clean.
TEST_P(point_in_time, snapshot_equals_the_image_inside_the_freeze_and_checks_clean)
{
	const std::string fs = GetParam();
	start_service();
	std::string mnt = mounted_source(fs);
	ASSERT_FALSE(mnt.empty());
	const std::string at_freeze = dir_ + "/at-freeze.img";
	std::atomic<int> copies{0};
	frozen_hook_ = [&](const std::string &dev) {
		EXPECT_EQ(dev, "sda");
		fault_pause_scope quiet;
		EXPECT_TRUE(copy_sparse(image_, at_freeze));
		copies++;
	};
	host_writer w(mnt + "/load", 1);
	while (w.files() < 20 && w.error().empty())
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	json snap = ok_or_fail(sv_->snapshot("sda"));
	ASSERT_TRUE(snap.value("ok", false));
	EXPECT_EQ(copies.load(), 1);
	EXPECT_GT(snap.value("frozen_ms", 0.0), 0.0) << "the host filesystem's freeze took no time";
	frozen_hook_ = nullptr;
	// The writer goes on while the snapshot is read: its blocks are preserved on the way.
	const std::string snapshot = dir_ + "/snapshot.img";
	const uint64_t before = w.files();
	ASSERT_TRUE(copy_sparse(snap["file"].get<std::string>(), snapshot));
	w.stop();
	EXPECT_TRUE(w.error().empty()) << w.error();
	EXPECT_GT(w.files(), before) << "the host wrote nothing while the snapshot was read";
	EXPECT_EQ(first_difference(snapshot, at_freeze), -1);
	ok_or_fail(sv_->release(snap["id"].get<int>()));
	std::string out;
	EXPECT_EQ(replay_and_check(fs, snapshot, &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(filesystems, point_in_time, ::testing::Values("ext4", "xfs"));

// ------------------------------------------------------------ tracking between backups

// Two backups an hour apart (in the machine's dilated time) with the host writing between them:
// the agent's handle stays open, so the second is an incremental whose chain restores to the
// second snapshot byte for byte, and that image checks clean. A backup made while the host
// workload writes is the one being checked.
TEST_F(host_test, tracking_survives_an_hour_between_backups_while_the_host_writes)
{
	// Small, so that the sanitizer builds copy it quickly.
	ASSERT_EQ(truncate_new(image_, 64ull << 20), 0);
	start_service();
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	const std::string repo = dir_ + "/repo";
	host_writer w(mnt + "/load", 2);
	while (w.files() < 10 && w.error().empty())
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	json b1 = ok_or_fail(sv_->backup("sda", repo, dir_ + "/raw1.img"));
	ASSERT_TRUE(b1.value("ok", false));
	EXPECT_EQ(b1["kind"], "full") << b1["reason"];

	time_set_dilation(3600);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	time_set_dilation(1);
	const uint64_t before = w.files();
	while (w.files() < before + 10 && w.error().empty())
		std::this_thread::sleep_for(std::chrono::milliseconds(10));

	json b2 = ok_or_fail(sv_->backup("sda", repo, dir_ + "/raw2.img"));
	w.stop();
	ASSERT_TRUE(b2.value("ok", false));
	EXPECT_TRUE(w.error().empty()) << w.error();
	EXPECT_EQ(b2["kind"], "incremental") << b2["reason"];
	EXPECT_LT(b2["bytes_read"].get<uint64_t>(), b2["device_bytes"].get<uint64_t>());
	EXPECT_EQ(b1["copied"], "used blocks");
	// Between backups the service holds nothing of the host's mount: the host can unmount it.
	unmount(mnt);
	EXPECT_TRUE(sv_->status()["disks"][0]["host_mount"].is_null());

	std::string err;
	for (int n : {1, 2}) {
		auto r = repo::repository::open(repo, false, &err);
		ASSERT_TRUE(r) << err;
		const std::string restored = dir_ + "/restored" + std::to_string(n) + ".img";
		ASSERT_EQ(r->restore((uint32_t)n, restored, false, &err), 0) << err;
		r.reset();
		EXPECT_EQ(first_difference(restored, dir_ + "/raw" + std::to_string(n) + ".img"), -1) << "point " << n;
		std::string out;
		EXPECT_EQ(replay_and_check("ext4", restored, &out), 0) << "point " << n << ": " << out;
	}
}

// ------------------------------------------------------------ who may read a snapshot

// The snapshot is served by the agent's tasks; another process of the machine is refused by the
// driver, while the host reads the FUSE file (mode 0400) and cannot open it for writing.
TEST_F(host_test, snapshot_file_is_the_owners_alone)
{
	start_service();
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	json snap = ok_or_fail(sv_->snapshot("sda"));
	ASSERT_TRUE(snap.value("ok", false));
	const std::string node = snap["node"];
	int err = 0;
	int got = sv_->run_in_process(
		[&] {
			int fd = sys_open(node.c_str(), O_RDONLY);
			err = fd < 0 ? errno : 0;
			if (fd >= 0)
				sys_close(fd);
			return fd < 0 ? 1 : 0;
		},
		"intruder");
	EXPECT_EQ(got, 1) << "a process that is not the agent opened " << node;
	EXPECT_NE(err, 0);

	const std::string file = snap["file"];
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0400u);
	int wfd = open(file.c_str(), O_RDWR | O_CLOEXEC);
	EXPECT_LT(wfd, 0);
	EXPECT_EQ(errno, EACCES);
	if (wfd >= 0)
		close(wfd);
	int rfd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(rfd, 0) << strerror(errno);
	char buf[4096];
	EXPECT_EQ(pread(rfd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
	close(rfd);
	ok_or_fail(sv_->release(snap["id"].get<int>()));
}

// ------------------------------------------------------------ bad input

// Requests a device cannot serve get the system call's error and change nothing: past the end,
// writing a read-only disk, an unknown device, a verb the service does not know, and a backup
// into a repository another backup holds.
TEST_F(host_test, requests_that_cannot_be_served_get_clear_errors)
{
	const std::string ro_image = dir_ + "/sdb.img";
	ASSERT_EQ(truncate_new(ro_image, 8ull << 20), 0);
	start_service({{"sdb", ro_image, true}});
	const std::string sda = fuse_ + "/sda";

	int fd = open(sda.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	char buf[4096] = {1};
	const off_t end = (off_t)image_bytes;
	EXPECT_EQ(pread(fd, buf, sizeof(buf), end), 0) << "a read at the end";
	EXPECT_EQ(pwrite(fd, buf, sizeof(buf), end), -1);
	EXPECT_EQ(errno, ENOSPC) << "a write at the end";
	EXPECT_EQ(pwrite(fd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf)) << "the service went on";
	close(fd);

	const std::string sdb = fuse_ + "/sdb";
	EXPECT_LT(open(sdb.c_str(), O_RDWR | O_CLOEXEC), 0);
	EXPECT_EQ(errno, EACCES) << "writing a read-only disk";
	int rfd = open(sdb.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(rfd, 0);
	if (rfd >= 0)
		close(rfd);
	EXPECT_LT(open((fuse_ + "/sdz").c_str(), O_RDONLY | O_CLOEXEC), 0);
	EXPECT_EQ(errno, ENOENT);

	struct case_t {
		json request;
		const char *says;
	} cases[] = {
		{json{{"verb", "format"}}, "unknown verb"},
		{json{{"verb", 7}}, "malformed"},
		{json::array({1, 2}), "malformed"},
		{json{{"verb", "backup"}, {"device", "sda"}}, "repo"},
		{json{{"verb", "backup"}, {"device", "sdz"}, {"repo", dir_ + "/r"}}, "no device"},
		{json{{"verb", "backup"}, {"device", "sda"}, {"repo", "relative/dir"}}, "absolute"},
		{json{{"verb", "backup"}, {"device", "sda"}, {"repo", dir_ + "/r"}}, "no mounted filesystem"},
		{json{{"verb", "release"}, {"id", 99}}, "no session"},
	};
	for (auto &c : cases) {
		json r = sv_->handle(c.request);
		EXPECT_FALSE(r.value("ok", true)) << c.request.dump();
		EXPECT_NE(r.value("error", "").find(c.says), std::string::npos) << c.request.dump() << " -> " << r.dump();
	}

	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	std::string err;
	auto held = repo::repository::open(dir_ + "/held", true, &err);
	ASSERT_TRUE(held) << err;
	json r = sv_->backup("sda", dir_ + "/held", "");
	EXPECT_FALSE(r.value("ok", true));
	EXPECT_NE(r.value("error", "").find("in use"), std::string::npos) << r.dump();
	EXPECT_TRUE(held->points().empty()) << "the refused backup wrote a point";
	EXPECT_EQ(sv_->status()["sessions"].size(), 0u) << "the refused backup left a session";
}

// A host mount of a snapshot whose session fails: reads that need the source get EIO instead
// of data written after the snapshot, and nothing hangs.
TEST_F(host_test, snapshot_mount_whose_session_fails_reads_eio)
{
	start_service();
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	{
		std::ofstream f(mnt + "/before");
		f << std::string(1 << 20, 'a');
	}
	sync();
	json snap = ok_or_fail(sv_->snapshot("sda"));
	ASSERT_TRUE(snap.value("ok", false));
	std::string loop = attach(snap["file"], true, true);
	ASSERT_FALSE(loop.empty());
	std::string smnt = mount(loop, "snap", "ro,noload");
	ASSERT_FALSE(smnt.empty());

	// Every later write to the backing file fails: the session fails with the next copy.
	struct fault_rule rule;
	rule.kind = FAULT_FILE_IO;
	rule.site = "cow_tav";
	rule.persistent = true;
	fault_arm(rule);
	{
		std::ofstream f(mnt + "/after");
		f << std::string(4 << 20, 'b');
	}
	sync();
	json st = sv_->status();
	ASSERT_EQ(st["sessions"].size(), 1u);
	EXPECT_NE(st["sessions"][0]["error"], "") << st.dump();
	EXPECT_TRUE(st["sessions"][0]["io_queue"].is_number()) << st.dump();
	// Direct reads come from the snapshot device, not from a host cache; the open may need a
	// block of the source already (its inode).
	int fd = open((smnt + "/before").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
	int e = errno;
	ssize_t n = -1;
	if (fd >= 0) {
		void *mem = nullptr;
		ASSERT_EQ(posix_memalign(&mem, 4096, 1 << 20), 0);
		n = pread(fd, mem, 1 << 20, 0);
		e = errno;
		free(mem);
		close(fd);
	}
	EXPECT_EQ(n, -1) << "post-snapshot data or stale data was read";
	EXPECT_EQ(e, EIO) << strerror(e);
	unmount(smnt);
	detach(loop);
	fault_reset();
	ok_or_fail(sv_->release(snap["id"].get<int>()));
}

// ------------------------------------------------------------ a service that dies

// tavd killed with SIGKILL while the host has its file attached and mounted: the clean-up step
// leaves no mount, no loop device and no FUSE filesystem behind.
TEST_F(host_test, killed_service_leaves_nothing_after_cleanup)
{
	const std::string sock = dir_ + "/tavd.sock";
	const std::string log = dir_ + "/tavd.log";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		execl(TAVD_BINARY, "tavd", "--disk", ("sda=" + image_).c_str(), "--fuse", fuse_.c_str(), "--socket",
		      sock.c_str(), (char *)nullptr);
		_exit(127);
	}
	bool ready = false;
	for (int i = 0; i < 300 && !ready; i++) {
		std::ifstream in(log);
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		ready = text.find("tavd: ready") != std::string::npos;
		if (!ready)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!ready) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		FAIL() << "tavd did not get ready";
	}
	std::string loop = attach(fuse_ + "/sda", true);
	ASSERT_FALSE(loop.empty());
	mkfs("ext4", loop);
	std::string mnt = mount(loop, "mnt");
	ASSERT_FALSE(mnt.empty());
	{
		std::ofstream f(mnt + "/file");
		f << "data";
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);

	std::string out;
	EXPECT_EQ(sh(std::string(TAVD_BINARY) + " --cleanup --fuse " + fuse_, &out), 0) << out;
	// What the case attached is gone already: TearDown need not remove it.
	mounts_.clear();
	loops_.clear();
	EXPECT_TRUE(tavd::loops_backed_by(fuse_ + "/sda").empty()) << out;
	EXPECT_FALSE(tavd::is_fuse_mount(fuse_)) << out;
	std::string mounts;
	sh("cat /proc/self/mountinfo", &mounts);
	EXPECT_EQ(mounts.find(dir_), std::string::npos) << mounts;
}

} // namespace

// ------------------------------------------------------------ full backups of the used blocks

#include <map>

namespace {

// A full backup of a host-mounted ext4 with files and mostly free space (some of it holding the
// data of a deleted file) reads the snapshot's block bitmaps and copies only the blocks in use:
// far less than the device. The restored image checks clean after its journal is replayed and
// holds every file.
TEST_F(host_test, full_backup_of_ext4_copies_only_the_used_blocks)
{
	start_service();
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	std::mt19937_64 rng(11);
	std::map<std::string, std::string> files;
	std::filesystem::create_directories(mnt + "/d");
	for (int i = 0; i < 16; i++) {
		std::string data(1000 + rng() % (1 << 20), '\0');
		for (auto &c : data)
			c = (char)rng();
		const std::string name = (i % 2 ? "d/f" : "f") + std::to_string(i);
		std::ofstream(mnt + "/" + name, std::ios::binary) << data;
		files[name] = data;
	}
	{
		std::ofstream f(mnt + "/deleted", std::ios::binary);
		f << std::string(48 << 20, 'x');
	}
	sync();
	ASSERT_EQ(unlink((mnt + "/deleted").c_str()), 0);
	sync();

	const std::string repo = dir_ + "/repo";
	json b = ok_or_fail(sv_->backup("sda", repo, ""));
	ASSERT_TRUE(b.value("ok", false));
	EXPECT_EQ(b["kind"], "full") << b["reason"];
	EXPECT_EQ(b["copied"], "used blocks") << b.dump();
	const uint64_t device_bytes = b["device_bytes"].get<uint64_t>();
	const uint64_t bytes_read = b["bytes_read"].get<uint64_t>();
	EXPECT_LT(bytes_read, device_bytes / 2) << b.dump();
	EXPECT_GE(bytes_read, b.value("used_bytes", (uint64_t)0)) << b.dump();
	unmount(mnt);

	std::string err;
	const std::string restored = dir_ + "/restored.img";
	{
		auto r = repo::repository::open(repo, false, &err);
		ASSERT_TRUE(r) << err;
		ASSERT_EQ(r->restore(b["point"]["number"].get<uint32_t>(), restored, false, &err), 0) << err;
	}
	std::string out;
	EXPECT_EQ(replay_and_check("ext4", restored, &out), 0) << out;
	std::string loop = attach(restored, false, true);
	ASSERT_FALSE(loop.empty());
	std::string rmnt = mount(loop, "restored", "ro");
	ASSERT_FALSE(rmnt.empty());
	for (auto &[name, data] : files) {
		std::ifstream in(rmnt + "/" + name, std::ios::binary);
		std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		EXPECT_TRUE(got == data) << name << ": " << got.size() << " bytes, not " << data.size();
	}
	unmount(rmnt);
	detach(loop);
}

} // namespace
