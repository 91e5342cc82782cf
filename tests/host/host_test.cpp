// The service under the host's own kernel: the host attaches the FUSE files of the machine's
// devices to loop devices, makes ext4 (with its journal) or XFS on them and writes through them
// while snapshots are taken and read.
//
// Needs root, /dev/fuse, free loop devices and the filesystem tools; without them every case is
// skipped with one line saying what is missing. Everything a case attaches or mounts is removed
// again in TearDown, also when the case fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell.h"
#include "backup/ext4used.h"
#include "backup/locator.h"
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
// Restores the point id of the chunk store at repo into out.
void restore_point(const std::string &repo, const std::string &id, const std::string &out)
{
	auto l = backup::open_repository(repo, {});
	ASSERT_TRUE(l.ok()) << l.message();
	ASSERT_FALSE(l->old_format);
	auto p = l->repo->load(id);
	ASSERT_TRUE(p.ok()) << p.message();
	backup::status st = l->repo->restore_file(*p, out, [](const std::string &) { return backup::status(); }, {});
	ASSERT_TRUE(st.ok()) << st.message();
}

// The points of the chunk store at repo.
size_t points_in(const std::string &repo)
{
	auto l = backup::open_repository(repo, {});
	EXPECT_TRUE(l.ok()) << l.message();
	if (!l.ok())
		return 0;
	auto ps = l->repo->points();
	EXPECT_TRUE(ps.ok()) << ps.message();
	return ps.ok() ? ps->points.size() : 0;
}

// -1 when restored holds the bytes of snapshot on every block the snapshot's ext4 uses (the
// rest a full point names as zeros), else the first offset that differs (or 0 when a file or the
// bitmaps cannot be read).
long long first_used_difference(const std::string &restored, const std::string &snapshot)
{
	int a = open(restored.c_str(), O_RDONLY | O_CLOEXEC), b = open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st {};
	long long result = 0;
	if (a >= 0 && b >= 0 && fstat(b, &st) == 0) {
		auto reader = [](int fd) {
			return [fd](uint64_t off, void *buf, size_t len) {
				return pread(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
			};
		};
		auto used = backup::ext4_used_ranges(reader(b), (uint64_t)st.st_size);
		result = used.ok() ? -1 : 0;
		std::vector<char> x(1 << 20), y(1 << 20);
		for (const backup::range &u : used.ok() ? *used : std::vector<backup::range>{}) {
			for (uint64_t done = 0; done < u.length && result == -1;) {
				const size_t n = (size_t)std::min<uint64_t>(x.size(), u.length - done);
				const off_t off = (off_t)(u.offset + done);
				if (pread(a, x.data(), n, off) != (ssize_t)n || pread(b, y.data(), n, off) != (ssize_t)n) {
					result = off;
					break;
				}
				for (size_t i = 0; i < n; i++)
					if (x[i] != y[i]) {
						result = off + (long long)i;
						break;
					}
				done += n;
			}
		}
	}
	if (a >= 0)
		close(a);
	if (b >= 0)
		close(b);
	return result;
}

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
		int rc = umount2(mp.c_str(), 0);
		EXPECT_EQ(rc, 0) << mp << ": " << strerror(errno);
		// One that stays mounted is TearDown's to remove.
		if (rc == 0)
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
	EXPECT_EQ(b2.value("tracking_verdict", ""), "intact") << b2.dump();
	// An incremental reads every chunk (4 MiB) a record falls in: on this small device the
	// writers' files may touch them all.
	EXPECT_LE(b2["bytes_read"].get<uint64_t>(), b2["device_bytes"].get<uint64_t>());
	EXPECT_EQ(b1["copied"], "used blocks");
	// Between backups the service holds nothing of the host's mount: the host can unmount it.
	unmount(mnt);
	EXPECT_TRUE(sv_->status()["disks"][0]["host_mount"].is_null());

	for (int n : {1, 2}) {
		const std::string restored = dir_ + "/restored" + std::to_string(n) + ".img";
		restore_point(repo, (n == 1 ? b1 : b2)["point"]["id"].get<std::string>(), restored);
		EXPECT_EQ(first_used_difference(restored, dir_ + "/raw" + std::to_string(n) + ".img"), -1) << "point " << n;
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

	// A directory of the old format is read only: backups go into a chunk store.
	ASSERT_EQ(mkdir((dir_ + "/old").c_str(), 0700), 0);
	std::ofstream(dir_ + "/old/index.json") << "{}";
	// A refusal the caller mends in its set-up says so (tavctl exits 2 for it).
	struct case_t {
		json request;
		const char *says;
		bool setup;
	} cases[] = {
		{json{{"verb", "format"}}, "unknown verb", false},
		{json{{"verb", 7}}, "malformed", false},
		{json::array({1, 2}), "malformed", false},
		{json{{"verb", "backup"}, {"device", "sda"}}, "repo", false},
		{json{{"verb", "backup"}, {"device", "sdz"}, {"repo", dir_ + "/r"}}, "no device", true},
		{json{{"verb", "snapshot"}, {"device", "sdz"}}, "no device", true},
		{json{{"verb", "backup"}, {"device", "sda"}, {"repo", "relative/dir"}}, "absolute", true},
		{json{{"verb", "backup"}, {"device", "sda"}, {"repo", dir_ + "/old"}}, "see README: moving an old repository", true},
		{json{{"verb", "backup"}, {"device", "sda"}, {"repo", dir_ + "/r"}}, "no mounted filesystem", true},
		{json{{"verb", "release"}, {"id", 99}}, "no session", false},
		{json{{"verb", "cancel"}}, "nothing to cancel", false},
	};
	for (auto &c : cases) {
		json r = sv_->handle(c.request);
		EXPECT_FALSE(r.value("ok", true)) << c.request.dump();
		EXPECT_NE(r.value("error", "").find(c.says), std::string::npos) << c.request.dump() << " -> " << r.dump();
		EXPECT_EQ(r.value("setup_error", false), c.setup) << c.request.dump() << " -> " << r.dump();
	}

	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	// A prune holds its repository exclusively: a backup is refused at once, before any freeze.
	auto store = backup::open_local_store(dir_ + "/held", {.create = true, .sync = false});
	ASSERT_TRUE(store.ok()) << store.message();
	ASSERT_TRUE(backup::repository::create(*store, {}, {}).ok());
	auto prune_lock = (*store)->lock(backup::lock_mode::exclusive, false);
	ASSERT_TRUE(prune_lock.ok()) << prune_lock.message();
	json r = sv_->backup("sda", dir_ + "/held", "");
	EXPECT_FALSE(r.value("ok", true));
	EXPECT_NE(r.value("error", "").find("in use"), std::string::npos) << r.dump();
	EXPECT_TRUE(r.value("setup_error", false)) << r.dump();
	prune_lock.value().reset();
	EXPECT_EQ(points_in(dir_ + "/held"), 0u) << "the refused backup wrote a point";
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

// The state directory of a tavd: the one its record names fuse, among $TMPDIR/tavd-state.* (its own
// temporary one) or the one given; empty when none holds such a record.
std::string state_dir_of(const std::string &fuse, const std::string &given)
{
	std::vector<std::string> dirs;
	if (!given.empty()) {
		dirs.push_back(given);
	} else {
		const char *t = getenv("TMPDIR");
		std::error_code ec;
		for (auto &e : std::filesystem::directory_iterator(t && *t ? t : "/tmp", ec))
			if (e.path().filename().string().rfind("tavd-state.", 0) == 0)
				dirs.push_back(e.path().string());
	}
	for (auto &d : dirs) {
		tavd::loops_record r;
		if (tavd::read_loops_record(d + "/" + tavd::host_loops_record, &r) &&
		    r.fuse_dir == std::filesystem::canonical(fuse).string())
			return d;
	}
	return "";
}

// The tavd program, started in the background with its output in a log.
struct tavd_process {
	pid_t pid = -1;
	std::string log;
	~tavd_process() { kill_now(); }
	// Starts tavd with args and waits for "tavd: ready"; false (and the process gone) otherwise.
	bool start(const std::vector<std::string> &args, const std::string &log_path)
	{
		log = log_path;
		// Nothing of an earlier run's log may read as this one's "ready".
		if (truncate_file(log) != 0)
			return false;
		pid = fork();
		if (pid < 0)
			return false;
		if (pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			std::vector<char *> argv = {(char *)"tavd"};
			for (auto &a : args)
				argv.push_back((char *)a.c_str());
			argv.push_back(nullptr);
			execv(TAVD_BINARY, argv.data());
			_exit(127);
		}
		for (int i = 0; i < 300; i++) {
			if (text().find("tavd: ready") != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		kill_now();
		return false;
	}
	static int truncate_file(const std::string &path)
	{
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (fd < 0)
			return -1;
		close(fd);
		return 0;
	}
	std::string text() const
	{
		std::ifstream in(log);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
	// The exit code once it ended (1000 + the signal that ended it).
	int wait()
	{
		int status = 0;
		if (pid < 0 || waitpid(pid, &status, 0) != pid)
			return -1;
		pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
	}
	void kill_now()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			wait();
		}
	}
};

// tavd killed with SIGKILL while the host has its file attached and mounted: the clean-up step
// leaves no mount, no loop device, no FUSE filesystem and no state directory behind. When the
// FUSE filesystem went first (the loop device's backing path then reads "/sda"), the record of
// loop devices in the state directory still finds it.
TEST_F(host_test, killed_service_leaves_nothing_after_cleanup)
{
	for (bool fuse_gone : {false, true}) {
		SCOPED_TRACE(fuse_gone ? "the FUSE filesystem unmounted before the clean-up" : "FUSE left as it died");
		const std::string sock = dir_ + "/tavd.sock";
		// Its own temporary state directory, or one given, which the clean-up is then told.
		const std::string given = fuse_gone ? dir_ + "/state" : "";
		std::vector<std::string> args = {"--disk", "sda=" + image_, "--fuse", fuse_, "--socket", sock};
		if (!given.empty()) {
			std::filesystem::create_directories(given);
			args.insert(args.end(), {"--state-dir", given});
		}
		tavd_process tavd;
		ASSERT_TRUE(tavd.start(args, dir_ + "/tavd.log")) << tavd.text();
		const std::string state = state_dir_of(fuse_, given);
		EXPECT_FALSE(state.empty()) << "no record names " << fuse_;
		std::string loop = attach(fuse_ + "/sda", true);
		ASSERT_FALSE(loop.empty());
		mkfs("ext4", loop);
		std::string mnt = mount(loop, "mnt");
		ASSERT_FALSE(mnt.empty());
		{
			std::ofstream f(mnt + "/file");
			f << "data";
		}
		// The record is kept up to date while the service runs.
		tavd::loops_record rec;
		for (int i = 0; i < 600; i++) {
			if (tavd::read_loops_record(state + "/" + tavd::host_loops_record, &rec) && !rec.loops.empty())
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_EQ(rec.loops.size(), 1u);
		EXPECT_EQ("/dev/" + rec.loops[0].name, loop);
		tavd.kill_now();
		if (fuse_gone) {
			ASSERT_EQ(umount2(fuse_.c_str(), MNT_DETACH), 0) << strerror(errno);
			EXPECT_TRUE(tavd::loops_backed_by(fuse_ + "/sda").empty()) << "the backing path still names the file";
		}

		std::string out;
		std::string cmd = std::string(TAVD_BINARY) + " --cleanup --fuse " + fuse_ + (given.empty() ? "" : " --state-dir " + given);
		EXPECT_EQ(sh(cmd, &out), 0) << out;
		std::string losetup;
		sh("losetup -a", &losetup);
		EXPECT_EQ(losetup.find(loop + ":"), std::string::npos) << out << losetup;
		// What the case attached is gone already: TearDown need not remove it.
		mounts_.clear();
		loops_.clear();
		EXPECT_TRUE(tavd::loops_backed_by(fuse_ + "/sda").empty()) << out;
		EXPECT_FALSE(tavd::is_fuse_mount(fuse_)) << out;
		std::string mounts;
		sh("cat /proc/self/mountinfo", &mounts);
		EXPECT_EQ(mounts.find(dir_), std::string::npos) << mounts;
		if (given.empty())
			EXPECT_FALSE(std::filesystem::exists(state)) << "the dead service's state directory is left: " << out;
		else
			EXPECT_FALSE(std::filesystem::exists(state + "/" + tavd::host_loops_record)) << out;
	}
}

// SIGTERM (what a service manager sends) and `tavctl shutdown --force` while the host has ext4 or
// XFS mounted on the service's file: before it stops serving, the service syncs and unmounts the
// host's mount (lazily when a file on it is open) and detaches the loop device, logging each step,
// and exits 1. The image then holds every file written, unmounted cleanly.
TEST_F(host_test, a_stop_takes_the_hosts_mounts_of_its_files_away_first)
{
	struct row {
		const char *fs;
		bool by_signal;
		bool busy;
	} rows[] = {
		{"ext4", true, false},
		{"xfs", true, false},
		{"ext4", false, false},
		{"ext4", true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.fs) + (r.by_signal ? ", SIGTERM" : ", tavctl shutdown --force") +
			     (r.busy ? ", a file open" : ""));
		ASSERT_EQ(truncate_new(image_, image_bytes), 0);
		const std::string sock = dir_ + "/tavd.sock", state = dir_ + "/state";
		std::filesystem::create_directories(state);
		tavd_process tavd;
		ASSERT_TRUE(tavd.start({"--disk", "sda=" + image_, "--fuse", fuse_, "--socket", sock, "--state-dir", state},
				       dir_ + "/tavd.log"))
			<< tavd.text();
		std::string loop = attach(fuse_ + "/sda", true);
		ASSERT_FALSE(loop.empty());
		mkfs(r.fs, loop);
		std::string mnt = mount(loop, "mnt");
		ASSERT_FALSE(mnt.empty());
		// Not synced: the stop must write it.
		const std::string data(3 << 20, 'z');
		std::ofstream(mnt + "/file", std::ios::binary) << data;
		int open_fd = r.busy ? open((mnt + "/file").c_str(), O_RDONLY | O_CLOEXEC) : -1;
		if (r.by_signal) {
			kill(tavd.pid, SIGTERM);
		} else {
			std::string out;
			EXPECT_EQ(sh(std::string(TAVCTL_BINARY) + " shutdown --force --socket " + sock, &out), 0) << out;
		}
		const int code = tavd.wait();
		if (open_fd >= 0)
			close(open_fd);
		const std::string log = tavd.text();
		EXPECT_EQ(code, 1) << log;
		for (std::string step : {"synced " + mnt, "unmounted " + mnt, "detached " + loop})
			EXPECT_NE(log.find(step), std::string::npos) << step << " not in:\n" << log;
		if (r.busy)
			EXPECT_NE(log.find("lazily"), std::string::npos) << log;
		std::string out;
		EXPECT_EQ(sh(std::string(TAVD_BINARY) + " --cleanup --fuse " + fuse_ + " --state-dir " + state, &out), 0) << out;
		mounts_.clear();
		loops_.clear();
		std::string losetup;
		sh("losetup -a", &losetup);
		EXPECT_EQ(losetup.find(dir_), std::string::npos) << losetup;
		if (r.busy)
			continue;
		// Cleanly unmounted: the check finds nothing, without a replay, and the file is whole.
		std::string check = std::string(r.fs) == "xfs" ? "xfs_repair -n -f " + image_ : "e2fsck -fn " + image_;
		EXPECT_EQ(sh(check, &out), 0) << out;
		std::string ro = attach(image_, false, true);
		ASSERT_FALSE(ro.empty());
		std::string rmnt = mount(ro, "check", std::string(r.fs) == "xfs" ? "ro,norecovery" : "ro,noload");
		ASSERT_FALSE(rmnt.empty());
		std::string got;
		{
			std::ifstream in(rmnt + "/file", std::ios::binary);
			got.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		}
		EXPECT_TRUE(got == data) << got.size() << " bytes, not " << data.size();
		unmount(rmnt);
		detach(ro);
	}
}

// Every disk image is locked while served: a second tavd on it and an in-run backup of it are
// refused (exit 2), and a start with a state directory that does not exist is refused before
// "ready". --version answers without starting anything.
TEST_F(host_test, a_served_image_is_locked_and_bad_setups_are_refused_at_start)
{
	start_service();
	int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the served image is not locked";
	EXPECT_EQ(errno, EWOULDBLOCK);
	close(fd);
	std::string loop = attach(fuse_ + "/sda", true);
	ASSERT_FALSE(loop.empty());
	mkfs("ext4", loop);
	detach(loop);

	std::filesystem::create_directories(dir_ + "/fuse2");
	struct row {
		std::string cmd;
		int code;
		const char *says;
	} rows[] = {
		{std::string(TAVD_BINARY) + " --disk sda=" + image_ + " --fuse " + dir_ + "/fuse2 --socket " + dir_ +
			 "/second.sock",
		 2, "in use"},
		{std::string(TAVCTL_BINARY) + " backup --image " + image_ + " --out " + dir_ + "/full.img", 2, "in use"},
		{std::string(TAVD_BINARY) + " --disk sda=" + dir_ + "/other.img --fuse " + dir_ + "/fuse2 --socket " + dir_ +
			 "/second.sock --state-dir " + dir_ + "/missing",
		 2, "the state directory"},
		{std::string(TAVD_BINARY) + " --version", 0, "tavd "},
	};
	ASSERT_EQ(truncate_new(dir_ + "/other.img", 8 << 20), 0);
	for (auto &r : rows) {
		SCOPED_TRACE(r.cmd);
		std::string out;
		int status = sh(r.cmd + " 2>&1", &out);
		EXPECT_EQ(status, r.code) << out;
		EXPECT_NE(out.find(r.says), std::string::npos) << out;
		EXPECT_EQ(out.find("ready"), std::string::npos) << out;
	}
	EXPECT_FALSE(std::filesystem::exists(dir_ + "/full.img"));
	EXPECT_FALSE(tavd::is_fuse_mount(dir_ + "/fuse2"));
}

// The refusals of a shutdown and of a release name every attachment of the host, and the
// shutdown's names the command line's --force.
TEST_F(host_test, refusals_name_every_attachment)
{
	start_service();
	ASSERT_FALSE(mounted_source("ext4").empty());
	json snap = ok_or_fail(sv_->snapshot("sda"));
	ASSERT_TRUE(snap.value("ok", false));
	const std::string a = loops_[0], b = attach(fuse_ + "/sda", true);
	const std::string t1 = attach(snap["file"], true, true), t2 = attach(snap["file"], true, true);
	json down = sv_->handle({{"verb", "shutdown"}});
	json rel = sv_->release(snap["id"].get<int>());
	for (auto &[reply, names] : std::vector<std::pair<json, std::vector<std::string>>>{
		     {down, {a, b, t1, t2, "tavctl shutdown --force"}}, {rel, {t1, t2}}}) {
		EXPECT_FALSE(reply.value("ok", true));
		EXPECT_TRUE(reply.value("setup_error", false)) << reply.dump();
		for (auto &n : names)
			EXPECT_NE(reply.value("error", "").find(n), std::string::npos) << n << ": " << reply.dump();
	}
	EXPECT_EQ(down.value("error", "").find("\"force\""), std::string::npos) << down.dump();
	EXPECT_FALSE(sv_->shutdown_requested());
	detach(t1);
	detach(t2);
	ok_or_fail(sv_->release(snap["id"].get<int>()));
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

	const std::string restored = dir_ + "/restored.img";
	restore_point(repo, b["point"]["id"].get<std::string>(), restored);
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

// The records a point stored are dropped once it is committed: after 16 MiB written between two
// backups, a third with nothing written since copies little, and its chain still restores to its
// snapshot byte for byte.
TEST_F(host_test, records_a_point_stored_are_not_copied_again)
{
	ASSERT_EQ(truncate_new(image_, 64ull << 20), 0);
	start_service();
	std::string loop = attach(fuse_ + "/sda", true);
	ASSERT_FALSE(loop.empty());
	std::string out;
	// No lazy initialisation writing behind the backups' backs.
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + loop, &out), 0) << out;
	std::string mnt = mount(loop, "mnt");
	ASSERT_FALSE(mnt.empty());
	const std::string repo = dir_ + "/repo";
	json b1 = ok_or_fail(sv_->backup("sda", repo, ""));
	EXPECT_EQ(b1.value("tracking_verdict", ""), "no history") << b1.dump();
	{
		std::mt19937_64 rng(5);
		std::string data(16 << 20, '\0');
		for (auto &c : data)
			c = (char)rng();
		std::ofstream(mnt + "/big", std::ios::binary) << data;
	}
	sync();
	json b2 = ok_or_fail(sv_->backup("sda", repo, ""));
	EXPECT_EQ(b2["kind"], "incremental") << b2.dump();
	EXPECT_EQ(b2.value("tracking_verdict", ""), "intact") << b2.dump();
	EXPECT_GE(b2.value("bytes_read", (uint64_t)0), 16ull << 20) << b2.dump();
	json b3 = ok_or_fail(sv_->backup("sda", repo, dir_ + "/raw3.img"));
	EXPECT_EQ(b3["kind"], "incremental") << b3.dump();
	// An incremental reads whole chunks (4 MiB) where records fall; the 16 MiB of point 2 span
	// at least four of them.
	EXPECT_LT(b3.value("bytes_read", (uint64_t)0), 16ull << 20) << "the records of point 2 were copied again: " << b3.dump();
	unmount(mnt);
	restore_point(repo, b3["point"]["id"].get<std::string>(), dir_ + "/restored3.img");
	EXPECT_EQ(first_used_difference(dir_ + "/restored3.img", dir_ + "/raw3.img"), -1);
}

// A backup of a filesystem the user froze says so and how to thaw it; an XFS full (whole device)
// reads the device once, not a block more.
TEST_F(host_test, frozen_filesystems_are_said_and_an_xfs_full_reads_the_device_once)
{
	start_service();
	std::string mnt = mounted_source("xfs");
	ASSERT_FALSE(mnt.empty());
	std::string out;
	ASSERT_EQ(sh("fsfreeze -f " + mnt, &out), 0) << out;
	json frozen = sv_->backup("sda", dir_ + "/repo", "");
	EXPECT_EQ(sh("fsfreeze -u " + mnt, &out), 0) << out;
	EXPECT_FALSE(frozen.value("ok", true));
	EXPECT_TRUE(frozen.value("setup_error", false)) << frozen.dump();
	const std::string why = frozen.value("error", "");
	EXPECT_NE(why.find("frozen"), std::string::npos) << why;
	EXPECT_NE(why.find("fsfreeze -u " + mnt), std::string::npos) << why;

	json full = ok_or_fail(sv_->backup("sda", dir_ + "/repo", ""));
	EXPECT_EQ(full["kind"], "full");
	EXPECT_EQ(full.value("bytes_read", (uint64_t)0), full.value("device_bytes", (uint64_t)1)) << full.dump();
}

// A backup whose client cancels while it copies writes no point and leaves no file in the
// repository; one that is let run reports its progress up to what it read.
TEST_F(host_test, a_cancelled_backup_writes_nothing_and_a_backup_reports_progress)
{
	start_service();
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	std::ofstream(mnt + "/file", std::ios::binary) << std::string(8 << 20, 'q');
	sync();
	const std::string repo = dir_ + "/repo";
	std::atomic<int> polls{0};
	tavd::request_hooks cancel;
	cancel.cancelled = [&] { return ++polls > 3; };
	json c = sv_->backup("sda", repo, "", cancel);
	EXPECT_FALSE(c.value("ok", true));
	EXPECT_TRUE(c.value("cancelled", false)) << c.dump();
	EXPECT_EQ(c.value("error", ""), "cancelled: nothing written");
	EXPECT_EQ(points_in(repo), 0u) << "the cancelled backup stored an index";
	EXPECT_EQ(sv_->status()["sessions"].size(), 0u);

	std::vector<std::pair<uint64_t, uint64_t>> seen;
	tavd::request_hooks watch;
	watch.progress = [&](uint64_t done, uint64_t total) { seen.push_back({done, total}); };
	json b = ok_or_fail(sv_->backup("sda", repo, "", watch));
	EXPECT_EQ(b["kind"], "full") << "the cancelled backup left a point: " << b.dump();
	ASSERT_FALSE(seen.empty());
	for (size_t i = 0; i < seen.size(); i++) {
		EXPECT_LE(seen[i].first, seen[i].second);
		if (i)
			EXPECT_GE(seen[i].first, seen[i - 1].first);
	}
	EXPECT_EQ(seen.back().first, b.value("bytes_read", (uint64_t)0));
	EXPECT_EQ(seen.back().second, seen.back().first);
}

} // namespace

// The first backup of a second disk makes its change-tracking record, whose first delivery says
// that it has no history: that must not break the interval of the disk backed up before. Each
// point restores equal to its snapshot on the used blocks.
TEST_F(host_test, the_first_backup_of_a_second_disk_keeps_the_first_disks_incrementals)
{
	ASSERT_EQ(truncate_new(image_, 64ull << 20), 0);
	const std::string second = dir_ + "/sdb.img";
	ASSERT_EQ(truncate_new(second, 64ull << 20), 0);
	start_service({{"sdb", second, false}});
	std::string mnt = mounted_source("ext4");
	ASSERT_FALSE(mnt.empty());
	std::string loop_b = attach(fuse_ + "/sdb", true);
	ASSERT_FALSE(loop_b.empty());
	mkfs("ext4", loop_b);
	std::string mnt_b = mount(loop_b, "mnt-b");
	ASSERT_FALSE(mnt_b.empty());
	const std::string repo = dir_ + "/repo";
	auto write_some = [&](const std::string &at, int n) {
		std::ofstream(at + "/f" + std::to_string(n), std::ios::binary) << std::string(1 << 20, (char)('a' + n));
		sync();
	};
	struct step {
		const char *device;
		const char *kind;
	} steps[] = {{"sda", "full"}, {"sda", "incremental"}, {"sdb", "full"}, {"sda", "incremental"}, {"sdb", "incremental"}};
	std::vector<std::pair<json, std::string>> taken;
	int n = 0;
	for (const step &st : steps) {
		SCOPED_TRACE(std::string(st.device) + " at step " + std::to_string(n));
		write_some(st.device == std::string("sda") ? mnt : mnt_b, n);
		const std::string raw = dir_ + "/raw" + std::to_string(n++) + ".img";
		json b = ok_or_fail(sv_->backup(st.device, repo, raw));
		EXPECT_EQ(b.value("kind", ""), st.kind) << b.value("reason", "");
		taken.push_back({b, raw});
	}
	unmount(mnt);
	unmount(mnt_b);
	for (auto &[b, raw] : taken) {
		const std::string restored = raw + ".restored";
		restore_point(repo, b["point"]["id"].get<std::string>(), restored);
		EXPECT_EQ(first_used_difference(restored, raw), -1) << b.dump();
		unlink(restored.c_str());
	}
}

// ------------------------------------------------------------ groups of devices

namespace {

// Records appended and fsynced in turn to a file on each of two filesystems: record k to A, then
// record k to B, then k+1 to A... A state of both taken at one instant holds na records on A and
// nb on B with nb <= na <= nb + 1.
class alternating_writer {
public:
	alternating_writer(const std::string &a, const std::string &b)
	{
		fd_[0] = open(a.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		fd_[1] = open(b.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		t_ = std::thread([this] { run(); });
	}
	~alternating_writer()
	{
		stop();
		for (int fd : fd_)
			if (fd >= 0)
				close(fd);
	}
	void stop()
	{
		stop_.store(true);
		if (t_.joinable())
			t_.join();
	}
	uint64_t written() const { return written_.load(); } // records on A and B together
	std::string error() const
	{
		std::lock_guard g(m_);
		return error_;
	}

private:
	void run()
	{
		for (uint64_t n = 0; !stop_.load(); n++) {
			const int fd = fd_[n % 2];
			const std::string line = "record " + std::to_string(n / 2) + "\n";
			if (fd < 0 || write(fd, line.data(), line.size()) != (ssize_t)line.size() || fsync(fd) != 0) {
				std::lock_guard g(m_);
				error_ = std::string("record ") + std::to_string(n / 2) + ": " + strerror(errno);
				return;
			}
			written_++;
		}
	}
	int fd_[2] = {-1, -1};
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> written_{0};
	mutable std::mutex m_;
	std::string error_;
	std::thread t_;
};

// The records of the log file in an ext4 image; -1 when they are not record 0, 1, 2... in turn.
long long records_in(const std::string &image, const std::string &file)
{
	std::string out;
	sh("( debugfs -R 'cat " + file + "' " + image + " 2>/dev/null )", &out);
	long long n = 0;
	size_t at = 0;
	while (at < out.size()) {
		size_t nl = out.find('\n', at);
		if (nl == std::string::npos || out.substr(at, nl - at) != "record " + std::to_string(n))
			return -1;
		n++;
		at = nl + 1;
	}
	return n;
}

// "" when the images of A and B hold a prefix of the alternating sequence, else what is wrong.
std::string alternation_broken(const std::string &image_a, const std::string &image_b)
{
	const long long na = records_in(image_a, "/log"), nb = records_in(image_b, "/log");
	const std::string counts = " (A holds " + std::to_string(na) + " records, B " + std::to_string(nb) + ")";
	if (na < 0 || nb < 0)
		return "a log is not a run of records" + counts;
	if (nb > na)
		return "B holds a record whose predecessor on A is missing" + counts;
	if (na > nb + 1)
		return "A runs more than one record ahead of B" + counts;
	return "";
}

} // namespace

// Two disks with a host ext4 each, the service's sda and sdb.
class group_test : public host_test {
protected:
	void SetUp() override
	{
		host_test::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_EQ(truncate_new(image_, 64ull << 20), 0);
		second_ = dir_ + "/sdb.img";
		ASSERT_EQ(truncate_new(second_, 64ull << 20), 0);
		start_service({{"sdb", second_, false}});
		mnt_a_ = mounted_source("ext4");
		ASSERT_FALSE(mnt_a_.empty());
		loop_b_ = attach(fuse_ + "/sdb", true);
		ASSERT_FALSE(loop_b_.empty());
		mkfs("ext4", loop_b_);
	}
	void mount_b()
	{
		mnt_b_ = mount(loop_b_, "mnt-b");
		ASSERT_FALSE(mnt_b_.empty());
	}
	// Both points of a group reply restored; "" or what is wrong with them.
	std::string restored_pair(const json &group, const std::string &repo, int n)
	{
		std::string img[2];
		for (int i = 0; i < 2; i++) {
			const json &p = group["points"][i];
			img[i] = dir_ + "/g" + std::to_string(n) + "-" + p.value("device", "") + ".img";
			restore_point(repo, p["point"]["id"].get<std::string>(), img[i]);
		}
		std::string why = alternation_broken(img[0], img[1]);
		for (auto &f : img)
			unlink(f.c_str());
		return why;
	}
	// Not frozen: thawing it again is refused.
	bool thawed(const std::string &mp)
	{
		std::string out;
		return sh("fsfreeze -u " + mp, &out) != 0;
	}
	std::string second_, loop_b_, mnt_a_, mnt_b_;
};

// Every group backup under the alternating writer restores to a state both disks were in at
// one instant; two backups taken one after the other need not, as the forced gap between them
// shows the same check failing.
TEST_F(group_test, a_group_backup_holds_both_disks_at_one_instant)
{
	mount_b();
	const std::string repo = dir_ + "/repo";
	alternating_writer w(mnt_a_ + "/log", mnt_b_ + "/log");
	auto advance = [&](uint64_t records) {
		const uint64_t until = w.written() + records;
		for (int i = 0; i < 6000 && w.written() < until && w.error().empty(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		ASSERT_GE(w.written(), until) << "the writer did not go on: " << w.error();
	};
	for (int n = 0; n < 3; n++) {
		SCOPED_TRACE("group backup " + std::to_string(n));
		advance(20);
		json g = ok_or_fail(sv_->handle(json{{"verb", "backup"}, {"devices", {"sdb", "sda"}}, {"repo", repo}}));
		ASSERT_EQ(g["points"].size(), 2u) << g.dump();
		EXPECT_EQ(g["devices"], json({"sda", "sdb"})) << "not frozen in the service's order";
		EXPECT_EQ(g["points"][0].value("kind", ""), n ? "incremental" : "full") << g.dump();
		EXPECT_GE(g.value("window_ms", -1.0), 0.0);
		auto l = backup::open_repository(repo, {});
		ASSERT_TRUE(l.ok()) << l.message();
		for (auto &p : g["points"]) {
			auto ix = l->repo->load(p["point"]["id"].get<std::string>());
			ASSERT_TRUE(ix.ok()) << ix.message();
			EXPECT_EQ(ix->group.id, g.value("group", ""));
			EXPECT_EQ(ix->group.size, 2u);
			EXPECT_EQ(ix->group.window_start_ns, g.value("window_start_ns", (uint64_t)0));
			EXPECT_EQ(ix->group.window_end_ns, g.value("window_end_ns", (uint64_t)0));
		}
		const std::string why = restored_pair(g, repo, n);
		EXPECT_EQ(why, "");
	}
	EXPECT_EQ(sv_->status()["sessions"].size(), 0u);

	// sda, then sdb once the writer went on by a few records: B holds records A lacks.
	json a = ok_or_fail(sv_->backup("sda", repo, ""));
	advance(6);
	json b = ok_or_fail(sv_->backup("sdb", repo, ""));
	w.stop();
	EXPECT_EQ(w.error(), "");
	json pair{{"points", {a, b}}};
	const std::string why = restored_pair(pair, repo, 9);
	EXPECT_NE(why.find("predecessor on A is missing"), std::string::npos) << "two separate backups passed: " << why;
}

// A group that cannot be taken leaves nothing: every filesystem thawed, no session, no point,
// and the reply names the device that failed.
TEST_F(group_test, a_group_that_fails_anywhere_leaves_nothing)
{
	const std::string repo = dir_ + "/repo";
	auto group = [&] { return sv_->handle(json{{"verb", "backup"}, {"devices", {"sda", "sdb"}}, {"repo", repo}}); };
	auto nothing_left = [&](const json &r, const std::string &names) {
		EXPECT_FALSE(r.value("ok", true)) << r.dump();
		EXPECT_NE(r.value("error", "").find(names), std::string::npos) << r.dump();
		EXPECT_TRUE(thawed(mnt_a_)) << "sda left frozen";
		if (!mnt_b_.empty())
			EXPECT_TRUE(thawed(mnt_b_)) << "sdb left frozen";
		EXPECT_EQ(points_in(repo), 0u);
	};
	{
		SCOPED_TRACE("the second device has no mounted filesystem");
		json r = group();
		nothing_left(r, "sdb has no mounted filesystem");
		EXPECT_EQ(sv_->status()["sessions"].size(), 0u);
	}
	mount_b();
	{
		SCOPED_TRACE("a freeze that fails");
		std::string out;
		ASSERT_EQ(sh("fsfreeze -f " + mnt_b_, &out), 0) << out;
		json r = group();
		EXPECT_EQ(sh("fsfreeze -u " + mnt_b_, &out), 0) << "the failed group thawed what it had not frozen";
		nothing_left(r, "freezing the host filesystem of sdb");
		EXPECT_EQ(sv_->status()["sessions"].size(), 0u);
	}
	{
		SCOPED_TRACE("a start the driver refuses");
		// The second start's freeze of its device fails: sda's session has started by then.
		struct fault_rule rule;
		rule.kind = FAULT_FREEZE;
		rule.site = "freeze_bdev";
		rule.nth = 2;
		const int id = fault_arm(rule);
		json r = group();
		EXPECT_EQ(fault_fired_rule(id), 1u);
		fault_reset();
		nothing_left(r, "starting a session of sdb");
		EXPECT_EQ(sv_->status()["sessions"].size(), 0u) << "the group's session of sda was left";
	}
	{
		SCOPED_TRACE("more devices than sessions");
		json names = json::array();
		for (int i = 0; i < 17; i++)
			names.push_back("sda");
		json r = sv_->handle(json{{"verb", "backup"}, {"devices", names}, {"repo", repo}});
		EXPECT_TRUE(r.value("setup_error", false)) << r.dump();
		EXPECT_NE(r.value("error", "").find("at most 16"), std::string::npos) << r.dump();
	}
	// Nothing of the failures stays in the way: the group is taken now, full.
	json g = ok_or_fail(group());
	EXPECT_EQ(g["points"].size(), 2u);
	EXPECT_EQ(points_in(repo), 2u);

	// The snapshot verb takes a group the same way; each session is kept until its release.
	json snaps = ok_or_fail(sv_->handle(json{{"verb", "snapshot"}, {"devices", {"sda", "sdb"}}}));
	ASSERT_EQ(snaps["snapshots"].size(), 2u) << snaps.dump();
	EXPECT_TRUE(thawed(mnt_a_));
	EXPECT_TRUE(thawed(mnt_b_));
	EXPECT_EQ(sv_->status()["sessions"].size(), 2u);
	for (auto &s : snaps["snapshots"])
		ok_or_fail(sv_->release(s["id"].get<int>()));
}

// ------------------------------------------------------------ change records across a restart

// tavd as a program with a state directory of its own, driven by tavctl as a user would.
class restart_test : public host_test {
protected:
	void SetUp() override
	{
		host_test::SetUp();
		if (IsSkipped())
			return;
		state_ = dir_ + "/state";
		sock_ = dir_ + "/tavd.sock";
		repo_ = dir_ + "/repo";
		std::filesystem::create_directories(state_);
	}

	void TearDown() override
	{
		// Stopped before the fixture's own clean-up: the host's mounts of its files go first.
		for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
			if (umount2(it->c_str(), 0) != 0)
				umount2(it->c_str(), MNT_DETACH);
		mounts_.clear();
		for (auto it = loops_.rbegin(); it != loops_.rend(); ++it)
			sh("losetup -d " + *it);
		loops_.clear();
		tavd_.kill_now();
		if (!dir_.empty()) {
			std::string out;
			sh(std::string(TAVD_BINARY) + " --cleanup --fuse " + fuse_ + " --state-dir " + state_, &out);
		}
		host_test::TearDown();
	}

	void start_tavd()
	{
		ASSERT_TRUE(tavd_.start({"--disk", "sda=" + image_, "--fuse", fuse_, "--socket", sock_, "--state-dir", state_},
					dir_ + "/tavd.log"))
			<< tavd_.text();
	}

	// A clean stop with nothing of the host attached: exit 0. Returns the run's log.
	std::string stop_tavd()
	{
		kill(tavd_.pid, SIGTERM);
		EXPECT_EQ(tavd_.wait(), 0) << tavd_.text();
		return tavd_.text();
	}

	// The host's ext4 (or XFS) on sda, made when fresh, mounted.
	std::string host_mount(const std::string &fs, bool fresh)
	{
		std::string loop = attach(fuse_ + "/sda", true);
		if (loop.empty())
			return "";
		if (fresh)
			mkfs(fs, loop);
		return mount(loop, "mnt");
	}

	void host_unmount(const std::string &mnt)
	{
		unmount(mnt);
		for (std::string l : std::vector<std::string>(loops_))
			detach(l);
	}

	// Random bytes, so that what is stored is what was written.
	static void write_file(const std::string &path, size_t bytes, uint64_t seed)
	{
		std::mt19937_64 rng(seed);
		std::string data(bytes, '\0');
		for (size_t i = 0; i + 8 <= bytes; i += 8) {
			uint64_t v = rng();
			memcpy(&data[i], &v, 8);
		}
		std::ofstream(path, std::ios::binary) << data;
		sh("sync " + path);
	}

	json backup(const std::string &raw)
	{
		std::string out;
		const std::string cmd = std::string(TAVCTL_BINARY) + " backup --socket " + sock_ + " --device sda --repo " +
					repo_ + " --raw-copy " + raw + " --json";
		int rc = sh(cmd, &out);
		EXPECT_EQ(rc, 0) << cmd << ": " << out;
		// The reply is the last line; anything before it is tavctl's own.
		const size_t at = out.rfind("\n{");
		json j = json::parse(at == std::string::npos ? out : out.substr(at + 1), nullptr, false);
		EXPECT_TRUE(j.is_object() && j.value("ok", false)) << out;
		return j.is_object() ? j : json::object();
	}

	// The point restores to its snapshot: on the blocks ext4 uses, or on every byte.
	void expect_restores(const json &b, const std::string &raw, const std::string &fs)
	{
		ASSERT_TRUE(b.contains("point")) << b.dump();
		const std::string out = raw + ".restored";
		restore_point(repo_, b["point"]["id"].get<std::string>(), out);
		if (fs == "ext4")
			EXPECT_EQ(first_used_difference(out, raw), -1) << b.dump();
		else
			EXPECT_EQ(first_difference(out, raw), -1) << b.dump();
	}

	std::string state_, sock_, repo_;
	tavd_process tavd_;
};

// backup, writes, clean stop (the host has unmounted and detached), start, writes, backup: the
// records go on, so the backup is an incremental that says why, and it restores to its snapshot.
// Then a crash (SIGKILL) after more writes: the records since are lost, and the next backup is
// content-compared with the last point, storing about what was written since, not the device.
TEST_F(restart_test, a_clean_restart_continues_the_records_and_a_crash_is_content_compared)
{
	for (const char *fs : {"ext4", "xfs"}) {
		SCOPED_TRACE(fs);
		ASSERT_EQ(truncate_new(image_, image_bytes), 0);
		std::filesystem::remove_all(repo_);
		start_tavd();
		std::string mnt = host_mount(fs, true);
		ASSERT_FALSE(mnt.empty());
		write_file(mnt + "/base", 24 << 20, 1);
		json b1 = backup(dir_ + "/" + fs + "-raw1.img");
		EXPECT_EQ(b1.value("kind", ""), "full") << b1.dump();
		write_file(mnt + "/before-stop", 2 << 20, 2);
		host_unmount(mnt);
		const std::string log1 = stop_tavd();
		EXPECT_NE(log1.find("change records of 1 devices kept"), std::string::npos) << log1;

		start_tavd();
		EXPECT_NE(tavd_.text().find("sda: change records continued across a restart of the service"), std::string::npos)
			<< tavd_.text();
		mnt = host_mount(fs, false);
		ASSERT_FALSE(mnt.empty());
		write_file(mnt + "/after-start", 2 << 20, 3);
		json b2 = backup(dir_ + "/" + fs + "-raw2.img");
		EXPECT_EQ(b2.value("kind", ""), "incremental") << b2.dump();
		EXPECT_NE(b2.value("reason", "").find("continued across a restart of the service"), std::string::npos) << b2.dump();
		// Only the chunks the records touch are read (4 MiB each; the journal or log touches some).
		EXPECT_LT(b2.value("bytes_read", 0ull), b2.value("device_bytes", 0ull) / 4) << b2.dump();
		expect_restores(b2, dir_ + "/" + fs + "-raw2.img", fs);

		write_file(mnt + "/before-crash", 3 << 20, 4);
		host_unmount(mnt);
		tavd_.kill_now();
		std::string out;
		EXPECT_EQ(sh(std::string(TAVD_BINARY) + " --cleanup --fuse " + fuse_ + " --state-dir " + state_, &out), 0) << out;
		mounts_.clear();
		loops_.clear();
		start_tavd();
		EXPECT_NE(tavd_.text().find("did not stop cleanly"), std::string::npos) << tavd_.text();
		mnt = host_mount(fs, false);
		ASSERT_FALSE(mnt.empty());
		json b3 = backup(dir_ + "/" + fs + "-raw3.img");
		EXPECT_EQ(b3.value("kind", ""), "content-compared") << b3.dump();
		EXPECT_NE(b3.value("reason", "").find("did not stop cleanly"), std::string::npos) << b3.dump();
		// What was written since the last point, plus the filesystem's own metadata and log,
		// in 4 MiB chunks: far less than the 24 MiB file a full would store again.
		EXPECT_GE(b3.value("bytes_stored", 0ull), 3ull << 20) << b3.dump();
		EXPECT_LT(b3.value("bytes_stored", 0ull), 16ull << 20) << b3.dump();
		expect_restores(b3, dir_ + "/" + fs + "-raw3.img", fs);

		// A first backup into a repository without points of the device is a plain full; the
		// next one into the first repository, whose last point the records are not of, compares.
		const std::string repo = repo_;
		repo_ = dir_ + "/" + fs + "-other-repo";
		json b4 = backup(dir_ + "/" + fs + "-raw4.img");
		EXPECT_EQ(b4.value("kind", ""), "full") << b4.dump();
		repo_ = repo;
		write_file(mnt + "/after-other", 1 << 20, 5);
		json b5 = backup(dir_ + "/" + fs + "-raw5.img");
		EXPECT_EQ(b5.value("kind", ""), "content-compared") << b5.dump();
		EXPECT_NE(b5.value("reason", "").find("of another repository"), std::string::npos) << b5.dump();
		expect_restores(b5, dir_ + "/" + fs + "-raw5.img", fs);
		host_unmount(mnt);
		stop_tavd();
	}
}

// What happens to the image or the state file while tavd is stopped is caught at the start: the
// saved records are not used, the log says why, and the next backup is content-compared with the
// last point and restores to its snapshot.
TEST_F(restart_test, an_image_or_state_changed_while_stopped_discards_the_records)
{
	ASSERT_EQ(truncate_new(image_, 64ull << 20), 0);
	struct row {
		const char *what, *reason;
		std::function<void()> change;
	} rows[] = {
		{"a byte written to the image", "image changed since the stop: mtime and ctime differ",
		 [this] {
			 EXPECT_EQ(sh("printf x | dd of=" + image_ + " bs=1 seek=" + std::to_string((60 << 20) + 5) +
				      " conv=notrunc status=none"),
				   0);
		 }},
		{"the same with the mtime put back", "image changed since the stop: ctime differs",
		 [this] {
			 EXPECT_EQ(sh("touch -r " + image_ + " " + dir_ + "/ref && printf y | dd of=" + image_ +
				      " bs=1 seek=" + std::to_string((60 << 20) + 6) + " conv=notrunc status=none && touch -r " +
				      dir_ + "/ref " + image_),
				   0);
		 }},
		{"a damaged state file", "checksum mismatch",
		 [this] {
			 EXPECT_EQ(sh("printf Z | dd of=" + state_ + "/tracking.state bs=1 seek=50 conv=notrunc status=none"), 0);
		 }},
		{"a truncated state file", "truncated",
		 [this] { EXPECT_EQ(truncate(std::string(state_ + "/tracking.state").c_str(), 40), 0); }},
	};
	start_tavd();
	std::string mnt = host_mount("ext4", true);
	ASSERT_FALSE(mnt.empty());
	write_file(mnt + "/base", 8 << 20, 1);
	backup(dir_ + "/raw0.img");
	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		write_file(mnt + "/f" + std::to_string(n), 1 << 20, 10 + n);
		json b1 = backup(dir_ + "/before" + std::to_string(n) + ".img");
		host_unmount(mnt);
		stop_tavd();
		r.change();
		start_tavd();
		EXPECT_NE(tavd_.text().find(r.reason), std::string::npos) << tavd_.text();
		EXPECT_EQ(tavd_.text().find("continued across"), std::string::npos) << tavd_.text();
		mnt = host_mount("ext4", false);
		ASSERT_FALSE(mnt.empty());
		const std::string raw = dir_ + "/raw" + std::to_string(++n) + ".img";
		json b2 = backup(raw);
		EXPECT_EQ(b2.value("kind", ""), "content-compared") << b2.dump();
		EXPECT_NE(b2.value("reason", "").find(r.reason), std::string::npos) << b2.dump();
		EXPECT_EQ(b2["point"].value("parent", ""), b1["point"].value("id", "")) << b2.dump();
		expect_restores(b2, raw, "ext4");
		std::string listing;
		EXPECT_EQ(sh(std::string(TAVCTL_BINARY) + " points --repo " + repo_, &listing), 0) << listing;
		EXPECT_NE(listing.find(" content-compared: content-compared with point " + b1["point"].value("id", "")),
			  std::string::npos)
			<< listing;
	}
	host_unmount(mnt);
	stop_tavd();
}
