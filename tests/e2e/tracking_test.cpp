// Change tracking across sessions, as an agent sees it: the writes to a tracked partition during
// a session and between two sessions arrive as change records with the partition's numbers and
// sectors, with tracking 1 while nothing can have been missed; a gap with the control device
// closed, IOCTL_ERROR_CTS or a record that could not be made give tracking 0 up to and including
// the first delivery after the next session's start. An unload then stops everything and gives every disk back.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/modules.h"
#include "machine/mount.h"

namespace {

class Tracking : public life_test {
public:
	void SetUp() override
	{
		life_test::SetUp();
		time_set_dilation(100);
		// Partition 1 of 8 MiB at 1 MiB of a 12 MiB disk.
		d_ = disk("trk", 12 << 20, 5, 2048, 16384);
		part_ = disk_devt(d_, 1);
		mnt_ = mount(part_, 4096);
		a_ = agent();
	}
	// Writes len bytes at off of the partition through the mount; the sectors it covers.
	std::set<u64> write(u64 off, size_t len, u64 tag)
	{
		std::vector<unsigned char> data = life_pattern(tag, len);
		EXPECT_EQ(mount_write(mnt_->mount(), (loff_t)off, data.data(), len), (ssize_t)len);
		std::set<u64> s;
		for (u64 x = off / 512; x < (off + len + 511) / 512; x++)
			s.insert(x);
		return s;
	}
	using life_test::backing;
	std::set<u64> writes(u64 tag)
	{
		std::set<u64> all;
		for (u64 i = 0; i < 6; i++) {
			std::set<u64> s = write(100000 * i + 512 * (i % 3), 4096 + 1024 * i, tag + i);
			all.insert(s.begin(), s.end());
		}
		return all;
	}
	// The sectors the queued records cover (records without data are flushes), each checked
	// to name the partition.
	std::set<u64> taken(int *tracking)
	{
		std::vector<life_record> recs;
		EXPECT_GE(a_->take_records(&recs, 4096, false, tracking).rc, 0);
		std::set<u64> s;
		for (const life_record &r : recs) {
			EXPECT_EQ(r.major, MAJOR(part_));
			EXPECT_EQ(r.minor, MINOR(part_));
			for (u64 x = r.start_sector; x < r.start_sector + r.num_sectors; x++)
				s.insert(x);
		}
		return s;
	}
	machine_disk *d_ = nullptr;
	dev_t part_ = 0;
	life_mount *mnt_ = nullptr;
	life_agent *a_ = nullptr;
};

TEST_F(Tracking, RecordsOfWritesDuringAndBetweenSessionsAndTheVerdictOnTheGap)
{
	struct gap {
		const char *what;
		// Done between the two sessions, around the writes of the gap; returns the sectors
		// whose records must arrive.
		std::function<std::set<u64>(Tracking &, u64)> run;
		int tracking;
	} cases[] = {
		{"nothing lost", [](Tracking &t, u64 tag) { return t.writes(tag); }, 1},
		{"control device closed",
		 [](Tracking &t, u64 tag) {
			 t.writes(tag);
			 // The agent's last handle goes, and with it the undelivered records.
			 EXPECT_EQ(t.a_->close_ctl().rc, 0);
			 EXPECT_GE(t.a_->open_ctl().rc, 0);
			 return std::set<u64>{};
		 },
		 0},
		{"tracking declared broken",
		 [](Tracking &t, u64 tag) {
			 std::set<u64> s = t.writes(tag);
			 EXPECT_EQ(t.a_->command_arg(IOCTL_ERROR_CTS, 0).rc, 0);
			 return s;
		 },
		 0},
		{"a record that could not be made",
		 [](Tracking &t, u64 tag) {
			 struct fault_rule r;
			 r.kind = FAULT_ALLOC;
			 r.cache = "qel_record_cache";
			 r.persistent = true;
			 int rule = fault_arm(r);
			 printk_capture log;
			 t.write(2 << 20, 4096, tag);
			 EXPECT_EQ(fault_fired_rule(rule), 2u) << "the allocation and its retry";
			 fault_reset();
			 EXPECT_TRUE(log.contains("tav: ERROR: record_change Error!\n"));
			 EXPECT_EQ(log.count_containing("tav: INFO: CTS has been disabled"), 1u);
			 // Broken tracking records nothing more of the device.
			 t.writes(tag);
			 return std::set<u64>{};
		 },
		 0},
	};
	u64 tag = 100;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A session: its writes arrive with tracking 1.
		snap_shot_request req = life_agent::request(part_, backing("t"));
		int id = a_->start_session(req);
		ASSERT_GT(id, 0);
		int tracking = -1;
		taken(&tracking); // whatever came before
		std::set<u64> during = writes(tag += 10);
		EXPECT_EQ(taken(&tracking), during);
		EXPECT_EQ(tracking, 1);
		ASSERT_EQ(a_->stop_session(id), 0);

		// The gap: the disk stays intercepted by the record and writes are still recorded.
		std::set<u64> expected = c.run(*this, tag += 10);
		EXPECT_EQ(taken(&tracking), expected);
		EXPECT_EQ(tracking, c.tracking);
		EXPECT_EQ(taken(&tracking), std::set<u64>{});
		EXPECT_EQ(tracking, c.tracking) << "the verdict stays until the next session";

		// The next session of the region starts tracking afresh; its first delivery still
		// speaks for the broken gap it ends.
		snap_shot_request next = life_agent::request(part_, backing("t"));
		id = a_->start_session(next);
		ASSERT_GT(id, 0);
		taken(&tracking);
		EXPECT_EQ(tracking, c.tracking);
		std::set<u64> again = writes(tag += 10);
		EXPECT_EQ(taken(&tracking), again);
		EXPECT_EQ(tracking, 1);
		ASSERT_EQ(a_->stop_session(id), 0);
	}
}

// An agent that runs once per backup (open, start, drain, exit): the first delivery of a run
// must tell of every break since the previous run's last delivery, although the run's own start
// came in between, and a record made anew (after a module reload) has no history to vouch for.
TEST_F(Tracking, ABreakIsOwedToTheNextDeliveryAcrossTheStartsBeforeIt)
{
	struct previous_run {
		const char *what;
		std::function<void(Tracking &, u64)> end;
	} cases[] = {
		{"the agent exited while its session ran",
		 [](Tracking &t, u64 tag) {
			 snap_shot_request req = life_agent::request(t.part_, t.backing("x"));
			 ASSERT_EQ(t.a_->start(req).rc, 0);
			 t.writes(tag);
			 EXPECT_EQ(t.a_->close_ctl().rc, 0);
			 EXPECT_GE(t.a_->open_ctl().rc, 0);
			 EXPECT_EQ(t.a_->stop(req.id).rc, 0);
		 }},
		{"tracking was declared broken",
		 [](Tracking &t, u64 tag) {
			 t.writes(tag);
			 EXPECT_EQ(t.a_->command_arg(IOCTL_ERROR_CTS, 0).rc, 0);
		 }},
		{"the module was reloaded",
		 [](Tracking &t, u64 tag) {
			 EXPECT_EQ(t.a_->close_ctl().rc, 0);
			 EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
			 t.writes(tag);
			 ASSERT_EQ(machine_insmod(&tav_module, tav_init), 0);
			 EXPECT_GE(t.a_->open_ctl().rc, 0);
			 EXPECT_EQ(t.a_->set_default_request_fn((unsigned long)&blk_mq_submit_bio).rc, 0);
		 }},
	};
	u64 tag = 500;
	int tracking = -1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A settled run: a session came and went, and everything owed has been delivered.
		snap_shot_request req = life_agent::request(part_, backing("s"));
		int id = a_->start_session(req);
		ASSERT_GT(id, 0);
		ASSERT_EQ(a_->stop_session(id), 0);
		taken(&tracking);
		taken(&tracking);
		ASSERT_EQ(tracking, 1);

		c.end(*this, tag += 10);

		// The next run starts its session before its first delivery.
		snap_shot_request next = life_agent::request(part_, backing("n"));
		id = a_->start_session(next);
		ASSERT_GT(id, 0);
		taken(&tracking);
		EXPECT_EQ(tracking, 0) << "the start must not have hidden the break";
		// Reported once, the debt is paid: tracking from the start on is intact.
		std::set<u64> after = writes(tag += 10);
		EXPECT_EQ(taken(&tracking), after);
		EXPECT_EQ(tracking, 1);
		ASSERT_EQ(a_->stop_session(id), 0);
	}
}

TEST_F(Tracking, ClosingTheLastHandleWhileASessionRunsBreaksItsTracking)
{
	// A session whose thread was never lent: nothing else holds the control device.
	snap_shot_request req = life_agent::request(part_, backing("c"));
	ASSERT_EQ(a_->start(req).rc, 0);
	write(8192, 4096, 1);
	ASSERT_EQ(a_->close_ctl().rc, 0);
	ASSERT_GE(a_->open_ctl().rc, 0);
	int tracking = -1, inqueue = -1;
	std::vector<life_record> recs;
	EXPECT_EQ(a_->take_records(&recs, 16, false, &tracking, &inqueue).rc, 0);
	EXPECT_EQ(tracking, 0);
	EXPECT_EQ(inqueue, 0);
	EXPECT_EQ(a_->stop(req.id).rc, 0);
}

TEST_F(Tracking, AnUnloadStopsEverySessionAndGivesEveryDiskBack)
{
	machine_disk *other = disk("plain", 8 << 20, 6);
	mount(disk_devt(other, 0), 1024);
	snap_shot_request tracked = life_agent::request(part_, backing("u1"));
	snap_shot_request plain = life_agent::request(disk_devt(other, 0), backing("u2"), USER_SPACE_FILE);
	ASSERT_EQ(a_->start_session(tracked), 1);
	ASSERT_EQ(a_->start_session(plain), 2);
	ASSERT_EQ(disk_gendisk(d_)->fops->submit_bio, cow_request);
	ASSERT_EQ(disk_gendisk(other)->fops->submit_bio, cow_request);

	printk_capture log;
	EXPECT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, 0);
	for (int id : {1, 2}) {
		EXPECT_TRUE(log.contains("tav: INFO: stopping tav session tav" + std::to_string(id) + ".\n"));
		EXPECT_TRUE(log.contains("tav: INFO: tav session tav" + std::to_string(id) + " stopped.\n"));
		EXPECT_EQ(a_->join_lent(id), 0) << "the lent threads come back";
	}
	long first = -1, second = -1;
	std::vector<std::string> t = log.texts();
	for (size_t i = 0; i < t.size(); i++) {
		if (t[i] == "tav: INFO: stopping tav session tav1.\n")
			first = (long)i;
		if (t[i] == "tav: INFO: stopping tav session tav2.\n")
			second = (long)i;
	}
	EXPECT_LT(first, second) << "in start order";
	EXPECT_TRUE(log.contains("tav: INFO: tav driver has been shutdown.\n"));
	EXPECT_EQ(disk_gendisk(d_)->fops->submit_bio, nullptr) << "the tracked disk too";
	EXPECT_EQ(disk_gendisk(other)->fops->submit_bio, nullptr);
	down(&session_list_lock);
	EXPECT_TRUE(list_empty(&session_list_head));
	EXPECT_TRUE(list_empty(&ct_list_head));
	up(&session_list_lock);

	// The source devices go on as before.
	std::set<u64> s = write(4096, 4096, 3);
	EXPECT_EQ(s.size(), 8u);
}

} // namespace
