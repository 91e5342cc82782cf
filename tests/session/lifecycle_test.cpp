// Session creation, start and stop: what a start builds and publishes, what every failure leaves
// (nothing, except a change-tracking record that was published), and how change-tracking records
// live on between sessions.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_loop.h"
#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "machine/disks.h"
#include "machine/mount.h"

namespace {

using namespace life;

class Lifecycle : public life_test {
protected:
	// A mounted RAM disk and an agent with the default submit function handed in.
	dev_t mounted(const char *name, unsigned int blocksize = 4096, u64 bytes = 8 << 20)
	{
		machine_disk *d = disk(name, bytes);
		disks_.push_back(d);
		dev_t dev = disk_devt(d, 0);
		mnt_ = mount(dev, blocksize);
		return dev;
	}
	std::vector<machine_disk *> disks_;
	life_mount *mnt_ = nullptr;
};

TEST_F(Lifecycle, AStartAnswersItsSessionAndAStopUndoesItLeavingOnlyTheTracking)
{
	struct {
		int mode;
		bool tracked;
	} cases[] = {{CHANGE_TRACKING | USER_SPACE_FILE, true}, {USER_SPACE_FILE, false}};
	life_agent *a = agent();
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.mode);
		std::string name = "disk" + std::to_string(n++);
		dev_t dev = mounted(name.c_str());
		machine_disk *d = disks_.back();
		size_t records_before = records().size();

		snap_shot_request req = life_agent::request(dev, backing(name));
		req.mode = c.mode;
		printk_capture log;
		time64_t before = ktime_get_real_seconds();
		ASSERT_EQ(a->start(req).rc, 0);
		time64_t after = ktime_get_real_seconds();
		EXPECT_EQ(req.id, 1) << "the lowest free number";
		EXPECT_EQ(req.mode, c.mode | SESSION_STARTED);
		EXPECT_EQ(req.active_sessions, 1);
		// The coarse clock may lag the precise one by up to a tick.
		EXPECT_GE((time64_t)req.time, before - 1);
		EXPECT_LE((time64_t)req.time, after);
		EXPECT_LT(req.nsec_get_freez, 1000000000u);
		EXPECT_LT(req.nsec_froze, 1000000000u);
		EXPECT_GE(req.sec_froze * 1000000000u + req.nsec_froze, req.sec_get_freez * 1000000000u + req.nsec_get_freez)
			<< "the frozen time includes the freeze";
		EXPECT_TRUE(log.contains("tav: INFO: starting new session on device:" + dev_text(dev) + ".\n"));
		EXPECT_TRUE(log.contains("tav: INFO: session started for device:" + dev_text(dev) + " with session id: tav1\n"));
		EXPECT_EQ(mnt_->freezes(), 1);

		std::vector<struct cow_session *> l = listed();
		ASSERT_EQ(l.size(), 1u);
		struct cow_session *cs = l[0];
		EXPECT_EQ(cs->clone_id, 1);
		EXPECT_EQ(cs->snap_info->snap_time, req.time);
		EXPECT_EQ(counted(), 1);
		EXPECT_TRUE(intercepted(d));
		ASSERT_NE(get_blkdev_replica(1), nullptr);
		EXPECT_EQ(get_blkdev_replica(1)->cs, cs);
		EXPECT_EQ(cs->cts != nullptr, c.tracked);
		EXPECT_EQ(records().size(), records_before + (c.tracked ? 1 : 0));

		snap_shot_request reply;
		ASSERT_EQ(a->stop(1, &reply).rc, 0);
		EXPECT_EQ(std::string(reply.backing_file), backing(name) + ".cow_tav1");
		EXPECT_EQ(reply.active_sessions, 0);
		EXPECT_TRUE(log.contains("tav: INFO: stopping tav session tav1.\n"));
		EXPECT_TRUE(log.contains("tav: INFO: tav session tav1 stopped.\n"));
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(counted(), 0);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
		EXPECT_EQ(intercepted(d), c.tracked) << "a tracked disk stays intercepted through its record";
		EXPECT_EQ(records().size(), records_before + (c.tracked ? 1 : 0));
	}
}

TEST_F(Lifecycle, ANewSessionTakesItsGeometryFromTheMountAndItsNamesFromTheRequest)
{
	// Two running sessions take the numbers 1 and 2: the next name carries 3.
	life_agent *a = agent();
	dev_t busy = mounted("busy");
	for (int i = 0; i < 2; i++) {
		snap_shot_request req = life_agent::request(busy, backing("busy" + std::to_string(i)));
		ASSERT_EQ(a->start(req).rc, 0);
	}

	// Geometry only: big sparse disks, not filled.
	machine_disk *big = ramdisk_create("big", 0, 0, 1ull << 30);
	machine_disk *parted = ramdisk_create("parted", 0, 0, 64 << 20);
	ASSERT_TRUE(big && parted);
	ASSERT_EQ(disk_add_partition(parted, 1, 2048, 100000), 0);
	struct {
		dev_t dev;
		unsigned int blocksize;
		u64 bits;
		unsigned int chunk_len;
		int first_minor;
	} cases[] = {
		{disk_devt(big, 0), 4096, 262145, 32, (int)MINOR(disk_devt(big, 0))},
		{disk_devt(parted, 1), 1024, 100000 * 512 / 1024 + 1, 128, (int)MINOR(disk_devt(parted, 0))},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.blocksize);
		life_mount m(c.dev, c.blocksize);
		ASSERT_TRUE(m.ok());

		snap_shot_request req = life_agent::request(c.dev, "/b/x", CHANGE_TRACKING | USER_SPACE_FILE);
		memset(req.device_name, 'n', sizeof(req.device_name)); // no terminator
		memset(req.device_path, 'p', sizeof(req.device_path));
		memset(req.backing_dev, 'q', sizeof(req.backing_dev));
		req.bfree = 777;
		struct mem_stats before = mem_stats_now();

		down(&workLock);
		struct cow_session *cs = new_cow_session(&req);
		ASSERT_NE(cs, nullptr);
		EXPECT_EQ(cs->dev, c.dev);
		EXPECT_EQ(cs->major, (int)MAJOR(c.dev));
		EXPECT_EQ(cs->first_minor, c.first_minor);
		EXPECT_EQ(cs->blk_size, c.blocksize);
		EXPECT_EQ(cs->chunk_len, c.chunk_len);
		EXPECT_EQ(cs->copying->bits, c.bits);
		EXPECT_EQ(cs->cowed->bits, c.bits);
		EXPECT_EQ(cs->reading->bits, c.bits);
		EXPECT_EQ(cs->hw_sector_size, 4096u);
		EXPECT_EQ(cs->mode, CHANGE_TRACKING | USER_SPACE_FILE);
		EXPECT_EQ(cs->bfree, 777u);
		EXPECT_EQ(cs->clone_id, 0);
		EXPECT_EQ(std::string(cs->other_info->backing_file), "/b/x.cow_tav3");
		EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n'));
		EXPECT_EQ(std::string(cs->other_info->device_path), std::string(4095, 'p'));
		EXPECT_EQ(std::string(cs->other_info->backing_device), std::string(4095, 'q'));
		// Made, but on no list and intercepting nothing.
		ASSERT_NE(cs->cts, nullptr);
		EXPECT_EQ(atomic_read(&cs->cts->started), 0);
		EXPECT_EQ(cs->cts->start_sect, cs->bdev->bd_start_sect);
		EXPECT_EQ(cs->cts->ssb, cs->ssb);
		EXPECT_EQ(atomic_read(&cs->ssb->count), 2) << "the session's and its record's";
		EXPECT_EQ(atomic_read(&cs->ssb->mapped), 0);
		EXPECT_EQ(records().size(), 1u) << "only the busy disk's";
		EXPECT_EQ(disk_gendisk(c.dev == cases[0].dev ? big : parted)->fops->submit_bio, nullptr);

		// The control commands stop and put a session whose start failed; for one never
		// started that gives everything back, its unpublished record included.
		printk_capture log;
		EXPECT_EQ(stop_cow_session(cs), 0);
		put_cow_session(cs);
		up(&workLock);
		EXPECT_TRUE(log.contains("tav: ERROR: [0] not found in replicas\n"));
		struct mem_stats now = mem_stats_now();
		EXPECT_EQ(now.kmalloc_objects, before.kmalloc_objects);
		EXPECT_EQ(now.cache_objects, before.cache_objects);
		EXPECT_EQ(now.pages, before.pages);
		EXPECT_EQ(m.unmount(), 0);
	}
	EXPECT_EQ(a->stop(1).rc, 0);
	EXPECT_EQ(a->stop(2).rc, 0);
}

TEST_F(Lifecycle, OnlyADeviceWithAMountedFileSystemCanBeSnapshotted)
{
	life_agent *a = agent();
	machine_disk *d = disk("bare", 4 << 20);
	dev_t bare = disk_devt(d, 0);
	struct block_device *held = blkdev_get_by_dev(bare, FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(held));
	int openers = held->bd_openers;

	struct {
		dev_t dev;
		std::string reason;
	} cases[] = {
		{bare, "tav: ERROR: please check that the device " + dev_text(bare) + " is mounted!\n"},
		{MKDEV(250, 3), "tav: ERROR: could not get block device info for (250,3), please check that the device is "
				"mounted: -6\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.reason);
		snap_shot_request req = life_agent::request(c.dev, backing("b"));
		printk_capture log;
		life_call r = a->start(req);
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(r.err, EPERM);
		EXPECT_EQ(errors(log), (std::vector<std::string>{c.reason, "tav: ERROR: could not create new session for device:" +
											    dev_text(c.dev) + ".\n"}));
		EXPECT_EQ(req.active_sessions, 0) << "the record comes back on a refusal too";
		EXPECT_EQ(req.mode & SESSION_STARTED, 0);
	}
	EXPECT_EQ(held->bd_openers, openers) << "the device was closed again";
	blkdev_put(held, FMODE_READ);
}

// Every allocation of a start fails in turn, n = 1, 2, ..., until one falls after the new
// session was made (the start proper: flushes, freeze, publication, the next test's subject).
// Each is refused with its own reason and leaves nothing; every reason is met on the way.
TEST_F(Lifecycle, EveryAllocationFailureOfANewSessionIsReportedAndLeavesNothing)
{
	life_agent *a = agent();
	dev_t dev = mounted("alloc");
	machine_disk *d = disks_.back();
	std::string at = dev_text(dev);
	const std::string created = "tav: ERROR: could not create new session for device:" + at + ".\n";
	std::vector<std::string> reasons = {
		"could not allocate new cow session for " + at + ".\n",
		"could not allocate error message storage!\n",
		"cound not allocate thread info storage for " + at + ".\n",
		"could not allocate snap info storage for " + at + ".\n",
		"could not allocate other info storage for " + at + ".\n",
		"could not get saved submit_bio container for device!\n",
		"could not allocate the bio set pool!\n",
		"could not create em for " + at + ".\n",
		"could not create copying spbm for " + at + ".\n",
		"could not create cowed spbm for " + at + ".\n",
		"could not create reading spbm for " + at + ".\n",
		"could not allocate io thread info for " + at + ".\n",
		"could not create new change tracking session for device:" + at + ".\n",
	};
	std::vector<int> met(reasons.size(), 0);
	bool made = false;
	for (unsigned long n = 1; n <= 1000 && !made; n++) {
		SCOPED_TRACE("allocation " + std::to_string(n));
		struct mem_stats before = mem_stats_now();
		snap_shot_request req = life_agent::request(dev, backing("alloc"));
		printk_capture log;
		fault_loop::nth_fault fault(FAULT_ALLOC, n);
		life_call r = a->start(req);
		unsigned long fired = fault.disarm();
		if (log.count_containing("tav: INFO: starting new session") > 0) {
			made = true;
			if (r.rc == 0) {
				EXPECT_EQ(a->stop(req.id).rc, 0);
			}
			break;
		}
		ASSERT_EQ(fired, 1u) << "a start refused without a fault";
		SCOPED_TRACE("failed at " + fault.site());
		EXPECT_EQ(r.rc, -1);
		std::vector<std::string> errs = errors(log);
		// The command's own copy of the request comes first: no session is begun without it.
		if (errs != std::vector<std::string>{"tav: ERROR: Could not allocate kernel snapshot request.\n"}) {
			// The reason, perhaps after the line of the helper that met the failure, and
			// the refusal.
			ASSERT_GE(errs.size(), 2u) << ::testing::PrintToString(errs);
			EXPECT_EQ(errs.back(), created);
			int known = 0;
			for (size_t i = 0; i < reasons.size(); i++) {
				if (errs[errs.size() - 2] == "tav: ERROR: " + reasons[i]) {
					met[i]++;
					known++;
				}
			}
			EXPECT_EQ(known, 1) << ::testing::PrintToString(errs);
		}
		EXPECT_TRUE(listed().empty());
		EXPECT_TRUE(records().empty());
		EXPECT_FALSE(intercepted(d));
		struct mem_stats now = mem_stats_now();
		EXPECT_EQ(now.kmalloc_objects, before.kmalloc_objects);
		EXPECT_EQ(now.cache_objects, before.cache_objects);
		EXPECT_EQ(now.caches, before.caches);
		EXPECT_EQ(now.pages, before.pages);
	}
	EXPECT_TRUE(made) << "the loop never got past the new session";
	for (size_t i = 0; i < reasons.size(); i++)
		EXPECT_GT(met[i], 0) << "never refused with: " << reasons[i];
	// And nothing stands in the way of the next start.
	snap_shot_request req = life_agent::request(dev, backing("alloc"));
	ASSERT_EQ(a->start(req).rc, 0);
	EXPECT_EQ(a->stop(req.id).rc, 0);
}

TEST_F(Lifecycle, AStartRefusedAfterTheRedirectionKeepsItsPublishedTrackingRecord)
{
	life_agent *a = agent();
	dev_t dev = mounted("late");
	machine_disk *d = disks_.back();
	std::string at = dev_text(dev);
	struct {
		const char *what;
		int mode;
		const char *fault_site; // an allocation made to fail, or none
		std::string reason;
	} cases[] = {
		{"no user-space file", CHANGE_TRACKING, nullptr, "tav: ERROR: Error: USER_SPACE_FILE was not set!\n"},
		{"no snapshot device", CHANGE_TRACKING | USER_SPACE_FILE, "clone_setup",
		 "tav: ERROR: could not set up clone device for device " + at + "\n"},
	};
	struct ct_session *record = nullptr;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.fault_site) {
			struct fault_rule r;
			r.kind = FAULT_ALLOC;
			r.site = c.fault_site;
			fault_arm(r);
		}
		snap_shot_request req = life_agent::request(dev, backing("late"));
		req.mode = c.mode;
		printk_capture log;
		EXPECT_EQ(a->start(req).rc, -1);
		fault_reset();
		EXPECT_TRUE(log.contains(c.reason));
		EXPECT_TRUE(log.contains("tav: ERROR: could not start new session for device:" + at + ".\n"));
		EXPECT_TRUE(log.contains("tav: ERROR: [0] not found in replicas\n")) << "stop finds no snapshot device";
		EXPECT_EQ(req.id, 0);
		EXPECT_EQ(req.active_sessions, 0);
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(counted(), 0);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
		// Tracking goes on although the session failed: the record is listed, started, holds
		// its own mapping, and the disk stays intercepted.
		std::vector<struct ct_session *> recs = records();
		ASSERT_EQ(recs.size(), 1u);
		if (record) {
			EXPECT_EQ(recs[0], record) << "the same record is used again";
		}
		record = recs[0];
		EXPECT_EQ(atomic_read(&record->started), 1);
		EXPECT_EQ(atomic_read(&record->mapped), 1);
		EXPECT_EQ(atomic_read(&record->ssb->mapped), 1) << "the session's own mapping was dropped by its stop";
		EXPECT_TRUE(intercepted(d));
	}
	snap_shot_request req = life_agent::request(dev, backing("late"));
	ASSERT_EQ(a->start(req).rc, 0);
	EXPECT_EQ(records(), std::vector<struct ct_session *>{record});
	EXPECT_EQ(a->stop(req.id).rc, 0);
}

// The mended fault: a change-tracking record made for a session whose start fails before it is
// published used to stay behind, on no list, holding a count reference on the disk's entry for
// nobody. The stop that follows every failed start now frees it.
TEST_F(Lifecycle, ARecordMadeForAStartThatFailsBeforeItIsPublishedIsFreed)
{
	life_agent *a = agent();
	dev_t dev = mounted("frz");
	machine_disk *d = disks_.back();
	struct mem_stats before = mem_stats_now();

	mnt_->fail_next_freeze(-EIO);
	snap_shot_request req = life_agent::request(dev, backing("frz"));
	printk_capture log;
	EXPECT_EQ(a->start(req).rc, -1);
	// The failed freeze has no message of its own; the stop after it undoes no redirection.
	EXPECT_EQ(errors(log), (std::vector<std::string>{
				       "tav: ERROR: could not start new session for device:" + dev_text(dev) + ".\n",
				       "tav: ERROR: [0] not found in replicas\n"}));
	EXPECT_TRUE(records().empty());
	EXPECT_EQ(find_ssb(disk_gendisk(d)), nullptr);
	EXPECT_FALSE(intercepted(d));
	EXPECT_EQ(counted(), 0);
	struct mem_stats now = mem_stats_now();
	EXPECT_EQ(now.kmalloc_objects, before.kmalloc_objects) << "the record and the disk's entry are gone";

	// A record that an earlier session published is not the failed start's to free.
	snap_shot_request ok = life_agent::request(dev, backing("frz"));
	ASSERT_EQ(a->start(ok).rc, 0);
	ASSERT_EQ(a->stop(ok.id).rc, 0);
	ASSERT_EQ(records().size(), 1u);
	struct ct_session *record = records()[0];
	mnt_->fail_next_freeze(-EIO);
	EXPECT_EQ(a->start(req).rc, -1);
	EXPECT_EQ(records(), std::vector<struct ct_session *>{record});
	EXPECT_EQ(atomic_read(&record->started), 1);
	EXPECT_TRUE(intercepted(d));
}

TEST_F(Lifecycle, TheNextSessionOfARegionReusesItsRecordAndClearsItsMissedWrite)
{
	life_agent *a = agent();
	machine_disk *d = disk("parts", 16 << 20, 3, 2048, 8192);
	dev_t part = disk_devt(d, 1);
	life_mount *m = mount(part, 1024);
	ASSERT_TRUE(m->ok());

	snap_shot_request req = life_agent::request(part, backing("p"));
	printk_capture log;
	ASSERT_EQ(a->start(req).rc, 0);
	EXPECT_TRUE(log.contains("tav: INFO: using parent block device for mapping\n"));
	EXPECT_TRUE(log.contains("tav: INFO: no earlier mapping found. starting mapping\n"));
	ASSERT_EQ(a->stop(req.id).rc, 0);
	ASSERT_EQ(records().size(), 1u);
	struct ct_session *record = records()[0];
	EXPECT_EQ(record->dev, part);
	EXPECT_EQ(record->start_sect, 2048u);
	EXPECT_EQ(record->nr_sects, 8192u);

	EXPECT_EQ(a->command_arg(IOCTL_ERROR_CTS, 0).rc, 0);
	EXPECT_EQ(atomic_read(&record->missed_write), 1);

	printk_capture again;
	snap_shot_request req2 = life_agent::request(part, backing("p2"));
	ASSERT_EQ(a->start(req2).rc, 0);
	EXPECT_TRUE(again.contains("tav: INFO: mapping unchanged\n")) << "the record kept the disk redirected";
	EXPECT_EQ(records(), std::vector<struct ct_session *>{record});
	EXPECT_EQ(atomic_read(&record->missed_write), 0);
	EXPECT_EQ(listed()[0]->cts, record);
	EXPECT_EQ(atomic_read(&record->ssb->mapped), 2) << "the record's and the session's";
	EXPECT_EQ(a->stop(req2.id).rc, 0);
}

TEST_F(Lifecycle, ARecordWhoseEntryTheDiskLostMovesToTheCurrentEntryAndIsMarkedBroken)
{
	life_agent *a = agent();
	dev_t dev = mounted("stale");
	machine_disk *d = disks_.back();
	snap_shot_request req = life_agent::request(dev, backing("s"));
	ASSERT_EQ(a->start(req).rc, 0);
	ASSERT_EQ(a->stop(req.id).rc, 0);
	struct ct_session *record = records()[0];
	struct saved_sb *old_entry = record->ssb;

	// The disk loses its interception behind the record's back: its entry leaves the hash and
	// the record no longer holds a mapping on it; only its count reference is left.
	down(&workLock);
	ASSERT_EQ(unset_sb(old_entry), 0);
	atomic_set(&record->mapped, 0);
	up(&workLock);
	ASSERT_FALSE(intercepted(d));
	ASSERT_EQ(atomic_read(&old_entry->count), 1);

	printk_capture log;
	snap_shot_request req2 = life_agent::request(dev, backing("s2"));
	ASSERT_EQ(a->start(req2).rc, 0);
	EXPECT_TRUE(log.contains("tav: INFO: Found old chage tracking with stale ssb!\n"));
	EXPECT_TRUE(log.contains("tav: INFO: Attempting to unmapp stale ssb!\n"));
	EXPECT_EQ(log.count_containing("tav: INFO: CTS has been disabled"), 1u);
	struct cow_session *cs = listed()[0];
	EXPECT_EQ(record->ssb, cs->ssb);
	EXPECT_NE(cs->ssb, old_entry) << "a new entry; the old one was freed with its last reference";
	EXPECT_EQ(atomic_read(&record->mapped), 1) << "start took the record's mapping on the new entry";
	EXPECT_EQ(atomic_read(&cs->ssb->mapped), 2);
	EXPECT_EQ(atomic_read(&record->missed_write), 0) << "and the start cleared the mark";
	EXPECT_TRUE(intercepted(d));
	EXPECT_EQ(a->stop(req2.id).rc, 0);
	EXPECT_TRUE(intercepted(d));
}

// Waits (by progress, not by time) until done() holds.
template <typename F> void wait_until(F done)
{
	while (!done())
		std::this_thread::yield();
}

// The mended fault: the first mapping of a disk used to swap its table before the entry joined
// its bucket, and a read passing through the handler in between found no entry and switched the
// interception off behind a start that then succeeded. The start parks on the whole disk's
// bd_fsfreeze_mutex (its session is a partition's, so its own freeze takes another one) right
// before the swap, and on session_list_lock right after it.
TEST_F(Lifecycle, AReadDuringADisksFirstMappingPassesAndLeavesTheInterceptionOn)
{
	life_agent *a = agent();
	machine_disk *d = disk("first", 16 << 20, 3, 2048, 8192);
	dev_t part = disk_devt(d, 1);
	ASSERT_TRUE(mount(part, 4096)->ok());
	std::vector<unsigned char> before = device_bytes(part, 0, 8192);
	struct block_device *whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(whole));
	const struct block_device_operations *original = disk_gendisk(d)->fops;

	printk_capture log;
	mutex_lock(&whole->bd_fsfreeze_mutex);
	snap_shot_request req = life_agent::request(part, backing("first"));
	std::future<long> started = std::async(std::launch::async, [&] { return a->start(req).rc; });
	wait_until([&] { return log.contains("tav: INFO: no earlier mapping found. starting mapping\n"); });
	struct saved_sb *ssb = find_ssb(disk_gendisk(d));
	EXPECT_NE(ssb, nullptr) << "the entry is findable before the table can carry a bio";
	if (ssb)
		EXPECT_EQ(ssb->fops_orig, original);
	EXPECT_FALSE(intercepted(d));

	down(&session_list_lock);
	mutex_unlock(&whole->bd_fsfreeze_mutex);
	wait_until([&] { return intercepted(d); });
	EXPECT_EQ(device_bytes(part, 0, 8192), before) << "a read through the handler before the publication";
	EXPECT_TRUE(intercepted(d));
	up(&session_list_lock);

	ASSERT_EQ(started.get(), 0);
	EXPECT_EQ(log.count_containing("Could not find saved submit_bio"), 0u);
	EXPECT_EQ(log.count_containing("failed to get default request fn"), 0u);
	ASSERT_EQ(listed().size(), 1u);
	struct cow_session *cs = listed()[0];
	EXPECT_FALSE(is_error(cs));
	EXPECT_TRUE(intercepted(d));
	// Writes are still preserved: the first write of a block queues its copy.
	std::vector<unsigned char> data = life_pattern(77, 4096);
	ASSERT_EQ(mount_write(mounts_.back()->mount(), 0, data.data(), data.size()), 4096);
	EXPECT_TRUE(spbm_check_bit(cs->cowed, 0));
	EXPECT_EQ(a->stop(req.id).rc, 0);
	blkdev_put(whole, FMODE_READ);
}

// A bio with nowhere to go on (a request-queue disk, and no default submit function handed in)
// switches the interception off while a start is between its redirection and its publication:
// the start must fail rather than leave a session that protects nothing.
TEST_F(Lifecycle, AStartDuringWhichTheInterceptionIsSwitchedOffFails)
{
	life_agent *a = agent({}, false);
	default_request_fn = nullptr; // as a module loaded afresh has it
	dev_t dev = mounted("nopath");
	machine_disk *d = disks_.back();

	printk_capture log;
	down(&session_list_lock);
	snap_shot_request req = life_agent::request(dev, backing("nopath"));
	std::future<long> started = std::async(std::launch::async, [&] { return a->start(req).rc; });
	wait_until([&] { return intercepted(d); });
	std::future<std::vector<unsigned char>> read =
		std::async(std::launch::async, [&] { return device_bytes(dev, 0, 4096); });
	wait_until([&] { return !intercepted(d); });
	up(&session_list_lock);

	long rc = started.get();
	EXPECT_EQ(rc, -1) << "the start succeeded with the interception off";
	EXPECT_EQ(read.get().size(), 4096u);
	EXPECT_TRUE(log.contains("tav: ERROR: failed to get default request fn for device, incrementals would fail\n"));
	EXPECT_TRUE(log.contains("tav: ERROR: interception of device " + dev_text(dev) +
				 " was switched off while the session started\n"));
	EXPECT_TRUE(log.contains("tav: ERROR: could not start new session for device:" + dev_text(dev) + ".\n"));
	if (rc == 0)
		a->stop(req.id);
	EXPECT_TRUE(listed().empty());
	EXPECT_EQ(counted(), 0);
	EXPECT_EQ(find_ssb(disk_gendisk(d)), nullptr) << "nothing is left intercepting the disk";
}

TEST_F(Lifecycle, CopiesQueuedForASessionThatNeverGotAThreadAreEndedByItsStop)
{
	life_agent *a = agent();
	dev_t dev = mounted("nothread");
	snap_shot_request req = life_agent::request(dev, backing("n"));
	ASSERT_EQ(a->start(req).rc, 0);
	struct cow_session *cs = by_id(req.id);
	ASSERT_NE(cs, nullptr);

	// Writes through the mount make copies; with no IO thread they stay queued.
	std::vector<unsigned char> data = life_pattern(9, 3 * 4096);
	ASSERT_EQ(mount_write(mnt_->mount(), 4096, data.data(), data.size()), (ssize_t)data.size());
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 3);
	printk_capture log;
	EXPECT_EQ(a->stop(req.id).rc, 0);
	EXPECT_TRUE(log.contains("tav: INFO: tav session tav1 stopped.\n"));
	// The fixture finds no bio and no page left.
}

TEST(TimeDiff, TheDifferenceBorrowsASecondWhenTheNanosecondsWouldGoNegative)
{
	struct {
		struct timespec64 start, end, diff;
	} cases[] = {
		{{10, 900000000}, {12, 100000000}, {1, 200000000}},
		{{10, 100000000}, {12, 900000000}, {2, 800000000}},
		{{5, 0}, {5, 0}, {0, 0}},
		{{5, 999999999}, {6, 0}, {0, 1}},
	};
	for (auto &c : cases) {
		struct timespec64 d;
		calcTimeDiff(&c.start, &c.end, &d);
		EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
		EXPECT_EQ(d.tv_nsec, c.diff.tv_nsec);
	}
}

} // namespace
