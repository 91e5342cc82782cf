// Device numbers from user space: a start names its source device by major and minor, a stop
// its session by an id that becomes the minor of the snapshot device. A pair that does not make
// exactly one device number must not be composed into some other device (least of all a
// snapshot device, which would then be snapshotted itself): it is refused before anything is
// opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/mount.h"

namespace {

using namespace life;

// The module's lines of a capture, in order.
std::vector<std::string> module_lines(const printk_capture &log)
{
	std::vector<std::string> v;
	for (const std::string &t : log.texts())
		if (t.rfind("tav: ", 0) == 0)
			v.push_back(t);
	return v;
}

// A running session whose snapshot device tav1 is mounted by its agent: the device a composed
// number would most harmfully reach, since a start on it would find a mounted filesystem.
class DeviceNumbers : public life_test {
protected:
	void SetUp() override
	{
		life_test::SetUp();
		time_set_dilation(1000);
		d_ = disk("numbers", 8 << 20);
		dev_ = disk_devt(d_, 0);
		mount(dev_, 4096);
		a_ = agent();
		snap_shot_request r = life_agent::request(dev_, backing("first"));
		ASSERT_EQ(a_->start_session(r), 1);
		int err = 0;
		tav_ = a_->mount_tav(1, 4096, &err);
		ASSERT_NE(tav_, nullptr) << err;
	}
	void TearDown() override
	{
		// The unload of the base fixture stops what runs, once nothing holds tav1.
		if (tav_) {
			EXPECT_EQ(a_->umount_tav(tav_), 0);
		}
		life_test::TearDown();
	}
	machine_disk *d_ = nullptr;
	dev_t dev_ = 0;
	life_agent *a_ = nullptr;
	struct machine_mount *tav_ = nullptr;
};

TEST_F(DeviceNumbers, AStartWhoseNumbersDoNotFitIsRefusedBeforeAnythingIsOpened)
{
	const std::string invalid = "tav: ERROR: Invalid device number ";
	struct row {
		const char *what;
		s32 major, minor;
		int err;          // the caller's errno
		std::string line; // the only line the start may log
	} rows[] = {
		{"a minor past the minor bits, composing tav1", 120, (1 << 20) | 1, EINVAL,
		 invalid + "(120,1048577), can not take snapshot!\n"},
		{"a negative minor", (s32)MAJOR(dev_), -1, EINVAL,
		 invalid + "(" + std::to_string(MAJOR(dev_)) + ",-1), can not take snapshot!\n"},
		{"a negative major wrapping to the snapshot major", TAV_CLONE_MAJOR - 4096, 1, EINVAL,
		 invalid + "(-3975,1), can not take snapshot!\n"},
		{"a major past the major bits wrapping to the snapshot major", 4096 + TAV_CLONE_MAJOR, 1, EINVAL,
		 invalid + "(4217,1), can not take snapshot!\n"},
		{"the snapshot device itself", TAV_CLONE_MAJOR, 1, EPERM,
		 "tav: ERROR: Can not take snapshot of Tavimo Device!\n"},
	};
	struct blkdev_replica *tav1 = get_blkdev_replica(1);
	ASSERT_NE(tav1, nullptr);
	const int users = atomic_read(&tav1->users);
	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		snap_shot_request req = life_agent::request(dev_, backing("refused" + std::to_string(n++)));
		req.major = r.major;
		req.minor = r.minor;
		const int mode = req.mode;
		printk_capture log;
		life_call c = a_->start(req);
		if (c.rc == 0) {
			ADD_FAILURE() << "a session was started on " << dev_text(MKDEV((u32)r.major, (u32)r.minor));
			EXPECT_EQ(a_->stop(req.id).rc, 0);
			continue;
		}
		EXPECT_EQ(c.rc, -1);
		EXPECT_EQ(c.err, r.err) << strerror(c.err);
		EXPECT_EQ(module_lines(log), std::vector<std::string>{r.line}) << "something was opened or started";
		// The record still comes back, as from every refused start.
		EXPECT_EQ(req.id, 0);
		EXPECT_EQ(req.mode, mode);
		EXPECT_EQ(req.active_sessions, 1);
		EXPECT_EQ(listed().size(), 1u);
		EXPECT_EQ(counted(), 1);
		EXPECT_EQ(get_blkdev_replica(2), nullptr);
		EXPECT_EQ(atomic_read(&tav1->users), users) << "tav1 was opened";
	}
}

// A stop names the snapshot device (121, id). An id that does not fit the minor bits would make
// the number of another device, which the stop would open and flush: it is treated as the
// number of no device.
TEST_F(DeviceNumbers, AStopWhoseIdIsNotAMinorOpensNoOtherDevice)
{
	std::atomic<int> bait_opens{0};
	machine_disk_options o;
	o.on_open = [&](struct block_device *, fmode_t) {
		bait_opens++;
		return 0;
	};
	// (121, 2 << 20) composes to (123, 0).
	machine_disk *bait = ramdisk_create("bait", TAV_CLONE_MAJOR | 2, 0, 1 << 20, o);
	ASSERT_NE(bait, nullptr);
	ASSERT_EQ(MKDEV(TAV_CLONE_MAJOR, 2u << 20), disk_devt(bait, 0));

	for (int id : {2 << 20, -1}) {
		SCOPED_TRACE(id);
		printk_capture log;
		snap_shot_request reply;
		EXPECT_EQ(a_->stop(id, &reply).rc, 0) << "no session has this id";
		EXPECT_EQ(bait_opens.load(), 0) << "the stop opened " << dev_text(MKDEV(TAV_CLONE_MAJOR, (u32)id));
		EXPECT_EQ(log.count("tav: INFO: failed to get (121, " + std::to_string(id) + ") block device: -6\n"), 1u);
		EXPECT_EQ(log.count_containing("tav: INFO: stopping"), 0u);
		EXPECT_EQ(reply.active_sessions, 1);
		EXPECT_NE(by_id(1), nullptr);
	}
}

} // namespace
