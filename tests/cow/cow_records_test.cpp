// Change records: what a write is recorded as, the readers' wait and verdict, the flushes, and
// the control-device commands that take records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/syscalls.h"

namespace {

// Drives the change-record queue from both ends: writes go in, readers take them out oldest first,
// and each answer carries a verdict on whether tracking missed a write. Records come either from
// real bios sent to a partitioned RAM disk with a session, or from hand-made bios passed straight
// to record_change. They leave through the ioctl functions directly or through an opened control
// device. The queue, its length, the release counter and the list of tracking records are global,
// so looping tests drain or reset them between cases. A take that asks for more than is queued
// sleeps, so a release, a signal or more writes must end it.
class CowRecords : public cow_test {
protected:
	// The device references go back before the base fixture tears down. Tests that never call
	// tracked_partition leave both pointers null, and a failed open leaves an error pointer, so
	// neither may reach blkdev_put.
	void TearDown() override
	{
		if (part && !IS_ERR(part))
			blkdev_put(part, FMODE_READ | FMODE_WRITE);
		if (whole && !IS_ERR(whole))
			blkdev_put(whole, FMODE_READ | FMODE_WRITE);
		cow_test::TearDown();
	}
	// A RAM disk with partition 1 at disk sector 2048, tracked by a session.
	test_session *tracked_partition()
	{
		d = ramdisk_create("ramr", 0, 0, 16 << 20);
		EXPECT_TRUE(d);
		// The disk has 16 MiB / 512 = 32768 sectors and the partition covers 2048..18431, so disk
		// sector 4096 is partition sector 2048.
		EXPECT_EQ(disk_add_partition(d, 1, 2048, 16384), 0);
		whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
		part = blkdev_get_by_dev(disk_devt(d, 1), FMODE_READ | FMODE_WRITE, nullptr);
		return start_session(disk_devt(d, 1), {4096, true});
	}
	// Takes up to size records in the second form and trims the result to the count returned. It
	// blocks while fewer than size are queued, so callers pass the queue length or raise a release
	// first. The -1 fields show whether the call filled them in; out receives the request as the
	// call left it.
	std::vector<change_record_usr_v2> take_v2(int size, change_recrod_request_v2 *out = nullptr)
	{
		change_recrod_request_v2 crr = {size, -1, -1, 0, nullptr};
		std::vector<change_record_usr_v2> v(size > 0 ? size : 0);
		int n = ioctl_get_changed_records_v2(&crr, v.data());
		EXPECT_GE(n, 0);
		v.resize(n);
		if (out)
			*out = crr;
		return v;
	}
	// Skips write interception and hands record_change a bio directly. The recorded device comes
	// from cts, not from the bio, which is why this also works while whole is null. The bio is
	// released at once, before any reader takes the record.
	void record(struct ct_session *cts, unsigned int opf, sector_t sector, unsigned int bytes)
	{
		struct bio *bio = fake_bio(whole, opf, sector, bytes);
		record_change(cts, bio, 0);
		bio_put(bio);
	}
	// Waits until t sleeps interruptibly (in the readers' wait).
	static void wait_sleeping(struct task_struct *t)
	{
		// There is no timeout, so the caller must have left the queue short enough that t really
		// has to wait.
		while (task_state(t) != TASK_INTERRUPTIBLE)
			schedule_timeout_uninterruptible(1);
	}

	machine_disk *d = nullptr;
	struct block_device *whole = nullptr, *part = nullptr;
};

TEST_F(CowRecords, WritesAreRecordedRelativeToTheTrackedDevice)
{
	test_session *s = tracked_partition();
	ASSERT_TRUE(s);
	std::vector<unsigned char> data(4096, 1);
	const dev_t p = disk_devt(d, 1);
	change_recrod_request_v2 crr;
	// A size of 0 returns without waiting and still delivers a verdict. Taking it here uses up the
	// new record's initial 0, so the 1 checked at the end speaks for the writes below.
	EXPECT_EQ(take_v2(0, &crr).size(), 0u);
	EXPECT_EQ(crr.tracking, 0) << "a new record has no history to vouch for";
	// Through the whole disk at disk sector 4096, through the partition, an empty flush, a
	// 1 MiB discard and write-zeroes.
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, 4096, 4096, data.data()), 0);
	ASSERT_EQ(do_bio(part, REQ_OP_WRITE, 100, 4096, data.data()), 0);
	// An empty flush is not moved by the partition remap: it carries the sector it was given.
	ASSERT_EQ(do_bio(whole, REQ_OP_WRITE | REQ_PREFLUSH, 2048 + 50, 0), 0);
	ASSERT_EQ(do_bio(part, REQ_OP_DISCARD, 4096, 1 << 20), 0);
	ASSERT_EQ(do_bio(part, REQ_OP_WRITE_ZEROES, 8192, 1 << 20), 0);
	// A read is never recorded.
	ASSERT_EQ(do_bio(part, REQ_OP_READ, 0, 4096), 0);

	// Expected values count from the partition start: disk sector 4096 - 2048 = 2048, and the
	// flush at 2048 + 50 gives 50 with no length. 4096 bytes are 8 sectors and 1 MiB is 2048.
	struct expect {
		sector_t start, num;
	} want[] = {{2048, 8}, {100, 8}, {50, 0}, {4096, 2048}, {8192, 2048}};
	std::vector<change_record_usr_v2> got = take_v2(5, &crr);
	ASSERT_EQ(got.size(), 5u);
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].major, MAJOR(p));
		EXPECT_EQ(got[i].minor, MINOR(p));
		EXPECT_EQ(got[i].start_sector, want[i].start);
		EXPECT_EQ(got[i].num_sectors, want[i].num);
	}
	EXPECT_EQ(crr.tracking, 1);
	// Had the read been recorded, it would be left behind as a sixth entry.
	EXPECT_EQ(crr.inqueue, 0);
}

TEST_F(CowRecords, SectorCountsRoundUpAndDeviceNumbersAreCutOnlyInTheFirstForm)
{
	// Device numbers above 16 bits, only possible in a record made by hand.
	struct ct_session *cts = make_cts(MKDEV(4095, 0x12345), 0, 1 << 20);
	// Lengths round up to whole 512-byte sectors: 1000 bytes need 2, 513 also need 2, 512 exactly
	// 1, and an empty bio stays at 0.
	struct {
		unsigned int bytes;
		u64 sectors;
	} sizes[] = {{1000, 2}, {512, 1}, {513, 2}, {0, 0}, {1 << 20, 2048}};
	// The same five sizes are queued twice, because a take removes what it returns: the first
	// batch is read in the first form, the second in the v2 form.
	for (auto &c : sizes)
		record(cts, REQ_OP_WRITE, 64, c.bytes);
	for (auto &c : sizes)
		record(cts, REQ_OP_WRITE, 64, c.bytes);

	change_recrod_request crr = {5, -1, -1, 0, nullptr};
	std::vector<change_record_usr> v1(5);
	ASSERT_EQ(ioctl_get_changed_records(&crr, v1.data()), 5);
	EXPECT_EQ(crr.inqueue, 5);
	std::vector<change_record_usr_v2> v2 = take_v2(5);
	ASSERT_EQ(v2.size(), 5u);
	for (int i = 0; i < 5; i++) {
		SCOPED_TRACE(sizes[i].bytes);
		EXPECT_EQ(v1[i].num_sectors, sizes[i].sectors);
		EXPECT_EQ(v2[i].num_sectors, sizes[i].sectors);
		EXPECT_EQ(v1[i].major, 4095u);
		// The first form keeps the low 16 bits of the minor: 0x12345 becomes 0x2345. The major
		// 4095 fits and is unchanged.
		EXPECT_EQ(v1[i].minor, 0x2345u);
		EXPECT_EQ(v2[i].major, 4095u);
		EXPECT_EQ(v2[i].minor, 0x12345u);
		EXPECT_EQ(v2[i].start_sector, 64u);
	}
}

TEST_F(CowRecords, TheWaitEndsOnEnoughRecordsOnAReleaseAndOnASignal)
{
	struct ct_session *cts = make_cts(MKDEV(8, 64), 0, 1 << 20);
	enum how { MORE_RECORDS, UNBLOCK, SIGNAL };
	struct {
		how h;
		int taken, inqueue;
	} cases[] = {{MORE_RECORDS, 10, 0}, {UNBLOCK, 3, 0}, {SIGNAL, 3, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE((int)c.h);
		for (int i = 0; i < 3; i++)
			record(cts, REQ_OP_WRITE, i, 512);
		// Holds -1 until the reader's call returns, which tells a reader still waiting from one
		// that came back with a count.
		std::atomic<int> result{-1};
		change_recrod_request_v2 crr = {10, -1, -1, 0, nullptr};
		struct task_struct *reader = task_start(
			[&]() {
				std::vector<change_record_usr_v2> v(10);
				result = ioctl_get_changed_records_v2(&crr, v.data());
				return 0;
			},
			{});
		wait_sleeping(reader);
		EXPECT_EQ(result, -1) << "the reader waits for 10 records";
		if (c.h == MORE_RECORDS) {
			// Three records are already queued, so seven more reach the ten asked for. The other
			// two endings hand over just the three.
			for (int i = 0; i < 7; i++)
				record(cts, REQ_OP_WRITE, i, 512);
		} else if (c.h == UNBLOCK) {
			EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
		} else {
			send_sig(SIGUSR1, reader, 0);
		}
		// The join must come before the checks on crr, which the reader's call fills in from its
		// own task.
		task_join(reader);
		EXPECT_EQ(result, c.taken);
		EXPECT_EQ(crr.inqueue, c.inqueue);
		EXPECT_EQ(crr.tracking, 1);
		// Asks for exactly what is queued, so it cannot block. It takes nothing when the case went
		// as expected and otherwise keeps leftovers out of the next one.
		take_v2(atomic_read(&record_list_lenght));
	}
	// A release with no reader waiting lets the next reader return at once, however few
	// records are queued; one pass consumes every release raised.
	record(cts, REQ_OP_WRITE, 0, 512);
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	EXPECT_EQ(take_v2(10).size(), 1u);
	// A release left over would let a later take return early with too few records.
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(CowRecords, TheVerdictSaysWhetherAnyStartedTrackingMissedAWrite)
{
	enum setup { INTACT, OWN_BROKEN, OTHER_BROKEN, UNSTARTED_BROKEN, ERROR_CTS, NO_RECORD_MEMORY };
	struct {
		const char *name;
		setup s;
		int tracking;
	} cases[] = {
		{"intact", INTACT, 1},
		{"the record's own tracking broke after it was queued", OWN_BROKEN, 0},
		{"another started device's tracking is broken", OTHER_BROKEN, 0},
		{"a record never started does not count", UNSTARTED_BROKEN, 1},
		{"IOCTL_ERROR_CTS", ERROR_CTS, 0},
		{"a record could not be allocated", NO_RECORD_MEMORY, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct ct_session *mine = make_cts(MKDEV(8, 16), 0, 1 << 20);
		struct ct_session *other = make_cts(MKDEV(8, 32), 0, 1 << 20);
		// Put on the list by hand and never started, with a missed write already set. It is
		// present in each case, so the intact case also shows that it does not spoil the verdict.
		struct ct_session *unstarted = alloc_cts_session();
		atomic_set(&unstarted->missed_write, 1);
		down(&session_list_lock);
		list_add_tail(&unstarted->list, &ct_list_head);
		up(&session_list_lock);

		// Queued before anything breaks, so each case has one record to deliver and the verdict
		// must reflect the state at the time of the take.
		record(mine, REQ_OP_WRITE, 8, 4096);
		printk_capture log;
		switch (c.s) {
		case INTACT:
		case UNSTARTED_BROKEN:
			break;
		case OWN_BROKEN:
			cts_set_error(mine);
			break;
		case OTHER_BROKEN:
			cts_set_error(other);
			break;
		case ERROR_CTS:
			EXPECT_EQ(cow_ioctl(nullptr, nullptr, IOCTL_ERROR_CTS, 0), 0);
			EXPECT_EQ(log.count_containing("tav: INFO: CTS has been disabled"), 2u) << "one line per started record";
			break;
		case NO_RECORD_MEMORY: {
			struct fault_rule r;
			r.kind = FAULT_ALLOC;
			r.cache = "qel_record_cache";
			r.nth = 1;
			// With nth 1 and persistent set, every allocation from this cache fails from the first
			// on, so the retry fails too and the rule fires twice.
			r.persistent = true;
			int id = fault_arm(r);
			record(other, REQ_OP_WRITE, 0, 4096);
			EXPECT_EQ(fault_fired_rule(id), 2u) << "one retry";
			// Memory is available again from here on, so the refusal of the next write can only
			// come from the broken tracking.
			fault_disarm(id);
			EXPECT_TRUE(log.contains("tav: ERROR: record_change Error!\n"));
			EXPECT_EQ(log.count_containing("tav: INFO: CTS has been disabled 8.32[0+1048576]"), 1u);
			// Once broken, a device's writes are not recorded, each logging the error.
			record(other, REQ_OP_WRITE, 0, 4096);
			EXPECT_EQ(log.count("tav: ERROR: record_change Error!\n"), 2u);
			break;
		}
		}
		change_recrod_request_v2 crr;
		// Only the record of mine is queued; the failed writes to other added none.
		EXPECT_EQ(take_v2(1, &crr).size(), 1u);
		EXPECT_EQ(crr.tracking, c.tracking);

		// Reset for the next case: forget the records made here.
		down(&workLock);
		stop_all_cts();
		up(&workLock);
	}
}

// Commands through the control device, with the caller's memory mapped in its process.
class CowRecordCommands : public CowRecords {
protected:
	void SetUp() override
	{
		CowRecords::SetUp();
		ASSERT_EQ(sys_mknod("/dev/tavctl", S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 0)), 0);
		mem = (char *)sys_mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(mem, MAP_FAILED);
	}
	void TearDown() override
	{
		sys_munmap(mem, 1 << 16);
		sys_unlink("/dev/tavctl");
		CowRecords::TearDown();
	}
	// Lays out a request at offset 0 of the mapping and its entries at offset 64. The 0xEE fill
	// makes bytes the handler did not write recognizable. Each call overwrites the previous
	// request and its results, so earlier pointers must be checked before the next call.
	change_recrod_request *req(int size)
	{
		auto *r = (change_recrod_request *)mem;
		memset(mem, 0xEE, 1 << 16);
		r->size = size;
		r->cru = (change_record_usr *)(mem + 64);
		return r;
	}
	change_record_usr *cru() { return (change_record_usr *)(mem + 64); }
	char *mem = nullptr;
};

TEST_F(CowRecordCommands, TakingRecordsThroughTheControlDevice)
{
	tracked_partition();
	struct ct_session *cts = make_cts(MKDEV(8, 64), 0, 1 << 20);
	for (int i = 0; i < 5; i++)
		record(cts, REQ_OP_WRITE, 100 + i, 512);
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	// The partition's new record owes the lack of its history to the first delivery.
	change_recrod_request *first = req(0);
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS, (unsigned long)first), 0);
	EXPECT_EQ(first->tracking, 0);

	// Two of five: the two oldest, and nothing written past the caller's two entries.
	change_recrod_request *r = req(2);
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS, (unsigned long)r), 2);
	EXPECT_EQ(r->size, 2);
	EXPECT_EQ(r->inqueue, 3);
	EXPECT_EQ(r->tracking, 1);
	EXPECT_EQ(cru()[0].start_sector, 100u);
	EXPECT_EQ(cru()[1].start_sector, 101u);
	EXPECT_EQ((unsigned char)((char *)&cru()[2])[0], 0xEE);

	// Size 0 answers at once; the size field of the code is what selects the record form.
	r = req(0);
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS, (unsigned long)r), 0);
	EXPECT_EQ(r->inqueue, 3);
	// Three records remain and four are asked for next; this release makes that call return the
	// three instead of waiting.
	EXPECT_EQ(sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	// The fields were written through the first form, so the cast relies on size and cru lying at
	// the same place in both.
	auto *r2 = (change_recrod_request_v2 *)req(4);
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)r2), 3);
	auto *v2 = (change_record_usr_v2 *)(mem + 64);
	EXPECT_EQ(v2[0].major, 8u);
	EXPECT_EQ(v2[0].minor, 64u);
	EXPECT_EQ(v2[2].start_sector, 104u);
	EXPECT_EQ(v2[3].num_sectors, 0u) << "entries past the records taken are zeroed";

	struct {
		const char *name;
		int size;
		// 1 is the copy of the request into the handler.
		unsigned long nth; // user-copy fault of the handler: 0 none, 2 the request back, 3 the records
		std::string msg;
	} failures[] = {
		{"negative size", -1, 0, "tav: ERROR: Could not allocate cru.\n"},
		{"too large", 1 << 30, 0, "tav: ERROR: Could not allocate cru.\n"},
		{"request not readable", 1, 1, "tav: ERROR: Could not copy request from user space."},
		{"request not writable", 1, 2,
		 "tav: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n"},
		{"records not writable", 1, 3,
		 "tav: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n"},
	};
	for (auto &f : failures) {
		SCOPED_TRACE(f.name);
		// Needed before recording: writes to a device with broken tracking are not recorded, so
		// after a case that broke it the queue would stay empty and a request for one record would
		// wait.
		cts_clear_error(cts);
		record(cts, REQ_OP_WRITE, 7, 512);
		int id = 0;
		if (f.nth) {
			struct fault_rule rule;
			rule.kind = FAULT_USER_COPY;
			rule.site = "handle_get_changed_records";
			rule.nth = f.nth;
			id = fault_arm(rule);
		}
		printk_capture log;
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS, (unsigned long)req(f.size)), -1);
		EXPECT_TRUE(log.contains(f.msg));
		if (id) {
			EXPECT_EQ(fault_fired_rule(id), 1u);
			fault_disarm(id);
		}
		// Records lost on the way back break every started tracking.
		EXPECT_EQ(atomic_read(&cts->missed_write), f.nth >= 2 ? 1 : 0);
		// Removes the record that the early failures left queued.
		take_v2(atomic_read(&record_list_lenght));
	}
	sys_close(fd);
}

TEST_F(CowRecordCommands, TheLastCloseDiscardsTheQueueAndBreaksTracking)
{
	test_session *s = tracked_partition();
	ASSERT_TRUE(s);
	struct ct_session *session_cts = s->cs->cts;
	struct ct_session *queued = make_cts(MKDEV(8, 64), 0, 1 << 20); // has records, no session
	struct ct_session *idle = make_cts(MKDEV(8, 80), 0, 1 << 20);   // neither
	int fd1 = sys_open("/dev/tavctl", O_RDWR);
	int fd2 = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	for (int i = 0; i < 100; i++)
		record(queued, REQ_OP_WRITE, i, 512);

	EXPECT_EQ(sys_close(fd2), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 100) << "another handle is still open";
	EXPECT_EQ(atomic_read(&session_cts->missed_write), 0);

	EXPECT_EQ(sys_close(fd1), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&session_cts->missed_write), 1) << "an active session's tracking";
	EXPECT_EQ(atomic_read(&queued->missed_write), 1) << "a device whose records were discarded";
	// Shows that the close does not simply break every record on the list.
	EXPECT_EQ(atomic_read(&idle->missed_write), 0) << "neither";

	int fd = sys_open("/dev/tavctl", O_RDWR);
	// Ten are asked for while the queue is empty, so the call returns only because the last close
	// left a release raised.
	change_recrod_request *r = req(10);
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS, (unsigned long)r), 0) << "released by the flush";
	EXPECT_EQ(r->inqueue, 0);
	EXPECT_EQ(r->tracking, 0);
	sys_close(fd);
}

} // namespace
