// The backup repository: chains of full and incremental points restore byte for byte to what the
// device held; full images are sparse; damage of any file is found by restore and verify; an
// interrupted backup leaves the repository at its previous point; the lock keeps a second user
// out; restore does not overwrite what it must not.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <functional>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/repo/repo_test_util.h"
#include "tests/support/seed.h"
#include "tools/repo/format.h"

namespace {

using namespace repo_test;
using repo::point;
using repo::range;
using repo::repository;

// A failed open is recorded as a test failure and the null pointer is still returned, so callers
// assert on the result before they use it. The object holds the repository's lock while it lives;
// it has to be destroyed before the same directory can be opened again.
std::unique_ptr<repository> open_repo(const std::string &dir, bool create = true)
{
	std::string err;
	auto r = repository::open(dir, create, &err);
	EXPECT_TRUE(r) << err;
	return r;
}

// Restores point n of r to out and checks it holds want exactly.
void expect_restores_to(repository &r, uint32_t n, const std::string &out, const bytes &want)
{
	// ASSERT in a helper returns from the helper only: after a mismatch the calling test goes on
	// with its next point, and this trace tells which point failed.
	SCOPED_TRACE("point " + std::to_string(n));
	std::string err;
	ASSERT_EQ(r.verify(n, &err), 0) << err;
	// Restored with force because callers pass the same out for one point after another.
	ASSERT_EQ(r.restore(n, out, true, &err), 0) << err;
	bytes got = read_file(out);
	// The sizes are compared first, so the loop below can index got with positions of want.
	ASSERT_EQ(got.size(), want.size());
	// Comparing byte by byte stops at the first difference and reports its offset, where comparing
	// the vectors whole would print megabytes.
	for (size_t i = 0; i < want.size(); i++)
		ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i;
}

TEST(Repository, ChainsOfIncrementalsRestoreEveryPointByteForByte)
{
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	temp_dir t;
	const std::string dir = t / "repo";
	// Not a multiple of the chunk or block size: the last chunk is short.
	const uint64_t dev_bytes = (6 << 20) + 12345;
	model_device dev(dev_bytes);
	// The first 2101267 bytes and the last 5000 become random and the middle stays zero, so the
	// full image has data, a long run of zeros and a short last chunk that is not empty.
	dev.scribble(rng, 0, dev_bytes / 3);
	dev.scribble(rng, dev_bytes - 5000, 5000);

	std::map<uint32_t, bytes> at; // what the device held at each point
	{
		// r lives in this block only: its end releases the lock, without which the second open
		// further down would be refused.
		auto r = open_repo(dir);
		ASSERT_TRUE(r);
		std::string err;
		point p;
		ASSERT_EQ(r->add_full(info_of("sda1", dev_bytes, 1000, "no earlier point"), dev.reader(), nullptr, &p, &err),
			  0)
			<< err;
		EXPECT_EQ(p.number, 1u);
		// With no list of used ranges the whole device is read.
		EXPECT_EQ(p.bytes_read, dev_bytes);
		at[p.number] = dev.data;

		// Another device in between: its points do not disturb the chain of sda1.
		model_device other(1 << 20);
		other.scribble(rng, 0, 1 << 20);
		ASSERT_EQ(r->add_full(info_of("sdb", 1 << 20, 1500, "first"), other.reader(), nullptr, &p, &err), 0)
			<< err;
		at[p.number] = other.data;

		for (int round = 0; round < 7; round++) {
			// Mostly on top of the newest point of sda1, sometimes on an older one.
			const point *parent = r->last_of("sda1");
			ASSERT_TRUE(parent);
			// Rounds 2 and 5 pick any point of sda1, so two incrementals can share one parent and
			// the points can form a tree instead of a single line.
			if (round % 3 == 2) {
				std::vector<uint32_t> mine;
				for (const point &q : r->points())
					if (q.info.device == "sda1")
						mine.push_back(q.number);
				parent = r->find(mine[rng() % mine.size()]);
			}
			const uint32_t parent_number = parent->number;
			const std::string parent_identity = parent->identity; // parent moves when a point is added
			// The device goes back to what it held at the parent. An incremental carries only the
			// ranges named in changed; differences left over from a newer point would lie outside
			// them and the restored bytes would not match.
			dev.data = at[parent_number];
			std::vector<range> changed = dev.random_writes(rng, 1 + (int)(rng() % 25), 300000);
			// Ranges that did not change may be named too; overlaps are merged.
			changed.push_back({rng() % dev_bytes, 0});
			// Names the first range a second time. random_writes made at least one, so front()
			// exists, and push_back has to cope with a reference into its own vector even when it
			// reallocates.
			changed.push_back(changed.front());
			ASSERT_EQ(r->add_incremental(info_of("sda1", dev_bytes, 2000 + round, "tracking intact"),
						     parent_number, changed, dev.reader(), &p, &err),
				  0)
				<< err;
			EXPECT_EQ(p.parent, parent_number);
			EXPECT_EQ(p.parent_identity, parent_identity);
			at[p.number] = dev.data;
		}
		// Point 1 is the full one of sda1, 2 that of sdb, and the seven rounds add 3 to 9; the
		// newest point of sdb is still 2 while that of sda1 is the newest of all.
		EXPECT_EQ(r->last_of("sdb")->number, 2u);
		EXPECT_EQ(r->last_of("sda1")->number, r->newest()->number);
		EXPECT_EQ(r->last_of("sdc"), nullptr);
	}
	// A fresh object reads everything back from the index.
	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	ASSERT_EQ(r->points().size(), at.size());
	// A set drops duplicates, so it ends up as large as at only if no two points share an
	// identity.
	std::set<std::string> identities;
	for (const point &p : r->points()) {
		identities.insert(p.identity);
		expect_restores_to(*r, p.number, t / "out.img", at[p.number]);
		EXPECT_EQ(r->chain(p.number).back(), p.number);
	}
	EXPECT_EQ(identities.size(), at.size()) << "every point has an identity of its own";
}

uint64_t allocated(const std::string &path)
{
	// st_blocks counts units of 512 bytes whatever the block size of the filesystem, so the
	// product is the space really taken. st_size would count the holes too.
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return (uint64_t)st.st_blocks * 512;
}

TEST(Repository, FullImagesAreSparseWhereZeroOrUnused)
{
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	temp_dir t;
	const uint64_t dev_bytes = 64 << 20;
	model_device dev(dev_bytes);
	// Data in three places; the one at 40 MiB lies outside the used ranges and reads as zeros.
	dev.scribble(rng, 4096, 10000);
	dev.scribble(rng, (20 << 20) + 1, 50000);
	dev.scribble(rng, 40 << 20, 1 << 20);
	// 16 MiB and 1 MiB, the 17 MiB that bytes_read is compared with below. The first two pieces of
	// data lie inside, the one at 40 MiB does not.
	const std::vector<range> used = {{0, 16 << 20}, {(20 << 20), 1 << 20}};
	bytes want = dev.data;
	memset(want.data() + (40 << 20), 0, 1 << 20);

	auto r = open_repo(t / "repo");
	ASSERT_TRUE(r);
	std::string err;
	point p;
	ASSERT_EQ(r->add_full(info_of("sda", dev_bytes, 1, "first"), dev.reader(), &used, &p, &err), 0) << err;
	EXPECT_EQ(p.bytes_read, (uint64_t)(17 << 20));
	// The data touches 3 blocks of 4096 bytes at the front and 13 at 20 MiB, 65536 bytes together.
	// The bound of 80000 leaves room for whole blocks but not for the zeros that make up the rest
	// of the 17 MiB read.
	EXPECT_LE(p.bytes_stored, 20000u + 60000u);
	// Holes everywhere but the blocks with data (a little slack for the filesystem's metadata).
	EXPECT_LT(allocated(t / ("repo/" + p.file)), 256u << 10);
	expect_restores_to(*r, p.number, t / "out.img", want);
	EXPECT_LT(allocated(t / "out.img"), 256u << 10) << "the restored image keeps the holes";
}

// ---- damage ----

struct damage_case {
	const char *name;
	// Runs while no repository object is open on dir, so the files are changed between two opens
	// and not under a reader.
	std::function<void(const std::string &dir)> damage;
	const char *found; // part of the error restore and verify give
};

// 3146505 bytes, a number the truncated image case spells out in its expected error: change both
// together.
const uint64_t small_dev = (3 << 20) + 777;

// Points 1 (full), 2 and 3 (incrementals, 3 on top of 2) of a device of random data.
void make_three_points(const std::string &dir, uint64_t seed)
{
	// The generator's output is fixed by the standard, so one seed gives the same device and the
	// same ranges on each run. The damage cases rely on it, for instance when they change the
	// second range of point 3.
	std::mt19937_64 rng(seed);
	model_device dev(small_dev);
	dev.scribble(rng, 0, small_dev);
	// Destroyed when the function returns, which frees the lock for the caller's own open.
	auto r = open_repo(dir);
	ASSERT_TRUE(r);
	std::string err;
	ASSERT_EQ(r->add_full(info_of("sda1", small_dev, 10, "first"), dev.reader(), nullptr, nullptr, &err), 0) << err;
	// Parent 1 gives point 2 with time 11, parent 2 gives point 3 with time 12. Each incremental
	// builds on the newest point, so the device need not be set back in between.
	for (uint32_t parent = 1; parent <= 2; parent++) {
		std::vector<range> w = dev.random_writes(rng, 6, 100000);
		ASSERT_EQ(r->add_incremental(info_of("sda1", small_dev, 10 + parent, "changes"), parent, w, dev.reader(),
					     nullptr, &err),
			  0)
			<< err;
	}
}

// Rewrites the header of an incremental after fn changed it, with a matching header checksum.
void recraft_header(const std::string &path, const std::function<void(repo::incremental_header &)> &fn)
{
	bytes b = read_file(path);
	repo::incremental_header h;
	std::string err;
	ASSERT_EQ(repo::parse_incremental_header(b, b.size(), &h, &err), 0) << err;
	fn(h);
	bytes nh = repo::encode_incremental_header(h);
	// The new header is laid over the old one in place. fn may change the fields of ranges but not
	// how many there are: a longer header would run into the data behind it, a shorter one would
	// leave the data at the wrong offset.
	std::copy(nh.begin(), nh.end(), b.begin());
	write_file(path, b);
}

// The whole index is parsed, changed by fn and written back in compact form, so its layout may
// change beyond the edit. An open is expected to accept that and to judge the content alone.
void edit_index(const std::string &dir, const std::function<void(nlohmann::json &)> &fn)
{
	bytes b = read_file(dir + "/index.json");
	nlohmann::json j = nlohmann::json::parse(b.begin(), b.end());
	fn(j);
	std::string s = j.dump();
	write_file(dir + "/index.json", bytes(s.begin(), s.end()));
}

TEST(Repository, DamageIsFoundByRestoreAndVerify)
{
	// In a file that does have ranges this offset falls inside the header, which is what the range
	// table case counts on.
	const uint64_t incr_data = repo::incremental_fixed_bytes + 8; // past a header of no ranges
	const damage_case cases[] = {
		{"byte of the full image", [](const std::string &d) { flip_byte(d + "/000001.full", (2 << 20) + 5); },
		 "point 1: 000001.full: checksum mismatch in the chunk at byte 2097152"},
		{"byte of an incremental's range",
		 [&](const std::string &d) {
			 // The data of the ranges follows the header, so the last byte of the file belongs to
			 // the last range; the header and its checksum stay intact.
			 bytes b = read_file(d + "/000002.incr");
			 flip_byte(d + "/000002.incr", b.size() - 1);
		 },
		 "point 2: 000002.incr: checksum mismatch in the range"},
		{"byte of an incremental's range table",
		 [&](const std::string &d) { flip_byte(d + "/000003.incr", incr_data + 3); },
		 "point 3: 000003.incr: incremental header checksum mismatch"},
		{"byte of the chunk checksums", [](const std::string &d) { flip_byte(d + "/000001.sums", 45); },
		 "checksum file checksum mismatch"},
		{"full image truncated", [](const std::string &d) { ASSERT_EQ(truncate((d + "/000001.full").c_str(), 4096), 0); },
		 "point 1: 000001.full is 4096 bytes, not 3146505"},
		{"incremental truncated",
		 [](const std::string &d) {
			 // One byte is missing at the end. The header is still whole and its checksum right,
			 // so only comparing the file size with the sum of the ranges can tell.
			 ASSERT_EQ(truncate((d + "/000002.incr").c_str(), (off_t)read_file(d + "/000002.incr").size() - 1), 0);
		 },
		 "point 2: 000002.incr: incremental: file size does not match its ranges"},
		{"incremental cut inside its header",
		 [](const std::string &d) { ASSERT_EQ(truncate((d + "/000002.incr").c_str(), 30), 0); },
		 "point 2: 000002.incr: incremental is truncated"},
		{"chunk checksums truncated",
		 [](const std::string &d) { ASSERT_EQ(truncate((d + "/000001.sums").c_str(), 100), 0); },
		 "checksum file size does not match its chunk count"},
		{"range past the device end",
		 [](const std::string &d) {
			 // Moves the last range so that it ends at byte 3146506 of a device of 3146505. The
			 // header checksum is made to match again, which leaves the bounds check as the one to
			 // find it.
			 recraft_header(d + "/000003.incr", [](repo::incremental_header &h) {
				 h.ranges.back().offset = small_dev - h.ranges.back().length + 1;
			 });
		 },
		 "lies outside the device"},
		{"ranges overlapping",
		 [](const std::string &d) {
			 // With equal offsets the second range starts inside the first. The header checksum
			 // matches, so the order of the ranges itself has to be checked.
			 recraft_header(d + "/000003.incr", [](repo::incremental_header &h) {
				 h.ranges[1].offset = h.ranges[0].offset;
			 });
		 },
		 "ranges are not ascending and disjoint"},
		{"huge range count",
		 [](const std::string &d) {
			 // The header checksum is not redone here, yet the error expected is about the size:
			 // the count has to be checked before it is used to find the end of the table.
			 // Multiplied by an entry size of 16 bytes or more, 2^60 would overflow 64 bits.
			 bytes b = read_file(d + "/000002.incr");
			 b[32 + 7] = 0x10; // the count's top byte: 2^60 and more
			 write_file(d + "/000002.incr", b);
		 },
		 "does not fit in the file"},
		{"incremental of another repository's base",
		 [](const std::string &d) {
			 // Seed 999 gives a base with other content and so another identity. The file copied
			 // over is intact and has the right point number, parent number and device size; only
			 // the parent identity it names gives it away.
			 temp_dir other;
			 make_three_points(other / "repo", 999);
			 write_file(d + "/000002.incr", read_file(other / "repo/000002.incr"));
		 },
		 "point 2: 000002.incr names parent identity"},
		{"incremental of another point",
		 [](const std::string &d) { write_file(d + "/000002.incr", read_file(d + "/000003.incr")); },
		 "point 2: 000002.incr is of another point, parent or device size"},
		{"index entry edited",
		 [](const std::string &d) {
			 // The time was 10. The new value is well formed, so the index still opens, and only
			 // computing the identity of point 1 again shows the edit.
			 edit_index(d, [](nlohmann::json &j) { j["points"][0]["time_ns"] = 11; });
		 },
		 "point 1: identity mismatch"},
		{"incremental's range table edited with its checksum",
		 [](const std::string &d) {
			 // The header checksum is right again but the checksum of the first range is not. The
			 // identity mismatch expected, instead of one in the range, means that the identity
			 // covers the range table and is compared before the data.
			 recraft_header(d + "/000002.incr", [](repo::incremental_header &h) { h.ranges[0].checksum ^= 1; });
		 },
		 "point 2: identity mismatch"},
		{"incremental missing", [](const std::string &d) { ASSERT_EQ(unlink((d + "/000003.incr").c_str()), 0); },
		 "point 3: 000003.incr is missing"},
		{"chunk checksums missing", [](const std::string &d) { ASSERT_EQ(unlink((d + "/000001.sums").c_str()), 0); },
		 "point 1: 000001.sums is missing"},
		{"full image replaced by a link",
		 [](const std::string &d) {
			 // The image moves next to the repository directory and a link takes its name. The
			 // link's target is resolved from the directory the link is in, so it leads to the
			 // unchanged bytes, and only the file type is wrong.
			 ASSERT_EQ(rename((d + "/000001.full").c_str(), (d + "/../elsewhere").c_str()), 0);
			 ASSERT_EQ(symlink("../elsewhere", (d + "/000001.full").c_str()), 0);
		 },
		 "point 1: 000001.full is not a regular file"},
	};
	for (const damage_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir t;
		const std::string dir = t / "repo";
		// Each case damages a new repository, identical to the others because the seed is the
		// same, so no case sees the damage of an earlier one.
		make_three_points(dir, 1);
		{
			auto r = open_repo(dir, false);
			ASSERT_TRUE(r);
			std::string err;
			// Shows that the repository was good before, so the failure after the damage comes
			// from the damage. The block ends here to release the lock for the next open.
			ASSERT_EQ(r->verify(3, &err), 0) << err;
		}
		c.damage(dir);
		auto r = open_repo(dir, false);
		// The open is expected to succeed in all these cases, missing files included: damage of a
		// point's files is reported when the point is used.
		ASSERT_TRUE(r);
		std::string err;
		// Point 3 is asked for whichever file was damaged. It rests on 2 and 1, so the check has
		// to walk the whole chain.
		EXPECT_EQ(r->verify(3, &err), -EBADMSG);
		EXPECT_NE(err.find(c.found), std::string::npos) << err;
		err.clear();
		EXPECT_EQ(r->restore(3, t / "out.img", false, &err), -EBADMSG);
		EXPECT_NE(err.find(c.found), std::string::npos) << err;
		// Neither the output nor a temporary file may remain beside it, since a partly restored
		// image could be taken for a good one.
		EXPECT_EQ(names_in(t.path()).count("out.img"), 0u);
		for (const std::string &n : names_in(t.path()))
			EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n << " left behind";
	}
}

TEST(Repository, ADamagedIndexFailsTheOpenAndNothingIsRemoved)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 1);
	// The entry of the full base lost: the incrementals name a parent the index does not hold.
	edit_index(dir, [](nlohmann::json &j) { j["points"].erase(0); });
	// Taken after the edit. The files of point 1 are now named by no entry and look like what a
	// killed backup leaves; the open has to refuse the index before it removes such files, or the
	// base of points 2 and 3 would be lost.
	const std::set<std::string> before = names_in(dir);
	std::string err;
	int code = 0;
	EXPECT_FALSE(repository::open(dir, false, &err, &code));
	EXPECT_EQ(code, -EBADMSG);
	EXPECT_NE(err.find("point 2: parent 1 is not in the index"), std::string::npos) << err;
	EXPECT_EQ(names_in(dir), before);
}

// ---- interruption ----

TEST(Repository, AFailingReadLeavesTheRepositoryAtItsPreviousPoint)
{
	for (const bool full : {true, false}) {
		// Read 1 fails before any data was copied, read 3 after two reads went well, when part of
		// the new point may already be written.
		for (const int fail_at : {1, 3}) {
			SCOPED_TRACE(std::string(full ? "full" : "incremental") + ", read " + std::to_string(fail_at) +
				     " fails");
			temp_dir t;
			const std::string dir = t / "repo";
			make_three_points(dir, 2);
			const bytes index_before = read_file(dir + "/index.json");
			const std::set<std::string> before = names_in(dir);
			model_device dev(small_dev);
			int calls = 0;
			auto failing = [&](uint64_t off, void *buf, size_t len) {
				if (++calls == fail_at)
					return -EIO;
				return dev.reader()(off, buf, len);
			};
			{
				auto r = open_repo(dir, false);
				ASSERT_TRUE(r);
				std::string err;
				// The 10 bytes take one read, so the third read is reached only if the 2 MiB range
				// is read in more than one piece.
				const std::vector<range> changed = {{0, 10}, {1 << 20, 2 << 20}};
				int rc = full ? r->add_full(info_of("sda1", small_dev, 50, "again"), failing, nullptr, nullptr, &err)
					      : r->add_incremental(info_of("sda1", small_dev, 50, "changes"), 3, changed,
								   failing, nullptr, &err);
				EXPECT_EQ(rc, -EIO);
				EXPECT_NE(err.find("reading the device"), std::string::npos) << err;
				// No further read follows the one that failed, neither a retry nor the next range.
				EXPECT_EQ(calls, fail_at);
				EXPECT_EQ(r->points().size(), 3u);
				// Looked at while r is still open: the failed add has to clean up after itself and
				// not leave that to the next open.
				EXPECT_EQ(names_in(dir), before);
			}
			EXPECT_EQ(read_file(dir + "/index.json"), index_before);
			auto r = open_repo(dir, false);
			ASSERT_TRUE(r);
			EXPECT_EQ(r->points().size(), 3u);
			std::string err;
			EXPECT_EQ(r->verify(3, &err), 0) << err;
		}
	}
}

TEST(Repository, WhatAKilledBackupLeftIsRemovedAtTheNextOpen)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 3);
	const bytes index_before = read_file(dir + "/index.json");
	const std::set<std::string> before = names_in(dir);

	// A backup process killed in the middle of its copy: its temporary file stays behind.
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// The child reports through its exit code only: 2 if the open failed, 3 if the add
		// returned. A gtest assertion here would be lost to the parent, and returning would run
		// the remaining tests a second time in the child.
		std::string err;
		auto r = repository::open(dir, false, &err);
		if (!r)
			_exit(2);
		model_device dev(small_dev);
		int calls = 0;
		// Ends the process in the second read, with part of the copy done. _exit runs no
		// destructors, so nothing of the repository object is cleaned up, as after a kill. Status
		// 0 tells the parent that the child ended at this place.
		auto dying = [&](uint64_t off, void *buf, size_t len) {
			if (++calls == 2)
				_exit(0);
			return dev.reader()(off, buf, len);
		};
		r->add_full(info_of("sda1", small_dev, 60, "again"), dying, nullptr, nullptr, &err);
		_exit(3);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(names_in(dir).count(".tmp-000004.full"), 1u);
	// And one that died after renaming its files into place, before the index named them.
	write_file(dir + "/000004.full", bytes(100, 1));
	write_file(dir + "/000004.sums", bytes(100, 1));
	// The index still names three points, which makes all the files numbered 4 leftovers.
	EXPECT_EQ(read_file(dir + "/index.json"), index_before);

	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	// Opening is what removes them, with create false too.
	EXPECT_EQ(names_in(dir), before);
	EXPECT_EQ(r->points().size(), 3u);
	std::string err;
	EXPECT_EQ(r->verify(3, &err), 0) << err;
	// The next point gets the number the killed one would have had.
	model_device dev(small_dev);
	point p;
	ASSERT_EQ(r->add_full(info_of("sda1", small_dev, 70, "again"), dev.reader(), nullptr, &p, &err), 0) << err;
	// Numbers go on from the last point in the index, so the files of the new point take the very
	// names the leftovers had.
	EXPECT_EQ(p.number, 4u);
	expect_restores_to(*r, 4, t / "out.img", dev.data);
}

// ---- lock ----

TEST(Repository, ASecondOpenFailsWhileTheFirstHoldsTheLock)
{
	temp_dir t;
	const std::string dir = t / "repo";
	// Both opens happen in one process, so the lock has to hold between two opens and not just
	// between processes. POSIX record locks taken with fcntl would let the second one through.
	auto first = open_repo(dir);
	ASSERT_TRUE(first);
	std::string err;
	int code = 0;
	// Asking to create the repository must not be a way around the lock.
	for (const bool create : {false, true}) {
		EXPECT_FALSE(repository::open(dir, create, &err, &code));
		EXPECT_EQ(err, "repository " + dir + " is in use by another backup or restore");
		EXPECT_EQ(code, -EBUSY);
	}
	first.reset();
	EXPECT_TRUE(repository::open(dir, false, &err)) << err;
}

// ---- restore's output ----

TEST(Repository, RestoreRefusesOutputsItMustNotReplace)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 4);
	ASSERT_EQ(mkdir((t / "out").c_str(), 0700), 0);
	const std::string image = dir + "/000001.full";
	// A second name for the inode of the image, outside the repository directory. Its path shows
	// no relation to the repository; only comparing the file itself does.
	ASSERT_EQ(link(image.c_str(), (t / "out/hard").c_str()), 0);
	ASSERT_EQ(symlink((dir + "/index.json").c_str(), (t / "out/soft").c_str()), 0);
	write_file(t / "out/existing", bytes(10, 7));

	// The repository's own files are refused with -EINVAL whether force is given or not, so
	// out/hard without force must not get the -EEXIST that out/existing gets.
	struct {
		const char *out;
		bool force;
		int rc;
		const char *why;
	} cases[] = {
		{"out/existing", false, -EEXIST, "already exists"},
		{"out/hard", true, -EINVAL, "is a file of repository"},
		{"out/hard", false, -EINVAL, "is a file of repository"},
		{"out/soft", true, -EINVAL, "is a file of repository"},
		{"repo", true, -EINVAL, "is the repository directory"},
		{"repo/new.img", true, -EINVAL, "lies in the directory of repository"},
	};
	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	const bytes image_before = read_file(image), index_before = read_file(dir + "/index.json");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		std::string err;
		EXPECT_EQ(r->restore(3, t / c.out, c.force, &err), c.rc);
		EXPECT_NE(err.find(c.why), std::string::npos) << err;
	}
	EXPECT_EQ(read_file(image), image_before);
	EXPECT_EQ(read_file(dir + "/index.json"), index_before);
	EXPECT_EQ(read_file(t / "out/existing"), bytes(10, 7));
	// The three names made above and nothing more: a refused restore leaves no temporary file
	// either.
	EXPECT_EQ(names_in(t / "out"), (std::set<std::string>{"existing", "hard", "soft"}));
	std::string err;
	EXPECT_EQ(r->verify(3, &err), 0) << err;
	// With force an ordinary file is replaced.
	ASSERT_EQ(r->restore(1, t / "out/existing", true, &err), 0) << err;
	// A full point's file is the plain image of the device, so restoring point 1 gives the same
	// bytes as reading that file.
	EXPECT_EQ(read_file(t / "out/existing"), image_before);
}

// A rename replaces a name, whatever it names: with force, only a regular file that nobody holds
// locked is replaced; device nodes, directories, FIFOs, sockets and links stay what they were.
TEST(Repository, RestoreReplacesOnlyARegularFileThatNobodyHolds)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 5);
	ASSERT_EQ(mkdir((t / "out").c_str(), 0700), 0);
	ASSERT_EQ(mkfifo((t / "out/fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkdir((t / "out/dir").c_str(), 0700), 0);
	write_file(t / "out/target", bytes(10, 3));
	// The link leads to an ordinary file. It must be neither replaced nor followed; the content of
	// target is compared at the end.
	ASSERT_EQ(symlink((t / "out/target").c_str(), (t / "out/link").c_str()), 0);
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(sock, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	const std::string sock_path = t / "out/sock";
	// sun_path is a short fixed array and a long TMPDIR would not fit. Being strictly shorter also
	// leaves a zero byte from the cleared struct behind the path.
	ASSERT_LT(sock_path.size(), sizeof(sa.sun_path));
	memcpy(sa.sun_path, sock_path.c_str(), sock_path.size());
	ASSERT_EQ(bind(sock, (struct sockaddr *)&sa, sizeof(sa)), 0);
	// Device nodes need root; their cases are left out without it.
	const bool nodes = mknod((t / "out/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
			   mknod((t / "out/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
	// A file in use, locked the way a service or a backup locks the image it uses.
	write_file(t / "out/served.img", bytes(10, 4));
	int held = open((t / "out/served.img").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(held, 0);
	// flock belongs to the open file description, so it keeps out a restore in this same process
	// as well, and closing held, its only descriptor, releases it.
	ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

	struct {
		const char *out;
		mode_t type;
		int rc;
		const char *why;
	} cases[] = {
		{"out/fifo", S_IFIFO, -EINVAL, "is a FIFO"},
		{"out/sock", S_IFSOCK, -EINVAL, "is a socket"},
		{"out/dir", S_IFDIR, -EINVAL, "is a directory"},
		{"out/link", S_IFLNK, -EINVAL, "is a symbolic link"},
		{"out/chr", S_IFCHR, -EINVAL, "is a character device"},
		{"out/blk", S_IFBLK, -EINVAL, "is a block device"},
		{"out/served.img", S_IFREG, -EBUSY, "in use by a running service or backup"},
	};
	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		if (!nodes && (c.type == S_IFCHR || c.type == S_IFBLK))
			continue;
		struct stat before, after;
		// lstat looks at the link itself, where stat would describe the file it leads to.
		ASSERT_EQ(lstat((t / c.out).c_str(), &before), 0);
		for (bool force : {false, true}) {
			std::string err;
			// The condition groups as (force or not a regular file). A FIFO gives its own error
			// both times; served.img gives -EEXIST without force and -EBUSY with it, as the lock
			// matters only once replacing is allowed.
			EXPECT_EQ(r->restore(3, t / c.out, force, &err), force || c.type != S_IFREG ? c.rc : -EEXIST);
			EXPECT_NE(err.find(force || c.type != S_IFREG ? c.why : "already exists"), std::string::npos) << err;
			ASSERT_EQ(lstat((t / c.out).c_str(), &after), 0);
			EXPECT_EQ(after.st_mode & S_IFMT, c.type);
			// A rename over the name would bring in a new inode even if the type stayed the same.
			EXPECT_EQ(after.st_ino, before.st_ino);
			EXPECT_EQ(after.st_rdev, before.st_rdev);
		}
	}
	EXPECT_EQ(read_file(t / "out/target"), bytes(10, 3));
	EXPECT_EQ(read_file(t / "out/served.img"), bytes(10, 4));
	for (const std::string &n : names_in(t / "out"))
		EXPECT_EQ(n.find(".tmp-"), std::string::npos) << "left behind: " << n;
	// Once its holder lets go, the file is replaced.
	close(held);
	close(sock);
	std::string err;
	EXPECT_EQ(r->restore(3, t / "out/served.img", true, &err), 0) << err;
}

// What appears under the name, or replaces the file that was checked, while a point is restored
// is left alone; a stop request ends the restore with nothing left behind.
TEST(Repository, RestoreLeavesWhatChangedMeanwhileAndStopsWhenAsked)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 6);
	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	const std::string out = t / "out.img";
	struct {
		const char *name;
		bool exists_before;
		std::function<void()> meanwhile;
		int rc;
	} cases[] = {
		{"a file appears under a new name", false, [&] { write_file(out, bytes(10, 8)); }, -EEXIST},
		{"a FIFO appears under a new name", false, [&] { mkfifo(out.c_str(), 0600); }, -EEXIST},
		{"the file checked is replaced by a FIFO", true,
		 [&] {
			 // The name now leads to another file than the one checked at the start. The
			 // permission to replace was for that one, so the restore has to look again before it
			 // renames.
			 unlink(out.c_str());
			 mkfifo(out.c_str(), 0600);
		 },
		 -EAGAIN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Clears what the case before left under the name, a file or a FIFO.
		unlink(out.c_str());
		if (c.exists_before)
			write_file(out, bytes(10, 9));
		// Filled after the restore has returned, in spite of its name, to see what then stands at
		// out.
		struct stat before;
		repo::restore_options opt;
		// With force set, the -EEXIST of the first two cases cannot come from a missing
		// permission: the name was free when the restore began.
		opt.force = true;
		bool done = false;
		// The progress callback runs in the middle of the restore, after the output was checked.
		// Only its first call makes the change; later calls find done set.
		opt.progress = [&](uint64_t, uint64_t) {
			if (!done)
				c.meanwhile();
			done = true;
		};
		std::string err;
		EXPECT_EQ(r->restore(3, out, opt, &err), c.rc) << err;
		ASSERT_EQ(lstat(out.c_str(), &before), 0);
		// Only the first case leaves a regular file, with the bytes that meanwhile wrote. The
		// others leave a FIFO, and opening that to read would block for want of a writer.
		if (S_ISREG(before.st_mode)) {
			EXPECT_EQ(read_file(out), bytes(10, 8));
		}
	}
	unlink(out.c_str());
	repo::restore_options opt;
	int polls = 0;
	// The first poll lets the restore go on and the second stops it, so the request arrives when
	// work has begun.
	opt.stop = [&] { return ++polls > 1; };
	std::string err;
	EXPECT_EQ(r->restore(3, out, opt, &err), -EINTR);
	EXPECT_GT(polls, 1);
	struct stat st;
	EXPECT_NE(lstat(out.c_str(), &st), 0);
	EXPECT_EQ(names_in(t.path()), (std::set<std::string>{"repo"}));
}

// ---- arguments ----

TEST(Repository, PointsThatCannotBeStoredAreRefusedUnwritten)
{
	temp_dir t;
	const std::string dir = t / "repo";
	make_three_points(dir, 5);
	auto r = open_repo(dir, false);
	ASSERT_TRUE(r);
	const std::set<std::string> before = names_in(dir);
	model_device dev(small_dev);
	// Ends at small_dev + 1, a single byte too far.
	const std::vector<range> past_end = {{small_dev - 10, 11}};
	// Valid on each device size used here, so when an incremental with this range is refused, the
	// reason is its parent and not the range.
	const std::vector<range> fine = {{0, 10}};
	struct {
		const char *name;
		std::function<int(std::string *)> add;
		int rc;
	} cases[] = {
		{"used range past the end",
		 [&](std::string *e) { return r->add_full(info_of("sda1", small_dev, 1, "x"), dev.reader(), &past_end, nullptr, e); },
		 -EINVAL},
		{"changed range past the end",
		 [&](std::string *e) {
			 return r->add_incremental(info_of("sda1", small_dev, 1, "x"), 3, past_end, dev.reader(), nullptr, e);
		 },
		 -EINVAL},
		{"parent of another device size",
		 [&](std::string *e) {
			 return r->add_incremental(info_of("sda1", small_dev + 1, 1, "x"), 3, fine, dev.reader(), nullptr, e);
		 },
		 -EINVAL},
		{"parent of another device",
		 [&](std::string *e) {
			 return r->add_incremental(info_of("sdb", small_dev, 1, "x"), 3, fine, dev.reader(), nullptr, e);
		 },
		 -EINVAL},
		{"unknown parent",
		 [&](std::string *e) {
			 // Only points 1 to 3 exist. A parent that is not there gives -ENOENT, apart from the
			 // -EINVAL of one that exists but does not fit.
			 return r->add_incremental(info_of("sda1", small_dev, 1, "x"), 9, fine, dev.reader(), nullptr, e);
		 },
		 -ENOENT},
		{"reason not UTF-8",
		 [&](std::string *e) { return r->add_full(info_of("sda1", small_dev, 1, "\xff"), dev.reader(), nullptr, nullptr, e); },
		 -EINVAL},
		{"device name with a space",
		 [&](std::string *e) { return r->add_full(info_of("sd a", small_dev, 1, "x"), dev.reader(), nullptr, nullptr, e); },
		 -EINVAL},
		{"empty device",
		 [&](std::string *e) { return r->add_full(info_of("sda1", 0, 1, "x"), dev.reader(), nullptr, nullptr, e); },
		 -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string err;
		EXPECT_EQ(c.add(&err), c.rc);
		EXPECT_FALSE(err.empty());
		EXPECT_EQ(r->points().size(), 3u);
		// Compared while r is open, so a refused point must not have put a file there even for a
		// later open to remove.
		EXPECT_EQ(names_in(dir), before);
	}
	std::string err;
	int code = 0;
	// Without create a missing directory is an error, and the attempt must not make the directory.
	EXPECT_FALSE(repository::open(t / "nothing", false, &err, &code));
	EXPECT_EQ(code, -ENOENT);
	EXPECT_FALSE(std::filesystem::exists(t / "nothing"));
}

} // namespace
