// The point writer through the loaded driver: two mounted RAM disks backed up in turn into one
// chunk store, in the order a service takes its backups (gather, start, gather, decide, write,
// commit), with the driver's own change records and verdicts. Each point restores equal to the
// device as it was at its snapshot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/control.h"
#include "agent/drainer.h"
#include "agent/session.h"
#include "backup/point_writer.h"
#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "testbed/machine.h"

namespace {

using namespace agent;

constexpr uint64_t disk_bytes = 16 << 20;

uint64_t realtime_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

std::vector<unsigned char> host_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class PointWriter : public ::testing::Test {
protected:
	struct disk {
		std::string name;
		machine_disk *d = nullptr;
		machine_mount *m = nullptr;
	};

	void SetUp() override
	{
		ASSERT_EQ(machine_.boot({.control_node = true}), 0);
		std::vector<backup::tracked_device> tracked;
		for (const char *n : {"pwa", "pwb"}) {
			disk k;
			k.name = n;
			k.d = ramdisk_create(n, 0, 0, disk_bytes);
			ASSERT_TRUE(k.d);
			int err = 0;
			k.m = mount_dev(disk_devt(k.d, 0), 4096, nullptr, nullptr, &err);
			ASSERT_TRUE(k.m) << err;
			tracked.push_back({n, device_id{MAJOR(disk_devt(k.d, 0)), MINOR(disk_devt(k.d, 0))}});
			disks_.push_back(k);
		}
		char tmpl[] = "/tmp/tavpw.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		auto c = control::open();
		ASSERT_TRUE(c) << c.message();
		ctl_ = std::move(*c);
		ASSERT_TRUE(ctl_.set_default_request_fn((uint64_t)(uintptr_t)&blk_mq_submit_bio));
		auto dr = change_drainer::start();
		ASSERT_TRUE(dr) << dr.message();
		drainer_ = std::move(*dr);
		book_ = std::make_unique<backup::interval_book>(tracked);
		auto st = backup::open_local_store(dir_ + "/repo", {.create = true, .sync = false});
		ASSERT_TRUE(st.ok()) << st.message();
		auto r = backup::repository::create(*st, {.chunk_bytes = 64 << 10}, {});
		ASSERT_TRUE(r.ok()) << r.message();
		repo_ = std::move(*r);
	}

	void TearDown() override
	{
		repo_.reset();
		if (drainer_)
			EXPECT_TRUE(drainer_->stop());
		drainer_.reset();
		ctl_.close();
		for (auto &k : disks_)
			if (k.m)
				EXPECT_EQ(umount_dev(k.m), 0);
		EXPECT_EQ(machine_.shutdown(), 0);
		disk_destroy_all();
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}

	disk &named(const std::string &n) { return n == "pwa" ? disks_[0] : disks_[1]; }

	void write(const std::string &dev, uint64_t off, size_t len, unsigned char v)
	{
		std::vector<unsigned char> b(len, v);
		ASSERT_EQ(mount_write(named(dev).m, (loff_t)off, b.data(), len), (ssize_t)len);
	}

	std::vector<unsigned char> device_now(const std::string &dev)
	{
		std::vector<unsigned char> v(disk_bytes);
		EXPECT_EQ(mount_read(named(dev).m, 0, v.data(), v.size()), (ssize_t)v.size());
		return v;
	}

	status gather()
	{
		return book_->gather([this]() -> result<change_set> {
			status c = drainer_->checkpoint();
			if (!c)
				return c.err();
			return drainer_->take();
		});
	}

	// One backup of dev in a service's order; inside_start runs between the book's
	// before_start and the session's start. The decision, with the point's id in parent's
	// place when it was taken.
	backup::decision back_up(const std::string &dev, const std::function<void()> &inside_start = {})
	{
		disk &k = named(dev);
		EXPECT_TRUE(gather());
		session_options so;
		so.request.major = MAJOR(disk_devt(k.d, 0));
		so.request.minor = MINOR(disk_devt(k.d, 0));
		so.request.device_name = dev;
		so.request.device_path = "/dev/" + dev;
		so.request.backing_base = dir_ + "/cow-" + dev;
		so.request.backing_dev = "/dev/host";
		book_->before_start(dev, true);
		if (inside_start)
			inside_start();
		const uint64_t t0 = realtime_ns();
		auto s = session::start(so);
		book_->after_start(dev, s.ok());
		EXPECT_TRUE(s) << s.message();
		if (!s)
			return {};
		EXPECT_TRUE(gather());
		auto last = repo_->latest(dev);
		EXPECT_TRUE(last.ok()) << last.message();
		auto d = backup::decide({dev, disk_bytes, (*s)->block_size()}, last.ok() ? *last : std::nullopt,
					book_->interval_of(dev), backup::repo_identity(*repo_), "this test");
		EXPECT_TRUE(d.ok()) << d.message();
		if (!d.ok())
			return {};
		auto rd = backup::snapshot_reader::open((*s)->device_node(), {});
		EXPECT_TRUE(rd.ok()) << rd.message();
		auto pt = backup::write_point(*repo_, {{dev, disk_bytes, (*s)->block_size()}, t0, *d, rd->get()});
		rd->reset();
		EXPECT_TRUE(pt.ok()) << pt.message();
		if (pt.ok())
			book_->committed(dev, {backup::repo_identity(*repo_), pt->point.id});
		else
			book_->abandoned(dev);
		EXPECT_TRUE((*s)->stop());
		backup::decision out = *d;
		if (pt.ok())
			points_.push_back(pt->point);
		return out;
	}

	// The newest point of dev restored equals what the device held when it was taken.
	void expect_restores(const std::string &dev, const std::vector<unsigned char> &want)
	{
		ASSERT_FALSE(points_.empty());
		const backup::point_index &p = points_.back();
		ASSERT_EQ(p.device, dev);
		const std::string out = dir_ + "/restored-" + p.id;
		backup::status st = repo_->restore_file(p, out, [](const std::string &) { return backup::status(); }, {});
		ASSERT_TRUE(st.ok()) << st.message();
		EXPECT_TRUE(host_file(out) == want) << "point " << p.id << " of " << dev;
		unlink(out.c_str());
	}

	testbed::machine machine_;
	std::vector<disk> disks_;
	std::string dir_;
	control ctl_;
	std::unique_ptr<change_drainer> drainer_;
	std::unique_ptr<backup::interval_book> book_;
	std::unique_ptr<backup::repository> repo_;
	std::vector<backup::point_index> points_;
};

enum class fault { none, before_start, inside_start };
struct step {
	const char *device;
	fault f;
	const char *kind, *verdict;
};
struct scenario {
	const char *name;
	std::vector<step> steps;
};

// A real break stays a break whenever it is reported (the next point is then compared with the
// last one instead of trusting the records): before the other disk's first start, or
// inside it, where the new record's report of no history is delivered with it.
const scenario scenarios[] = {
	{"the_first_backup_of_the_second_disk_is_no_break",
	 {{"pwa", fault::none, "full", "no history"},
	  {"pwa", fault::none, "incremental", "intact"},
	  {"pwb", fault::none, "full", "no history"},
	  {"pwa", fault::none, "incremental", "intact"},
	  {"pwb", fault::none, "incremental", "intact"}}},
	{"a_break_before_the_second_disks_first_start",
	 {{"pwa", fault::none, "full", "no history"},
	  {"pwb", fault::before_start, "full", "no history"},
	  {"pwa", fault::none, "content-compared", "broken"},
	  {"pwa", fault::none, "incremental", "intact"}}},
	{"a_break_inside_the_second_disks_first_start",
	 {{"pwa", fault::none, "full", "no history"},
	  {"pwb", fault::inside_start, "full", "no history"},
	  {"pwa", fault::none, "content-compared", "broken"},
	  {"pwb", fault::none, "content-compared", "broken"},
	  {"pwa", fault::none, "incremental", "intact"},
	  {"pwb", fault::none, "incremental", "intact"}}},
};

// Each scenario in a process of its own: a disk's first start must make its record.
class PointWriterSequence : public PointWriter, public ::testing::WithParamInterface<size_t> {};

TEST_P(PointWriterSequence, KindsFollowTheVerdictsOfEachDisk)
{
	const scenario &sc = scenarios[GetParam()];
	int n = 0;
	for (const step &st : sc.steps) {
		SCOPED_TRACE("step " + std::to_string(n) + ": " + st.device);
		write(st.device, (uint64_t)(n % 8) * (1 << 20) + 4096, 8192, (unsigned char)(0x30 + n));
		n++;
		if (st.f == fault::before_start)
			ASSERT_TRUE(ctl_.error_cts());
		const std::vector<unsigned char> want = device_now(st.device);
		backup::decision d = back_up(st.device, [&] {
			if (st.f == fault::inside_start)
				ASSERT_TRUE(ctl_.error_cts());
		});
		EXPECT_STREQ(backup::kind_name(d.kind), st.kind) << d.reason;
		EXPECT_EQ(d.verdict, st.verdict) << d.reason;
		expect_restores(st.device, want);
	}
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PointWriterSequence, ::testing::Range<size_t>(0, std::size(scenarios)),
			 [](const ::testing::TestParamInfo<size_t> &i) { return std::string(scenarios[i.param].name); });

} // namespace
