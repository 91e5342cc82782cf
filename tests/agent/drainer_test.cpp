// The change-record drainer against the loaded driver: writes to a tracked RAM disk become the
// merged sector extents of their device, checkpoints gather everything queued before them, and
// the tracking verdict follows what the driver says. The tracked session is built by the
// copy-on-write test fixture, so these tests need no session commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

// The agent's headers use only host headers: they go before the kernel's.
#include "agent/control.h"
#include "agent/drainer.h"

#include "tests/support/cow_fixture.h"

#include "machine/disks.h"
#include "machine/syscalls.h"

#include "driver/cow.h"
#include "kernel/fault.h"
#include "kernel/wait.h"

namespace {

using namespace agent;

class Drainer : public cow_test {
protected:
	void SetUp() override
	{
		cow_test::SetUp();
		disk = ramdisk_create("agentdr", 0, 0, 16 << 20);
		ASSERT_TRUE(disk);
		bdev = blkdev_get_by_dev(disk_devt(disk, 0), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(bdev));
		ASSERT_TRUE(start_session(disk_devt(disk, 0), {4096, true}));
		dev = {MAJOR(disk_devt(disk, 0)), MINOR(disk_devt(disk, 0))};
	}
	void TearDown() override
	{
		drainer.reset();
		if (bdev && !IS_ERR(bdev))
			blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		sys_unlink(default_control_path);
		cow_test::TearDown();
	}
	void start_drainer(int batch)
	{
		drainer_options o;
		o.batch = batch;
		auto d = change_drainer::start(o);
		ASSERT_TRUE(d) << d.message();
		drainer = std::move(*d);
	}
	// A write of sectors at sector, also added to want.
	void write(uint64_t sector, uint64_t sectors, extent_set &want)
	{
		write_bytes(bdev, sector * 512, std::vector<unsigned char>(sectors * 512, 0x5A));
		want.insert(sector, sectors);
	}

	machine_disk *disk = nullptr;
	struct block_device *bdev = nullptr;
	device_id dev;
	std::unique_ptr<change_drainer> drainer;
};

TEST_F(Drainer, WritesBecomeTheMergedExtentsOfTheirDevice)
{
	start_drainer(8); // smaller than the writes of one step: passes come back full
	// Nothing queued: the waiting reader is released and the checkpoint returns.
	ASSERT_TRUE(drainer->begin_interval());
	EXPECT_EQ(drainer->peek().records, 0u);

	std::mt19937_64 rng(5);
	extent_set want;
	write(0, 8, want);
	write(8, 8, want);    // touching
	write(4, 16, want);   // overlapping both
	write(100, 1, want);  // apart
	for (int i = 0; i < 30; i++)
		write(rng() % 30000, 1 + rng() % 64, want);
	ASSERT_TRUE(drainer->checkpoint());
	change_set got = drainer->take();
	EXPECT_EQ(got.of(dev), want);
	EXPECT_EQ(got.devices.size(), 1u);
	EXPECT_GE(got.records, 34u);
	EXPECT_TRUE(got.tracking);
	EXPECT_TRUE(drainer->peek().devices.empty()) << "a take starts a fresh set";

	// What is queued when the drainer stops is taken too.
	extent_set later;
	write(5000, 3, later);
	ASSERT_TRUE(drainer->stop());
	EXPECT_EQ(drainer->take().of(dev), later);
	EXPECT_FALSE(drainer->checkpoint()) << "a stopped drainer";
}

TEST_F(Drainer, TheVerdictFollowsTheDriverAndTheDrainersHandleKeepsTrackingValid)
{
	start_drainer(4096);
	extent_set want;
	// The session's record is new: the first delivery says there is no history before it.
	write(64, 8, want);
	ASSERT_TRUE(drainer->checkpoint());
	EXPECT_FALSE(drainer->peek().tracking);
	// The interval that begins here keeps the records but not that verdict.
	ASSERT_TRUE(drainer->begin_interval());
	// Another handle closing is not the last close: the drainer's handle stays open.
	{
		auto other = control::open();
		ASSERT_TRUE(other) << other.message();
	}
	ASSERT_TRUE(drainer->checkpoint());
	change_set intact = drainer->take();
	EXPECT_TRUE(intact.tracking);
	EXPECT_EQ(intact.of(dev), want);

	auto ctl = control::open();
	ASSERT_TRUE(ctl) << ctl.message();
	ASSERT_TRUE(ctl->error_cts());
	ASSERT_TRUE(drainer->checkpoint());
	EXPECT_FALSE(drainer->take().tracking);
	// Tracking stays broken until a new session of the device starts, and a new interval
	// cannot begin while it is.
	ASSERT_TRUE(drainer->begin_interval());
	ASSERT_TRUE(drainer->checkpoint());
	EXPECT_FALSE(drainer->take().tracking);
}

TEST_F(Drainer, AStopWhoseReleaseCannotReachTheDriverRetriesUntilThePassEnds)
{
	start_drainer(4096); // nothing will fill a batch: only a release ends the pass
	ASSERT_TRUE(drainer->checkpoint());
	// The drainer's pass is asleep in the driver before any lookup fails: its own release then
	// cannot fail first, and only the stop's releases are left to fail.
	while (!waitqueue_active(&record_list_wait_queue))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	// Every lookup of a file fails for a while, as when the process is out of files (the stop's
	// releases are the only lookups from here on).
	int rule = fault_arm({.kind = FAULT_FGET, .persistent = true});
	unsigned long fired = 0;
	std::thread lift([&] {
		while ((fired = fault_fired_rule(rule)) < 3)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		fault_disarm(rule);
	});
	status s = drainer->stop();
	lift.join();
	EXPECT_TRUE(s) << s.message();
	EXPECT_GE(fired, 3u) << "the stop's releases failed before one went through";
	EXPECT_FALSE(drainer->checkpoint()) << "a stopped drainer";
}

} // namespace
