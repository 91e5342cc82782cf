// The tracking verdict around a session start: a break that happens after a start belongs to the
// interval that start opened, so the first delivery after the next start must still report it,
// whatever deliveries came between; an unbroken run reports 1 throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "machine/disks.h"
#include "machine/mount.h"

namespace {

using namespace life;

class Verdict : public life_test {
public:
	void SetUp() override
	{
		life_test::SetUp();
		d_ = disk("vrd", 8 << 20, 9);
		dev_ = disk_devt(d_, 0);
		mnt_ = mount(dev_, 4096);
		a_ = agent();
	}
	void write(u64 off, u64 tag)
	{
		std::vector<unsigned char> data = life_pattern(tag, 4096);
		EXPECT_EQ(mount_write(mnt_->mount(), (loff_t)off, data.data(), data.size()), 4096);
	}
	int verdict()
	{
		int tracking = -1;
		EXPECT_GE(a_->take_records(nullptr, 4096, false, &tracking).rc, 0);
		return tracking;
	}
	int start()
	{
		snap_shot_request req = life_agent::request(dev_, backing("v"));
		int id = a_->start_session(req);
		EXPECT_GT(id, 0);
		return id;
	}
	machine_disk *d_ = nullptr;
	dev_t dev_ = 0;
	life_mount *mnt_ = nullptr;
	life_agent *a_ = nullptr;
};

TEST_F(Verdict, ABreakAfterAStartIsReportedAfterTheStartThatEndsItsInterval)
{
	struct brk {
		const char *what;
		std::function<void(Verdict &)> run; // breaks the tracking (or not) after the first start
		bool broken;
	} cases[] = {
		{"nothing broken", [](Verdict &t) { t.write(1 << 20, 1); }, false},
		{"a record that could not be made",
		 [](Verdict &t) {
			 struct fault_rule r;
			 r.kind = FAULT_ALLOC;
			 r.cache = "qel_record_cache";
			 r.persistent = true;
			 int rule = fault_arm(r);
			 t.write(1 << 20, 2);
			 EXPECT_EQ(fault_fired_rule(rule), 2u) << "the allocation and its retry";
			 fault_reset();
		 },
		 true},
		{"tracking declared broken",
		 [](Verdict &t) {
			 t.write(1 << 20, 3);
			 EXPECT_EQ(t.a_->command_arg(IOCTL_ERROR_CTS, 0).rc, 0);
		 },
		 true},
		{"records that could not be copied back",
		 [](Verdict &t) {
			 t.write(1 << 20, 4);
			 ASSERT_EQ(t.a_->command_arg(IOCTL_UNBLOCK_CHANGE_RECORDS, 0).rc, 0);
			 change_recrod_request_v2 crr;
			 memset(&crr, 0, sizeof(crr));
			 crr.size = 16;
			 crr.cru = (change_record_usr_v2 *)life_agent::bad_address();
			 printk_capture log;
			 EXPECT_EQ(t.a_->command(IOCTL_GET_CHANGED_RECORDS_V2, &crr, sizeof(crr)).rc, -1);
			 EXPECT_TRUE(log.contains("tav: ERROR: failed to copy cru to user space, change tracking is now "
						  "being disabled.\n"));
		 },
		 true},
	};
	u64 tag = 100;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A settled run: whatever was owed before has been delivered.
		int id = start();
		ASSERT_GT(id, 0);
		verdict();
		ASSERT_EQ(verdict(), 1);

		c.run(*this);
		write(2 << 20, tag++);
		EXPECT_EQ(verdict(), c.broken ? 0 : 1) << "the interval is still open and broken";
		EXPECT_EQ(verdict(), c.broken ? 0 : 1);
		ASSERT_EQ(a_->stop_session(id), 0);

		// The next start ends the interval: its first delivery speaks for it.
		id = start();
		ASSERT_GT(id, 0);
		EXPECT_EQ(verdict(), c.broken ? 0 : 1) << "the start must not have hidden the break";
		write(3 << 20, tag++);
		EXPECT_EQ(verdict(), 1) << "tracking from this start on is intact";
		ASSERT_EQ(a_->stop_session(id), 0);
	}
}

} // namespace
