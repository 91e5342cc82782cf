// The reader: the ranges and pieces it plans, the incremental file's head, and copies of a
// block device (a RAM disk's node: the reader treats every block node alike) into images and
// incrementals that are applied back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/reader.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/trace.h"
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
	cases[1].head[8] = 3;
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

// An incremental names the full image it applies to by its digest and carries a checksum per
// range: applied onto another image, or with one byte of its data or head changed, it is refused
// before the image changes. A file of the first version (neither) still applies.
TEST_F(Reader, AnIncrementalNamesItsBaseAndChecksEveryRange)
{
	write(0, 65536);
	write(5 << 20, 8192);
	ASSERT_TRUE(copy_device(node, path("full.img")));
	auto digest = image_digest(path("full.img"));
	ASSERT_TRUE(digest) << digest.message();
	const std::vector<unsigned char> base = host_file(path("full.img"));
	std::vector<extent> changed = {{8, 8}, {(2 << 20) / 512, 2048}, {disk_bytes / 512 - 8, 8}};
	for (const extent &e : changed)
		write(e.start * 512, e.count * 512);
	ASSERT_TRUE(write_incremental(node, changed, path("inc"), {}, *digest));
	const std::vector<unsigned char> inc = host_file(path("inc"));
	auto info = read_incremental_info(path("inc"));
	ASSERT_TRUE(info) << info.message();
	EXPECT_EQ(info->version, 2u);
	EXPECT_EQ(info->base_digest, *digest);
	ASSERT_EQ(info->checksums.size(), info->ranges.size());
	ASSERT_EQ(info->ranges.size(), 3u);

	auto put = [](const std::string &p, const std::vector<unsigned char> &b) {
		std::ofstream(p, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
	};
	const uint64_t data = info->data_offset;
	struct {
		const char *name;
		int64_t base_byte; // flipped in the image, -1: none
		int64_t inc_byte;  // flipped in the incremental, -1: none
		const char *says;
	} cases[] = {
		{"another full image", 6 << 20, -1, "is not the full backup this incremental applies to"},
		{"a flipped byte of the first range", -1, (int64_t)data + 100, "range 0 "},
		{"a flipped byte of the last range", -1, (int64_t)inc.size() - 1, "range 2 "},
		{"a flipped base digest", -1, 56, "checksum mismatch"},
		{"a flipped range checksum", -1, 64 + 24 + 16, "checksum mismatch"},
		{"a flipped device size", -1, 17, "checksum mismatch"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<unsigned char> b = base, i = inc;
		if (c.base_byte >= 0)
			b[(size_t)c.base_byte] ^= 0x20;
		if (c.inc_byte >= 0)
			i[(size_t)c.inc_byte] ^= 0x20;
		put(path("target.img"), b);
		put(path("bad.inc"), i);
		auto r = apply_incremental(path("bad.inc"), path("target.img"));
		ASSERT_FALSE(r);
		EXPECT_EQ(r.err().kind, error_kind::data);
		EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
		EXPECT_TRUE(host_file(path("target.img")) == b) << "the image is untouched";
	}

	put(path("target.img"), base);
	auto ok = apply_incremental(path("inc"), path("target.img"));
	ASSERT_TRUE(ok) << ok.message();
	EXPECT_TRUE(host_file(path("target.img")) == model);

	// The first version: the same ranges and data, no base and no checksums.
	std::vector<unsigned char> v1 = encode_incremental_head(disk_bytes, info->ranges);
	v1.insert(v1.end(), inc.begin() + (long)data, inc.end());
	put(path("v1.inc"), v1);
	auto v1info = read_incremental_info(path("v1.inc"));
	ASSERT_TRUE(v1info) << v1info.message();
	EXPECT_EQ(v1info->version, 1u);
	EXPECT_TRUE(v1info->checksums.empty());
	put(path("target.img"), base);
	ok = apply_incremental(path("v1.inc"), path("target.img"));
	ASSERT_TRUE(ok) << ok.message();
	EXPECT_TRUE(host_file(path("target.img")) == model);
}

// Progress calls of a copy: done after each and the tasks that made them. It takes no lock of
// its own, so calls that overlapped would be seen (and reported by a race detector).
struct progress_log {
	std::vector<uint64_t> done;
	uint64_t total = 0;
	std::set<pid_t> pids, tgids;
	std::atomic<int> inside{0};
	std::atomic<bool> overlapped{false};

	std::function<void(uint64_t, uint64_t)> hook()
	{
		return [this](uint64_t d, uint64_t t) {
			if (inside.fetch_add(1) != 0)
				overlapped = true;
			done.push_back(d);
			total = t;
			pids.insert(current->pid);
			tgids.insert(current->tgid);
			inside.fetch_sub(1);
		};
	}
};

TEST_F(Reader, SeveralReadsInFlightGiveTheSameFilesAsOneAtATime)
{
	// Runs of one to three blocks, none in the last 128 KiB: the full copy's last piece is zeros
	// and must still be written for the image to get the device's size.
	std::vector<extent> changed;
	for (int i = 0; i < 300; i++) {
		uint64_t block = rng() % (disk_bytes / 4096 - 32);
		uint64_t blocks = 1 + rng() % 3;
		write(block * 4096, blocks * 4096);
		changed.push_back({block * 8 + rng() % 8, 1 + rng() % (blocks * 8 - 7)});
	}
	changed.push_back({disk_bytes / 512 - 8, 8});
	const pid_t me = current->tgid;

	struct {
		const char *name;
		unsigned int queue_depth;
		size_t piece_bytes;
	} cases[] = {
		{"one at a time", 1, 64 << 10}, {"two in flight", 2, 64 << 10},
		{"eight in flight", 8, 64 << 10}, {"the most in flight", 64, 16 << 10},
	};
	std::vector<unsigned char> serial_extents, serial_inc;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		copy_options opt;
		opt.queue_depth = c.queue_depth;
		opt.piece_bytes = c.piece_bytes;

		// The extents into an empty image: the changed blocks, zeros between them.
		progress_log plog;
		opt.progress = plog.hook();
		std::filesystem::remove(path("ext.img"));
		auto ext = copy_extents(node, changed, path("ext.img"), opt);
		ASSERT_TRUE(ext) << ext.message();
		std::vector<unsigned char> img = host_file(path("ext.img"));
		ASSERT_EQ(img.size(), disk_bytes) << "the last extent ends at the device's end";
		auto ranges = plan_ranges(changed, disk_bytes, 4096);
		ASSERT_TRUE(ranges);
		std::vector<unsigned char> want(disk_bytes, 0);
		uint64_t moved = 0;
		for (const byte_range &r : *ranges) {
			std::memcpy(want.data() + r.offset, model.data() + r.offset, r.length);
			moved += r.length;
		}
		EXPECT_TRUE(img == want);
		if (serial_extents.empty())
			serial_extents = img;
		EXPECT_TRUE(img == serial_extents);
		EXPECT_GT(ext->ranges, 100u);
		EXPECT_EQ(ext->bytes_read, moved);
		EXPECT_EQ(ext->bytes_written, moved);
		EXPECT_EQ(ext->pieces, split_pieces(*ranges, c.piece_bytes).size());

		// Every write reported once (a piece, or neighbouring pieces together), done growing to
		// the total, from threads of this process.
		EXPECT_FALSE(plog.overlapped);
		ASSERT_FALSE(plog.done.empty());
		ASSERT_LE(plog.done.size(), ext->pieces);
		for (size_t i = 1; i < plog.done.size(); i++)
			ASSERT_LT(plog.done[i - 1], plog.done[i]) << i;
		EXPECT_EQ(plog.done.back(), moved);
		EXPECT_EQ(plog.total, moved);
		EXPECT_EQ(plog.tgids, std::set<pid_t>{me});
		const unsigned int workers = reads_in_flight(opt);
		EXPECT_LE(workers, c.queue_depth);
		EXPECT_LE(plog.pids.size(), workers);
		if (workers == 1)
			EXPECT_EQ(plog.pids, std::set<pid_t>{current->pid}) << "no thread for one read at a time";
		else
			EXPECT_GT(plog.pids.size(), 1u) << "several workers moved pieces";

		// A full copy with holes: pieces of zeros stay holes, the image has the device's size.
		opt.progress = nullptr;
		auto full = copy_device(node, path("full.img"), opt);
		ASSERT_TRUE(full) << full.message();
		EXPECT_TRUE(host_file(path("full.img")) == model);
		EXPECT_LT(full->bytes_written, disk_bytes) << "zero pieces were left as holes";
		EXPECT_EQ(full->bytes_read, disk_bytes);
		EXPECT_EQ(full->pieces, disk_bytes / c.piece_bytes);

		// An incremental of the extents is the same file, and applied it gives the device.
		unsigned long inc_writes = path_write_calls(path("inc").c_str());
		auto inc = write_incremental(node, changed, path("inc"), opt);
		ASSERT_TRUE(inc) << inc.message();
		// Its data region is contiguous: the small extents go out in batches of a piece.
		inc_writes = path_write_calls(path("inc").c_str()) - inc_writes;
		EXPECT_LE(inc_writes, 2 + 2 * (moved / c.piece_bytes + 1)) << inc->ranges << " ranges";
		std::vector<unsigned char> incf = host_file(path("inc"));
		if (serial_inc.empty())
			serial_inc = incf;
		EXPECT_TRUE(incf == serial_inc);
		std::ofstream(path("base.img"), std::ios::binary) << std::string(disk_bytes, '\0');
		auto applied = apply_incremental(path("inc"), path("base.img"), opt);
		ASSERT_TRUE(applied) << applied.message();
		EXPECT_EQ(applied->bytes_written, moved);
		EXPECT_TRUE(host_file(path("base.img")) == want);
	}
}

TEST_F(Reader, AFailedPieceEndsTheCopyWithItsError)
{
	for (int i = 0; i < 200; i++)
		write((rng() % (disk_bytes / 4096)) * 4096, 4096);
	std::vector<extent> changed;
	for (uint64_t s = 0; s < disk_bytes / 512; s += 64)
		changed.push_back({s, 8}); // 256 blocks apart from each other: one read each
	const std::string image = path("bad.img");
	// Each rule fires on the 100th read of the disk or write of the image.
	struct {
		const char *name;
		fault_kind kind;
		const char *site;
		bool persistent;
		int error;
		std::string says;
	} cases[] = {
		{"one read fails", FAULT_BIO, "agentrd", false, -EIO, "read /dev/agentrd at "},
		{"every read fails from one on", FAULT_BIO, "agentrd", true, -EIO, "read /dev/agentrd at "},
		{"every write fails from one on", FAULT_FILE_IO, "/bad.img", true, -ENOSPC, "write " + image + " at "},
	};
	for (unsigned int depth : {1u, 8u}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + ", queue depth " + std::to_string(depth));
			copy_options opt;
			opt.queue_depth = depth;
			uint64_t moved = 0;
			opt.progress = [&moved](uint64_t, uint64_t) { moved++; };
			fault_reset();
			fault_rule rule;
			rule.kind = c.kind;
			rule.site = c.site;
			rule.nth = 100;
			rule.persistent = c.persistent;
			rule.error = c.error;
			int id = fault_arm(rule);
			auto r = copy_extents(node, changed, image, opt);
			unsigned long fired = fault_fired_rule(id);
			fault_reset();
			ASSERT_FALSE(r);
			EXPECT_GE(fired, 1u);
			EXPECT_EQ(r.err().kind, error_kind::system);
			EXPECT_EQ(r.err().err, -c.error);
			EXPECT_EQ(r.message().rfind(c.says, 0), 0u) << r.message();
			// In order the copy stops at the failed piece; with reads in flight pieces after
			// it may still be moved, but never one that would have had to get past the rule.
			if (depth == 1)
				EXPECT_EQ(moved, 99u);
			else
				EXPECT_LE(moved, c.persistent ? 99u : 255u);
			std::filesystem::remove(image);
		}
	}
}

TEST_F(Reader, BadOptionsAndMissingNodesAreReported)
{
	struct {
		const char *name;
		size_t piece_bytes;
		unsigned int queue_depth;
		const char *says;
	} bad[] = {
		{"a piece size off the alignment", 6000, 8, "piece size"},
		{"no reads in flight", 1 << 20, 0, "queue depth"},
		{"too many reads in flight", 1 << 20, 65, "queue depth"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c.name);
		copy_options opt;
		opt.piece_bytes = c.piece_bytes;
		opt.queue_depth = c.queue_depth;
		auto r = copy_device(node, path("x"), opt);
		ASSERT_FALSE(r);
		EXPECT_EQ(r.err().kind, error_kind::invalid);
		EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
		EXPECT_FALSE(std::filesystem::exists(path("x"))) << "refused before anything was opened";
	}

	auto gone = copy_device("/dev/agentnone", path("x"));
	ASSERT_FALSE(gone);
	EXPECT_EQ(gone.err().kind, error_kind::system);
	EXPECT_NE(gone.message().find("/dev/agentnone"), std::string::npos);
}

} // namespace
