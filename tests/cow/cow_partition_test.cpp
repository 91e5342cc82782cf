// Writes at and across the edges of two adjacent partitions: each device preserves and records
// exactly its own part of a write, counted in its own numbering, whichever device the write was
// sent through and wherever it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/blkdev.h"
#include "machine/disks.h"

namespace {

// Partition 1 is not a whole number of 4 KiB blocks: its last block has 5 sectors.
constexpr sector_t P1_START = 2048, P1_SECTORS = 4093;
// Partition 2 starts at 2048 + 4093 = 6141, which is not a multiple of 8, so its 4 KiB blocks line
// up neither with the disk's nor with those of partition 1.
constexpr sector_t P2_START = P1_START + P1_SECTORS, P2_SECTORS = 4096;
// 16384 sectors, which leaves room behind partition 2, whose end is 6141 + 4096 = 10237, for the
// write that touches neither partition.
constexpr u64 DISK_BYTES = 8 << 20;

struct record {
	int part;
	u64 start, num;
	bool operator<(const record &o) const { return std::tie(part, start, num) < std::tie(o.part, o.start, o.num); }
	bool operator==(const record &o) const { return !(*this < o) && !(o < *this); }
};

// Lets a failed set comparison print readable entries, such as p1[4089+4].
std::ostream &operator<<(std::ostream &os, const record &r)
{
	return os << "p" << r.part << "[" << r.start << "+" << r.num << "]";
}

// Only the sector counts from the start of the disk; the blocks and records are in each
// partition's own numbering.
struct edge_case {
	const char *name;
	sector_t sector; // on the whole disk
	unsigned int bytes;
	u64 p1_first, p1_last, p2_first, p2_last; // blocks copied (first > last: none)
	std::set<record> records;
};

// First above last makes the loop in expect_copies add nothing; a pair of zeros would mean block
// 0.
constexpr u64 NONE_FIRST = 1, NONE_LAST = 0;

// Across the boundary: 16 sectors from 6137. Partition 1 gets its sectors 4089 to 4092, all in
// block 4089 / 8 = 511; partition 2 gets the other 12, sectors 0 to 11, in blocks 0 and 1.
const edge_case cases[] = {
	{"the first block of partition 2", P2_START, 4096, NONE_FIRST, NONE_LAST, 0, 0, {{2, 0, 8}}},
	{"the last, partial block of partition 1", P2_START - 1, 512, 511, 511, NONE_FIRST, NONE_LAST, {{1, 4092, 1}}},
	{"across the boundary", P2_START - 4, 8192, 511, 511, 0, 1, {{1, 4089, 4}, {2, 0, 12}}},
	{"into partition 1 from before it", P1_START - 4, 4096, 0, 0, NONE_FIRST, NONE_LAST, {{1, 0, 4}}},
	{"a megabyte over the end of 1 and the start of 2", 5000, 1 << 20, 369, 511, 0, 113,
	 {{1, 2952, 1141}, {2, 0, 907}}},
	{"beside both", P2_START + P2_SECTORS, 4096, NONE_FIRST, NONE_LAST, NONE_FIRST, NONE_LAST, {}},
};

enum mode { SESSIONS, TRACKING_ONLY };

class CowPartitions : public cow_test, public ::testing::WithParamInterface<mode> {
protected:
	void SetUp() override
	{
		cow_test::SetUp();
		d = ramdisk_create("ramp", 0, 0, DISK_BYTES);
		ASSERT_TRUE(d);
		ASSERT_EQ(disk_add_partition(d, 1, P1_START, P1_SECTORS), 0);
		ASSERT_EQ(disk_add_partition(d, 2, P2_START, P2_SECTORS), 0);
		whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		std::vector<unsigned char> img(DISK_BYTES);
		// Neighbouring sectors get different bytes, and since 7 is odd a value returns only after
		// 256 sectors, so a copy read from a slightly wrong offset does not match.
		for (u64 s = 0; s < DISK_BYTES / 512; s++)
			memset(img.data() + s * 512, (int)(s * 7 + 1), 512);
		write_bytes(whole, 0, img);
	}
	void TearDown() override
	{
		if (whole && !IS_ERR(whole))
			blkdev_put(whole, FMODE_READ | FMODE_WRITE);
		cow_test::TearDown();
	}
	std::set<record> take_records()
	{
		// Asks for exactly as many records as are queued, which empties the list for the next
		// case.
		int n = atomic_read(&record_list_lenght);
		change_recrod_request_v2 crr = {n, -1, -1, 0, nullptr};
		std::vector<change_record_usr_v2> v(n > 0 ? n : 1);
		int got = ioctl_get_changed_records_v2(&crr, v.data());
		EXPECT_EQ(got, n);
		std::set<record> r;
		for (int i = 0; i < got; i++) {
			dev_t dev = MKDEV((unsigned int)v[i].major, (unsigned int)v[i].minor);
			// A device that is neither partition becomes part 0, which no case expects, so a
			// record for the whole disk fails the comparison.
			int part = dev == disk_devt(d, 1) ? 1 : dev == disk_devt(d, 2) ? 2 : 0;
			EXPECT_TRUE(r.insert({part, v[i].start_sector, v[i].num_sectors}).second) << "recorded twice";
		}
		return r;
	}
	machine_disk *d = nullptr;
	struct block_device *whole = nullptr;
};

// The blocks a session's copies preserved, each checked against the device as it was before.
void expect_copies(test_session *s, const std::vector<unsigned char> &before, sector_t dev_start, u64 dev_sectors,
		   u64 first, u64 last)
{
	s->drainer->drain_now();
	std::set<u64> blocks;
	for (const drained_copy &c : s->drainer->copies()) {
		EXPECT_TRUE(blocks.insert(c.blk).second) << "block " << c.blk << " copied twice";
		u64 off = c.blk * 4096;
		// Block 511 of partition 1 begins at byte 2093056 of its 2095616, so 2560 bytes, or 5
		// sectors, are left.
		u64 len = std::min<u64>(4096, dev_sectors * 512 - off);
		ASSERT_EQ(c.data.size(), len) << "block " << c.blk << ": as far as the device goes";
		EXPECT_EQ(0, memcmp(c.data.data(), before.data() + dev_start * 512 + off, len)) << "block " << c.blk;
	}
	std::set<u64> want;
	for (u64 b = first; b <= last; b++)
		want.insert(b);
	EXPECT_EQ(blocks, want);
}

TEST_P(CowPartitions, EachDevicePreservesAndRecordsItsOwnPartOfAWrite)
{
	// Tracking only: the sessions came and went, their records keep the disk intercepted.
	if (GetParam() == TRACKING_ONLY) {
		stop_session(start_session(disk_devt(d, 1), {4096, true}));
		stop_session(start_session(disk_devt(d, 2), {4096, true}));
	}
	(void)take_records();
	for (const edge_case &c : cases) {
		SCOPED_TRACE(c.name);
		test_session *s1 = nullptr, *s2 = nullptr;
		// New sessions for each case, because the cases overlap: block 511 is hit by three of
		// them, and a session that had already preserved it would not copy it again.
		if (GetParam() == SESSIONS) {
			s1 = start_session(disk_devt(d, 1), {4096, true});
			s2 = start_session(disk_devt(d, 2), {4096, true});
		}
		// Read again each time, since earlier cases have overwritten parts of the disk.
		std::vector<unsigned char> before = read_bytes(whole, 0, DISK_BYTES);
		std::vector<unsigned char> data(c.bytes, 0xA5);
		// Sent through the whole disk, so the partitions concerned have to be found from the
		// sector range.
		ASSERT_EQ(do_bio(whole, REQ_OP_WRITE, c.sector, c.bytes, data.data()), 0);

		EXPECT_EQ(take_records(), c.records);
		if (s1) {
			EXPECT_FALSE(is_error(s1->cs)) << s1->cs->errorMsg;
			EXPECT_FALSE(is_error(s2->cs)) << s2->cs->errorMsg;
			EXPECT_EQ(early_writes(), 0u) << "a block reached the device before its copy";
			expect_copies(s1, before, P1_START, P1_SECTORS, c.p1_first, c.p1_last);
			expect_copies(s2, before, P2_START, P2_SECTORS, c.p2_first, c.p2_last);
			stop_session(s1);
			stop_session(s2);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, CowPartitions, ::testing::Values(SESSIONS, TRACKING_ONLY),
			 [](const ::testing::TestParamInfo<mode> &i) {
				 // Names the two runs; without this function gtest would number them 0 and 1.
				 return std::string(i.param == SESSIONS ? "WithSessions" : "TrackingOnly");
			 });

} // namespace
