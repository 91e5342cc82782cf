// The check of a snapshot's directory against hostload's log: over a directory made by hand and a
// log written line by line, every file that the freeze window says must be there, must not be
// there, or may be either, is flagged or accepted as it should; and the contents the writer
// produces are one pure function of (seed, seq, size), however they are cut into pieces.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/hostload/check.h"
#include "tools/hostload/content.h"

namespace {

using namespace hostload;

// The log header carries this seed and the files are filled from it, so in an undamaged row the
// bytes on disk and the hash in the log agree.
constexpr uint64_t seed = 5;
// The times in the rows are placed around this window: 200 lies before it, 1500 inside it, 2500
// after it.
constexpr uint64_t freeze_start = 1000, freeze_end = 2000;
// The expected texts depend on both numbers: sequence 7 gives the name hl-7, and size 10000 less
// one byte gives "size 9999".
constexpr uint64_t seq = 7, size = 10000;

class temp_dir {
public:
	// mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. On failure
	// path_ stays empty, which the tests assert against before using it.
	temp_dir()
	{
		std::string t = (std::filesystem::temp_directory_path() / "hostload-test.XXXXXX").string();
		if (mkdtemp(t.data()))
			path_ = t;
	}
	~temp_dir()
	{
		// The error_code overload reports a failed removal here instead of throwing out of the
		// destructor.
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

std::vector<unsigned char> content(uint64_t s, uint64_t q, uint64_t n)
{
	std::vector<unsigned char> b(n);
	// The whole file is asked for as one piece from offset 0. The first n is the file's size,
	// itself an input to the bytes; the second is the length of the piece.
	fill_content(s, q, n, 0, b.data(), n);
	return b;
}

void put_file(const std::string &path, const std::vector<unsigned char> &b)
{
	// The stream closes when the function returns, so the bytes have left its buffer before
	// check_dir looks at the file.
	std::ofstream f(path, std::ios::binary);
	f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

enum class on_disk { absent, intact, byte_changed, cut_short, temp_only, stray_entry };

struct window {
	uint64_t begin, end; // 0, 0: no such operation
};

struct row {
	const char *name;
	window write, del;
	on_disk disk;
	const char *problem; // nullptr: accepted; else the one problem's text contains this
	const char *extra_log = "";
};

// An operation that ended before 1000 has taken effect, one begun after 2000 has not, and one that
// overlaps the window may have gone either way. So a delete over {900, 1100} accepts both
// outcomes, but a file that is there must still have the right contents.
const row rows[] = {
	{"done before the freeze, there", {100, 200}, {}, on_disk::intact, nullptr},
	{"done before the freeze, missing", {100, 200}, {}, on_disk::absent, "hl-7: missing"},
	{"done before the freeze, a byte changed", {100, 200}, {}, on_disk::byte_changed,
	 "hl-7: contents differ from offset 5000"},
	{"done before the freeze, cut short", {100, 200}, {}, on_disk::cut_short, "hl-7: size 9999, logged 10000"},
	{"ended in the window, there", {900, 1500}, {}, on_disk::intact, nullptr},
	{"ended in the window, absent", {900, 1500}, {}, on_disk::absent, nullptr},
	{"spans the window, absent", {900, 2500}, {}, on_disk::absent, nullptr},
	{"ended in the window, there but damaged", {900, 1500}, {}, on_disk::byte_changed, "hl-7: contents differ"},
	{"begun after the freeze, there", {2500, 2600}, {}, on_disk::intact, "hl-7: present, but written from 2500"},
	{"begun after the freeze, absent", {2500, 2600}, {}, on_disk::absent, nullptr},
	{"deleted before the freeze, there", {100, 200}, {300, 400}, on_disk::intact, "hl-7: present, but deleted by 400"},
	{"deleted before the freeze, absent", {100, 200}, {300, 400}, on_disk::absent, nullptr},
	{"deleted in the window, there", {100, 200}, {1500, 2500}, on_disk::intact, nullptr},
	{"deleted in the window, absent", {100, 200}, {1500, 2500}, on_disk::absent, nullptr},
	{"delete begun before the freeze ended in it, absent", {100, 200}, {900, 1100}, on_disk::absent, nullptr},
	{"deleted after the freeze, missing", {100, 200}, {2500, 2600}, on_disk::absent, "hl-7: missing"},
	{"not in the log, there", {}, {}, on_disk::intact, "hl-7: present, but not written in the log"},
	{"a temporary name is ignored", {2500, 2600}, {}, on_disk::temp_only, nullptr},
	{"an entry of no write", {100, 200}, {}, on_disk::stray_entry, "hl-07: unexpected entry"},
	{"a malformed log line", {100, 200}, {}, on_disk::intact, "log line 3: malformed", "w 8 10 zz 1 2\n"},
	{"a torn last log line", {100, 200}, {}, on_disk::intact, "log line 3: malformed", "w 8 10 00000000000000ab 1 2"},
	{"a delete of no write", {}, {300, 400}, on_disk::absent, "hl-7: deleted in the log before it was written"},
};

TEST(HostloadCheck, TheFreezeWindowDecidesWhatMustAndMayBeThere)
{
	temp_dir tmp;
	ASSERT_FALSE(tmp.path().empty());
	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Each row gets its own directory and log, so nothing left by an earlier row can count as
		// an entry in a later one.
		const std::string base = tmp.path() + "/" + std::to_string(n++);
		const std::string dir = base + "-files", logpath = base + ".log";
		ASSERT_TRUE(std::filesystem::create_directory(dir));

		std::vector<unsigned char> data = content(seed, seq, size);
		switch (r.disk) {
		case on_disk::absent:
			break;
		case on_disk::intact:
			put_file(dir + "/" + final_name(seq), data);
			break;
		case on_disk::byte_changed:
			// XOR with a nonzero value is sure to change the byte, and its index is the offset the
			// row expects in the message.
			data[5000] ^= 0x40;
			put_file(dir + "/" + final_name(seq), data);
			break;
		case on_disk::cut_short:
			data.pop_back();
			put_file(dir + "/" + final_name(seq), data);
			break;
		case on_disk::temp_only:
			put_file(dir + "/" + temp_name(seq), {1, 2, 3});
			break;
		case on_disk::stray_entry:
			put_file(dir + "/" + final_name(seq), data);
			// The correct hl-7 is there too, so the one problem can only come from the name with
			// the leading zero, although its contents are right.
			put_file(dir + "/hl-07", data);
			break;
		}

		std::string log = "# hostload seed=" + std::to_string(seed) + " tasks=1 max_bytes=20000\n";
		op o;
		o.seq = seq;
		o.size = size;
		// Hashed from the true contents, not from data, so a damaged file disagrees with its log
		// line.
		o.hash = content_hash(seed, seq, size);
		if (r.write.end) {
			o.kind = 'w';
			o.begin_ns = r.write.begin;
			o.end_ns = r.write.end;
			log += format_op(o);
		}
		// The delete reuses the write's seq, size and hash and follows it in the log. With no
		// write before it, the last row gets its "deleted before it was written" problem.
		if (r.del.end) {
			o.kind = 'd';
			o.begin_ns = r.del.begin;
			o.end_ns = r.del.end;
			log += format_op(o);
		}
		log += r.extra_log;
		// The temporary stream is destroyed at the end of this statement, which flushes and closes
		// the log before read_log opens it.
		std::ofstream(logpath) << log;

		log_data parsed;
		// Zero is expected for the malformed and torn logs too: a bad line surfaces among
		// check_dir's problems, not in this result.
		ASSERT_EQ(read_log(logpath, &parsed), 0);
		EXPECT_TRUE(parsed.has_seed);
		const report rep = check_dir(dir, parsed, freeze_start, freeze_end);
		std::string all;
		for (const std::string &p : rep.problems)
			all += "\n  " + p;
		if (!r.problem) {
			EXPECT_TRUE(rep.problems.empty()) << all;
			continue;
		}
		ASSERT_EQ(rep.problems.size(), 1u) << all;
		EXPECT_NE(rep.problems[0].find(r.problem), std::string::npos) << all;
	}
}

TEST(HostloadCheck, CountsEveryLoggedAndEveryFoundFile)
{
	temp_dir tmp;
	ASSERT_FALSE(tmp.path().empty());
	const std::string dir = tmp.path() + "/files", logpath = tmp.path() + "/log";
	ASSERT_TRUE(std::filesystem::create_directory(dir));
	std::string log;
	// Three logged writes, two of them on disk; one more file on disk that no line names.
	for (uint64_t q : {1, 2, 3}) {
		op o{'w', q, 100 * q, content_hash(seed, q, 100 * q), 2500, 2600};
		log += format_op(o);
		// File 2 may be missing without a problem: its write, 2500 to 2600, was still running when
		// the window opened at 2550.
		if (q != 2)
			put_file(dir + "/" + final_name(q), content(seed, q, 100 * q));
	}
	put_file(dir + "/" + final_name(9), content(seed, 9, 10));
	std::ofstream(logpath) << log;
	log_data parsed;
	ASSERT_EQ(read_log(logpath, &parsed), 0);
	EXPECT_FALSE(parsed.has_seed);
	// Every write in the window: the files on disk are all fine but the unlogged one.
	const report rep = check_dir(dir, parsed, 2550, 4000);
	// Three logged files and the unlogged hl-9 make 4 checked; 1, 3 and 9 on disk make 3 present.
	EXPECT_EQ(rep.checked, 4u);
	EXPECT_EQ(rep.present, 3u);
	ASSERT_EQ(rep.problems.size(), 1u);
	EXPECT_EQ(rep.problems[0], "hl-9: present, but not written in the log");
}

TEST(HostloadContent, APureFunctionOfSeedSeqAndSizeWhateverThePieces)
{
	const std::vector<unsigned char> whole = content(3, 11, 1000);
	// Cut at odd offsets and lengths, the pieces are the whole.
	std::vector<unsigned char> pieces(whole.size());
	hasher h;
	// The lengths run 1, 4, 13, 40, 24, 73 and so on; the + 1 keeps each above zero, so the loop
	// always advances.
	for (size_t off = 0, len = 1; off < whole.size(); off += len, len = len * 3 % 97 + 1) {
		// Trims the last piece to end exactly at 1000; the loop's step then adds the trimmed
		// length.
		len = std::min(len, whole.size() - off);
		fill_content(3, 11, 1000, off, pieces.data() + off, len);
		h.feed(pieces.data() + off, len);
	}
	EXPECT_EQ(pieces, whole);
	EXPECT_EQ(h.value(), content_hash(3, 11, 1000));
	EXPECT_EQ(content(3, 11, 1000), whole) << "the same file twice";

	struct other {
		uint64_t s, q, n;
	};
	// Each case changes one argument only, so an input that did not affect the bytes would show up
	// by itself.
	for (const other &o : {other{4, 11, 1000}, other{3, 12, 1000}, other{3, 11, 1001}}) {
		SCOPED_TRACE(std::to_string(o.s) + " " + std::to_string(o.q) + " " + std::to_string(o.n));
		const std::vector<unsigned char> b = content(o.s, o.q, o.n);
		size_t same = 0;
		// Stops at 1000, the length of whole, though the last case has 1001 bytes. Chance alone
		// gives about 4 matches, well under the limit of 40.
		for (size_t i = 0; i < 1000; i++)
			same += b[i] == whole[i];
		// Unrelated bytes agree about one time in 256; a shared pattern would agree far more.
		EXPECT_LT(same, 40u);
		EXPECT_NE(content_hash(o.s, o.q, o.n), content_hash(3, 11, 1000));
	}
}

} // namespace
