// The used blocks of an ext4 filesystem, from its bitmaps: they cover every block of every file,
// the journal and the reserved descriptor blocks, and nothing the filesystem has free; a full
// point of only those blocks restores to an image that checks clean and holds every file. Devices
// that hold no filesystem, or one whose bitmaps cannot be trusted as they are, are refused.
//
// Images are made and inspected with the host's e2fsprogs (mkfs.ext4, debugfs, dumpe2fs, e2fsck),
// as programs on plain files: no root and no mounts needed. Without them the cases are skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/shell.h"
#include "tests/support/seed.h"
#include "backup/ext4used.h"
#include "backup/repository.h"

namespace {

typedef std::vector<uint8_t> bytes;

void status_ok(const backup::status &s) { ASSERT_TRUE(s.ok()) << s.message(); }

using test_shell::sh;

bool have(const char *tool) { return sh(std::string("command -v ") + tool + " >/dev/null") == 0; }

using test_files::read_file;

void write_file(const std::string &path, const bytes &b)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size()) << path;
	close(fd);
}

// A host file read as a device of device_bytes; a read outside it is a fault of the caller.
class file_device {
public:
	file_device(const std::string &path, uint64_t device_bytes) : bytes_(device_bytes)
	{
		fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_GE(fd_, 0) << path << ": " << strerror(errno);
	}
	~file_device()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// Reads at or after fail_from fail with -EIO.
	backup::read_fn reader(uint64_t fail_from = UINT64_MAX)
	{
		return [this, fail_from](uint64_t off, void *buf, size_t len) -> int {
			if (off > bytes_ || len > bytes_ - off) {
				ADD_FAILURE() << "read of " << len << " bytes at " << off << " outside the device of "
					      << bytes_ << " bytes";
				return -EINVAL;
			}
			if (off + len > fail_from)
				return -EIO;
			memset(buf, 0, len);
			// A file shorter than the device reads zeros past its end.
			return pread(fd_, buf, len, (off_t)off) < 0 ? -errno : 0;
		};
	}

private:
	int fd_ = -1;
	uint64_t bytes_;
};

uint64_t used_bytes(const std::vector<backup::range> &used)
{
	uint64_t n = 0;
	for (auto &r : used)
		n += r.length;
	return n;
}

bool covered(const std::vector<backup::range> &used, uint64_t off, uint64_t len)
{
	for (auto &r : used)
		if (off >= r.offset && off + len <= r.offset + r.length)
			return true;
	return false;
}

bool overlaps(const std::vector<backup::range> &used, uint64_t off, uint64_t len)
{
	for (auto &r : used)
		if (off < r.offset + r.length && r.offset < off + len)
			return true;
	return false;
}

// The blocks debugfs lists for an inode ("/path" or "<N>"): data and mapping blocks.
std::vector<uint64_t> blocks_of(const std::string &image, const std::string &inode)
{
	std::string out;
	EXPECT_EQ(sh("debugfs -R 'blocks " + inode + "' " + image, &out), 0) << out;
	std::vector<uint64_t> b;
	size_t nl = out.find('\n'); // the version banner comes first
	std::string list = nl == std::string::npos ? "" : out.substr(nl + 1);
	const char *p = list.c_str();
	while (*p) {
		char *end;
		unsigned long long v = strtoull(p, &end, 10);
		if (end == p) {
			p++;
			continue;
		}
		b.push_back(v);
		p = end;
	}
	return b;
}

// A number of a "Name:   value" line of dumpe2fs -h.
uint64_t super_field(const std::string &header, const std::string &name)
{
	size_t at = header.find("\n" + name + ":");
	EXPECT_NE(at, std::string::npos) << name;
	return at == std::string::npos ? 0 : strtoull(header.c_str() + at + name.size() + 2, nullptr, 10);
}

class temp_dir {
public:
	temp_dir()
	{
		char tmpl[] = "/tmp/ext4used-test.XXXXXX";
		if (mkdtemp(tmpl))
			path_ = tmpl;
	}
	~temp_dir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

bool tools_missing(std::string *why)
{
	for (const char *tool : {"mkfs.ext4", "debugfs", "dumpe2fs", "e2fsck"})
		if (!have(tool)) {
			*why = std::string(tool) + " is not installed";
			return true;
		}
	return false;
}

// A new sparse file of that size.
void sized_file(const std::string &path, uint64_t bytes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(ftruncate(fd, (off_t)bytes), 0);
	close(fd);
}

void make_fs(const std::string &image, uint64_t bytes, const std::string &options)
{
	sized_file(image, bytes);
	std::string out;
	ASSERT_EQ(sh("mkfs.ext4 -q -F " + options + " " + image, &out), 0) << options << ": " << out;
}

// ------------------------------------------------------------ layouts

struct layout {
	const char *name;
	const char *mkfs;
	uint64_t mib;
	uint64_t block_size;
	bool uninit_groups; // some group is BLOCK_UNINIT: its bitmap is not on the device
	bool journal;
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.name; }

class used_blocks : public ::testing::TestWithParam<layout> {};

// Files written, one large file written and deleted again: the used ranges cover every block of
// every file, the journal and the reserved descriptor blocks, every nonzero block of the image
// but the deleted file's, and none of the deleted file's blocks; they add up to the blocks the
// superblock counts as used. A full point of only those ranges restores to an image that checks
// clean, holds every file byte for byte and has the same used ranges.
TEST_P(used_blocks, cover_every_file_and_leave_free_space_out)
{
	std::string why;
	if (tools_missing(&why))
		GTEST_SKIP() << why;
	const layout &l = GetParam();
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	temp_dir t;
	const std::string image = t / "fs.img";
	const uint64_t dev_bytes = l.mib << 20;
	make_fs(image, dev_bytes, l.mkfs);
	std::string header;
	ASSERT_EQ(sh("dumpe2fs " + image, &header), 0) << header;
	ASSERT_EQ(super_field(header, "Block size"), l.block_size);
	ASSERT_EQ(header.find("BLOCK_UNINIT") != std::string::npos, l.uninit_groups) << header;

	// name in the filesystem -> contents
	std::map<std::string, bytes> files;
	auto random_bytes = [&](size_t n) {
		bytes b(n);
		for (auto &c : b)
			c = (uint8_t)rng();
		return b;
	};
	files["d/big"] = random_bytes(3 << 20);
	files["d/e/mid"] = random_bytes(300 << 10);
	files["small"] = random_bytes(2);
	files["empty"] = {};
	for (int i = 0; i < 24; i++)
		files["many/f" + std::to_string(i)] = random_bytes(1000 + rng() % 20000);
	std::string cmds = "mkdir d\nmkdir d/e\nmkdir many\n";
	int k = 0;
	for (auto &[name, data] : files) {
		const std::string host = t / ("src" + std::to_string(k++));
		write_file(host, data);
		cmds += "write " + host + " " + name + "\n";
	}
	write_file(t / "gone.src", random_bytes(6 << 20));
	cmds += "write " + (t / "gone.src") + " gone\n";
	write_file(t / "cmds", bytes(cmds.begin(), cmds.end()));
	std::string out;
	ASSERT_EQ(sh("debugfs -w -f " + (t / "cmds") + " " + image, &out), 0) << out;
	const std::vector<uint64_t> gone = blocks_of(image, "/gone");
	ASSERT_GE(gone.size() * l.block_size, 6u << 20);
	ASSERT_EQ(sh("debugfs -w -R 'rm gone' " + image, &out), 0) << out;

	file_device dev(image, dev_bytes);
	auto found = backup::ext4_used_ranges(dev.reader(), dev_bytes);
	ASSERT_TRUE(found.ok()) << found.message();
	const std::vector<backup::range> used = *found;

	// Ascending, disjoint, merged, inside the device, from the boot block on.
	ASSERT_FALSE(used.empty());
	EXPECT_EQ(used[0].offset, 0u);
	for (size_t i = 0; i < used.size(); i++) {
		EXPECT_GT(used[i].length, 0u);
		EXPECT_LE(used[i].offset + used[i].length, dev_bytes);
		if (i) {
			EXPECT_GT(used[i].offset, used[i - 1].offset + used[i - 1].length) << "range " << i;
		}
	}

	std::vector<std::string> inodes;
	for (auto &[name, data] : files)
		inodes.push_back("/" + name);
	inodes.push_back("<7>"); // the reserved group descriptor blocks
	if (l.journal) {
		inodes.push_back("<8>");
		EXPECT_FALSE(blocks_of(image, "<8>").empty());
	}
	for (const std::string &ino : inodes) {
		const std::vector<uint64_t> b = blocks_of(image, ino);
		if (ino != "/empty" && ino != "<7>") {
			EXPECT_FALSE(b.empty()) << ino;
		}
		for (uint64_t blk : b)
			ASSERT_TRUE(covered(used, blk * l.block_size, l.block_size)) << ino << " block " << blk;
	}
	std::set<uint64_t> gone_set(gone.begin(), gone.end());
	for (uint64_t blk : gone)
		EXPECT_FALSE(overlaps(used, blk * l.block_size, l.block_size)) << "free block " << blk << " of the deleted file";

	ASSERT_EQ(sh("dumpe2fs -h " + image, &header), 0) << header;
	const uint64_t fs_used = super_field(header, "Block count") - super_field(header, "Free blocks");
	EXPECT_EQ(used_bytes(used), fs_used * l.block_size);
	EXPECT_LT(used_bytes(used), dev_bytes / 4);

	// Every block that holds something, but the deleted file's, is in a used range.
	{
		const bytes img = read_file(image);
		ASSERT_EQ(img.size(), dev_bytes);
		const bytes zero(l.block_size, 0);
		size_t r = 0;
		for (uint64_t off = 0; off < dev_bytes; off += l.block_size) {
			while (r < used.size() && used[r].offset + used[r].length <= off)
				r++;
			const bool in = r < used.size() && used[r].offset <= off;
			if (!in && !gone_set.count(off / l.block_size)) {
				ASSERT_EQ(memcmp(img.data() + off, zero.data(), l.block_size), 0)
					<< "block " << off / l.block_size << " holds data but is not in a used range";
			}
		}
	}

	// A full point of the used ranges, restored.
	const std::string restored = t / "restored.img";
	{
		auto st = backup::open_local_store(t / "repo", {.create = true, .sync = false});
		ASSERT_TRUE(st.ok()) << st.message();
		auto r = backup::repository::create(*st, {}, {});
		ASSERT_TRUE(r.ok()) << r.message();
		backup::point_request q;
		q.device = "sda";
		q.device_bytes = dev_bytes;
		q.block_size = (uint32_t)l.block_size;
		q.time_ns = 1;
		q.reason = "first";
		q.ranges = used;
		q.read = dev.reader();
		auto p = (*r)->take(q);
		ASSERT_TRUE(p.ok()) << p.message();
		EXPECT_EQ(p->bytes_read, used_bytes(used));
		status_ok((*r)->restore_file(*p, restored, [](const std::string &) { return backup::status(); }, {}));
	}
	ASSERT_EQ(sh("e2fsck -fn " + restored, &out), 0) << out;
	for (auto &[name, data] : files) {
		const std::string dumped = t / "dumped";
		unlink(dumped.c_str());
		ASSERT_EQ(sh("debugfs -R 'dump /" + name + " " + dumped + "' " + restored, &out), 0) << out;
		ASSERT_EQ(read_file(dumped), data) << name;
	}
	file_device again(restored, dev_bytes);
	auto found2 = backup::ext4_used_ranges(again.reader(), dev_bytes);
	ASSERT_TRUE(found2.ok()) << found2.message();
	const std::vector<backup::range> used2 = *found2;
	ASSERT_EQ(used2.size(), used.size());
	for (size_t i = 0; i < used.size(); i++) {
		EXPECT_EQ(used2[i].offset, used[i].offset) << i;
		EXPECT_EQ(used2[i].length, used[i].length) << i;
	}
}

INSTANTIATE_TEST_SUITE_P(
	layouts, used_blocks,
	::testing::Values(
		// The default features: flex_bg packs the groups' metadata at the start, later
		// groups are BLOCK_UNINIT.
		layout{"flex_bg_uninit_4k", "-b 4096", 384, 4096, true, true},
		layout{"blocks_1k", "-b 1024", 64, 1024, true, true},
		// Each group's metadata in the group, descriptors with the older checksum.
		layout{"no_flex_bg_gdt_csum", "-b 4096 -O ^flex_bg,^metadata_csum,uninit_bg", 384, 4096, true, true},
		// Neither uninitialised groups nor a journal.
		layout{"no_journal_2k", "-b 2048 -O ^has_journal,^uninit_bg,^metadata_csum", 128, 2048, false, false}),
	[](const ::testing::TestParamInfo<layout> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ refused devices

// Devices without a filesystem, truncated filesystems and filesystems whose bitmaps cannot be
// trusted are refused with the reason, nothing read outside the device and no range returned.
TEST(used_blocks_refused, devices_without_a_trustworthy_filesystem)
{
	std::string why;
	if (tools_missing(&why))
		GTEST_SKIP() << why;
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	temp_dir t;
	const uint64_t mib = 1 << 20;
	auto ext4_with = [&](const std::string &image, const std::string &debugfs) {
		make_fs(image, 64 * mib, "-b 4096");
		if (!debugfs.empty()) {
			std::string out;
			ASSERT_EQ(sh("debugfs -w -R '" + debugfs + "' " + image, &out), 0) << out;
		}
	};
	struct case_t {
		const char *name;
		std::function<void(const std::string &)> make;
		uint64_t device_bytes;
		uint64_t fail_from; // reads from here on fail
		int rc;
		const char *says;
	};
	std::vector<case_t> cases = {
		{"zeros", [&](const std::string &p) { write_file(p, bytes(8 * mib, 0)); }, 8 * mib, UINT64_MAX, -EINVAL,
		 "not an ext4 filesystem"},
		{"random bytes",
		 [&](const std::string &p) {
			 bytes b(8 * mib);
			 for (auto &c : b)
				 c = (uint8_t)rng();
			 write_file(p, b);
		 },
		 8 * mib, UINT64_MAX, -EINVAL, "not an ext4 filesystem"},
		{"shorter than a superblock", [&](const std::string &p) { ext4_with(p, ""); }, 1500, UINT64_MAX, -EINVAL,
		 "not an ext4 filesystem"},
		{"ends before the descriptors", [&](const std::string &p) { ext4_with(p, ""); }, 4096, UINT64_MAX, -EINVAL,
		 "larger than the device"},
		{"half of the filesystem", [&](const std::string &p) { ext4_with(p, ""); }, 32 * mib, UINT64_MAX, -EINVAL,
		 "larger than the device"},
		{"journal needs recovery", [&](const std::string &p) { ext4_with(p, "feature needs_recovery"); }, 64 * mib,
		 UINT64_MAX, -EUCLEAN, "the journal needs recovery"},
		{"errors recorded", [&](const std::string &p) { ext4_with(p, "ssv state 3"); }, 64 * mib, UINT64_MAX,
		 -EUCLEAN, "errors recorded"},
		{"damaged group descriptor",
		 [&](const std::string &p) {
			 ext4_with(p, "");
			 bytes b = read_file(p);
			 b[4096] ^= 0x40; // the low byte of group 0's block bitmap location
			 write_file(p, b);
		 },
		 64 * mib, UINT64_MAX, -EUCLEAN, "group descriptor 0"},
		{"the device fails", [&](const std::string &p) { ext4_with(p, ""); }, 64 * mib, 8192, -EIO,
		 "reading the device"},
	};
	if (have("mkfs.xfs"))
		cases.push_back({"xfs",
				 [&](const std::string &p) {
					 sized_file(p, 300 * mib);
					 std::string out;
					 ASSERT_EQ(sh("mkfs.xfs -q -f " + p, &out), 0) << out;
				 },
				 300 * mib, UINT64_MAX, -EINVAL, "not an ext4 filesystem"});
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string image = t / "dev.img";
		unlink(image.c_str());
		c.make(image);
		if (HasFatalFailure())
			return;
		file_device dev(image, c.device_bytes);
		auto used = backup::ext4_used_ranges(dev.reader(c.fail_from), c.device_bytes);
		ASSERT_FALSE(used.ok());
		const std::string reason = used.message();
		EXPECT_EQ(-used.err().err, c.rc) << reason;
		EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
	}
}

} // namespace
