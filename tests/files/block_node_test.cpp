// Block-device nodes through the system-call surface: reads and writes as bios from the
// calling task, partitions, sizes, sync, bad user buffers and exclusive opens.
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/mm.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// Gives each test a fresh RAM disk with one partition, a node for the whole disk and a node for
// the partition. The disk callbacks count opens and releases so tests can check that they balance.
class BlockNode : public ::testing::Test {
protected:
	// Set to null by the test that destroys the disk itself; TearDown then hands that null to
	// disk_destroy.
	struct machine_disk *disk = nullptr;
	std::atomic<int> opens{0}, releases{0};
	std::atomic<pid_t> open_pid{0};

	void SetUp() override
	{
		machine_disk_options opt;
		opt.on_open = [this](struct block_device *, fmode_t) {
			opens++;
			open_pid = current->pid;
			return 0;
		};
		opt.on_release = [this](struct gendisk *, fmode_t) { releases++; };
		disk = ramdisk_create("fsram", 0, 0, 1 << 20, opt);
		ASSERT_NE(nullptr, disk);
		// Start and length are in 512-byte sectors: 256 * 512 = 131072 and 1024 * 512 = 524288, so
		// the partition ends at byte 655360 of the disk.
		ASSERT_EQ(0, disk_add_partition(disk, 1, 256, 1024)); // 512 KiB at 128 KiB
		ASSERT_EQ(0, sys_mknod("/dev/fsram", S_IFBLK | 0600, disk_devt(disk, 0)));
		ASSERT_EQ(0, sys_mknod("/dev/fsram1", S_IFBLK | 0600, disk_devt(disk, 1)));
	}
	void TearDown() override
	{
		sys_unlink("/dev/fsram");
		sys_unlink("/dev/fsram1");
		disk_destroy(disk);
	}
};

TEST_F(BlockNode, ReadWriteThroughTheBlockLayer)
{
	int whole = sys_open("/dev/fsram", O_RDWR);
	int part = sys_open("/dev/fsram1", O_RDWR);
	ASSERT_GE(whole, 0);
	ASSERT_GE(part, 0);
	// The open callback ran in the calling task, not in a worker.
	EXPECT_EQ(current->pid, open_pid.load());

	u64 size = 0;
	ASSERT_EQ(0, sys_ioctl(part, BLKGETSIZE64, (unsigned long)&size));
	EXPECT_EQ(512u * 1024, size);
	int bs = 0;
	ASSERT_EQ(0, sys_ioctl(part, BLKSSZGET, (unsigned long)&bs));
	EXPECT_EQ(512, bs);
	EXPECT_EQ((loff_t)size, sys_lseek(part, 0, SEEK_END));

	// Unaligned bytes written to the partition land at its offset on the whole disk.
	std::vector<char> data(3000);
	// A period of 251 does not divide the 512-byte sector, so data shifted by a sector would not
	// compare equal.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i % 251);
	u64 writes = disk_stats(disk).writes;
	ASSERT_EQ(3000, sys_pwrite(part, data.data(), data.size(), 700));
	// Checked before the fsync, so the write must have reached the disk by the time pwrite
	// returned.
	EXPECT_GT(disk_stats(disk).writes, writes);
	std::vector<char> back(3000);
	// Bytes 700 to 3699 start inside sector 1 and end inside sector 7, so both end sectors are
	// partly overwritten. On the whole disk they begin at 131072 + 700 = 131772.
	ASSERT_EQ(3000, sys_pread(whole, back.data(), back.size(), 128 * 1024 + 700));
	EXPECT_EQ(data, back);
	ASSERT_EQ(0, sys_fsync(part));

	// Position-based calls, and the end of the device.
	ASSERT_EQ(700, sys_lseek(part, 700, SEEK_SET));
	std::vector<char> seq(3000);
	ASSERT_EQ(3000, sys_read(part, seq.data(), seq.size()));
	EXPECT_EQ(data, seq);
	// A read crossing the end is cut to the 100 bytes left and one starting at the end returns 0,
	// while a write there fails.
	EXPECT_EQ(100, sys_pread(part, back.data(), 1000, (loff_t)size - 100));
	EXPECT_EQ(0, sys_pread(part, back.data(), 1000, (loff_t)size));
	EXPECT_EQ(-1, sys_pwrite(part, data.data(), 10, (loff_t)size));
	EXPECT_EQ(ENOSPC, errno);

	// A bad user buffer is a fault, not a crash.
	void *gone = sys_mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// Mapping a page and unmapping it again gives an address with no user memory behind it.
	ASSERT_NE(MAP_FAILED, gone);
	ASSERT_EQ(0, sys_munmap(gone, PAGE_SIZE));
	EXPECT_EQ(-1, sys_pwrite(part, gone, 512, 0));
	EXPECT_EQ(EFAULT, errno);
	EXPECT_EQ(-1, sys_pread(part, gone, 512, 0));
	EXPECT_EQ(EFAULT, errno);

	EXPECT_EQ(0, sys_close(part));
	EXPECT_EQ(0, sys_close(whole));
	EXPECT_EQ(opens.load(), releases.load());
}

TEST_F(BlockNode, ExclusiveOpensAndRemovedDisks)
{
	int excl = sys_open("/dev/fsram1", O_RDWR | O_EXCL);
	ASSERT_GE(excl, 0);
	sim_task other = spawn_process([]() -> int {
		int fd = sys_open("/dev/fsram1", O_RDWR | O_EXCL);
		return fd < 0 ? errno : 0;
	});
	// The child exits with its errno, or 0 if the open wrongly succeeded, so the wait result tells
	// which error refused the second exclusive open.
	EXPECT_EQ(EBUSY, other.wait());
	int shared = sys_open("/dev/fsram1", O_RDONLY);
	EXPECT_GE(shared, 0);
	EXPECT_EQ(0, sys_close(shared));
	EXPECT_EQ(0, sys_close(excl));
	// Closing the exclusive descriptor must have ended its claim on the partition.
	int again = sys_open("/dev/fsram1", O_RDWR | O_EXCL);
	EXPECT_GE(again, 0);
	EXPECT_EQ(0, sys_close(again));

	disk_destroy(disk);
	disk = nullptr;
	// The node still exists, so the failure is ENXIO for a device number with no disk, not ENOENT.
	EXPECT_EQ(-1, sys_open("/dev/fsram", O_RDWR));
	EXPECT_EQ(ENXIO, errno);
}

} // namespace
