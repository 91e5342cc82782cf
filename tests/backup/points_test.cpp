// Points of the chunk store: full, incremental and compared points restore to the device they
// were taken of, each by itself; chunks are stored once across devices; the chunk of zeros is
// never stored; a cancelled or failed backup leaves no point.
#include <sys/stat.h>

#include "tests/backup/store_fixture.h"

using namespace backup;
using namespace store_test;

namespace {

const uint32_t CHUNK = 16384;

TEST(StorePoints, FullIncrementalAndComparedRoundTripEachByItself)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device d(40 * CHUNK + 1234); // the last chunk is shorter
	std::mt19937_64 rng(3);

	// A full of used ranges: what lies outside them is stored as zeros, and not read.
	auto q = full_of("vda", d, 1000);
	q.whole = false;
	q.ranges = {{100, 3 * CHUNK}, {20 * CHUNK + 7, 5000}, {d.bytes.size() - 10, 10}};
	std::vector<uint8_t> used_view(d.bytes.size(), 0);
	for (auto &x : q.ranges)
		memcpy(used_view.data() + x.offset, d.bytes.data() + x.offset, x.length);
	auto p1 = r->take(q);
	ASSERT_TRUE(p1.ok()) << p1.message();
	EXPECT_EQ(p1->bytes_read, 3 * CHUNK + 5000 + 10);
	d.bytes = used_view; // the device as the backup saw it

	auto w = d.scribble(rng, 5, 3000);
	d.read_bytes = 0;
	auto p2 = r->take(incremental_of("vda", d, 2000, p1->id, w));
	ASSERT_TRUE(p2.ok()) << p2.message();
	std::set<uint64_t> touched;
	for (auto &x : w)
		for (uint64_t c = x.offset / CHUNK; c * CHUNK < x.offset + x.length; c++)
			touched.insert(c);
	EXPECT_EQ(d.read_bytes.load(), p2->bytes_read);
	EXPECT_LE(p2->bytes_read, touched.size() * CHUNK) << "an incremental reads only the chunks its changes touch";
	const std::vector<uint8_t> at2 = d.bytes;

	// A compared point reads everything and stores only the chunks that differ from its parent.
	d.bytes[5 * CHUNK + 1] ^= 0xff;
	d.bytes[33 * CHUNK] ^= 0x01;
	auto q3 = incremental_of("vda", d, 3000, p2->id, {{0, d.bytes.size()}});
	q3.kind = point_kind::compared;
	auto p3 = r->take(q3);
	ASSERT_TRUE(p3.ok()) << p3.message();
	EXPECT_EQ(p3->bytes_read, d.bytes.size());
	size_t differ = 0;
	for (size_t i = 0; i < p3->chunks.size(); i++)
		differ += p3->chunks[i] != p2->chunks[i];
	EXPECT_EQ(differ, 2u);

	EXPECT_EQ(restored(*r, *p3, t.dir), d.bytes);

	// Compared over used ranges: outside them is free space now, zeros whatever the parent held,
	// and only the changed chunk of the used ones is stored again.
	d.bytes[2 * CHUNK + 9] ^= 0x10;
	auto q4 = incremental_of("vda", d, 4000, p3->id, {{0, 4 * CHUNK}, {30 * CHUNK + 100, 200}});
	q4.kind = point_kind::compared;
	std::vector<uint8_t> used4(d.bytes.size(), 0);
	for (auto &x : q4.ranges)
		memcpy(used4.data() + x.offset, d.bytes.data() + x.offset, x.length);
	auto p4 = r->take(q4);
	ASSERT_TRUE(p4.ok()) << p4.message();
	EXPECT_EQ(p4->bytes_read, 4 * CHUNK + 200);
	EXPECT_EQ(restored(*r, *p4, t.dir), used4);
	EXPECT_TRUE(is_zero_digest(p4->chunks[33])) << "a chunk with no used block is the zero chunk";
	EXPECT_EQ(p4->chunks[1], p3->chunks[1]);
	EXPECT_NE(p4->chunks[2], p3->chunks[2]);
	EXPECT_STREQ(kind_name(p4->kind), "content-compared");

	EXPECT_EQ(restored(*r, *p1, t.dir), used_view);
	EXPECT_EQ(restored(*r, *p2, t.dir), at2);
	// The listing reads back what was written.
	auto l = r->points();
	ASSERT_TRUE(l.ok());
	ASSERT_EQ(l->points.size(), 4u);
	EXPECT_EQ(l->points[1].id, p2->id);
	EXPECT_EQ(l->points[1].kind, point_kind::incremental);
	EXPECT_EQ(l->points[1].parent, p1->id);
	EXPECT_EQ(l->points[2].chunks, p3->chunks);
	auto last = r->latest("vda");
	ASSERT_TRUE(last.ok() && last->has_value());
	EXPECT_EQ((*last)->id, p4->id);
}

TEST(StorePoints, TwoDevicesWithTheSameContentStoreItOnce)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device a(30 * CHUNK, 9), b(30 * CHUNK, 9);
	auto pa = r->take(full_of("vda", a, 1000));
	ASSERT_TRUE(pa.ok()) << pa.message();
	const size_t after_a = chunk_objects(t.dir + "/repo");
	auto pb = r->take(full_of("vdb", b, 1001));
	ASSERT_TRUE(pb.ok()) << pb.message();
	EXPECT_EQ(pb->bytes_stored, 0u);
	EXPECT_EQ(chunk_objects(t.dir + "/repo"), after_a);
	EXPECT_EQ(after_a, 30u);
	EXPECT_EQ(restored(*r, *pb, t.dir), b.bytes);
}

TEST(StorePoints, ZeroChunksAreNeverStoredAndRestoreAsHoles)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device d(64 * CHUNK);
	std::fill(d.bytes.begin(), d.bytes.end(), 0);
	memset(d.bytes.data() + 10 * CHUNK, 0x5a, 100);
	auto p = r->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p.ok()) << p.message();
	EXPECT_EQ(chunk_objects(t.dir + "/repo"), 1u);
	for (size_t i = 0; i < p->chunks.size(); i++)
		EXPECT_EQ(is_zero_digest(p->chunks[i]), i != 10) << i;
	const std::string out = t.dir + "/img";
	ASSERT_TRUE(r->restore_file(*p, out, nullptr, {}).ok());
	struct stat st;
	ASSERT_EQ(stat(out.c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, d.bytes.size());
	EXPECT_LT((uint64_t)st.st_blocks * 512, 8 * (uint64_t)CHUNK) << "zero chunks are holes";
	EXPECT_EQ(test_files::read_file(out), d.bytes);
}

TEST(StorePoints, ACancelOrAFailedReadLeavesNoPoint)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device d(40 * CHUNK);
	auto q = full_of("vda", d, 1000);
	int asked = 0;
	q.cb.cancelled = [&] { return ++asked > 5; };
	auto p = r->take(q);
	ASSERT_FALSE(p.ok());
	EXPECT_EQ(p.err().err, ECANCELED);

	q = full_of("vda", d, 1001);
	q.read = [](uint64_t off, void *, size_t) { return off >= 7 * CHUNK ? -EIO : 0; };
	p = r->take(q);
	ASSERT_FALSE(p.ok());
	EXPECT_EQ(p.err().err, EIO);
	auto l = r->points();
	ASSERT_TRUE(l.ok());
	EXPECT_TRUE(l->points.empty());
}

TEST(StorePoints, RefusesParentsOfAnotherDeviceAndRangesPastTheEnd)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device d(8 * CHUNK), e(16 * CHUNK);
	auto p = r->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p.ok());
	struct {
		const char *what;
		point_request q;
	} cases[] = {
		{"another device", incremental_of("vdb", d, 2000, p->id, {{0, 1}})},
		{"another size", incremental_of("vda", e, 2000, p->id, {{0, 1}})},
		{"not older", incremental_of("vda", d, 1000, p->id, {{0, 1}})},
		{"past the end", incremental_of("vda", d, 2000, p->id, {{8 * CHUNK - 1, 2}})},
		{"no such parent", incremental_of("vda", d, 2000, "00000000000000000001-0000000000000000", {{0, 1}})},
	};
	for (auto &c : cases)
		EXPECT_FALSE(r->take(c.q).ok()) << c.what;
}

} // namespace
