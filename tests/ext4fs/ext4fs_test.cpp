// The ext4 filesystem of the machine: file operations and their errors, what survives an
// unmount, digests online and offline, running out of space, mount errors, and who submits
// the filesystem's bios.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "tests/ext4fs/ext4_test_util.h"

#include "kernel/bio.h"
#include "machine/mount.h"
#include "machine/process.h"

namespace {

class Ext4Files : public ext4_test, public ::testing::WithParamInterface<unsigned int> {};

std::vector<unsigned char> read_all(struct ext4_fs *fs, const char *path)
{
	std::vector<unsigned char> v;
	EXPECT_EQ(ext4_read_file(fs, path, &v), 0) << path;
	return v;
}

TEST_P(Ext4Files, OperationsRoundTripAndSurviveRemount)
{
	make_fs(256 << 20, GetParam());
	ASSERT_EQ(ext4_blocksize(fs_), GetParam());
	std::mt19937_64 rng(GetParam());
	file_contents want;

	ASSERT_EQ(ext4_mkdir(fs_, "/a"), 0);
	ASSERT_EQ(ext4_mkdir(fs_, "/a/b"), 0);

	// A file spanning many blocks (and, at 1 KiB blocks, an extent tree deeper than the inode).
	auto big = random_data(rng, 3 << 20);
	ASSERT_EQ(ext4_write(fs_, "/a/b/big", big.data(), big.size(), 0), (ssize_t)big.size());
	want["/a/b/big"] = big;

	// A write past the end leaves a hole that reads as zeros.
	auto tail = random_data(rng, 5000);
	ASSERT_EQ(ext4_write(fs_, "/a/sparse", tail.data(), tail.size(), 100000), (ssize_t)tail.size());
	std::vector<unsigned char> sparse(100000 + tail.size(), 0);
	std::copy(tail.begin(), tail.end(), sparse.begin() + 100000);
	want["/a/sparse"] = sparse;

	// Overwrite in the middle, and a rewrite that shrinks.
	auto mid = random_data(rng, 777);
	ASSERT_EQ(ext4_write(fs_, "/a/b/big", mid.data(), mid.size(), 12345), (ssize_t)mid.size());
	std::copy(mid.begin(), mid.end(), want["/a/b/big"].begin() + 12345);
	auto small = random_data(rng, 10);
	ASSERT_EQ(ext4_write(fs_, "/r", big.data(), 200000, 0), 200000);
	ASSERT_EQ(ext4_write(fs_, "/r", small.data(), small.size(), 0, EXT4_WRITE_TRUNC), (ssize_t)small.size());
	want["/r"] = small;

	// Truncate down inside a block (the cut tail must not come back when grown), then up.
	auto t = random_data(rng, 9000);
	ASSERT_EQ(ext4_write(fs_, "/t", t.data(), t.size(), 0), (ssize_t)t.size());
	ASSERT_EQ(ext4_truncate(fs_, "/t", 1500), 0);
	ASSERT_EQ(ext4_truncate(fs_, "/t", 6000), 0);
	t.resize(1500);
	t.resize(6000, 0);
	want["/t"] = t;

	// Offset reads, and a read at the end.
	unsigned char buf[100];
	ASSERT_EQ(ext4_read(fs_, "/a/sparse", buf, sizeof(buf), 99950), 100);
	EXPECT_EQ(0, memcmp(buf, sparse.data() + 99950, 100));
	EXPECT_EQ(ext4_read(fs_, "/a/sparse", buf, sizeof(buf), sparse.size()), 0);

	// Delete, and a name reused afterwards.
	ASSERT_EQ(ext4_write(fs_, "/gone", big.data(), 100000, 0), 100000);
	ASSERT_EQ(ext4_unlink(fs_, "/gone"), 0);
	EXPECT_EQ(ext4_read_file(fs_, "/gone", &sparse), -ENOENT);
	ASSERT_EQ(ext4_write(fs_, "/a/reuse", small.data(), 3, 0), 3);
	ASSERT_EQ(ext4_unlink(fs_, "/a/reuse"), 0);
	ASSERT_EQ(ext4_write(fs_, "/a/reuse", small.data(), 4, 0), 4);
	want["/a/reuse"] = std::vector<unsigned char>(small.begin(), small.begin() + 4);

	for (auto &f : want)
		EXPECT_EQ(read_all(fs_, f.first.c_str()), f.second) << f.first;
	struct ext4_entry st;
	ASSERT_EQ(ext4_stat(fs_, "/a/sparse", &st), 0);
	EXPECT_FALSE(st.is_dir);
	EXPECT_EQ(st.size, 105000u);

	std::vector<ext4_entry> list;
	ASSERT_EQ(ext4_list(fs_, "/", &list), 0);
	std::vector<std::string> paths;
	for (auto &e : list)
		paths.push_back(e.path + (e.is_dir ? "/" : ""));
	EXPECT_EQ(paths, (std::vector<std::string>{"/a/", "/a/b/", "/a/b/big", "/a/reuse", "/a/sparse", "/lost+found/",
						   "/r", "/t"}));
	ASSERT_EQ(ext4_list(fs_, "/a/b", &list), 0);
	ASSERT_EQ(list.size(), 1u);
	EXPECT_EQ(list[0].path, "/a/b/big");
	EXPECT_EQ(list[0].size, big.size());

	ext4_digest_map online;
	ASSERT_EQ(ext4_digest(fs_, &online), 0);
	EXPECT_EQ(online, digest_of(want));

	// After the unmount the image is clean, its offline digest is the online one, and a new
	// mount sees the same files.
	umount();
	EXPECT_FSCK_CLEAN(image_);
	ext4_digest_map offline;
	ASSERT_EQ(ext4_digest_image(image_.c_str(), &offline), 0);
	EXPECT_EQ(offline, online);
	mount();
	for (auto &f : want)
		EXPECT_EQ(read_all(fs_, f.first.c_str()), f.second) << f.first;
}

TEST_P(Ext4Files, ErrorsLeaveTheFilesystemAsItWas)
{
	make_fs(16 << 20, GetParam());
	unsigned char b = 1;
	ASSERT_EQ(ext4_mkdir(fs_, "/d"), 0);
	ASSERT_EQ(ext4_write(fs_, "/d/f", &b, 1, 0), 1);
	std::string long_name = "/" + std::string(256, 'x');

	struct {
		const char *what;
		std::function<long()> op;
		long want;
	} cases[] = {
		{"write, parent missing", [&] { return (long)ext4_write(fs_, "/nope/f", &b, 1, 0); }, -ENOENT},
		{"write under a file", [&] { return (long)ext4_write(fs_, "/d/f/x", &b, 1, 0); }, -ENOTDIR},
		{"write to a directory", [&] { return (long)ext4_write(fs_, "/d", &b, 1, 0); }, -EISDIR},
		{"write, relative path", [&] { return (long)ext4_write(fs_, "d/f", &b, 1, 0); }, -EINVAL},
		{"write, name too long", [&] { return (long)ext4_write(fs_, long_name.c_str(), &b, 1, 0); }, -EINVAL},
		{"read, missing", [&] { return (long)ext4_read(fs_, "/d/none", &b, 1, 0); }, -ENOENT},
		{"read a directory", [&] { return (long)ext4_read(fs_, "/d", &b, 1, 0); }, -EISDIR},
		{"truncate, missing (not created)", [&] { return (long)ext4_truncate(fs_, "/d/none", 5); }, -ENOENT},
		{"unlink, missing", [&] { return (long)ext4_unlink(fs_, "/d/none"); }, -ENOENT},
		{"unlink a directory", [&] { return (long)ext4_unlink(fs_, "/d"); }, -EISDIR},
		{"unlink the root", [&] { return (long)ext4_unlink(fs_, "/"); }, -EINVAL},
		{"mkdir, exists as dir", [&] { return (long)ext4_mkdir(fs_, "/d"); }, -EEXIST},
		{"mkdir, exists as file", [&] { return (long)ext4_mkdir(fs_, "/d/f"); }, -EEXIST},
		{"mkdir, parent missing", [&] { return (long)ext4_mkdir(fs_, "/x/y"); }, -ENOENT},
		{"list a file", [&] { std::vector<ext4_entry> l; return (long)ext4_list(fs_, "/d/f", &l); }, -ENOTDIR},
		{"stat, missing", [&] { ext4_entry e; return (long)ext4_stat(fs_, "/d/none", &e); }, -ENOENT},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.op(), c.want) << c.what;

	std::vector<ext4_entry> list;
	ASSERT_EQ(ext4_list(fs_, "/", &list), 0);
	ASSERT_EQ(list.size(), 3u); // /d, /d/f, /lost+found
	EXPECT_EQ(list[1].path, "/d/f");
	EXPECT_EQ(list[1].size, 1u);
	umount();
	EXPECT_FSCK_CLEAN(image_);
}

// Filling the filesystem ends in -ENOSPC; deleting gives every block back, so the same amount
// fits again; and the image is consistent after both.
TEST_P(Ext4Files, FullFilesystemAndFreedSpace)
{
	make_fs(8 << 20, GetParam());
	std::mt19937_64 rng(7);
	auto chunk = random_data(rng, 256 << 10);
	auto fill = [&](std::vector<std::string> *names) {
		for (int i = 0;; i++) {
			std::string p = "/f" + std::to_string(i);
			ssize_t r = ext4_write(fs_, p.c_str(), chunk.data(), chunk.size(), 0);
			names->push_back(p);
			if (r == -ENOSPC)
				return;
			ASSERT_EQ(r, (ssize_t)chunk.size());
			ASSERT_LT(i, 1000);
		}
	};
	std::vector<std::string> first, second;
	fill(&first);
	ASSERT_GT(first.size(), 10u);
	// The write that found no space changed nothing but creating its file.
	struct ext4_entry st;
	ASSERT_EQ(ext4_stat(fs_, first.back().c_str(), &st), 0);
	EXPECT_EQ(st.size, 0u);
	// Writing over blocks a file has needs no free ones.
	auto other = random_data(rng, chunk.size());
	ASSERT_EQ(ext4_write(fs_, first[0].c_str(), other.data(), other.size(), 0), (ssize_t)other.size());
	umount();
	EXPECT_FSCK_CLEAN(image_);
	mount();
	std::vector<unsigned char> v;
	ASSERT_EQ(ext4_read_file(fs_, first[0].c_str(), &v), 0);
	EXPECT_EQ(v, other);
	for (auto &p : first)
		ASSERT_EQ(ext4_unlink(fs_, p.c_str()), 0) << p;
	std::vector<ext4_entry> list;
	ASSERT_EQ(ext4_list(fs_, "/", &list), 0);
	EXPECT_EQ(list.size(), 1u); // lost+found
	fill(&second);
	EXPECT_EQ(second.size(), first.size());
	umount();
	EXPECT_FSCK_CLEAN(image_);
}

// Directories that outgrow their blocks, many of them side by side.
TEST_P(Ext4Files, LargeDirectories)
{
	make_fs(32 << 20, GetParam());
	unsigned char b = 'x';
	ASSERT_EQ(ext4_mkdir(fs_, "/files"), 0);
	ASSERT_EQ(ext4_mkdir(fs_, "/dirs"), 0);
	for (int i = 0; i < 600; i++) {
		std::string n = std::to_string(i) + std::string(40, 'n');
		ASSERT_EQ(ext4_write(fs_, ("/files/" + n).c_str(), &b, 1, 0), 1) << i;
		ASSERT_EQ(ext4_mkdir(fs_, ("/dirs/" + n).c_str()), 0) << i;
	}
	std::vector<ext4_entry> list;
	ASSERT_EQ(ext4_list(fs_, "/files", &list), 0);
	EXPECT_EQ(list.size(), 600u);
	ASSERT_EQ(ext4_list(fs_, "/dirs", &list), 0);
	EXPECT_EQ(list.size(), 600u);
	for (int i = 0; i < 600; i += 2)
		ASSERT_EQ(ext4_unlink(fs_, ("/files/" + std::to_string(i) + std::string(40, 'n')).c_str()), 0);
	ASSERT_EQ(ext4_list(fs_, "/files", &list), 0);
	EXPECT_EQ(list.size(), 300u);
	umount();
	EXPECT_FSCK_CLEAN(image_);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Ext4Files, ::testing::Values(1024u, 4096u), blocksize_name);

class Ext4Device : public ext4_test {};

// Every bio of a filesystem operation is submitted by the task doing it: a bio-based disk in
// front of the image disk records the submitter of each bio it passes down.
TEST_F(Ext4Device, BiosComeFromTheOperatingTask)
{
	ASSERT_EQ(ext4_mkfs(image_.c_str(), 16 << 20, 4096), 0);
	struct machine_disk *img = imagedisk_create("ext4img", image_.c_str(), 0);
	ASSERT_TRUE(img);
	struct block_device *lower = blkdev_get_by_dev(disk_devt(img), FMODE_READ | FMODE_WRITE, nullptr);
	ASSERT_FALSE(IS_ERR(lower));

	struct record {
		pid_t pid;
		bool write;
		unsigned int bytes;
	};
	std::mutex m;
	std::vector<record> seen;
	struct machine_disk *front = hookdisk_create("ext4front", bdev_nr_sectors(lower), [&](struct bio *bio) {
		{
			std::lock_guard<std::mutex> g(m);
			seen.push_back(record{current->pid, op_is_write(bio_op(bio)), bio->bi_iter.bi_size});
		}
		bio_set_dev(bio, lower);
		submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	});
	ASSERT_TRUE(front);
	int err = 0;
	fs_ = ext4_mount(disk_devt(front), &err);
	ASSERT_TRUE(fs_) << err;
	auto take = [&] {
		std::lock_guard<std::mutex> g(m);
		std::vector<record> r;
		r.swap(seen);
		return r;
	};
	take();

	std::vector<unsigned char> data(300000, 0x5a);
	pid_t writer = 0, reader = 0;
	{
		sim_task t = spawn_process([&] {
			writer = current->pid;
			return (int)ext4_write(fs_, "/file", data.data(), data.size(), 0);
		});
		ASSERT_TRUE(t);
		EXPECT_EQ(t.wait(), (int)data.size());
	}
	u64 written = 0;
	for (auto &r : take()) {
		EXPECT_EQ(r.pid, writer);
		if (r.write)
			written += r.bytes;
	}
	EXPECT_GE(written, data.size());
	{
		sim_task t = spawn_process([&] {
			reader = current->pid;
			std::vector<unsigned char> v;
			int ret = ext4_read_file(fs_, "/file", &v);
			return ret ? ret : v == data ? 0 : 1;
		});
		ASSERT_TRUE(t);
		EXPECT_EQ(t.wait(), 0);
	}
	for (auto &r : take()) {
		EXPECT_EQ(r.pid, reader);
		EXPECT_FALSE(r.write);
	}
	umount();
	blkdev_put(lower, FMODE_READ | FMODE_WRITE);
	EXPECT_FSCK_CLEAN(image_);
}

TEST_F(Ext4Device, MountErrors)
{
	make_fs(16 << 20, 1024);
	int err = 0;
	EXPECT_FALSE(ext4_mount(disk_devt(disk_), &err));
	EXPECT_EQ(err, -EBUSY);

	// A device without a filesystem, and one whose logical blocks are larger than the
	// filesystem's.
	EXPECT_FALSE(ext4_mount(disk_devt(ramdisk_create("blank", 0, 0, 16 << 20)), &err));
	EXPECT_EQ(err, -EINVAL);
	umount();
	std::string copy = temp_file("copy.img");
	std::filesystem::copy_file(image_, copy);
	machine_disk_options opt;
	opt.logical_block_size = 4096;
	struct machine_disk *big_sectors = imagedisk_create("bigsect", copy.c_str(), 0, opt, &err);
	ASSERT_TRUE(big_sectors) << err;
	EXPECT_FALSE(ext4_mount(disk_devt(big_sectors), &err));
	EXPECT_EQ(err, -EINVAL);
	// Refused mounts leave the device free.
	mount();
}

// A failed bio is the failed operation's error; the filesystem works on once the device does.
TEST_F(Ext4Device, DeviceErrorsReachTheCaller)
{
	make_fs(16 << 20, 4096);
	std::vector<unsigned char> data(20000, 0x42);
	ASSERT_EQ(ext4_write(fs_, "/old", data.data(), data.size(), 0), (ssize_t)data.size());
	fault_rule r;
	r.kind = FAULT_BIO;
	r.site = "ext4img";
	r.persistent = true;
	int id = fault_arm(r);
	EXPECT_EQ(ext4_write(fs_, "/new", data.data(), data.size(), 0), -EIO);
	EXPECT_EQ(ext4_write(fs_, "/old", data.data(), 100, 50000), -EIO);
	EXPECT_GT(fault_fired_rule(id), 0u);
	fault_disarm(id);
	std::vector<unsigned char> v;
	ASSERT_EQ(ext4_read_file(fs_, "/old", &v), 0);
	EXPECT_EQ(v, data);
	ASSERT_EQ(ext4_write(fs_, "/later", data.data(), data.size(), 0), (ssize_t)data.size());
	umount();
	mount();
	ASSERT_EQ(ext4_read_file(fs_, "/later", &v), 0);
	EXPECT_EQ(v, data);
}

TEST(Ext4Hash, IncrementalAndSensitive)
{
	std::mt19937_64 rng(3);
	auto data = random_data(rng, 10000);
	u64 whole = ext4_hash(data.data(), data.size());
	for (size_t cut : {0, 1, 7, 8, 9, 63, 4096, 9999}) {
		struct ext4_hash_state st;
		ext4_hash_init(&st);
		size_t pos = 0;
		// Uneven pieces: one byte, then cut bytes, then the rest in pieces of 13.
		ext4_hash_update(&st, data.data(), 1);
		pos = 1;
		size_t n = std::min(cut, data.size() - pos);
		ext4_hash_update(&st, data.data() + pos, n);
		pos += n;
		while (pos < data.size()) {
			n = std::min<size_t>(13, data.size() - pos);
			ext4_hash_update(&st, data.data() + pos, n);
			pos += n;
		}
		EXPECT_EQ(ext4_hash_final(&st), whole) << cut;
	}
	std::set<u64> seen{whole, ext4_hash(nullptr, 0)};
	for (size_t bit : {0, 1, 8 * 5000 + 3, 8 * 9999 + 7}) {
		auto flipped = data;
		flipped[bit / 8] ^= (unsigned char)(1 << (bit % 8));
		EXPECT_TRUE(seen.insert(ext4_hash(flipped.data(), flipped.size())).second) << bit;
	}
	// Trailing zeros and a shorter input are different contents.
	auto longer = data;
	longer.push_back(0);
	EXPECT_TRUE(seen.insert(ext4_hash(longer.data(), longer.size())).second);
	EXPECT_TRUE(seen.insert(ext4_hash(data.data(), data.size() - 1)).second);
	std::vector<unsigned char> zeros8(8, 0), zeros16(16, 0);
	EXPECT_NE(ext4_hash(zeros8.data(), 8), ext4_hash(zeros16.data(), 16));
}

} // namespace
