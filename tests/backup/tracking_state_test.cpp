// The tracking state a clean stop saves: it reads back as written; damage, truncation, a state of
// another run or of another image are refused with their reason; a real image file written
// while the service is stopped is caught, even with its mtime put back; an unchanged one goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "backup/format.h"
#include "backup/tracking_state.h"
#include "tests/backup/store_fixture.h"

using namespace backup;
using namespace store_test;

namespace {

const uint64_t MiB = 1 << 20;

// A state that keeps every rule of the encoder while sitting close to several limits, so that a
// test can break one rule with one small change. The byte offsets in the damage test depend on the
// lengths of sda's strings here; changing a name, path or point id moves them.
tracking_state sample_state(uint64_t generation)
{
	tracking_state s;
	s.generation = generation;
	s.saved_ns = 1700000000123456789ull;
	disk_state a;
	a.name = "sda";
	a.image = "/srv/images/sda.img";
	a.identity = {2049, 131077, 64 * MiB, 1700000000000000001ll, -5};
	// The extents are sorted and leave gaps: sector 101 separates the second from the third. 64
	// MiB is 131072 sectors, so the last extent, sector 131071 alone, ends exactly at the image's
	// end.
	a.chains.push_back({"/var/backups/repo", "00000001700000000000-0123456789abcdef", true,
			    {{0, 8}, {100, 1}, {102, 30}, {64 * MiB / 512 - 1, 1}}});
	// A chain with the other verdict, a short point id and no extents has to survive the round
	// trip too.
	a.chains.push_back({"s3://bucket/prefix", "17", false, {}});
	disk_state b;
	b.name = "sdb";
	b.image = "/srv/images/sdb.img";
	// 1000 bytes is not a whole number of sectors. The end is rounded up to 2 sectors, so the
	// extent {0, 2} below is accepted, while {1, 2}, which would end at sector 3, is refused in
	// the encoder test.
	b.identity = {2049, 131078, 1000, 0, 0};
	b.chains.push_back({"/var/backups/repo", "00000001700000000001-fedcba9876543210", true, {{0, 2}}});
	s.disks = {a, b};
	return s;
}

// A failed encoding is recorded and gives an empty vector, so the caller goes on with bytes that
// cannot match a real state.
std::vector<uint8_t> encoded(const tracking_state &s)
{
	auto b = encode_tracking_state(s);
	EXPECT_TRUE(b.ok()) << b.message();
	return b.ok() ? *b : std::vector<uint8_t>();
}

// Little-endian, the order get_le reads back: 0x0102 puts 02 at b[at], 01 after it and zeros in
// the other six bytes. The eight bytes must already exist, as nothing here grows the vector.
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[at + i] = (uint8_t)(v >> (8 * i));
}

// The checksums of a state file recomputed from its documented layout, so that a test can make a
// state whose only fault is the rule it breaks. Returns the offset of each disk's section.
std::vector<size_t> reseal(std::vector<uint8_t> &b)
{
	// The disk count, the table length and the section lengths are taken from the bytes themselves
	// without bounds checks, so call this only on a state whose lengths are intact.
	const uint64_t n = get_le(b.data() + 12, 4), table = get_le(b.data() + 32, 8);
	std::vector<size_t> at;
	// The table starts after the 56-byte header and the sections follow the table in the same
	// order, so t walks the entries while pos walks the sections.
	size_t t = 56, pos = 56 + table;
	for (uint64_t i = 0; i < n; i++) {
		const uint64_t len = get_le(b.data() + t, 8);
		at.push_back(pos);
		put64(b, t + 8, XXH3_64bits(b.data() + pos, len));
		pos += len;
		// An entry is 18 fixed bytes (section length, section checksum, name length) and then the
		// name. For "sda" that is 21 bytes, which puts the second entry at 56 + 21 = 77.
		t += 18 + get_le(b.data() + t + 16, 2);
	}
	XXH3_state_t st;
	XXH3_64bits_reset(&st);
	// This checksum covers the table, so it can be computed only after the loop has put the new
	// section checksums there. Bytes 48 to 55 are left out because they hold the result.
	XXH3_64bits_update(&st, b.data(), 48);
	XXH3_64bits_update(&st, b.data() + 56, table);
	put64(b, 48, XXH3_64bits_digest(&st));
	return at;
}

TEST(TrackingState, RoundTripsAndSavesDurablyWithMode0600)
{
	const tracking_state s = sample_state(0x1122334455667788ull);
	auto p = parse_tracking_state(encoded(s));
	ASSERT_TRUE(p.ok()) << p.message();
	EXPECT_EQ(p->generation, s.generation);
	EXPECT_EQ(p->saved_ns, s.saved_ns);
	ASSERT_EQ(p->disks.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		ASSERT_TRUE(p->disks[i].state) << p->disks[i].refused;
		EXPECT_EQ(*p->disks[i].state, s.disks[i]);
	}
	// Extents from a set of change records come out of the file as the same set.
	agent::extent_set set;
	for (auto &x : s.disks[0].chains[0].sectors)
		set.insert(x);
	EXPECT_EQ(set.extents(), p->disks[0].state->chains[0].sectors);

	scratch t;
	ASSERT_TRUE(save_tracking_state(t.dir, s).ok());
	const std::string path = t.dir + "/" + tracking_state_file;
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// The mask keeps the setuid, setgid and sticky bits as well, so equality also shows that none
	// of them is set.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(test_files::read_file(path), encoded(s));
	EXPECT_EQ(files_under(t.dir).size(), 1u) << "no temporary file is left";
}

TEST(TrackingState, TheEncoderRefusesWhatTheParserWouldRefuse)
{
	// Each entry pairs a fragment of the expected message with the one change that should cause
	// it. For "touches", {8, 1} starts right where {0, 8} ends: the order is still right, but the
	// two should have been one extent.
	const std::vector<std::pair<std::string, std::function<void(tracking_state &)>>> cases = {
		{"generation 0", [](tracking_state &s) { s.generation = 0; }},
		{"twice", [](tracking_state &s) { s.disks[1].name = "sda"; }},
		{"bad disk name", [](tracking_state &s) { s.disks[0].name = "sd a"; }},
		{"out of order", [](tracking_state &s) { std::swap(s.disks[0].chains[0].sectors[0], s.disks[0].chains[0].sectors[1]); }},
		{"touches", [](tracking_state &s) { s.disks[0].chains[0].sectors[1] = {8, 1}; }},
		{"empty", [](tracking_state &s) { s.disks[1].chains[0].sectors[0].count = 0; }},
		{"passes the image's end", [](tracking_state &s) { s.disks[1].chains[0].sectors[0] = {1, 2}; }},
		{"second chain", [](tracking_state &s) { s.disks[0].chains[1].repo = s.disks[0].chains[0].repo; }},
		{"bad point id", [](tracking_state &s) { s.disks[0].chains[1].point = ""; }},
	};
	for (auto &[want, breakit] : cases) {
		// A fresh sample for each case, so that no earlier breach can be the one reported.
		tracking_state s = sample_state(9);
		breakit(s);
		auto b = encode_tracking_state(s);
		ASSERT_FALSE(b.ok()) << want;
		EXPECT_NE(b.message().find(want), std::string::npos) << b.message();
	}
}

TEST(TrackingState, DamagedOrTruncatedStatesAreRefusedWithTheirReason)
{
	const std::vector<uint8_t> good = encoded(sample_state(9));
	std::vector<uint8_t> probe = good;
	// Resealing an undamaged state must change nothing. That check comes before the cases because
	// they rely on the offsets in sec and on reseal to reach the rule behind the checksums.
	const std::vector<size_t> sec = reseal(probe);
	ASSERT_EQ(probe, good) << "the test's reading of the layout is the encoder's";

	struct damage {
		std::string name;
		std::function<void(std::vector<uint8_t> &)> apply;
		std::string whole; // the file's refusal, or empty when it parses
		std::string sda;   // then sda's refusal, or empty when sda is usable
	};
	// Damage to the header or the table refuses the whole file; damage inside a section refuses
	// one disk. Cases that do not call reseal are caught by length, magic, version or checksum,
	// and those that do call it get past the checksums to the check they are about.
	const std::vector<damage> cases = {
		{"one byte short", [](auto &b) { b.pop_back(); }, "tracking state: truncated (", ""},
		{"only part of the header", [](auto &b) { b.resize(20); }, "tracking state: truncated (20 bytes", ""},
		{"a byte more", [](auto &b) { b.push_back(0); }, "bytes where it says", ""},
		{"empty", [](auto &b) { b.clear(); }, "truncated", ""},
		{"generation damaged", [](auto &b) { b[17] ^= 1; }, "tracking state: checksum mismatch", ""},
		{"table damaged", [](auto &b) { b[56 + 18] ^= 1; }, "tracking state: checksum mismatch", ""},
		{"bad magic", [](auto &b) { b[0] = 'X'; }, "bad magic", ""},
		{"another version", [](auto &b) { b[8] = 2; }, "format version 2 is not known", ""},
		{"sda's ctime damaged", [&](auto &b) { b[sec[0] + 33] ^= 0x40; }, "", "state of sda: checksum mismatch"},
		{"sda's extents out of order",
		 [&](auto &b) {
			 // The first chain's first two extents swapped, checksums made to fit.
			 const size_t x = sec[0] + 48 + 3 + 19 + 16 + 17 + 37;
			 // x skips the section's 48 fixed bytes, the name (3), the image path (19), the
			 // chain's 16 fixed bytes, the repository (17) and the point id (37), 140 bytes in
			 // all. An extent takes 16 bytes, so after the swap {100, 1} comes before {0, 8} and
			 // extent 1 is the one reported.
			 std::vector<uint8_t> first(b.begin() + x, b.begin() + x + 16);
			 std::copy(b.begin() + x + 16, b.begin() + x + 32, b.begin() + x);
			 std::copy(first.begin(), first.end(), b.begin() + x + 16);
			 reseal(b);
		 },
		 "", "state of sda: chain 0: extent 1 is out of order"},
		{"sda's verdict unknown",
		 [&](auto &b) {
			 // The first byte of the first chain, right after the section's fixed bytes, name and
			 // image path.
			 b[sec[0] + 48 + 3 + 19] = 7;
			 reseal(b);
		 },
		 "", "state of sda: chain 0: bad verdict"},
		{"sdb's section holding sda's name",
		 [&](auto &b) {
			 // The third letter of the name inside sdb's section, turning it into "sda" while the
			 // table still says "sdb". Both expectations stay empty because the file parses and
			 // sda is usable; the refusal of sdb is checked at the end of the loop.
			 b[sec[1] + 48 + 2] = 'a';
			 reseal(b);
		 },
		 "", ""},
	};
	for (const damage &c : cases) {
		std::vector<uint8_t> b = good;
		c.apply(b);
		auto p = parse_tracking_state(b);
		// A refused file has no disks to look at, so the case ends here.
		if (!c.whole.empty()) {
			ASSERT_FALSE(p.ok()) << c.name;
			EXPECT_NE(p.message().find(c.whole), std::string::npos) << c.name << ": " << p.message();
			continue;
		}
		ASSERT_TRUE(p.ok()) << c.name << ": " << p.message();
		ASSERT_EQ(p->disks.size(), 2u);
		if (c.sda.empty()) {
			EXPECT_TRUE(p->disks[0].state) << c.name << ": " << p->disks[0].refused;
		} else {
			EXPECT_FALSE(p->disks[0].state) << c.name;
			EXPECT_NE(p->disks[0].refused.find(c.sda), std::string::npos) << c.name << ": " << p->disks[0].refused;
		}
		// This case is recognised by its name, so the string here and the one in the table must
		// change together.
		if (c.name == "sdb's section holding sda's name")
			EXPECT_EQ(p->disks[1].refused, "state of sdb: the section is of disk \"sda\"");
		else
			EXPECT_TRUE(p->disks[1].state) << c.name << ": one disk's damage refuses that disk only";
	}
}

TEST(TrackingState, RunRecordParsesBackAndRefusesDamage)
{
	auto b = encode_run_record(0xabcdef);
	ASSERT_EQ(b.size(), run_record_bytes);
	auto g = parse_run_record(b);
	ASSERT_TRUE(g.ok()) << g.message();
	EXPECT_EQ(*g, 0xabcdefu);
	// The length stays right, so only the checksum can tell.
	b[18] ^= 1;
	EXPECT_NE(parse_run_record(b).message().find("checksum mismatch"), std::string::npos);
	// The flipped byte is still there, yet the message speaks of truncation: the length is judged
	// before the checksum.
	b.pop_back();
	EXPECT_NE(parse_run_record(b).message().find("truncated"), std::string::npos);
}

// A state directory with an image file in it, and the saved state of that image.
struct image_fixture {
	scratch t;
	// Built from t.dir, so t must stay declared above it.
	std::string img = t.dir + "/sda.img";

	image_fixture()
	{
		std::vector<uint8_t> b(256 * 1024, 0x5a);
		int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size());
		close(fd);
	}
	// Reads the identity from the file at the moment of the call. A test has to call it before it
	// changes the image, or the change becomes part of the saved state.
	disk_state saved()
	{
		disk_state d;
		d.name = "sda";
		d.image = img;
		auto id = settled_identity_of(img);
		EXPECT_TRUE(id.ok()) << id.message();
		d.identity = *id;
		// Sectors 16 to 23 are bytes 8192 to 12287, well inside the 256 KiB image.
		d.chains.push_back({t.dir + "/repo", "00000001700000000000-0123456789abcdef", true, {{16, 8}}});
		return d;
	}
	tracking_state state_of(uint64_t generation) { return {generation, 1, {saved()}}; }
};

TEST(TrackingState, AnImageChangedWhileStoppedIsCaughtAndAnUnchangedOneGoesOn)
{
	// The new byte differs from the 0x5a fill and the size stays as it was. An ASSERT in a lambda
	// leaves only the lambda: the failure is recorded and the test goes on.
	auto write_byte = [](const std::string &p) {
		int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, "x", 1, 4096), 1);
		close(fd);
	};
	const std::vector<std::pair<std::function<void(const std::string &)>, std::string>> cases = {
		// Reading changes the access time only.
		{[](const std::string &p) { (void)test_files::read_file(p); }, ""},
		{write_byte, "state of sda: image changed since the stop: mtime and ctime differ"},
		// The byte written and the times put back as they were: only ctime tells.
		{[&](const std::string &p) {
			 struct stat st;
			 // The times are read before the write and put back after it; in another order the
			 // write would set a new mtime. utimensat can set atime and mtime but not ctime, which
			 // the kernel moves forward itself.
			 ASSERT_EQ(stat(p.c_str(), &st), 0);
			 write_byte(p);
			 const struct timespec times[2] = {st.st_atim, st.st_mtim};
			 ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
		 },
		 "state of sda: image changed since the stop: ctime differs"},
		{[](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 512 * 1024), 0); },
		 "image changed since the stop: size, mtime and ctime differ"},
		{[](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0644), 0); }, "image changed since the stop: ctime differs"},
		// A copy put in its place, with its size and times: another file.
		{[](const std::string &p) {
			 struct stat st;
			 ASSERT_EQ(stat(p.c_str(), &st), 0);
			 const auto b = test_files::read_file(p);
			 const std::string tmp = p + ".copy";
			 // The copy is made while the original still exists, so it must get an inode number of
			 // its own, and the rename then puts that inode under the old path. Writing over the
			 // original would have kept its inode and shown only changed times.
			 int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			 ASSERT_GE(fd, 0);
			 ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
			 close(fd);
			 const struct timespec times[2] = {st.st_atim, st.st_mtim};
			 ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
			 ASSERT_EQ(rename(tmp.c_str(), p.c_str()), 0);
		 },
		 "state of sda: state of another image"},
	};
	for (size_t i = 0; i < cases.size(); i++) {
		image_fixture f;
		const disk_state d = f.saved();
		cases[i].first(f.img);
		// On success the decision points at the d passed in rather than at a copy, so d has to
		// outlive it.
		const resume_decision r = check_image(d, f.img);
		if (cases[i].second.empty()) {
			EXPECT_EQ(r.state, &d) << i << ": " << r.reason;
			EXPECT_EQ(r.reason, continued_reason);
		} else {
			EXPECT_EQ(r.state, nullptr) << i;
			EXPECT_NE(r.reason.find(cases[i].second), std::string::npos) << i << ": " << r.reason;
		}
	}
	image_fixture f;
	const disk_state d = f.saved();
	ASSERT_EQ(unlink(f.img.c_str()), 0);
	EXPECT_EQ(check_image(d, f.img).reason, "state of sda: image " + f.img + " is missing");
}

// Follows one directory through four starts. The first finds nothing; the second matches the state
// saved under the first's generation and consumes it; the third finds no state, as the second
// never saved one; the fourth finds the first run's state again, but by then the third was the
// last run.
TEST(TrackingState, AStateIsContinuedOnceAndOnlyByTheStartAfterItsRunsCleanStop)
{
	image_fixture f;
	auto first = begin_run(f.t.dir);
	ASSERT_TRUE(first.ok()) << first.message();
	EXPECT_EQ(first->refused, "no tracking state was saved (no earlier run with this state directory)");
	EXPECT_NE(first->generation, 0u);
	EXPECT_NE(resume_disk(*first, "sda", f.img).reason.find("no tracking state"), std::string::npos);

	// A clean stop, then a start: the records go on.
	const tracking_state s = f.state_of(first->generation);
	ASSERT_TRUE(save_tracking_state(f.t.dir, s).ok());
	// Kept now because the next begin_run removes the file; the fourth start needs these exact
	// bytes.
	const auto saved_bytes = test_files::read_file(f.t.dir + "/" + tracking_state_file);
	auto second = begin_run(f.t.dir);
	ASSERT_TRUE(second.ok()) << second.message();
	EXPECT_EQ(second->refused, "");
	EXPECT_NE(second->generation, first->generation);
	resume_decision r = resume_disk(*second, "sda", f.img);
	ASSERT_NE(r.state, nullptr) << r.reason;
	EXPECT_EQ(r.reason, continued_reason);
	EXPECT_EQ(r.state->chains, s.disks[0].chains);
	// A state that was accepted still gives nothing for a disk it does not hold, and the reason
	// names that disk.
	EXPECT_EQ(resume_disk(*second, "sdb", f.img).reason, "state of sdb: not saved at the stop");
	struct stat st;
	EXPECT_NE(stat((f.t.dir + "/" + tracking_state_file).c_str(), &st), 0) << "the start consumes the state";

	// That run crashes: the next start finds no state of its stop.
	auto third = begin_run(f.t.dir);
	ASSERT_TRUE(third.ok()) << third.message();
	EXPECT_EQ(third->refused, "no tracking state was saved: the last run of the service did not stop cleanly");

	// A state of an earlier run put back (a copy, a removal that did not reach the disk): its
	// generation is not the last run's.
	{
		int fd = open((f.t.dir + "/" + tracking_state_file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, saved_bytes.data(), saved_bytes.size()), (ssize_t)saved_bytes.size());
		close(fd);
	}
	auto fourth = begin_run(f.t.dir);
	ASSERT_TRUE(fourth.ok()) << fourth.message();
	EXPECT_NE(fourth->refused.find("tracking state: generation does not match: saved by run"), std::string::npos)
		<< fourth->refused;
	EXPECT_EQ(resume_disk(*fourth, "sda", f.img).state, nullptr);
}

// Every case leaves the directory in a condition begin_run must survive: the start itself succeeds
// with a reason in refused, and each disk then gets that reason.
TEST(TrackingState, AStartRefusesAStateItCannotTieToTheLastRun)
{
	struct setup {
		std::string name;
		std::function<void(const std::string &dir, image_fixture &f)> make;
		std::string want;
	};
	auto put_file = [](const std::string &path, const std::vector<uint8_t> &b) {
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
		close(fd);
	};
	const std::vector<setup> cases = {
		{"no run record",
		 [](const std::string &dir, image_fixture &f) { ASSERT_TRUE(save_tracking_state(dir, f.state_of(5)).ok()); },
		 "tracking state: generation does not match: no run record"},
		{"another run's state",
		 [&](const std::string &dir, image_fixture &f) {
			 // The record names run 6 and the state run 5, and both are intact, so only the
			 // comparison can refuse.
			 put_file(dir + "/" + tracking_run_file, encode_run_record(6));
			 ASSERT_TRUE(save_tracking_state(dir, f.state_of(5)).ok());
		 },
		 "tracking state: generation does not match"},
		{"damaged run record",
		 [&](const std::string &dir, image_fixture &f) {
			 auto b = encode_run_record(5);
			 // The generations would agree, but a record that fails its checksum proves nothing,
			 // so the state is refused rather than believed.
			 b[20] ^= 1;
			 put_file(dir + "/" + tracking_run_file, b);
			 ASSERT_TRUE(save_tracking_state(dir, f.state_of(5)).ok());
		 },
		 "tracking state: generation cannot be checked: tracking run record: checksum mismatch"},
		{"truncated state",
		 [&](const std::string &dir, image_fixture &f) {
			 // A matching record is put in place first, so that the refusal can come only from the
			 // state file.
			 put_file(dir + "/" + tracking_run_file, encode_run_record(5));
			 auto b = encoded(f.state_of(5));
			 b.resize(b.size() / 2);
			 put_file(dir + "/" + tracking_state_file, b);
		 },
		 "tracking state: truncated ("},
		{"a directory where the state should be",
		 [&](const std::string &dir, image_fixture &f) {
			 put_file(dir + "/" + tracking_run_file, encode_run_record(5));
			 ASSERT_EQ(mkdir((dir + "/" + tracking_state_file).c_str(), 0700), 0);
		 },
		 "is not a regular file"},
	};
	for (const setup &c : cases) {
		image_fixture f;
		c.make(f.t.dir, f);
		auto r = begin_run(f.t.dir);
		ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
		EXPECT_NE(r->refused.find(c.want), std::string::npos) << c.name << ": " << r->refused;
		const resume_decision d = resume_disk(*r, "sda", f.img);
		EXPECT_EQ(d.state, nullptr) << c.name;
		// resume_disk passes the run's refusal on unchanged, so the reason for a disk is the
		// reason for the whole state.
		EXPECT_EQ(d.reason, r->refused);
	}
	// A state directory that does not exist is an error of the start itself, unlike the refusals
	// above, which still let the run begin.
	EXPECT_FALSE(begin_run("/nonexistent-state-dir").ok());
}

} // namespace
