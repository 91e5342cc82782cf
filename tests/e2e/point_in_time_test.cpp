// The point-in-time property, end to end and through the system calls only: an agent starts a
// session on a mounted device while other tasks keep writing it through its filesystem, lends
// its IO thread, and reads the snapshot device in pieces of every size and alignment. Every
// read equals the image the freeze saw; after the stop the device holds exactly what the
// writers wrote. Two snapshotted partitions of one disk, written through each and across their
// boundary through the whole disk, each keep their own image.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"

#include "driver/tavdriver.h"
#include "kernel/sched.h"
#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/syscalls.h"

namespace {

struct source {
	const char *name;
	unsigned int blocksize;
	bool partition;
};

class PointInTime : public life_test, public ::testing::WithParamInterface<source> {};

// The first differing offset of got against want[at..], or -1.
long first_difference(const std::vector<unsigned char> &got, const std::vector<unsigned char> &want, u64 at)
{
	for (size_t i = 0; i < got.size(); i++)
		if (got[i] != want[at + i])
			return (long)i;
	return -1;
}

TEST_P(PointInTime, EveryReadOfTheSnapshotIsTheFrozenImageWhileTheSourceKeepsChanging)
{
	const source &s = GetParam();
	const u64 seed = 17 + s.blocksize + (s.partition ? 1 : 0);
	// A partition of 8 MiB at 1 MiB of a 10 MiB disk, or a whole disk of 8 MiB.
	machine_disk *d = s.partition ? disk("src", 10 << 20, seed, 2048, 16384) : disk("src", 8 << 20, seed);
	dev_t dev = disk_devt(d, s.partition ? 1 : 0);
	life_mount *m = mount(dev, s.blocksize);
	ASSERT_TRUE(m->ok());
	const u64 size = m->size();
	std::vector<unsigned char> initial = device_bytes(dev);

	life_writers writers(*m, initial, 3, seed);
	life_agent *a = agent();
	writers.start();
	writers.wait_writes(100);

	// The writers go on through the start: they wait for the thaw and carry on.
	snap_shot_request req = life_agent::request(dev, backing("pit"));
	int id = a->start_session(req);
	ASSERT_GT(id, 0);
	ASSERT_EQ(m->freezes(), 1);
	const std::vector<unsigned char> image = m->oracle();
	ASSERT_EQ(image.size(), size);
	EXPECT_NE(image, initial) << "writes before the start are part of the image";
	const u64 at_start = writers.writes();

	life_call o = a->open_tav(id);
	ASSERT_GE(o.rc, 0) << strerror(o.err);
	int fd = (int)o.rc;
	std::mt19937_64 rng(seed);
	int pieces = 0, wrong = 0;
	auto check = [&](u64 off, size_t len) {
		std::vector<unsigned char> got(len);
		life_call r = a->pread(fd, got.data(), len, (loff_t)off);
		pieces++;
		if (r.rc != (long)len) {
			ADD_FAILURE() << "read of " << len << " at " << off << ": " << r.rc << " " << strerror(r.err);
			wrong++;
			return;
		}
		long diff = first_difference(got, image, off);
		if (diff >= 0 && wrong++ < 5)
			ADD_FAILURE() << "read of " << len << " at " << off << " differs from the image at " << off + diff;
	};

	// One sweep of the whole device in pieces of random length, then pieces anywhere, until the
	// writers have changed the source well past the moment of the snapshot.
	for (u64 pos = 0; pos < size;) {
		size_t len = (size_t)std::min<u64>(1 + rng() % 70000, size - pos);
		check(pos, len);
		pos += len;
	}
	while (pieces < 400 || writers.writes() < at_start + 400) {
		u64 off = rng() % size;
		size_t len = (size_t)std::min<u64>(1 + rng() % (rng() % 3 ? 5000 : 40000), size - off);
		check(off, len);
	}
	// The very last byte and the end of the device.
	check(size - 1, 1);
	std::vector<unsigned char> past(512);
	EXPECT_EQ(a->pread(fd, past.data(), past.size(), (loff_t)size).rc, 0);
	EXPECT_EQ(wrong, 0);
	EXPECT_NE(device_bytes(dev), image) << "the source moved on while the image stayed";
	EXPECT_EQ(a->close(fd).rc, 0);

	// The writers keep going through the stop and after it.
	EXPECT_EQ(a->stop_session(id), 0);
	writers.wait_writes(writers.writes() + 100);
	writers.stop();
	EXPECT_EQ(writers.errors(), 0);
	std::vector<unsigned char> now = device_bytes(dev);
	ASSERT_EQ(now.size(), writers.model().size());
	long diff = first_difference(now, writers.model(), 0);
	EXPECT_EQ(diff, -1) << "the source holds exactly what the writers wrote";
	if (s.partition) {
		// Nothing reached the disk outside the partition either.
		std::vector<unsigned char> head = device_bytes(disk_devt(d, 0), 0, 2048 * 512);
		std::vector<unsigned char> want = life_pattern(seed, 10 << 20);
		EXPECT_TRUE(std::equal(head.begin(), head.end(), want.begin()));
	}
}

// Two adjacent partitions of one disk, both snapshotted, with writers through each one's mount
// and a writer on the whole disk whose writes run from the end of the first into the start of
// the second (the first's last block is partial). Each snapshot must stay its own frozen image.
class TwoPartitions : public life_test {};

TEST_F(TwoPartitions, BothSnapshotsStayFrozenUnderWritesOnEachAndAcrossTheirBoundary)
{
	constexpr sector_t P1 = 2048, P1_SECTORS = 16384 - 3, P2 = P1 + P1_SECTORS, P2_SECTORS = 16384;
	const u64 seed = 29;
	machine_disk *d = disk("two", 20 << 20, seed, P1, P1_SECTORS);
	ASSERT_EQ(disk_add_partition(d, 2, P2, P2_SECTORS), 0);
	const dev_t devs[2] = {disk_devt(d, 1), disk_devt(d, 2)};
	life_mount *m[2] = {mount(devs[0], 4096), mount(devs[1], 4096)};
	ASSERT_TRUE(m[0]->ok() && m[1]->ok());
	std::unique_ptr<life_writers> writers[2];
	for (int i = 0; i < 2; i++) {
		writers[i] = std::make_unique<life_writers>(*m[i], device_bytes(devs[i]), 2, seed + i);
		writers[i]->start();
	}

	// The whole-disk writer is held while the snapshots are taken: it does not go through
	// either mount, so their freezes do not stop it, and the images are those of the freezes.
	std::mutex hold;
	std::atomic<bool> quit{false};
	std::atomic<u64> across{0};
	struct task_struct *raw = task_start(
		[&]() {
			struct block_device *whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
			if (IS_ERR(whole))
				return 1;
			std::mt19937_64 rng(seed);
			std::vector<unsigned char> buf(64 * 512);
			while (!quit) {
				u64 start = P2 - 1 - rng() % 24, len = 1 + rng() % 48;
				std::fill(buf.begin(), buf.end(), (unsigned char)rng());
				std::lock_guard<std::mutex> g(hold);
				if (blkdev_rw(whole, true, buf.data(), len * 512, (loff_t)(start * 512)) != (ssize_t)(len * 512))
					break;
				if (start + len > P2)
					across++;
			}
			blkdev_put(whole, FMODE_READ | FMODE_WRITE);
			return 0;
		},
		{});
	while (across < 50)
		yield();

	life_agent *a = agent();
	int ids[2];
	std::vector<unsigned char> image[2];
	{
		std::lock_guard<std::mutex> g(hold);
		for (int i = 0; i < 2; i++) {
			writers[i]->wait_writes(writers[i]->writes() + 50);
			snap_shot_request req = life_agent::request(devs[i], backing("two" + std::to_string(i)));
			ids[i] = a->start_session(req);
			ASSERT_GT(ids[i], 0);
			image[i] = m[i]->oracle();
		}
	}

	int fds[2];
	for (int i = 0; i < 2; i++) {
		life_call o = a->open_tav(ids[i]);
		ASSERT_GE(o.rc, 0) << strerror(o.err);
		fds[i] = (int)o.rc;
	}
	std::mt19937_64 rng(seed);
	const u64 at_start = across;
	int wrong = 0;
	for (int sweep = 0; sweep < 2 || across < at_start + 100; sweep++) {
		for (int i = 0; i < 2; i++) {
			const u64 size = image[i].size();
			for (u64 pos = 0; pos < size;) {
				size_t len = (size_t)std::min<u64>(1 + rng() % 70000, size - pos);
				std::vector<unsigned char> got(len);
				life_call r = a->pread(fds[i], got.data(), len, (loff_t)pos);
				if (r.rc != (long)len) {
					ADD_FAILURE() << "tav" << ids[i] << ": read of " << len << " at " << pos << ": " << r.rc;
					wrong++;
				} else if (long diff = first_difference(got, image[i], pos); diff >= 0 && wrong++ < 5) {
					ADD_FAILURE() << "tav" << ids[i] << ": read of " << len << " at " << pos
						      << " differs from the image at " << pos + diff;
				}
				pos += len;
			}
		}
		if (sweep > 20)
			break;
	}
	EXPECT_EQ(wrong, 0);
	EXPECT_GE(across, at_start + 100) << "the boundary was written across while the snapshots were read";
	std::string err;
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(a->text(IOCTL_GET_SESSION_ERROR, ids[i], &err).rc, 0);
		EXPECT_EQ(err, "") << "tav" << ids[i] << " failed";
	}

	quit = true;
	EXPECT_EQ(task_join(raw), 0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(a->close(fds[i]).rc, 0);
		EXPECT_EQ(a->stop_session(ids[i]), 0);
		writers[i]->stop();
		EXPECT_EQ(writers[i]->errors(), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Sources, PointInTime,
			 ::testing::Values(source{"WholeDisk4096", 4096, false}, source{"Partition1024", 1024, true},
					   source{"Partition4096", 4096, true}, source{"WholeDisk1024", 1024, false}),
			 [](const ::testing::TestParamInfo<source> &i) { return std::string(i.param.name); });

} // namespace
