// Shared fixture of the ext4 tests: a fresh image file per test, made with the host's mkfs, an
// image disk over it and the filesystem mounted on that disk; helpers to copy a device into a
// host file and to compute the digest a set of contents must have.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/ext4fs.h"
#include "tools/tavctl/ext4_tools.h"

typedef std::map<std::string, std::vector<unsigned char>> file_contents;

inline ext4_digest_map digest_of(const file_contents &files)
{
	ext4_digest_map d;
	for (auto &f : files)
		d[f.first] = ext4_hash(f.second.data(), f.second.size());
	return d;
}

inline std::vector<unsigned char> random_data(std::mt19937_64 &rng, size_t n)
{
	std::vector<unsigned char> v(n);
	for (auto &c : v)
		c = (unsigned char)rng();
	return v;
}

// Copies every byte of the device into the host file path with reads through the block layer.
inline void copy_device(struct block_device *bdev, const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	const u64 size = (u64)bdev_nr_sectors(bdev) << 9;
	std::vector<unsigned char> buf(1 << 20);
	for (u64 pos = 0; pos < size;) {
		size_t n = (size_t)std::min<u64>(buf.size(), size - pos);
		ASSERT_EQ(blkdev_rw(bdev, false, buf.data(), n, (loff_t)pos), (ssize_t)n);
		ASSERT_EQ(pwrite(fd, buf.data(), n, (off_t)pos), (ssize_t)n);
		pos += n;
	}
	close(fd);
}

#define EXPECT_FSCK_CLEAN(path)                                                     \
	do {                                                                        \
		std::string fsck_out_;                                              \
		EXPECT_EQ(ext4_fsck_image((path).c_str(), &fsck_out_), 0) << fsck_out_; \
	} while (0)

// A temporary directory, the image in it, the disk and the mount; everything goes at the end.
class ext4_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		fault_reset();
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ext4fs_test.XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl.data())) << tmpl;
		dir_ = tmpl;
		image_ = dir_ + "/fs.img";
	}
	void TearDown() override
	{
		if (fs_) {
			EXPECT_EQ(ext4_umount(fs_), 0);
		}
		fs_ = nullptr;
		disk_destroy_all();
		fault_reset();
		for (auto &f : files_)
			unlink(f.c_str());
		unlink(image_.c_str());
		rmdir(dir_.c_str());
	}
	// mkfs, the image disk over the file, and the mount.
	void make_fs(u64 bytes, unsigned int blocksize)
	{
		ASSERT_EQ(ext4_mkfs(image_.c_str(), bytes, blocksize), 0);
		int err = 0;
		disk_ = imagedisk_create("ext4img", image_.c_str(), 0, {}, &err);
		ASSERT_TRUE(disk_) << err;
		mount();
	}
	void mount()
	{
		int err = 0;
		fs_ = ext4_mount(disk_devt(disk_), &err);
		ASSERT_TRUE(fs_) << err;
	}
	void umount()
	{
		ASSERT_EQ(ext4_umount(fs_), 0);
		fs_ = nullptr;
	}
	// A host file in the test's directory, removed at the end.
	std::string temp_file(const std::string &name)
	{
		files_.push_back(dir_ + "/" + name);
		return files_.back();
	}

	std::string dir_, image_;
	std::vector<std::string> files_;
	struct machine_disk *disk_ = nullptr;
	struct ext4_fs *fs_ = nullptr;
};

inline std::string blocksize_name(const ::testing::TestParamInfo<unsigned int> &info)
{
	return "bs" + std::to_string(info.param);
}
