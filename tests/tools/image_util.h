// Helpers of the tavctl tests: ext4 images made and changed through the simulated machine, the
// places of a file's data and of the root inode in an image (read with libext2fs), and damage
// done to an image file at a byte offset.
#pragma once

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/disks.h"
#include "machine/ext4fs.h"
#include "tools/tavctl/ext4_tools.h"

typedef std::map<std::string, std::vector<unsigned char>> file_set;

inline std::vector<unsigned char> bytes_of(uint64_t tag, size_t n)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)((tag * 2654435761u + i * 40503u) >> 7);
	return v;
}

inline ext4_digest_map digests_of(const file_set &files)
{
	ext4_digest_map d;
	for (auto &f : files)
		d[f.first] = ext4_hash(f.second.data(), f.second.size());
	return d;
}

// Mounts the image on a disk of its own, runs fn on the filesystem and unmounts.
inline void with_mounted(const std::string &image, const std::function<void(struct ext4_fs *)> &fn)
{
	static int n = 0;
	std::string name = "img" + std::to_string(n++);
	int err = 0;
	struct machine_disk *d = imagedisk_create(name.c_str(), image.c_str(), 0, {}, &err);
	ASSERT_TRUE(d) << err;
	struct ext4_fs *fs = ext4_mount(disk_devt(d), &err);
	ASSERT_TRUE(fs) << err;
	fn(fs);
	EXPECT_EQ(ext4_umount(fs), 0);
	disk_destroy(d);
}

inline void write_files(struct ext4_fs *fs, const file_set &files)
{
	for (auto &f : files)
		ASSERT_EQ(ext4_write(fs, f.first.c_str(), f.second.data(), f.second.size(), 0, EXT4_WRITE_TRUNC),
			  (ssize_t)f.second.size())
			<< f.first;
}

// A fresh ext4 image with block size 4096 holding files (top-level names only).
inline void make_image(const std::string &image, u64 bytes, const file_set &files)
{
	ASSERT_EQ(ext4_mkfs(image.c_str(), bytes, 4096), 0);
	with_mounted(image, [&](struct ext4_fs *fs) { write_files(fs, files); });
}

// The byte offset in the image of the first data block of the file at path.
inline uint64_t file_data_offset(const std::string &image, const std::string &path)
{
	ext2_filsys fs = nullptr;
	EXPECT_EQ(ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs), 0);
	if (!fs)
		return 0;
	ext2_ino_t ino = 0;
	EXPECT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str() + (path[0] == '/'), &ino), 0) << path;
	blk64_t phys = 0;
	EXPECT_EQ(ext2fs_bmap2(fs, ino, nullptr, nullptr, 0, 0, nullptr, &phys), 0);
	EXPECT_NE(phys, 0u) << path << " has no first block";
	const uint64_t off = phys * fs->blocksize;
	ext2fs_close_free(&fs);
	return off;
}

// The byte offset and size of the inode-table block that holds the root directory's inode.
inline uint64_t root_inode_block(const std::string &image, unsigned int *block_size)
{
	ext2_filsys fs = nullptr;
	EXPECT_EQ(ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs), 0);
	if (!fs)
		return 0;
	const uint64_t index = (EXT2_ROOT_INO - 1) * (uint64_t)EXT2_INODE_SIZE(fs->super);
	const uint64_t off = ext2fs_inode_table_loc(fs, 0) * fs->blocksize + index / fs->blocksize * fs->blocksize;
	*block_size = fs->blocksize;
	ext2fs_close_free(&fs);
	return off;
}

inline void overwrite(const std::string &image, uint64_t off, const std::vector<unsigned char> &data)
{
	int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, data.data(), data.size(), (off_t)off), (ssize_t)data.size());
	close(fd);
}

inline void flip_byte(const std::string &image, uint64_t off)
{
	int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	unsigned char c = 0;
	ASSERT_EQ(pread(fd, &c, 1, (off_t)off), 1);
	c ^= 0x5a;
	ASSERT_EQ(pwrite(fd, &c, 1, (off_t)off), 1);
	close(fd);
}

inline std::vector<unsigned char> read_host(const std::string &path)
{
	std::vector<unsigned char> v(std::filesystem::file_size(path));
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(pread(fd, v.data(), v.size(), 0), (ssize_t)v.size());
	close(fd);
	return v;
}

// A fresh temporary directory, removed with everything in it at the end.
class temp_dir {
public:
	temp_dir()
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tavctl_test.XXXXXX";
		if (mkdtemp(tmpl.data()))
			path_ = tmpl;
	}
	~temp_dir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};
