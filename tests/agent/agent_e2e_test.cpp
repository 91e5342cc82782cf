// The agent library end to end, through the loaded driver and the system calls only: sessions
// on a mounted RAM disk with their lent IO thread, a full backup copied while writes go on, and
// an incremental from the change records applied onto it.
//
// Tests that need sessions are skipped while the driver does not carry out the start command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/control.h"
#include "agent/drainer.h"
#include "agent/reader.h"
#include "agent/session.h"
#include "driver/cow.h"
#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/syscalls.h"
#include "testbed/machine.h"

namespace {

using namespace agent;

constexpr uint64_t disk_bytes = 32 << 20;

std::vector<unsigned char> host_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<unsigned char> pattern(uint64_t tag, size_t len)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)(1 + (tag * 131 + i * 7 + i / 4096) % 251);
	return v;
}

class AgentE2E : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(machine_.boot({.control_node = true}), 0);
		disk = ramdisk_create("agente2e", 0, 0, disk_bytes);
		ASSERT_TRUE(disk);
		int err = 0;
		mnt = mount_dev(disk_devt(disk, 0), 4096, nullptr, nullptr, &err);
		ASSERT_TRUE(mnt) << err;
		char tmpl[] = "/tmp/tave2e.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		auto c = control::open();
		ASSERT_TRUE(c) << c.message();
		ctl = std::move(*c);
		// The RAM disk has no submit function of its own: the interception needs the block
		// layer's, which only the caller can name.
		default_fn = ctl.set_default_request_fn((uint64_t)(uintptr_t)&blk_mq_submit_bio);
	}
	void TearDown() override
	{
		ctl.close();
		if (mnt) {
			EXPECT_EQ(umount_dev(mnt), 0);
		}
		EXPECT_EQ(machine_.shutdown(), 0);
		disk_destroy_all();
		std::error_code ec;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ec);
	}

	session_options options() const
	{
		session_options o;
		o.request.major = MAJOR(disk_devt(disk, 0));
		o.request.minor = MINOR(disk_devt(disk, 0));
		o.request.device_name = "agente2e";
		o.request.device_path = "/dev/agente2e";
		o.request.backing_base = dir + "/cow";
		o.request.backing_dev = "/dev/host";
		return o;
	}
	// A started session, or null with *skip set when the driver does not start sessions yet.
	std::unique_ptr<session> start(const session_options &o, bool *skip)
	{
		auto s = session::start(o);
		if (!s && s.err().kind == error_kind::unsupported) {
			*skip = true;
			return nullptr;
		}
		EXPECT_TRUE(default_fn) << default_fn.message();
		EXPECT_TRUE(s) << s.message();
		return s ? std::move(*s) : nullptr;
	}
	std::vector<unsigned char> device_now()
	{
		std::vector<unsigned char> v(disk_bytes);
		EXPECT_EQ(mount_read(mnt, 0, v.data(), v.size()), (ssize_t)v.size());
		return v;
	}
	void write(uint64_t pos, const std::vector<unsigned char> &data)
	{
		ASSERT_EQ(mount_write(mnt, (loff_t)pos, data.data(), data.size()), (ssize_t)data.size());
	}

	testbed::machine machine_;
	machine_disk *disk = nullptr;
	machine_mount *mnt = nullptr;
	std::string dir;
	control ctl;
	status default_fn;
};

#define START_OR_SKIP(var, opts)                                                                   \
	bool skip_##var = false;                                                                   \
	std::unique_ptr<session> var = start(opts, &skip_##var);                                   \
	if (skip_##var)                                                                            \
		GTEST_SKIP() << "the driver does not carry out IOCTL_START_TAV2 yet";              \
	ASSERT_TRUE(var)

// A writer that rewrites random blocks of the mounted device until stopped.
class background_writer {
public:
	background_writer(machine_mount *m, uint64_t seed) : t_([this, m, seed] { run(m, seed); }) {}
	~background_writer() { stop(); }
	void stop()
	{
		done_ = true;
		if (t_.joinable())
			t_.join();
	}
	uint64_t writes() const { return writes_; }

private:
	void run(machine_mount *m, uint64_t seed)
	{
		std::mt19937_64 rng(seed);
		while (!done_) {
			uint64_t blk = rng() % (disk_bytes / 4096);
			std::vector<unsigned char> d = pattern(rng(), 4096 * (1 + rng() % 4));
			uint64_t len = std::min<uint64_t>(d.size(), disk_bytes - blk * 4096);
			mount_write(m, (loff_t)(blk * 4096), d.data(), len);
			writes_++;
		}
	}
	std::atomic<bool> done_{false};
	std::atomic<uint64_t> writes_{0};
	std::thread t_;
};

TEST_F(AgentE2E, CommandsThatNeedNoSession)
{
	auto v = ctl.version();
	ASSERT_TRUE(v) << v.message();
	EXPECT_EQ(v->major, 4u);
	EXPECT_EQ(v->minor, 6u);
	EXPECT_EQ(v->maint, 513u);
	EXPECT_EQ(v->build, 311u);

	status old = ctl.start_v1(options().request);
	ASSERT_FALSE(old);
	EXPECT_EQ(old.err().kind, error_kind::refused);
	EXPECT_EQ(old.err().err, 255);
	EXPECT_NE(old.message().find("IOCTL_START_TAV:"), std::string::npos) << old.message();

	// A thread lent to a session that does not exist comes back at once.
	zu_thread_info ti = {1, 200, -1, 8192, 0};
	EXPECT_TRUE(ctl.run_io_thread(ti));

	// A release raised with no reader waiting lets the next reader return at once.
	ASSERT_TRUE(ctl.unblock_change_records());
	auto recs = ctl.changed_records_v2(16);
	ASSERT_TRUE(recs) << recs.message();
	EXPECT_TRUE(recs->records.empty());
	EXPECT_EQ(recs->inqueue, 0);
	ASSERT_TRUE(ctl.unblock_change_records());
	auto recs1 = ctl.changed_records(16);
	ASSERT_TRUE(recs1) << recs1.message();
	EXPECT_TRUE(recs1->records.empty());

	EXPECT_TRUE(ctl.error_cts());
	auto neg = ctl.changed_records_v2(-1);
	ASSERT_FALSE(neg);
	EXPECT_EQ(neg.err().kind, error_kind::invalid);
}

TEST_F(AgentE2E, ASessionStartsServesItsSnapshotAndAlwaysCleansUp)
{
	const uint64_t at = 1 << 20;
	write(at, pattern(1, 65536));
	START_OR_SKIP(s, options());
	const int id = s->id();
	EXPECT_GE(id, 1);
	EXPECT_EQ(s->reply().mode & SESSION_STARTED, SESSION_STARTED);
	EXPECT_EQ(s->reply().active_sessions, 1);
	EXPECT_EQ(s->device_node(), "/dev/tav" + std::to_string(id));
	EXPECT_EQ(s->block_size(), 4096u);
	EXPECT_EQ(s->backing_path(), dir + "/cow.cow_tav" + std::to_string(id));
	EXPECT_TRUE(std::filesystem::exists(s->backing_path()));

	// The queries of a running session.
	EXPECT_EQ(*ctl.session_count(), 1);
	EXPECT_EQ(*ctl.find_session(MAJOR(disk_devt(disk, 0)), MINOR(disk_devt(disk, 0))), id);
	EXPECT_EQ(*ctl.find_session(1, 1), std::nullopt);
	EXPECT_EQ(*ctl.device_path(id), "/dev/agente2e");
	EXPECT_EQ(*ctl.backing_file(id), s->backing_path());
	EXPECT_EQ(*ctl.session_error(id), "");
	EXPECT_EQ(*ctl.session_error(id + 1), "NO ERROR");
	EXPECT_FALSE(ctl.device_path(id + 1));
	for (auto list : {ctl.list_sessions(), ctl.list_sessions_fixed()}) {
		ASSERT_TRUE(list) << list.message();
		ASSERT_EQ(list->size(), 1u);
		EXPECT_EQ((*list)[0].id, id);
		EXPECT_EQ((*list)[0].block_size, 4096u);
		EXPECT_EQ((*list)[0].error, 0);
	}
	EXPECT_EQ(*ctl.no_thread_shutdown(id), false) << "it has its thread";
	EXPECT_TRUE(ctl.list_locks());
	status cow = ctl.set_cow_file(id, 3, "/tmp/x");
	ASSERT_FALSE(cow);
	EXPECT_EQ(cow.err().kind, error_kind::refused);

	// The snapshot keeps the contents of the freeze while the source changes.
	std::vector<unsigned char> old = device_now();
	write(at, pattern(2, 65536));
	auto st = copy_device(s->device_node(), dir + "/snap.img");
	ASSERT_TRUE(st) << st.message();
	EXPECT_EQ(host_file(dir + "/snap.img"), old);
	EXPECT_EQ(*device_size(s->device_node()), disk_bytes);

	const std::string backing = s->backing_path(), node = s->device_node();
	ASSERT_TRUE(s->stop());
	ASSERT_TRUE(s->stopped());
	EXPECT_EQ(s->stopped()->backing_file, backing);
	EXPECT_TRUE(s->io_thread_result()) << s->io_thread_result().message();
	EXPECT_FALSE(std::filesystem::exists(backing));
	EXPECT_LT(sys_open(node.c_str(), O_RDONLY), 0) << "the node is gone";
	EXPECT_EQ(*ctl.session_count(), 0);
	EXPECT_TRUE(s->stop()) << "a second stop does nothing";
}

TEST_F(AgentE2E, AFullBackupAndAnIncrementalFromTheChangeRecords)
{
	auto d = change_drainer::start();
	ASSERT_TRUE(d) << d.message();
	change_drainer &drainer = **d;
	for (uint64_t pos = 0; pos < disk_bytes; pos += 1 << 20)
		write(pos, pattern(pos, 8192));

	// Changes before this first snapshot are in the full backup.
	ASSERT_TRUE(drainer.checkpoint());
	(void)drainer.take();
	std::vector<unsigned char> first = device_now();
	START_OR_SKIP(s1, options());
	// The device is tracked for the first time: the first delivery has no history to vouch
	// for, and the full backup needs none.
	ASSERT_TRUE(drainer.begin_interval());
	const device_id dev{MAJOR(disk_devt(disk, 0)), MINOR(disk_devt(disk, 0))};
	{
		background_writer w(mnt, 11);
		auto full = copy_device(s1->device_node(), dir + "/full.img");
		ASSERT_TRUE(full) << full.message();
		w.stop();
		EXPECT_GT(w.writes(), 0u);
	}
	EXPECT_EQ(host_file(dir + "/full.img"), first) << "the full backup is the first snapshot";
	ASSERT_TRUE(s1->stop());

	// Tracking goes on between sessions.
	std::mt19937_64 rng(3);
	for (int i = 0; i < 20; i++)
		write((rng() % (disk_bytes / 4096)) * 4096, pattern(100 + i, 4096));
	std::vector<unsigned char> second = device_now();
	START_OR_SKIP(s2, options());
	background_writer w2(mnt, 12);
	ASSERT_TRUE(drainer.checkpoint());
	change_set changes = drainer.take();
	EXPECT_TRUE(changes.tracking);
	const extent_set &sectors = changes.of(dev);
	// Every block that differs between the snapshots is named by the records.
	for (uint64_t b = 0; b < disk_bytes / 4096; b++)
		if (std::memcmp(first.data() + b * 4096, second.data() + b * 4096, 4096) != 0) {
			EXPECT_TRUE(sectors.covers(b * 8, 8)) << "block " << b;
		}

	auto ext = sectors.extents();
	auto inc = write_incremental(s2->device_node(), ext, dir + "/inc");
	ASSERT_TRUE(inc) << inc.message();
	w2.stop();
	auto info = read_incremental_info(dir + "/inc");
	ASSERT_TRUE(info) << info.message();
	EXPECT_LT(info->data_bytes, disk_bytes / 2) << "an incremental copies the changed part";
	auto applied = apply_incremental(dir + "/inc", dir + "/full.img");
	ASSERT_TRUE(applied) << applied.message();
	EXPECT_EQ(host_file(dir + "/full.img"), second) << "full + incremental is the second snapshot";
	ASSERT_TRUE(s2->stop());
	ASSERT_TRUE(drainer.stop());
}

TEST_F(AgentE2E, SessionsAreStoppedOnErrorsAfterTheStartAndWhenDestroyed)
{
	session_options o = options();
	o.backing_path = dir + "/missing/dir/backing";
	auto s = session::start(o);
	if (!s && s.err().kind == error_kind::unsupported)
		GTEST_SKIP() << "the driver does not carry out IOCTL_START_TAV2 yet";
	ASSERT_FALSE(s);
	EXPECT_EQ(s.err().kind, error_kind::system);
	EXPECT_EQ(s.message(), "open backing file " + o.backing_path + ": No such file or directory (errno 2)");
	EXPECT_EQ(*ctl.session_count(), 0) << "no session is left behind";
	EXPECT_EQ(*ctl.find_session(o.request.major, o.request.minor), std::nullopt);

	std::string backing, node;
	{
		START_OR_SKIP(d, options());
		backing = d->backing_path();
		node = d->device_node();
		EXPECT_EQ(*ctl.session_count(), 1);
	}
	EXPECT_EQ(*ctl.session_count(), 0) << "the destructor stops";
	EXPECT_FALSE(std::filesystem::exists(backing));
	EXPECT_LT(sys_open(node.c_str(), O_RDONLY), 0);
}

TEST_F(AgentE2E, RefusedStartsSayWhy)
{
	START_OR_SKIP(s, options());
	// A base equal to a running session's backing file.
	session_options same = options();
	same.request.backing_base = s->backing_path();
	auto dup = session::start(same);
	ASSERT_FALSE(dup);
	EXPECT_EQ(dup.err().kind, error_kind::refused);
	EXPECT_NE(dup.message().find("already in use by another session"), std::string::npos) << dup.message();

	// A device without a mounted filesystem.
	machine_disk *bare = ramdisk_create("agentbare", 0, 0, 4 << 20);
	ASSERT_TRUE(bare);
	session_options o = options();
	o.request.major = MAJOR(disk_devt(bare, 0));
	o.request.minor = MINOR(disk_devt(bare, 0));
	auto r = session::start(o);
	ASSERT_FALSE(r);
	EXPECT_EQ(r.err().kind, error_kind::refused);
	const std::string devtext =
		"IOCTL_START_TAV2 (device " + std::to_string(o.request.major) + ":" + std::to_string(o.request.minor) + ")";
	EXPECT_EQ(r.message().rfind(devtext, 0), 0u) << r.message();
	EXPECT_EQ(*ctl.session_count(), 1);
	ASSERT_TRUE(s->stop());

	// After an unload request the driver takes no new session.
	ASSERT_TRUE(ctl.unload());
	auto late = session::start(options());
	ASSERT_FALSE(late);
	EXPECT_EQ(late.err().kind, error_kind::refused);
}

} // namespace
