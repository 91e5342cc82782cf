// The point-in-time property, end to end and through the system calls only: an agent starts a
// session on a mounted device while other tasks keep writing it through its filesystem, lends
// its IO thread, and reads the snapshot device in pieces of every size and alignment. Every
// read equals the image the freeze saw; after the stop the device holds exactly what the
// writers wrote.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"

#include "driver/tavdriver.h"
#include "kernel/sched.h"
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

INSTANTIATE_TEST_SUITE_P(Sources, PointInTime,
			 ::testing::Values(source{"WholeDisk4096", 4096, false}, source{"Partition1024", 1024, true},
					   source{"Partition4096", 4096, true}, source{"WholeDisk1024", 1024, false}),
			 [](const ::testing::TestParamInfo<source> &i) { return std::string(i.param.name); });

} // namespace
