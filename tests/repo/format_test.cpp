// The parsers of the repository's records refuse what is inconsistent, and whatever they accept,
// however crafted, holds only counts, offsets and lengths that fit the file and the device.
#include <xxhash.h>

#include <nlohmann/json.hpp>

#include "tests/repo/repo_test_util.h"
#include "tests/support/seed.h"
#include "tools/repo/format.h"

namespace {

using namespace repo_test;
using nlohmann::json;

// Each is 32 characters long and made of hex digits, because the index parser refuses an identity
// of any other form. No point in valid_index() uses id_c, so it can stand for a wrong parent.
const std::string id_a(32, 'a'), id_b(32, 'b'), id_c(32, 'c');

// A full point 1 and an incremental 2 on top of it.
json valid_index()
{
	repo::point f;
	f.number = 1;
	f.kind = "full";
	f.file = "000001.full";
	f.sums = "000001.sums";
	f.identity = id_a;
	f.info = info_of("sda1", 1 << 20, 5, "first");
	// Copying the full point gives both entries the same device info, which an incremental must
	// share with its parent.
	repo::point i = f;
	i.number = 2;
	i.kind = "incremental";
	i.parent = 1;
	i.parent_identity = id_a;
	i.file = "000002.incr";
	// The copy carried over "000001.sums", and an incremental that names a checksum file is
	// refused.
	i.sums = "";
	i.identity = id_b;
	return json::parse(repo::encode_index({f, i}));
}

// Goes through real JSON text, so an edited object reaches the parser as bytes, as a stored index
// would. The span only borrows s, which lives until the call returns.
int parse(const json &j, std::vector<repo::point> *pts, std::string *err)
{
	std::string s = j.dump();
	return repo::parse_index(std::span<const uint8_t>((const uint8_t *)s.data(), s.size()), pts, err);
}

TEST(Format, TheIndexRoundTripsAndInconsistentIndexesAreRefused)
{
	std::vector<repo::point> pts;
	std::string err;
	ASSERT_EQ(parse(valid_index(), &pts, &err), 0) << err;
	ASSERT_EQ(pts.size(), 2u);
	EXPECT_EQ(pts[1].parent_identity, id_a);
	EXPECT_EQ(pts[1].info.reason, "first");
	EXPECT_EQ(repo::encode_index(pts), repo::encode_index(pts)) << "deterministic";
	// Compared as parsed JSON, so what counts is the fields and not the layout of the text.
	EXPECT_EQ(json::parse(repo::encode_index(pts)), valid_index());

	// Each edit breaks the valid index in one place, and found is a piece of the message expected
	// for it, which shows that the intended check refused it and not some other one. Array
	// positions count from 0 but messages count from 1, so points[1] is "entry 2". The value 1ull
	// << 32 is the first that no longer fits 32 bits; cut down to them it would become 0.
	struct {
		const char *name;
		std::function<void(json &)> edit;
		const char *found;
	} cases[] = {
		{"an array", [](json &j) { j = json::array(); }, "not a JSON object"},
		{"another format", [](json &j) { j["format"] = "x"; }, "\"format\""},
		{"another version", [](json &j) { j["version"] = 2; }, "\"version\""},
		{"points not an array", [](json &j) { j["points"] = 1; }, "\"points\""},
		{"an entry not an object", [](json &j) { j["points"][1] = 3; }, "entry 2 is not an object"},
		{"a field missing", [](json &j) { j["points"][0].erase("device_bytes"); }, "\"device_bytes\" is missing"},
		{"a negative number", [](json &j) { j["points"][0]["time_ns"] = -1; }, "\"time_ns\" is missing or not"},
		{"a fraction", [](json &j) { j["points"][0]["bytes_read"] = 1.5; }, "\"bytes_read\" is missing or not"},
		{"a number past 32 bits", [](json &j) { j["points"][1]["number"] = 1ull << 32; }, "out of range"},
		{"a string for a number", [](json &j) { j["points"][0]["block_size"] = "4096"; }, "\"block_size\""},
		{"numbers not ascending", [](json &j) { j["points"][1]["number"] = 1; }, "not ascending"},
		{"number 0", [](json &j) { j["points"][0]["number"] = 0; }, "not ascending"},
		{"a path for a file", [](json &j) { j["points"][1]["file"] = "../x"; }, "bad file name"},
		{"a hidden file", [](json &j) { j["points"][1]["file"] = ".tmp-000002.incr"; }, "bad file name"},
		{"the index as a file", [](json &j) { j["points"][1]["file"] = "index.json"; }, "bad file name"},
		{"the lock as checksums", [](json &j) { j["points"][0]["sums"] = "lock"; }, "bad checksum file name"},
		{"a file named twice", [](json &j) { j["points"][1]["file"] = "000001.sums"; }, "used twice"},
		{"a full point with a parent", [](json &j) { j["points"][0]["parent"] = 1; }, "has a parent"},
		{"an incremental with checksums", [](json &j) { j["points"][1]["sums"] = "x"; }, "has a checksum file"},
		{"a later parent", [](json &j) { j["points"][1]["parent"] = 2; }, "not an earlier point"},
		{"another parent identity", [&](json &j) { j["points"][1]["parent_identity"] = id_c; }, "parent identity"},
		{"parent of another size", [](json &j) { j["points"][1]["device_bytes"] = 4096; }, "another device"},
		{"an identity too short", [](json &j) { j["points"][0]["identity"] = "abc"; }, "32 hex digits"},
		{"an unknown kind", [](json &j) { j["points"][1]["kind"] = "diff"; }, "unknown kind"},
		{"device size 0", [](json &j) { j["points"][0]["device_bytes"] = 0; }, "device size is 0"},
		{"block size not a power of two", [](json &j) { j["points"][0]["block_size"] = 3000; }, "power of two"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh index for every case keeps the edits from adding up.
		json j = valid_index();
		c.edit(j);
		// Without this, a message left by the previous case could satisfy the search below.
		err.clear();
		EXPECT_EQ(parse(j, &pts, &err), -EBADMSG);
		EXPECT_NE(err.find(c.found), std::string::npos) << err;
	}
	// The first 100 bytes open the outer object but never close it, so the text cannot parse as
	// JSON.
	const std::string cut = valid_index().dump().substr(0, 100);
	EXPECT_EQ(repo::parse_index(std::span<const uint8_t>((const uint8_t *)cut.data(), cut.size()), &pts, &err),
		  -EBADMSG);
	EXPECT_NE(err.find("not JSON"), std::string::npos) << err;
}

// Sets the trailing checksum of a record over everything before it, so that a crafted record gets
// past the checksum and its fields are what is checked.
void reseal(bytes &b, size_t body)
{
	// The hash is stored lowest byte first in the eight bytes from body on, so b must hold at
	// least body + 8 bytes. Call this after the last edit, since any later change to the body
	// makes the checksum stale.
	const uint64_t h = XXH3_64bits(b.data(), body);
	for (int i = 0; i < 8; i++)
		b[body + i] = (uint8_t)(h >> (8 * i));
}

TEST(Format, CraftedIncrementalHeadersNeverDescribeRangesOutsideTheFileOrDevice)
{
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	repo::incremental_header h;
	h.number = 3;
	h.parent = 2;
	h.device_bytes = 1 << 20;
	// Offsets run 100, 70100 and so on up to 980100, which makes 15 ranges. A length is at most
	// 3999, less than both the step of 70000 and the 5000 bytes kept free at the end, so ranges
	// neither overlap nor leave the device. The first one is 1000 + 100 = 1100 bytes long.
	for (uint64_t off = 100; off < h.device_bytes - 5000; off += 70000) {
		h.ranges.push_back({off, 1000 + off % 3000, off});
		h.data_bytes += h.ranges.back().length;
	}
	const bytes good = repo::encode_incremental_header(h);
	const uint64_t good_file = good.size() + h.data_bytes;
	repo::incremental_header back;
	std::string err;
	ASSERT_EQ(repo::parse_incremental_header(good, good_file, &back, &err), 0) << err;
	EXPECT_EQ(back.ranges.size(), h.ranges.size());
	EXPECT_EQ(back.header_bytes(), good.size());
	// Equal bytes after a second encoding show that parsing lost no encoded field.
	EXPECT_EQ(repo::encode_incremental_header(back), good);

	int accepted = 0;
	for (int round = 0; round < 4000; round++) {
		bytes b = good;
		uint64_t file_bytes = good_file;
		// Overwrite one to four fields of 1, 4 or 8 bytes with chosen or random values.
		for (int k = 1 + (int)(rng() % 4); k > 0; k--) {
			static const size_t widths[] = {1, 4, 8};
			const size_t width = widths[rng() % 3];
			// The largest start is b.size() - 8 - width, so a write ends at the latest where the
			// checksum begins.
			const size_t at = rng() % (b.size() - 8 - width + 1);
			// Mixes edge values, such as the device size and one past it, with huge ones that
			// could make a sum wrap around.
			const uint64_t values[] = {0, 1, rng(), ~0ull, h.device_bytes, h.device_bytes + 1, 1ull << 60,
						   rng() % (2 * h.device_bytes)};
			const uint64_t v = values[rng() % 8];
			for (size_t i = 0; i < width; i++)
				b[at + i] = (uint8_t)(v >> (8 * i));
		}
		// In about a quarter of the rounds the claimed file length changes too, anywhere from 0 to
		// just under twice the true one.
		if (rng() % 4 == 0)
			file_bytes = rng() % (2 * good_file);
		reseal(b, b.size() - 8);
		repo::incremental_header x;
		if (repo::parse_incremental_header(b, file_bytes, &x, &err) != 0)
			continue;
		accepted++;
		uint64_t end = 0, sum = 0;
		for (const repo::incremental_range &r : x.ranges) {
			ASSERT_GT(r.length, 0u);
			// end is where the previous range stopped, so this demands ascending ranges without
			// overlap.
			ASSERT_GE(r.offset, end);
			ASSERT_LE(r.offset, x.device_bytes);
			// Written as a subtraction because offset + length can wrap: 100 plus 2^64 - 1 gives
			// 99, which would look in bounds. The check before it keeps the subtraction from going
			// below zero.
			ASSERT_LE(r.length, x.device_bytes - r.offset);
			end = r.offset + r.length;
			sum += r.length;
		}
		ASSERT_EQ(sum, x.data_bytes);
		// Header and data must fill the file exactly, with no bytes left over or lacking.
		ASSERT_EQ(x.header_bytes() + x.data_bytes, file_bytes);
		ASSERT_LE(x.header_bytes(), b.size());
		ASSERT_LT(x.parent, x.number);
	}
	// The loop reached both sides: some crafted headers pass, and these are the ones checked.
	EXPECT_GT(accepted, 0);

	// Headers cut short at every length are refused.
	for (size_t n = 0; n < good.size(); n++) {
		bytes cut(good.begin(), good.begin() + (long)n);
		EXPECT_EQ(repo::parse_incremental_header(cut, good_file, &back, &err), -EBADMSG) << n;
	}
}

TEST(Format, ChunkChecksumRecordsAreRefusedWhenInconsistent)
{
	repo::sums_record s;
	s.number = 1;
	s.chunk_bytes = repo::chunk_bytes;
	// One byte past 3 MiB needs a fourth chunk when chunks are 1 MiB, hence four sums.
	s.device_bytes = (3ull << 20) + 1;
	s.sums = {1, 2, 3, 4};
	const bytes good = repo::encode_sums(s);
	repo::sums_record back;
	std::string err;
	ASSERT_EQ(repo::parse_sums(good, &back, &err), 0) << err;
	EXPECT_EQ(back.sums, s.sums);

	// Here at is a byte offset into the encoded record, and value is written there lowest byte
	// first over width bytes. A device of 5 << 20 bytes needs more chunks than the four sums
	// cover. A count of 1ull << 61 times eight wraps to 0 in 64 bits, so a careless size
	// calculation could let it through.
	struct {
		const char *name;
		size_t at;
		uint64_t value;
		int width;
		const char *found;
	} cases[] = {
		{"a count that does not cover the device", 24, 5ull << 20, 8, "does not cover the device"},
		{"a count past the file", 32, 1ull << 61, 8, "does not match its chunk count"},
		{"a chunk size not a power of two", 12, 3 << 20, 4, "bad chunk size"},
		{"a chunk size of 0", 12, 0, 4, "bad chunk size"},
		{"device size 0", 24, 0, 8, "bad point number or device size"},
		{"another version", 8, 2, 4, "unknown version"},
		{"a reserved field set", 20, 1, 4, "reserved"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bytes b = good;
		for (int i = 0; i < c.width; i++)
			b[c.at + i] = (uint8_t)(c.value >> (8 * i));
		// With the checksum valid again, the edited field is what gets refused.
		reseal(b, b.size() - 8);
		EXPECT_EQ(repo::parse_sums(b, &back, &err), -EBADMSG);
		EXPECT_NE(err.find(c.found), std::string::npos) << err;
	}
	// Starts at the empty record and ends one byte short of the whole.
	for (size_t n = 0; n < good.size(); n++) {
		bytes cut(good.begin(), good.begin() + (long)n);
		EXPECT_EQ(repo::parse_sums(cut, &back, &err), -EBADMSG) << n;
	}
}

} // namespace
