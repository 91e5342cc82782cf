// The session registry: which sessions and change-tracking records a bio falls into, the user
// count, the error text, and the list-wide change-tracking operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/disks.h"

namespace {

class CowSessions : public cow_test {
protected:
	// Two adjacent partitions: 1 at 2048..6143, 2 at 6144..10239.
	void SetUp() override
	{
		cow_test::SetUp();
		d = ramdisk_create("rams", 0, 0, 8 << 20);
		ASSERT_TRUE(d);
		ASSERT_EQ(disk_add_partition(d, 1, 2048, 4096), 0);
		ASSERT_EQ(disk_add_partition(d, 2, 6144, 4096), 0);
		whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
	}
	void TearDown() override
	{
		if (whole && !IS_ERR(whole))
			blkdev_put(whole, FMODE_READ);
		cow_test::TearDown();
	}
	std::vector<struct cow_session *> lookup(sector_t sector, unsigned int bytes = 4096)
	{
		LIST_HEAD(list);
		struct bio *bio = fake_bio(whole, REQ_OP_WRITE, sector, bytes);
		down(&session_list_lock);
		sector_t n = get_cow_sessions(bio, &list);
		up(&session_list_lock);
		bio_put(bio);
		std::vector<struct cow_session *> r;
		struct session_node *node;
		list_for_each_entry(node, &list, list)
			r.push_back(node->cs);
		EXPECT_EQ(n, r.size());
		put_cow_sessions(&list);
		return r;
	}
	struct ct_session *cts_at(sector_t sector, unsigned int bytes = 4096)
	{
		struct bio *bio = fake_bio(whole, REQ_OP_WRITE, sector, bytes);
		down(&session_list_lock);
		struct ct_session *cts = get_cts_session_bio(bio);
		up(&session_list_lock);
		bio_put(bio);
		return cts;
	}
	machine_disk *d = nullptr;
	struct block_device *whole = nullptr;
};

TEST_F(CowSessions, BioLookupsMatchEveryDeviceTheBioOverlaps)
{
	struct cow_session *p1 = start_session(disk_devt(d, 1), {4096, true, false})->cs;
	struct cow_session *p1b = start_session(disk_devt(d, 1), {4096, false, false})->cs;
	struct cow_session *p2 = start_session(disk_devt(d, 2), {4096, true, false})->cs;
	using v = std::vector<struct cow_session *>;
	// Bios of 8 sectors unless said otherwise; a device's range is [start, start + size).
	struct {
		sector_t sector;
		unsigned int bytes;
		v sessions;
		struct ct_session *cts;
	} cases[] = {
		{0, 4096, {}, nullptr},
		{2040, 4096, {}, nullptr},                  // ends just before partition 1
		{2041, 4096, {p1, p1b}, p1->cts},           // runs into 1: two sessions of it, in start order
		{6136, 4096, {p1, p1b}, p1->cts},           // the last block of 1
		{6140, 4096, {p1, p1b, p2}, p1->cts},       // across the boundary: both devices
		{6144, 4096, {p2}, p2->cts},                // the first sector of 2 is not 1's
		{2000, 8u << 20, {p1, p1b, p2}, p1->cts},   // over both partitions
		{10232, 4096, {p2}, p2->cts},
		{10240, 4096, {}, nullptr},                 // just past the end of 2
		{6144, 0, {p2}, p2->cts},                   // an empty flush falls where its sector is
		{10240, 0, {}, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sector << "+" << c.bytes);
		EXPECT_EQ(lookup(c.sector, c.bytes), c.sessions);
		EXPECT_EQ(cts_at(c.sector, c.bytes), c.cts);
	}
	EXPECT_EQ(get_users(p1), 0u) << "released nodes give their users back";

	// The bitmaps keep one spare bit past the device's last block; no lookup reaches it.
	EXPECT_EQ(p2->cowed->bits, 4096u * 512 / 4096 + 1);

	// Failed sessions are skipped by both lookups, shut-down ones only by the node lookup; a
	// record that missed a write hides the region even from a later matching record.
	invalidate_session(p1, "X");
	atomic_inc(&p1b->sd);
	EXPECT_EQ(lookup(2048), v{});
	struct bio *bio = fake_bio(whole, REQ_OP_WRITE, 2048, 4096);
	down(&session_list_lock);
	EXPECT_EQ(get_cow_session(bio), p1b);
	up(&session_list_lock);
	bio_put(bio);
	cts_set_error(p1->cts);
	EXPECT_EQ(cts_at(6140), nullptr);
	EXPECT_EQ(cts_at(6144), p2->cts);

	down(&session_list_lock);
	EXPECT_EQ(get_cow_session_by_id(0), nullptr);
	p2->clone_id = 7;
	EXPECT_EQ(get_cow_session_by_id(7), p2);
	EXPECT_EQ(get_cow_session_count(), 3);
	LIST_HEAD(all);
	EXPECT_EQ(get_all_sessions(&all), 3) << "failed and shut-down sessions too";
	EXPECT_EQ(get_users(p1), 1u);
	put_cow_sessions(&all);
	EXPECT_EQ(get_users(p1), 0u);
	up(&session_list_lock);
	atomic_set(&p1b->sd, 0); // so the fixture's stop sees a session it started
}

TEST_F(CowSessions, UsersErrorsAndNames)
{
	struct cow_session *cs = start_session(disk_devt(d, 1), {4096, false, false})->cs;
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u) << "never below 0";

	std::string longmsg(300, 'E');
	invalidate_session(cs, longmsg.c_str());
	invalidate_session(cs, "SECOND");
	EXPECT_EQ(std::string(cs->errorMsg), longmsg.substr(0, 255)) << "the first reason, cut to 255";
	invalidate_session(nullptr, "X");

	struct {
		const char *comm;
		int qel;
	} names[] = {{"qel-agent", 1}, {"qel", 1}, {"qe", 0}, {"Qel", 0}, {"xqel", 0}, {"q", 0}};
	for (auto &n : names) {
		task_start_args a;
		a.comm = n.comm;
		struct task_struct *t = task_start([]() { return is_qel_process(); }, a);
		EXPECT_EQ(task_join(t), n.qel) << n.comm;
	}

	printk_capture log;
	put_cow_session(nullptr);
	EXPECT_TRUE(log.contains("tav: ERROR: put_cow_session: cs == NULL!\n"));

	struct fault_rule r;
	r.kind = FAULT_ALLOC;
	r.site = "new_io_threads";
	fault_arm(r);
	struct io_thread *slots[1] = {nullptr};
	EXPECT_EQ(new_io_threads(slots), 0);
	EXPECT_EQ(slots[0], nullptr);
	EXPECT_TRUE(log.contains("tav: ERROR: Failed to alloc 0th iothread\n"));
}

TEST_F(CowSessions, ListWideTrackingOperations)
{
	// clear_all_cts touches only records of listed sessions.
	struct ct_session *lone = make_cts(MKDEV(8, 64), 0, 100);
	clear_all_cts();
	EXPECT_EQ(atomic_read(&lone->missed_write), 0);
	EXPECT_EQ(any_cts_has_error(), 0);

	struct cow_session *cs = start_session(disk_devt(d, 1), {4096, true, false})->cs;
	struct ct_session *cts = cs->cts;
	EXPECT_EQ(cts->start_sect, 2048u);
	EXPECT_EQ(cts->nr_sects, 4096u);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	clear_all_cts();
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(atomic_read(&lone->missed_write), 0);
	EXPECT_EQ(any_cts_has_error(), 1);

	// A later session of the region finds the record; start clears its error.
	struct cow_session *again = start_session(disk_devt(d, 1), {4096, true, false})->cs;
	EXPECT_EQ(again->cts, cts);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	printk_capture log;
	error_all_cts();
	EXPECT_EQ(log.count("tav: INFO: CTS has been disabled 8.0[2048+4096]\n"), 1u);
	EXPECT_EQ(log.count("tav: INFO: CTS has been disabled 8.64[0+100]\n"), 1u);
	cts_clear_error(cts);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
}

} // namespace
