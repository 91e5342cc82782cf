// Mounts, freezing and syncing: writes through the filesystem wait while it is frozen, raw
// device writes do not; a freeze waits for writes in progress, then syncs, then freezes.
// Host headers first: kernel/types.h redefines dev_t.
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/super.h"
#include "machine/hostfs.h"
#include "machine/mount.h"
#include "tests/block/block_test_util.h"

namespace {

// Guards g_log because the callbacks that fill it can run on a task other than the test's, as when
// the "freezer" task calls freeze_bdev.
std::mutex g_log_lock;
std::vector<std::string> g_log;
// The super_operations callbacks get just a super block, so rec_freeze_fs finds the disk whose
// counters it reads through this global; SetUp sets it for each test.
machine_disk *g_disk;

void note(const std::string &s)
{
	std::lock_guard<std::mutex> g(g_log_lock);
	g_log.push_back(s);
}

// Returns a copy made under the lock, so the caller can compare or index it while another task
// appends.
std::vector<std::string> log_now()
{
	std::lock_guard<std::mutex> g(g_log_lock);
	return g_log;
}

// Notes the call and then passes it to the raw filesystem's own sync_fs, so the sync still takes
// place and its result reaches the caller unchanged.
int rec_sync_fs(struct super_block *sb, int wait)
{
	note(wait ? "sync_fs(1)" : "sync_fs(0)");
	return raw_fs_super_ops.sync_fs(sb, wait);
}
// Puts the disk's write count at this moment into the entry, which lets a test prove that a given
// write was finished before the filesystem was frozen.
int rec_freeze_fs(struct super_block *sb)
{
	note("freeze_fs completed=" + std::to_string(disk_stats(g_disk).writes));
	return 0;
}
int rec_unfreeze_fs(struct super_block *sb)
{
	note("unfreeze_fs");
	return 0;
}
void rec_put_super(struct super_block *sb) { note("put_super"); }

// The initializer is positional, so the entries must keep the member order of struct
// super_operations; the two nullptr slots are operations that are not recorded.
const struct super_operations rec_ops = {rec_put_super, rec_sync_fs, nullptr, rec_freeze_fs, nullptr, rec_unfreeze_fs};

class BlockFreeze : public block_test {
protected:
	void SetUp() override
	{
		block_test::SetUp();
		g_log.clear();
		g_disk = d_ = ramdisk_create("ramfs", 0, 0, 4 << 20);
		ASSERT_TRUE(d_);
		// The 4 MiB disk has 8192 sectors; partition 1 covers sectors 2048 to 6143, so offsets
		// seen through m_ and bdev_ start 1 MiB into the disk.
		ASSERT_EQ(disk_add_partition(d_, 1, 2048, 4096), 0);
		int err = 0;
		m_ = mount_dev(disk_devt(d_, 1), 4096, &rec_ops, nullptr, &err);
		ASSERT_TRUE(m_) << err;
		// A separate open of the partition, which outlives the mount and lets a test look at the
		// device after umount_dev.
		bdev_ = open_dev(disk_devt(d_, 1));
	}
	// Both pointers are checked because a failed ASSERT in SetUp can leave them null, and a test
	// that unmounts by itself sets m_ to nullptr to prevent a second umount here.
	void TearDown() override
	{
		if (bdev_)
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
		if (m_) {
			EXPECT_EQ(umount_dev(m_), 0);
		}
		block_test::TearDown();
	}
	// Reads through the block device and not the mount, so it shows what has reached the device
	// and works while the filesystem is frozen.
	unsigned char byte_at(loff_t pos)
	{
		unsigned char b = 0;
		EXPECT_EQ(blkdev_rw(bdev_, false, &b, 1, pos), 1);
		return b;
	}
	machine_disk *d_ = nullptr;
	struct machine_mount *m_ = nullptr;
	struct block_device *bdev_ = nullptr;
};

TEST_F(BlockFreeze, mount_attaches_a_superblock)
{
	struct super_block *sb = mount_super(m_);
	EXPECT_EQ(bdev_->bd_super, sb);
	EXPECT_EQ(sb->s_bdev, bdev_);
	EXPECT_EQ(sb->s_blocksize, 4096u);
	EXPECT_EQ(sb->s_blocksize_bits, 12);

	int err = 0;
	EXPECT_EQ(mount_dev(disk_devt(d_, 1), 4096, nullptr, nullptr, &err), nullptr);
	EXPECT_EQ(err, -EBUSY) << "mounted already";
	// A block size of 1000 is refused, here on the whole disk, which has no mount of its own that
	// could give -EBUSY first.
	EXPECT_EQ(mount_dev(disk_devt(d_), 1000, nullptr, nullptr, &err), nullptr);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(mount_dev(MKDEV(8, 15), 1024, nullptr, nullptr, &err), nullptr);
	EXPECT_EQ(err, -ENXIO);

	char data[3] = {1, 2, 3};
	// Offset 5000 is neither block nor sector aligned: it is byte 904 of the second 4096-byte
	// block. The raw read at 5002 below must find the third byte, 3.
	EXPECT_EQ(mount_write(m_, 5000, data, 3), 3);
	char got[3] = {};
	EXPECT_EQ(mount_read(m_, 5000, got, 3), 3);
	EXPECT_EQ(memcmp(got, data, 3), 0);
	EXPECT_EQ(byte_at(5002), 3);

	// fsync_bdev syncs the filesystem and then flushes the device.
	u64 flushes = disk_stats(d_).flushes;
	EXPECT_EQ(fsync_bdev(bdev_), 0);
	EXPECT_EQ(log_now(), (std::vector<std::string>{"sync_fs(0)", "sync_fs(1)"}));
	EXPECT_EQ(disk_stats(d_).flushes, flushes + 2);

	EXPECT_EQ(umount_dev(m_), 0);
	m_ = nullptr;
	EXPECT_EQ(bdev_->bd_super, nullptr);
	EXPECT_EQ(log_now().back(), "put_super");
}

TEST_F(BlockFreeze, frozen_filesystem_holds_its_writers_but_not_raw_writes)
{
	struct super_block *sb = mount_super(m_);
	ASSERT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
	EXPECT_EQ(log_now(), (std::vector<std::string>{"sync_fs(0)", "sync_fs(1)", "freeze_fs completed=0"}));
	// A refused umount leaves the mount in place, so the rest of the test goes on using m_ and sb.
	EXPECT_EQ(umount_dev(m_), -EBUSY);

	// Starts at -1, which a successful one-byte write cannot return. The task captures it by
	// reference, so the task must be joined before this scope ends.
	std::atomic<ssize_t> result{-1};
	task_start_args a;
	a.comm = "writer";
	struct task_struct *w = task_start([&] {
		unsigned char v = 0x77;
		result = mount_write(m_, 12345, &v, 1);
		return 0;
	}, a);
	// Waits until the writer is counted as blocked; without this the zero byte checked next could
	// just mean that the writer had not run yet.
	while (sb->s_writers.waiting.load() == 0)
		std::this_thread::yield();
	EXPECT_EQ(byte_at(12345), 0) << "the filesystem write waits";

	unsigned char raw = 0x99;
	EXPECT_EQ(blkdev_rw(bdev_, true, &raw, 1, 777), 1) << "a raw write does not wait";
	EXPECT_EQ(byte_at(777), 0x99);

	// Freezes nest; only the last thaw lets the writer go.
	EXPECT_EQ(freeze_bdev(bdev_), 0);
	// The count goes 1, 2, 1, 0 over the two freezes and two thaws; the state must still be
	// SB_FREEZE_COMPLETE at the 1 in between.
	EXPECT_EQ(bdev_->bd_fsfreeze_count, 2);
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_EQ(sb->s_writers.frozen.load(), SB_FREEZE_COMPLETE);
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	task_join(w);
	EXPECT_EQ(result.load(), 1);
	EXPECT_EQ(byte_at(12345), 0x77);
	EXPECT_EQ(log_now().back(), "unfreeze_fs");
	// With the count back at 0 there is nothing to thaw, and the extra call is an error.
	EXPECT_EQ(thaw_bdev(bdev_), -EINVAL);
}

TEST_F(BlockFreeze, freeze_waits_for_writes_in_progress_then_syncs)
{
	struct super_block *sb = mount_super(m_);
	// A paused disk keeps the write pending, which holds the writer inside mount_write for as long
	// as the test needs.
	disk_pause(d_);
	task_start_args a;
	a.comm = "writer";
	struct task_struct *w = task_start([&] {
		std::vector<unsigned char> v(8192, 0x42);
		return (int)mount_write(m_, 0, v.data(), v.size());
	}, a);
	// The freeze may start only once the write has reached the disk; otherwise the freezer could
	// win and the writer would wait outside.
	while (disk_stats(d_).pending == 0)
		std::this_thread::yield();

	// 1 is neither success nor a negative error, so reading it later shows that freeze_bdev has
	// not returned.
	std::atomic<int> freeze_result{1};
	a.comm = "freezer";
	struct task_struct *f = task_start([&] {
		freeze_result = freeze_bdev(bdev_);
		return 0;
	}, a);
	// At SB_FREEZE_WRITE the freeze has begun but has not got past the write in progress, so this
	// is the point at which the log must still be empty.
	while (sb->s_writers.frozen.load() != SB_FREEZE_WRITE)
		std::this_thread::yield();
	EXPECT_TRUE(log_now().empty()) << "nothing is synced while a write is in progress";
	EXPECT_EQ(freeze_result.load(), 1);

	disk_resume(d_);
	EXPECT_EQ(task_join(w), 8192);
	task_join(f);
	EXPECT_EQ(freeze_result.load(), 0);
	// completed=1 shows that the 8192-byte write was finished when freeze_fs ran.
	EXPECT_EQ(log_now(), (std::vector<std::string>{"sync_fs(0)", "sync_fs(1)", "freeze_fs completed=1"}));
	EXPECT_EQ(thaw_bdev(bdev_), 0);
}

TEST_F(BlockFreeze, a_device_without_filesystem_only_syncs)
{
	ASSERT_EQ(umount_dev(m_), 0);
	m_ = nullptr;
	// Drops the entries left by the umount, so that the check for an empty log below covers just
	// the freeze and thaw.
	g_log.clear();
	EXPECT_EQ(freeze_bdev(bdev_), 0);
	// The freeze is counted even though there is no super block, and that count is what the mount
	// below runs into.
	EXPECT_EQ(bdev_->bd_fsfreeze_count, 1);
	int err = 0;
	EXPECT_EQ(mount_dev(disk_devt(d_, 1), 4096, nullptr, nullptr, &err), nullptr);
	EXPECT_EQ(err, -EBUSY) << "a frozen device is not mounted";
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_TRUE(log_now().empty());
	m_ = mount_dev(disk_devt(d_, 1), 4096, nullptr, nullptr, &err);
	EXPECT_TRUE(m_);
}

// A host filesystem held frozen for a group: the super block's own freeze and thaw (a session's
// start) nest inside the hold and reach the host only as the hold's one FIFREEZE and FITHAW. The
// host's ioctl is replaced, so nothing of the host is frozen.
TEST_F(BlockFreeze, a_held_host_filesystem_keeps_the_freezes_of_its_super_block_inside_the_hold)
{
	ASSERT_EQ(umount_dev(m_), 0);
	m_ = nullptr;
	// A writable array, not a pointer to a literal, because mkdtemp replaces the XXXXXX in place.
	char dir[] = "/tmp/tav-hostfs.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	struct stat st;
	ASSERT_EQ(stat(dir, &st), 0);
	std::vector<std::string> calls;
	int fail_with = 0; // the next call's result
	host_fs_calls hc;
	hc.ioctl = [&](int, unsigned long req) {
		calls.push_back(req == FIFREEZE ? "FIFREEZE" : req == FITHAW ? "FITHAW" : "?");
		// Hands out the planned error once and resets it to 0, so the call after a failing one
		// succeeds.
		return std::exchange(fail_with, 0);
	};
	// The mount is given hc, whose lambda refers to calls and fail_with on this stack, so the test
	// unmounts before it returns.
	int err = 0;
	m_ = mount_host_fs(disk_devt(d_, 1), host_fs_place{dir, major(st.st_dev), minor(st.st_dev), 4096}, nullptr, &err, hc);
	ASSERT_TRUE(m_) << err;
	using calls_t = std::vector<std::string>;

	EXPECT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_EQ(calls, (calls_t{"FIFREEZE", "FITHAW"})) << "without a hold the freeze is the host's";
	calls.clear();

	EXPECT_EQ(hold_host_fs_frozen(m_), 0);
	EXPECT_EQ(hold_host_fs_frozen(m_), -EBUSY);
	EXPECT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(host_fs_nested_freezes(m_), 1);
	// The refused release must not reach the host either: the list checked below still has the
	// single FIFREEZE.
	EXPECT_EQ(release_host_fs_frozen(m_), -EBUSY) << "released under a freeze of its super block";
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_EQ(host_fs_nested_freezes(m_), 0);
	EXPECT_EQ(calls, (calls_t{"FIFREEZE"})) << "the super block's freeze or thaw reached the host";
	fail_with = -EIO;
	// A failed FITHAW keeps the hold, so the release can be tried again; that is why the list ends
	// up with two FITHAW entries.
	EXPECT_EQ(release_host_fs_frozen(m_), -EIO);
	EXPECT_EQ(host_fs_nested_freezes(m_), 0) << "still held after its failed thaw";
	EXPECT_EQ(release_host_fs_frozen(m_), 0);
	EXPECT_EQ(calls, (calls_t{"FIFREEZE", "FITHAW", "FITHAW"}));
	EXPECT_EQ(release_host_fs_frozen(m_), -EINVAL);
	// Zero means held with nothing nested, while -EINVAL means not held at all.
	EXPECT_EQ(host_fs_nested_freezes(m_), -EINVAL);

	// A hold whose FIFREEZE fails holds nothing: the next freeze is the host's again.
	calls.clear();
	fail_with = -EBUSY;
	EXPECT_EQ(hold_host_fs_frozen(m_), -EBUSY);
	// The stored error is positive, unlike the negative results of the other calls.
	EXPECT_EQ(host_fs_freeze_error(m_), EBUSY);
	EXPECT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	// The first FIFREEZE is the failed hold; the pair after it comes from the plain freeze and
	// thaw.
	EXPECT_EQ(calls, (calls_t{"FIFREEZE", "FIFREEZE", "FITHAW"}));

	// A super block frozen on its own is not a hold's to take over.
	EXPECT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(hold_host_fs_frozen(m_), -EBUSY);
	EXPECT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_EQ(umount_dev(m_), 0);
	m_ = nullptr;
	// Done after the umount, when the directory is no longer in use by the mount.
	rmdir(dir);
}

} // namespace
