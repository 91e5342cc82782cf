// The verifications of backups catch corrupted backups: a byte of a file's data changed (the
// digests differ, e2fsck sees nothing), a metadata block damaged (e2fsck fails), an extent
// missing from an incremental (full + incremental differs from the second snapshot); and
// manifests keep what a later verification needs.
#include <algorithm>
#include <optional>

#include "agent/reader.h"
#include "tests/tools/image_util.h"
#include "tools/tavctl/verify.h"

namespace {

using namespace tavctl;

// Builds 16 MiB ext4 images from files with known contents, damages an image or an incremental in
// one chosen way, and checks which verification notices. The base fixture makes a fresh image for
// each test. The derived fixture copies that image, changes files in the copy and writes an
// incremental from the blocks that differ, so applying it to the first image should give the
// second. The manifest tests write expected values to disk and read them back, directly or through
// the whole-backup check.
constexpr u64 image_bytes = 16 << 20;

// The tests depend on these names and their number: /a and /b get a byte flipped, /c is unlinked
// for the second image, and a clean check reports 3 files.
file_set first_files()
{
	return {{"/a", bytes_of(1, 70000)}, {"/b", bytes_of(2, 4096 * 5)}, {"/c", bytes_of(3, 300)}};
}

class Verify : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(dir.path().empty());
		files = first_files();
		make_image(full, image_bytes, files);
	}

	temp_dir dir;
	// Uses dir in its initializer, so dir has to stay declared above it.
	std::string full = dir / "full.img";
	file_set files;
};

TEST_F(Verify, ACleanBackupPasses)
{
	verdict f = check_fsck(full, "fsck");
	EXPECT_TRUE(f.pass) << f.detail;
	verdict d = check_digests(full, digests_of(files), "digests");
	EXPECT_TRUE(d.pass) << d.detail;
	EXPECT_EQ(d.detail, "3 files as expected");
}

TEST_F(Verify, AByteChangedInAFileIsADigestMismatch)
{
	flip_byte(full, file_data_offset(full, "/a") + 1234);
	verdict d = check_digests(full, digests_of(files), "digests");
	EXPECT_FALSE(d.pass);
	// Exactly one problem: the untouched files must not be reported along with the damaged one.
	ASSERT_EQ(d.problems.size(), 1u);
	// rfind with position 0 can only match at the start, so this is a prefix test.
	EXPECT_EQ(d.problems[0].rfind("/a: contents differ", 0), 0u) << d.problems[0];
	// The filesystem's structure is intact: only the digests see it.
	EXPECT_TRUE(check_fsck(full, "fsck").pass);
}

TEST_F(Verify, ADamagedMetadataBlockFailsTheFilesystemCheck)
{
	unsigned int bs = 0;
	const uint64_t at = root_inode_block(full, &bs);
	ASSERT_NE(at, 0u);
	// bs was filled in by the lookup above, so exactly one filesystem block is overwritten.
	overwrite(full, at, std::vector<unsigned char>(bs, 0xa5));
	verdict f = check_fsck(full, "fsck");
	EXPECT_FALSE(f.pass);
	EXPECT_EQ(f.detail.rfind("e2fsck exit status", 0), 0u) << f.detail;
	EXPECT_FALSE(f.problems.empty()) << "e2fsck's findings are kept";
}

TEST_F(Verify, ManifestsKeepPathsDigestsAndHashes)
{
	manifest m;
	m.kind = "incremental";
	m.device_bytes = image_bytes;
	m.snapshot_time = 1700000000;
	m.has_image_hash = true;
	// The top bit is set, so the value survives only if it is written and parsed as an unsigned
	// 64-bit number.
	m.image_hash = 0xfedcba9876543210ull;
	// Manifests are line-based, so line breaks in paths have to be escaped. The fourth path holds
	// a real backslash followed by n, which must not come back as a newline.
	m.files = {{"/plain", 1}, {"/with space", 2}, {"/new\nline", 3}, {"/back\\slash\\n", 4}, {"/cr\r", 5}};
	std::string why;
	ASSERT_EQ(write_manifest(dir / "m", m, &why), 0) << why;
	manifest back;
	ASSERT_EQ(read_manifest(dir / "m", &back, &why), 0) << why;
	EXPECT_EQ(back.kind, m.kind);
	EXPECT_EQ(back.device_bytes, m.device_bytes);
	EXPECT_EQ(back.snapshot_time, m.snapshot_time);
	EXPECT_TRUE(back.has_image_hash);
	EXPECT_EQ(back.image_hash, m.image_hash);
	EXPECT_EQ(back.files, m.files);

	// One fault each: a hash that is too short, a size that is not a number, an unknown key and a
	// wrong first line.
	for (const char *bad : {"tavctl-manifest 1\nfile 12 /short-hash\n", "tavctl-manifest 1\ndevice_bytes x\n",
				"tavctl-manifest 1\nunknown 1\n", "something else\n"}) {
		FILE *f = fopen((dir / "bad").c_str(), "w");
		ASSERT_TRUE(f);
		fputs(bad, f);
		fclose(f);
		EXPECT_EQ(read_manifest(dir / "bad", &back, &why), -EINVAL) << bad;
	}
}

TEST_F(Verify, ABackupIsCheckedAgainstItsManifest)
{
	manifest m;
	m.device_bytes = image_bytes;
	m.files = digests_of(files);
	m.has_image_hash = true;
	ASSERT_EQ(hash_file(full, &m.image_hash), 0);
	std::string why;
	// verify_backup is given only the image's path, so the manifest has to sit beside it under
	// this name.
	ASSERT_EQ(write_manifest(full + ".manifest", m, &why), 0) << why;
	verify_outcome good = verify_backup({full});
	EXPECT_TRUE(good.full_manifest);
	EXPECT_TRUE(good.verified());
	EXPECT_EQ(good.verdicts.size(), 4u);

	flip_byte(full, file_data_offset(full, "/b") + 7);
	verify_outcome bad = verify_backup({full});
	EXPECT_FALSE(bad.verified());
	for (auto &v : bad.verdicts) {
		// The flipped byte changes /b's digest and the hash of the whole image. The other verdicts
		// must still pass, as the filesystem's structure is untouched.
		const bool caught = v.name.find("digests") != std::string::npos || v.name.find("image hash") != std::string::npos;
		EXPECT_EQ(v.pass, !caught) << v.name << ": " << v.detail;
	}
}

// Full + incremental against the second snapshot, with an incremental written from the extents
// where the snapshots differ, less the ones a case drops.
class VerifyIncremental : public Verify, public ::testing::WithParamInterface<int> {
protected:
	void SetUp() override
	{
		// The base set-up comes first because it creates the image that is copied next.
		Verify::SetUp();
		ASSERT_EQ(copy_file(full, second), 0);
		with_mounted(second, [&](struct ext4_fs *fs) {
			// Replacing /a, adding /d and unlinking /c changes both file data and metadata, which
			// gives several separate ranges to drop.
			file_set changes = {{"/a", bytes_of(10, 90000)}, {"/d", bytes_of(11, 20000)}};
			write_files(fs, changes);
			ASSERT_EQ(ext4_unlink(fs, "/c"), 0);
		});
	}
	// The 4096-byte blocks where the images differ, merged into ranges.
	std::vector<agent::byte_range> differing()
	{
		std::vector<unsigned char> a = read_host(full), b = read_host(second);
		std::vector<agent::byte_range> out;
		// Expects images of equal size in whole 4096-byte blocks; 16 MiB is 4096 of them.
		for (uint64_t off = 0; off < a.size(); off += 4096) {
			if (std::equal(a.begin() + (long)off, a.begin() + (long)off + 4096, b.begin() + (long)off))
				continue;
			// A block that starts where the last range ends extends it: differing blocks at 8192
			// and 12288 become one range at 8192 of length 8192.
			if (!out.empty() && out.back().end() == off)
				out.back().length += 4096;
			else
				out.push_back({off, 4096});
		}
		return out;
	}
	void write_incremental(const std::vector<agent::byte_range> &ranges, const std::string &path)
	{
		std::vector<unsigned char> head = agent::encode_incremental_head(image_bytes, ranges);
		std::vector<unsigned char> b = read_host(second);
		// The data follows the head in the order of the ranges, with no gaps.
		for (auto &r : ranges)
			head.insert(head.end(), b.begin() + (long)r.offset, b.begin() + (long)r.end());
		FILE *f = fopen(path.c_str(), "wb");
		ASSERT_TRUE(f);
		ASSERT_EQ(fwrite(head.data(), 1, head.size(), f), head.size());
		fclose(f);
	}

	std::string second = dir / "second.img";
};

// -1: nothing dropped; otherwise the index of the range dropped (from the end when negative).
TEST_P(VerifyIncremental, EveryChangedExtentMustBeThere)
{
	std::vector<agent::byte_range> ranges = differing();
	// Three ranges also make indexes 0 and 1 valid and different from the last one.
	ASSERT_GE(ranges.size(), 3u) << "the changes touch data and metadata in several places";
	const int param = GetParam();
	std::optional<agent::byte_range> dropped;
	if (param >= 0) {
		// 100 stands for the last range, whose index is not known until the images have been
		// compared.
		const size_t i = param == 100 ? ranges.size() - 1 : (size_t)param;
		dropped = ranges[i];
		ranges.erase(ranges.begin() + (long)i);
	}
	write_incremental(ranges, dir / "inc");
	verdict v = check_incremental(dir / "inc", full, second, "full + incremental");
	EXPECT_EQ(v.pass, !dropped) << v.detail;
	if (dropped) {
		// By now the check has applied the incremental to full itself, so what still differs from
		// second should be the dropped range alone.
		byte_comparison c = compare_files(full, second);
		ASSERT_GE(c.first_difference, 0);
		EXPECT_GE((uint64_t)c.first_difference, dropped->offset);
		EXPECT_LT((uint64_t)c.first_difference, dropped->end());
		// Ranges hold only blocks that differ, so a dropped range of 8192 bytes must leave exactly
		// 2 differing blocks.
		EXPECT_EQ(c.blocks_differing, dropped->length / 4096) << "only the dropped extent differs";
		EXPECT_NE(v.detail.find("first difference at byte " + std::to_string(c.first_difference)),
			  std::string::npos)
			<< v.detail;
	}
}

INSTANTIATE_TEST_SUITE_P(Drops, VerifyIncremental, ::testing::Values(-1, 0, 1, 100),
			 [](const ::testing::TestParamInfo<int> &i) {
				 // Test names may hold only letters, digits and underscores, so -1 cannot appear
				 // in one and is spelled out.
				 return i.param < 0 ? std::string("Complete")
				      : i.param == 100 ? std::string("LastDropped")
						       : "Range" + std::to_string(i.param) + "Dropped";
			 });

} // namespace
