// The reader: the ranges and pieces it plans, the incremental file's head, and copies of a
// block device (a RAM disk's node: the reader treats every block node alike) into images and
// incrementals that are applied back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "agent/reader.h"
#include "machine/disks.h"
#include "machine/syscalls.h"

namespace {

using namespace agent;

TEST(ReaderPlan, ExtentsAreWidenedCutAtTheDeviceEndAndMerged)
{
	constexpr uint64_t dev = 1 << 20; // 2048 sectors
	struct {
		const char *name;
		std::vector<extent> sectors;
		uint64_t device_bytes;
		std::vector<byte_range> ranges;
	} cases[] = {
		{"one sector widens to its block", {{9, 1}}, dev, {{4096, 4096}}},
		{"a block-aligned extent stays", {{16, 16}}, dev, {{8192, 8192}}},
		{"two extents in one block merge", {{8, 1}, {15, 1}}, dev, {{4096, 4096}}},
		{"extents in touching blocks merge", {{7, 1}, {8, 1}}, dev, {{0, 8192}}},
		{"a gap of a whole block stays", {{0, 8}, {16, 8}}, dev, {{0, 4096}, {8192, 4096}}},
		{"cut at the device's end", {{2040, 100}}, dev, {{dev - 4096, 4096}}},
		{"a device that ends inside a block", {{2, 1}}, 3 * 512, {{0, 1536}}},
		{"past the device's end: nothing", {{2048, 8}, {1u << 30, 1}}, dev, {}},
		{"empty extents: nothing", {{5, 0}}, dev, {}},
		{"a count that overflows", {{8, UINT64_MAX}}, dev, {{4096, dev - 4096}}},
		{"a start that overflows bytes", {{UINT64_MAX - 1, 1}}, dev, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = plan_ranges(c.sectors, c.device_bytes, 4096);
		ASSERT_TRUE(r) << r.message();
		EXPECT_EQ(*r, c.ranges);
	}
	for (uint32_t bad : {0u, 256u, 3000u, 4097u}) {
		auto r = plan_ranges({}, dev, bad);
		EXPECT_FALSE(r) << bad;
	}
}

TEST(ReaderPlan, PiecesEndOnMultiplesOfThePieceSize)
{
	std::vector<byte_range> ranges = {{4096, 4096}, {12288, 65536}, {1 << 20, 1 << 20}};
	std::vector<byte_range> want = {{4096, 4096}, {12288, 20480}, {32768, 32768}, {65536, 12288}};
	for (uint64_t at = 1 << 20; at < 2 << 20; at += 32768)
		want.push_back({at, 32768});
	EXPECT_EQ(split_pieces(ranges, 32768), want);
}

TEST(IncrementalHead, RoundTripsAndEveryInconsistencyIsCaught)
{
	const uint64_t dev = 64 << 20;
	std::vector<byte_range> ranges = {{0, 4096}, {8192, 12288}, {dev - 4096, 4096}};
	const uint64_t data = 4096 + 12288 + 4096;
	std::vector<unsigned char> head = encode_incremental_head(dev, ranges);
	ASSERT_EQ(head.size(), 4096u);
	auto ok = decode_incremental_head(head, head.size() + data);
	ASSERT_TRUE(ok) << ok.message();
	EXPECT_EQ(ok->device_bytes, dev);
	EXPECT_EQ(ok->ranges, ranges);
	EXPECT_EQ(ok->data_offset, 4096u);
	EXPECT_EQ(ok->data_bytes, data);

	struct {
		const char *name;
		std::vector<unsigned char> head;
		uint64_t file_bytes;
		const char *says;
	} cases[] = {
		{"bad magic", head, head.size() + data, "bad magic"},
		{"another version", head, head.size() + data, "version"},
		{"a corrupt table", head, head.size() + data, "checksum"},
		{"a file cut short", head, head.size() + data - 1, "the file holds"},
		{"a file too long", head, head.size() + data + 4096, "the file holds"},
		{"overlapping ranges", encode_incremental_head(dev, std::vector<byte_range>{{0, 8192}, {4096, 4096}}),
		 4096 + 12288, "out of order"},
		{"a range outside the device", encode_incremental_head(4096, std::vector<byte_range>{{4096, 4096}}),
		 8192, "outside the device"},
		{"an empty range", encode_incremental_head(dev, std::vector<byte_range>{{0, 0}}), 4096, "empty"},
		{"shorter than a header", std::vector<unsigned char>(head.begin(), head.begin() + 63), 63, "header"},
	};
	cases[0].head[0] ^= 1;
	cases[1].head[8] = 2;
	cases[2].head[64 + 16] ^= 0x10; // the second range's offset
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = decode_incremental_head(c.head, c.file_bytes);
		ASSERT_FALSE(r);
		EXPECT_EQ(r.err().kind, error_kind::data);
		EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
	}
}

std::vector<unsigned char> host_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

long host_allocated(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 ? (long)st.st_blocks * 512 : -1;
}

// A RAM disk behind a block node, and a scratch directory for images.
class Reader : public ::testing::Test {
protected:
	static constexpr uint64_t disk_bytes = 8 << 20;

	void SetUp() override
	{
		disk = ramdisk_create("agentrd", 0, 0, disk_bytes);
		ASSERT_TRUE(disk);
		ASSERT_EQ(sys_mknod(node.c_str(), S_IFBLK | 0600, disk_devt(disk, 0)), 0);
		char tmpl[] = "/tmp/tavagent.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		model.assign(disk_bytes, 0);
		rng.seed(77);
	}
	void TearDown() override
	{
		sys_unlink(node.c_str());
		disk_destroy(disk);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Writes random bytes through the node and into the model.
	void write(uint64_t pos, size_t len)
	{
		std::vector<unsigned char> b(len);
		for (auto &c : b)
			c = (unsigned char)(rng() | 1);
		int fd = sys_open(node.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(sys_pwrite(fd, b.data(), len, (loff_t)pos), (ssize_t)len);
		ASSERT_EQ(sys_close(fd), 0);
		std::memcpy(model.data() + pos, b.data(), len);
	}
	std::string path(const char *name) const { return dir + "/" + name; }

	machine_disk *disk = nullptr;
	std::string node = "/dev/agentrd";
	std::string dir;
	std::vector<unsigned char> model;
	std::mt19937_64 rng;
};

TEST_F(Reader, AFullCopyIsTheDeviceByteForByteWithHolesForZeros)
{
	write(0, 4096);
	write(3 << 20, 1 << 20);
	write(disk_bytes - 512, 512);
	std::vector<std::pair<uint64_t, uint64_t>> progress;
	copy_options opt;
	opt.piece_bytes = 256 << 10;
	opt.progress = [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };

	auto st = copy_device(node, path("full.img"), opt);
	ASSERT_TRUE(st) << st.message();
	EXPECT_EQ(host_file(path("full.img")), model);
	EXPECT_EQ(st->device_bytes, disk_bytes);
	EXPECT_EQ(st->bytes_read, disk_bytes);
	EXPECT_EQ(st->pieces, disk_bytes / opt.piece_bytes);
	EXPECT_EQ(st->bytes_written, 6 * opt.piece_bytes) << "pieces 0, 12..15 and the last";
	EXPECT_LT(host_allocated(path("full.img")), (long)(disk_bytes / 2)) << "zero pieces are holes";

	ASSERT_EQ(progress.size(), st->pieces);
	for (size_t i = 0; i < progress.size(); i++) {
		EXPECT_EQ(progress[i].first, (i + 1) * opt.piece_bytes);
		EXPECT_EQ(progress[i].second, disk_bytes);
	}

	// Without holes, and over an older, longer file: the same bytes, the device's size.
	std::ofstream(path("dense.img"), std::ios::binary) << std::string(disk_bytes + 4096, 'x');
	opt.sparse = false;
	opt.progress = nullptr;
	st = copy_device(node, path("dense.img"), opt);
	ASSERT_TRUE(st) << st.message();
	EXPECT_EQ(st->bytes_written, disk_bytes);
	EXPECT_EQ(host_file(path("dense.img")), model);
}

TEST_F(Reader, AnIncrementalAppliedOntoTheFullCopyReproducesTheDevice)
{
	for (int i = 0; i < 40; i++)
		write(rng() % (disk_bytes - 65536), 1 + rng() % 65536);
	ASSERT_TRUE(copy_device(node, path("full.img")));
	std::vector<unsigned char> before = model;

	// Changes at unaligned sector ranges, as change records name them.
	std::vector<extent> changed;
	for (int i = 0; i < 25; i++) {
		uint64_t sector = rng() % (disk_bytes / 512 - 200);
		uint64_t count = 1 + rng() % 150;
		write(sector * 512, count * 512);
		changed.push_back({sector, count});
	}
	changed.push_back({disk_bytes / 512 - 1, 1});
	write(disk_bytes - 512, 512);

	auto inc = write_incremental(node, changed, path("inc"));
	ASSERT_TRUE(inc) << inc.message();
	auto info = read_incremental_info(path("inc"));
	ASSERT_TRUE(info) << info.message();
	EXPECT_EQ(info->device_bytes, disk_bytes);
	EXPECT_EQ(info->ranges.size(), inc->ranges);
	EXPECT_LT(info->data_bytes, disk_bytes / 4) << "only the changed blocks";
	for (const byte_range &r : info->ranges)
		EXPECT_EQ(r.offset % 4096, 0u);

	auto applied = apply_incremental(path("inc"), path("full.img"));
	ASSERT_TRUE(applied) << applied.message();
	EXPECT_EQ(applied->bytes_written, info->data_bytes);
	EXPECT_EQ(host_file(path("full.img")), model);

	// The same extents copied straight into a copy of the older image.
	std::ofstream(path("old.img"), std::ios::binary)
		.write(reinterpret_cast<const char *>(before.data()), (std::streamsize)before.size());
	auto direct = copy_extents(node, changed, path("old.img"));
	ASSERT_TRUE(direct) << direct.message();
	EXPECT_EQ(host_file(path("old.img")), model);
}

TEST_F(Reader, ApplyRefusesAMismatchedImageAndACorruptIncremental)
{
	write(0, 8192);
	std::vector<extent> changed = {{0, 16}};
	ASSERT_TRUE(write_incremental(node, changed, path("inc")));

	std::ofstream(path("small.img"), std::ios::binary) << std::string(4096, 'x');
	auto r = apply_incremental(path("inc"), path("small.img"));
	ASSERT_FALSE(r);
	EXPECT_EQ(r.err().kind, error_kind::data);
	EXPECT_NE(r.message().find("holds 4096 bytes"), std::string::npos) << r.message();
	EXPECT_EQ(host_file(path("small.img")), std::vector<unsigned char>(4096, 'x')) << "untouched";

	{
		std::fstream f(path("inc"), std::ios::in | std::ios::out | std::ios::binary);
		f.seekp(64 + 8); // the first range's length
		f.put(1);
	}
	std::ofstream(path("full.img"), std::ios::binary) << std::string(disk_bytes, '\0');
	r = apply_incremental(path("inc"), path("full.img"));
	ASSERT_FALSE(r);
	EXPECT_NE(r.message().find("incremental " + path("inc")), std::string::npos) << r.message();

	auto missing = apply_incremental(path("none"), path("full.img"));
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.message(), "open " + path("none") + ": No such file or directory (errno 2)");
}

TEST_F(Reader, BadOptionsAndMissingNodesAreReported)
{
	copy_options opt;
	opt.piece_bytes = 6000;
	auto r = copy_device(node, path("x"), opt);
	ASSERT_FALSE(r);
	EXPECT_EQ(r.err().kind, error_kind::invalid);

	auto gone = copy_device("/dev/agentnone", path("x"));
	ASSERT_FALSE(gone);
	EXPECT_EQ(gone.err().kind, error_kind::system);
	EXPECT_NE(gone.message().find("/dev/agentnone"), std::string::npos);
}

} // namespace
