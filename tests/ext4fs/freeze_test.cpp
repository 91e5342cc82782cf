// Freezing the ext4 filesystem through its device: new writers wait and writers in progress
// are waited for, raw device writes and filesystem reads go on, nothing is written while
// frozen, and the frozen device holds a clean image whose digests are the files as written.
#include <ext2fs/ext2fs.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/ext4fs/ext4_test_util.h"

#include "kernel/super.h"
#include "machine/mount.h"
#include "machine/process.h"

namespace {

class Ext4Freeze : public ext4_test, public ::testing::WithParamInterface<unsigned int> {
protected:
	void SetUp() override
	{
		ext4_test::SetUp();
		make_fs(32 << 20, GetParam());
		sb_ = ext4_super(fs_);
		bdev_ = blkdev_get_by_dev(disk_devt(disk_), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(bdev_));
	}
	void TearDown() override
	{
		if (bdev_ && !IS_ERR(bdev_))
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
		ext4_test::TearDown();
	}
	void write_files(int n, size_t size)
	{
		std::mt19937_64 rng(GetParam() + files_written_.size());
		for (int i = 0; i < n; i++) {
			std::string p = "/f" + std::to_string(files_written_.size());
			auto d = random_data(rng, size + (size_t)i * 1000);
			ASSERT_EQ(ext4_write(fs_, p.c_str(), d.data(), d.size(), 0), (ssize_t)d.size());
			files_written_[p] = d;
		}
	}
	// The frozen device copied out: fsck-clean, and its digests those of the files written.
	void check_frozen_image(const file_contents &want)
	{
		std::string copy = temp_file("frozen" + std::to_string(copies_++) + ".img");
		copy_device(bdev_, copy);
		EXPECT_FSCK_CLEAN(copy);
		ext4_digest_map d;
		ASSERT_EQ(ext4_digest_image(copy.c_str(), &d), 0);
		EXPECT_EQ(d, digest_of(want));
	}
	static void wait_for(const std::function<bool()> &cond)
	{
		while (!cond())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	struct super_block *sb_ = nullptr;
	struct block_device *bdev_ = nullptr;
	file_contents files_written_;
	int copies_ = 0;
};

TEST_P(Ext4Freeze, NewWritersWaitReadersAndRawWritesPass)
{
	write_files(5, 50000);
	ASSERT_EQ(freeze_bdev(bdev_), 0);
	check_frozen_image(files_written_);

	std::vector<unsigned char> late(70000, 0x33);
	sim_task writer = spawn_process([&] { return (int)ext4_write(fs_, "/late", late.data(), late.size(), 0); });
	ASSERT_TRUE(writer);
	sim_task remover = spawn_process([&] { return ext4_unlink(fs_, "/f0"); });
	ASSERT_TRUE(remover);
	wait_for([&] { return sb_->s_writers.waiting.load() == 2; });

	// Reading goes on and writes nothing.
	const u64 writes_before = disk_stats(disk_).writes;
	for (auto &f : files_written_) {
		std::vector<unsigned char> v;
		ASSERT_EQ(ext4_read_file(fs_, f.first.c_str(), &v), 0);
		EXPECT_EQ(v, f.second);
	}
	ext4_digest_map online;
	ASSERT_EQ(ext4_digest(fs_, &online), 0);
	EXPECT_EQ(online, digest_of(files_written_));
	EXPECT_EQ(disk_stats(disk_).writes, writes_before);

	// A raw write of the device is not held (it puts back the bytes it read).
	std::vector<unsigned char> blk(4096);
	ASSERT_EQ(blkdev_rw(bdev_, false, blk.data(), blk.size(), 8192), 4096);
	ASSERT_EQ(blkdev_rw(bdev_, true, blk.data(), blk.size(), 8192), 4096);
	EXPECT_GT(disk_stats(disk_).writes, writes_before);

	// Still the image of before the freeze: the waiting writers have changed nothing.
	EXPECT_EQ(sb_->s_writers.waiting.load(), 2);
	check_frozen_image(files_written_);

	ASSERT_EQ(thaw_bdev(bdev_), 0);
	EXPECT_EQ(writer.wait(), (int)late.size());
	EXPECT_EQ(remover.wait(), 0);
	files_written_.erase("/f0");
	files_written_["/late"] = late;
	ext4_digest_map after;
	ASSERT_EQ(ext4_digest(fs_, &after), 0);
	EXPECT_EQ(after, digest_of(files_written_));
	umount();
	EXPECT_FSCK_CLEAN(image_);
}

// A freeze waits for the write in progress, whose data is then complete in the frozen image.
TEST_P(Ext4Freeze, WaitsForTheWriteInProgress)
{
	write_files(2, 10000);
	std::mt19937_64 rng(11);
	auto big = random_data(rng, 2 << 20);
	disk_pause(disk_);
	sim_task writer = spawn_process([&] { return (int)ext4_write(fs_, "/big", big.data(), big.size(), 0); });
	ASSERT_TRUE(writer);
	wait_for([&] { return disk_stats(disk_).pending > 0; });

	int freeze_ret = 1;
	sim_task freezer = spawn_process([&] {
		freeze_ret = freeze_bdev(bdev_);
		return 0;
	});
	ASSERT_TRUE(freezer);
	wait_for([&] { return sb_->s_writers.frozen.load() != SB_UNFROZEN; });
	// The writer cannot finish while its bio is held, so the freeze is still waiting for it.
	EXPECT_EQ(sb_->s_writers.frozen.load(), SB_FREEZE_WRITE);
	EXPECT_EQ(sb_->s_writers.writers.load(), 1);
	disk_resume(disk_);
	EXPECT_EQ(freezer.wait(), 0);
	ASSERT_EQ(freeze_ret, 0);
	EXPECT_EQ(writer.wait(), (int)big.size());

	files_written_["/big"] = big;
	check_frozen_image(files_written_);
	ASSERT_EQ(thaw_bdev(bdev_), 0);
}

// While frozen the filesystem cannot be unmounted; a thawed one can, and is then marked clean
// (a frozen image is marked in use, as a crash would leave it).
TEST_P(Ext4Freeze, UnmountRefusedWhileFrozen)
{
	write_files(1, 1000);
	ASSERT_EQ(freeze_bdev(bdev_), 0);
	EXPECT_EQ(ext4_umount(fs_), -EBUSY);
	std::string copy = temp_file("frozen.img");
	copy_device(bdev_, copy);
	ASSERT_EQ(thaw_bdev(bdev_), 0);
	umount();

	auto state_of = [](const std::string &path) {
		ext2_filsys efs = nullptr;
		EXPECT_EQ(ext2fs_open2(path.c_str(), nullptr, 0, 0, 0, unix_io_manager, &efs), 0);
		int state = efs ? efs->super->s_state : -1;
		if (efs)
			ext2fs_close_free(&efs);
		return state;
	};
	EXPECT_EQ(state_of(copy) & EXT2_VALID_FS, 0);
	EXPECT_EQ(state_of(image_) & EXT2_VALID_FS, EXT2_VALID_FS);
	EXPECT_FSCK_CLEAN(copy);
	EXPECT_FSCK_CLEAN(image_);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Ext4Freeze, ::testing::Values(1024u, 4096u), blocksize_name);

} // namespace
