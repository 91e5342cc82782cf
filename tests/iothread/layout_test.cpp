// The backing-file layout and the transfer of bios through the two windows: where blocks and
// sectors land, zeroing of new slots, reads refused before any write, and reads that always see
// the latest data, checked against an in-memory model of the device and of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_fixture.h"
#include "tests/support/seed.h"

#include "driver/cow_io.h"
#include "driver/kfc.h"
#include "kernel/bio.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/printk.h"
#include "kernel/trace.h"

namespace {

void host_fill(const std::string &path, unsigned char byte, size_t len)
{
	std::vector<unsigned char> v(len, byte);
	int h = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(h, 0);
	ASSERT_EQ((ssize_t)len, ::pwrite(h, v.data(), len, 0));
	::close(h);
}

class IoLayout : public io_test {};

// A write window of three blocks turns three consecutive block writes into one file write of
// 12288 bytes at offset 0; the new slot was zeroed with one zero-range call.
TEST_F(IoLayout, ThreeConsecutiveBlocksReachTheFileAsOneWriteOfTheWholeWindow)
{
	struct cow_session *cs = session(4096, 1);
	io_lend_options o;
	o.buffer_size = 4 * 4096; // read window 4096, write window 3 x 4096
	io_lender *l = lend_attached(cs, o);
	std::vector<unsigned char> data;
	for (int i = 0; i < 3; i++) {
		std::vector<unsigned char> b = io_pattern(i, 4096);
		auto w = io_write_bio(i * 8, b);
		io_queue(cs, *w);
		w->wait();
		ASSERT_EQ(w->status.load(), BLK_STS_OK);
		data.insert(data.end(), b.begin(), b.end());
		EXPECT_EQ(file_write_calls(l->file()), i < 2 ? 0u : 1u) << "after block " << i;
	}
	EXPECT_EQ(file_fallocate_calls(l->file()), 1u);
	std::vector<unsigned char> want(131072, 0);
	memcpy(want.data(), data.data(), data.size());
	EXPECT_TRUE(io_host_contents(backing_path()) == want)
		<< "the one write held the 12288 bytes at 0; the rest of the slot is zero";
	io_stop(cs);
	EXPECT_EQ(l->wait(), 0);
}

// Slots are handed out in the order of first writes, whatever the chunk numbers; a block
// lives at (slot * chunk_len + place) * blk_size and a sector at its place in its block.
TEST_F(IoLayout, BlocksAndSectorsLandAtTheirPlacesInSlotsGivenInOrderOfFirstWrite)
{
	struct row {
		const char *what;
		sector_t sector;
		std::vector<io_piece> pieces;
		std::vector<std::pair<u64, unsigned int>> lands; // file offset, bytes, in bio order
		u64 pos_after;
	};
	struct {
		unsigned int blk;
		u64 slots;
		std::vector<row> rows;
	} sizes[] = {
		{4096,
		 4,
		 {
			 {"block 3: chunk 0 takes slot 0", 3 * 8, {{4096}}, {{12288, 4096}}, 1},
			 {"block 70: chunk 2 takes slot 1, place 6", 70 * 8, {{4096}}, {{155648, 4096}}, 2},
			 {"block 40: chunk 1 takes slot 2, place 8", 40 * 8, {{4096}}, {{294912, 4096}}, 3},
			 {"block 70 again: in place, no new slot", 70 * 8, {{4096}}, {{155648, 4096}}, 3},
			 {"1024 bytes at sector 3 of block 3: two sectors", 3 * 8 + 3, {{1024, 512}}, {{12288 + 1536, 1024}}, 3},
			 {"two pages from block 100: the second at sector s + 8",
			  100 * 8,
			  {{4096}, {4096}},
			  {{(96 + 4) * 4096, 4096}, {(96 + 5) * 4096, 4096}},
			  4},
			 {"one piece over two pages from sector 1 of block 41",
			  41 * 8 + 1,
			  {{7680, 512, 1}},
			  {{(64 + 9) * 4096 + 512, 7680}},
			  4},
		 }},
		{512,
		 2,
		 {
			 {"sector 300: chunk 1 takes slot 0, place 44", 300, {{512}}, {{44 * 512, 512}}, 1},
			 {"sector 10: chunk 0 takes slot 1", 10, {{512}}, {{(256 + 10) * 512, 512}}, 2},
			 {"a page from sector 250 crosses into chunk 1", 250, {{4096}}, {{(256 + 250) * 512, 6 * 512}, {0, 2 * 512}}, 2},
		 }},
	};
	int id = 1;
	for (auto &sz : sizes) {
		SCOPED_TRACE(sz.blk);
		struct cow_session *cs = session(sz.blk, id);
		std::string path = backing_path(std::to_string(id++));
		io_direct io(cs, path, (int)sz.blk); // one block: a window that fills is written at once
		std::vector<unsigned char> want(sz.slots * 131072, 0);
		int tag = 0;
		for (const row &r : sz.rows) {
			SCOPED_TRACE(r.what);
			unsigned int len = 0;
			for (const io_piece &p : r.pieces)
				len += p.len;
			std::vector<unsigned char> data = io_pattern(++tag, len);
			io_bio b(REQ_OP_WRITE, r.sector, r.pieces, data);
			io.run(b);
			EXPECT_EQ(b.status.load(), BLK_STS_OK);
			EXPECT_EQ(io.pos, r.pos_after);
			size_t at = 0;
			for (auto &[off, n] : r.lands) {
				memcpy(&want[off], &data[at], n);
				at += n;
			}
			EXPECT_EQ(at, data.size());
		}
		EXPECT_GE(io.flush(), 0);
		EXPECT_TRUE(io_host_contents(path) == want);
		EXPECT_FALSE(is_error(cs));
	}
}

// Blocks of a slotted chunk that were never written read as zero, also when the file held
// other bytes there before: the new slot is zeroed in full, with zero-range allocation or
// through the write window.
TEST_F(IoLayout, UnwrittenBlocksOfASlottedChunkReadAsZeros)
{
	int id = 1;
	for (unsigned int flags : {0u, (unsigned int)O_NOFALLOC_K}) {
		SCOPED_TRACE(flags ? "without zero range" : "zero range");
		struct cow_session *cs = session(4096, id);
		std::string path = backing_path(std::to_string(id++));
		host_fill(path, 0xAB, 3 * 131072);
		io_direct io(cs, path, 3 * 4096, flags);
		io_bio w(REQ_OP_WRITE, 3 * 8, {{4096}}, io_pattern(3, 4096));
		io.run(w);
		ASSERT_EQ(w.status.load(), BLK_STS_OK);
		struct {
			sector_t sector;
			unsigned int len;
		} reads[] = {{0, 4096}, {4 * 8, 4096}, {31 * 8, 4096}, {31 * 8 + 7, 512}, {2 * 8 + 1, 1024}};
		for (auto &r : reads) {
			SCOPED_TRACE(r.sector);
			io_bio b(REQ_OP_READ, r.sector, {{r.len}});
			io.run(b);
			EXPECT_EQ(b.status.load(), BLK_STS_OK);
			EXPECT_EQ(b.bytes(), std::vector<unsigned char>(r.len, 0));
		}
		io_bio again(REQ_OP_READ, 3 * 8, {{4096}});
		io.run(again);
		EXPECT_EQ(again.bytes(), io_pattern(3, 4096));
		EXPECT_FALSE(is_error(cs));
	}
}

// Zeroing a new slot: one zero-range call where the file supports it; otherwise chunk_len
// blocks of zeros through the write window, batched with the data that follows.
TEST_F(IoLayout, ANewSlotIsZeroedByZeroRangeOrElseThroughTheWriteWindow)
{
	struct {
		const char *what;
		unsigned int open_flags;
		const char *path_flag;   // regular_file_set_path_flags(substring, O_NOFALLOC_K)
		int fallocate_error;     // a fault rule on the first file call
		int window_blocks;
		unsigned long fallocates; // host calls
		unsigned long writes;     // host writes once the window is flushed
		std::vector<std::string> lines;
	} cases[] = {
		{"zero range", 0, nullptr, 0, 1, 1, 1, {}},
		// 32 zero blocks, each filling the window, then the data block: 33 writes.
		{"no zero range (open flag)", O_NOFALLOC_K, nullptr, 0, 1, 0, 33, {}},
		{"no zero range (path rule)", 0, "nofalloc", 0, 1, 0, 33, {}},
		{"fallocate fails", 0, nullptr, -EIO, 1, 0, 33, {"tav: ERROR: zeroBlock: fallocate failed: -5\n"}},
		// Ten full windows of zeros, the last two zero blocks, then the data block alone.
		{"no zero range, window of 3", O_NOFALLOC_K, nullptr, 0, 3, 0, 12, {}},
	};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = session(4096, id);
		std::string path = backing_path(std::string(c.path_flag ? c.path_flag : "plain") + std::to_string(id++));
		host_fill(path, 0xAB, 131072);
		if (c.path_flag)
			regular_file_set_path_flags(c.path_flag, O_NOFALLOC_K);
		fault_reset();
		if (c.fallocate_error) {
			fault_rule r;
			r.kind = FAULT_FILE_IO;
			r.site = path;
			r.error = c.fallocate_error;
			fault_arm(r);
		}
		io_direct io(cs, path, c.window_blocks * 4096, c.open_flags);
		printk_capture log;
		std::vector<unsigned char> data = io_pattern(5, 4096);
		io_bio w(REQ_OP_WRITE, 5 * 8, {{4096}}, data);
		io.run(w);
		EXPECT_EQ(w.status.load(), BLK_STS_OK);
		EXPECT_GE(io.flush(), 0);
		EXPECT_EQ(file_fallocate_calls(io.file), c.fallocates);
		EXPECT_EQ(file_write_calls(io.file), c.writes);
		EXPECT_EQ(io_error_lines(log), c.lines);
		std::vector<unsigned char> want(131072, 0);
		memcpy(&want[5 * 4096], data.data(), 4096);
		EXPECT_TRUE(io_host_contents(path) == want);
		EXPECT_EQ(io.pos, 1u);
		regular_file_set_path_flags(c.path_flag ? c.path_flag : "nofalloc", 0);
	}
	fault_reset();
}

// A chunk that never got a slot must not be read: the session fails, the bio ends with an I/O
// error, and from then on the session's bios are ended with an error without any transfer.
TEST_F(IoLayout, ReadingAChunkWithoutASlotFailsTheSession)
{
	struct {
		const char *what;
		sector_t sector;
		unsigned int len;
		std::vector<std::string> lines;
	} cases[] = {
		{"a block",
		 32 * 8,
		 4096,
		 {"tav: ERROR: READ BEFORE WRITE: blk: 32, RW: 0, POS: 1\n",
		  "tav: ERROR: Failed to do IO on block, return value -1 expected 4096\n", "tav: ERROR: Failed to do file io!\n"}},
		{"a sector",
		 32 * 8 + 1,
		 512,
		 {"tav: ERROR: READ BEFORE WRITE: blk: 32, RW: 0, POS: 1\n", "tav: ERROR: Failed to do file io!\n"}},
	};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = session(4096, id);
		io_direct io(cs, backing_path(std::to_string(id++)), 4096);
		io_bio w(REQ_OP_WRITE, 0, {{4096}}, io_pattern(1, 4096));
		io.run(w);
		ASSERT_EQ(w.status.load(), BLK_STS_OK);
		unsigned long writes = file_write_calls(io.file);

		printk_capture log;
		io_bio r(REQ_OP_READ, c.sector, {{c.len}});
		io.run(r);
		EXPECT_EQ(r.status.load(), BLK_STS_IOERR);
		EXPECT_EQ(io_error_lines(log), c.lines);
		EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");

		printk_capture after;
		io_bio later(REQ_OP_WRITE, 8, {{4096}}, io_pattern(2, 4096));
		io.run(later);
		EXPECT_EQ(later.status.load(), BLK_STS_IOERR);
		EXPECT_TRUE(io_error_lines(after).empty());
		EXPECT_EQ(file_write_calls(io.file), writes);
		EXPECT_EQ(io.pos, 1u);
	}
}

// One step of a scenario: a write of `len` bytes of pattern `tag`, or a read checked against
// the model, at `sector`.
struct step {
	bool write;
	sector_t sector;
	unsigned int len;
	int tag = 0;
};

// The device as the snapshot should read it: bytes written, zero elsewhere in slotted chunks.
struct device_model {
	explicit device_model(size_t bytes) : data(bytes, 0) {}
	void write(sector_t sector, const std::vector<unsigned char> &b) { memcpy(&data[sector * 512], b.data(), b.size()); }
	std::vector<unsigned char> read(sector_t sector, unsigned int len) const
	{
		return std::vector<unsigned char>(data.begin() + sector * 512, data.begin() + sector * 512 + len);
	}
	std::vector<unsigned char> data;
};

// Reads that meet the write window's data or a stale read window, each a known way to return
// older bytes when the windows are not kept coherent.
TEST_F(IoLayout, ReadsReturnTheLatestDataWhereverItSits)
{
	struct {
		const char *what;
		int window_blocks;
		std::vector<step> steps;
		bool old_file = false; // the backing file holds other bytes where slots will be
	} cases[] = {
		{"wholly inside the dirty write window", 3, {{true, 8, 4096, 1}, {false, 8, 4096}, {false, 9, 512}}},
		{"overlapping the dirty write window in part",
		 3,
		 {{true, 8, 4096, 1}, {true, 160, 4096, 9}, {true, 12, 2048, 2}, {false, 8, 4096}, {false, 4, 4096},
		  {false, 11, 1024}}},
		{"the read window's range written again and flushed",
		 3,
		 {{true, 8, 4096, 1}, {true, 160, 4096, 9}, {false, 8, 4096}, {true, 8, 4096, 2}, {true, 200, 4096, 9},
		  {false, 8, 4096}, {false, 10, 512}}},
		{"a fill reaching dirty bytes beyond the piece",
		 3,
		 {{true, 0, 4096, 7}, {true, 17, 512, 3}, {false, 15, 512}, {true, 160, 4096, 4}, {false, 17, 512},
		  {false, 16, 4096}}},
		// The fill at the last sector of slot 0 reads on into the bytes of slot 1, which
		// the zeroing of slot 1 then replaces.
		{"a fill reaching into the next slot before it is zeroed",
		 3,
		 {{true, 31 * 8, 4096, 1}, {true, 5 * 8, 4096, 1}, {false, 31 * 8 + 7, 512}, {true, 40 * 8, 4096, 2},
		  {false, 32 * 8, 512}},
		 true},
		{"a one-block window, sectors written into a read block",
		 1,
		 {{true, 0, 4096, 1}, {false, 0, 4096}, {true, 3, 512, 2}, {false, 0, 4096}, {true, 40, 4096, 5},
		  {false, 2, 1024}}},
	};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = session(4096, id);
		std::string path = backing_path(std::to_string(id++));
		if (c.old_file)
			host_fill(path, 0xAB, 4 * 131072);
		io_direct io(cs, path, c.window_blocks * 4096);
		device_model model(4 << 20);
		int n = 0;
		for (const step &s : c.steps) {
			SCOPED_TRACE("step " + std::to_string(n++));
			if (s.write) {
				std::vector<unsigned char> d = io_pattern(s.tag * 1000 + s.sector, s.len);
				io_bio b(REQ_OP_WRITE, s.sector, {{s.len}}, d);
				io.run(b);
				ASSERT_EQ(b.status.load(), BLK_STS_OK);
				model.write(s.sector, d);
			} else {
				io_bio b(REQ_OP_READ, s.sector, {{s.len}});
				io.run(b);
				ASSERT_EQ(b.status.load(), BLK_STS_OK);
				EXPECT_TRUE(b.bytes() == model.read(s.sector, s.len));
			}
		}
		EXPECT_FALSE(is_error(cs));
	}
}

// A read wholly inside the write window's data is served from it, without a file call.
TEST_F(IoLayout, AReadInsideTheWriteWindowMakesNoFileCall)
{
	struct cow_session *cs = session(4096, 1);
	io_direct io(cs, backing_path(), 3 * 4096);
	io_bio w1(REQ_OP_WRITE, 0, {{4096}}, io_pattern(1, 4096));
	io_bio w2(REQ_OP_WRITE, 8, {{4096}}, io_pattern(2, 4096));
	io.run(w1);
	io.run(w2);
	io_bio r(REQ_OP_READ, 7, {{1024}});
	io.run(r);
	std::vector<unsigned char> first = io_pattern(1, 4096), second = io_pattern(2, 4096);
	std::vector<unsigned char> want(first.end() - 512, first.end());
	want.insert(want.end(), second.begin(), second.begin() + 512);
	EXPECT_EQ(r.bytes(), want);
	EXPECT_EQ(file_read_calls(io.file), 0u);
	EXPECT_EQ(file_write_calls(io.file), 0u);
}

// Interleaved block and sector writes and reads of random shape, through windows of several
// capacities, against the model of the device; at the end the file itself is compared with the
// model's layout: each chunk's bytes in the slot given to it at its first write.
struct model_param {
	unsigned int blk;
	int window; // bytes
	unsigned int open_flags;
};

class IoModel : public io_test, public ::testing::WithParamInterface<model_param> {};

TEST_P(IoModel, RandomTransfersAgreeWithAModelOfTheFile)
{
	const model_param p = GetParam();
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	auto below = [&](u64 n) { return n ? rng() % n : 0; };

	const u64 chunk_bytes = 131072;
	const u64 chunks = 4;
	const u64 sectors = chunks * chunk_bytes / 512;
	struct cow_session *cs = session(p.blk, 1);
	std::string path = backing_path();
	host_fill(path, 0xAB, 2 * chunk_bytes); // an old file's bytes, which zeroing must hide
	io_direct io(cs, path, p.window, p.open_flags);
	device_model model(chunks * chunk_bytes);
	std::vector<u64> slot_of_chunk(chunks, ~0ull);
	std::vector<u64> chunk_of_slot;
	unsigned long block_pieces = 0, sector_pieces = 0, reads = 0;
	sector_t last = 0;
	printk_capture log;

	// Pieces for a bio of `len` bytes: whole pages, or pieces at offsets inside pages, or one
	// piece of a two-page allocation that crosses the page boundary.
	auto shape = [&](unsigned int len) {
		std::vector<io_piece> pieces;
		switch (below(3)) {
		case 0:
			for (unsigned int at = 0; at < len; at += 4096)
				pieces.push_back({std::min(4096u, len - at)});
			break;
		case 1:
			for (unsigned int at = 0; at < len;) {
				unsigned int off = (unsigned int)below(8) * 512;
				unsigned int n = std::min<unsigned int>(len - at, 4096 - off);
				n = std::max(512u, (unsigned int)(1 + below(n / 512)) * 512);
				pieces.push_back({n, off});
				at += n;
			}
			break;
		default: {
			unsigned int off = (unsigned int)below(8) * 512;
			unsigned int n = std::min(len, 8192 - off);
			pieces.push_back({n, off, 1});
			for (unsigned int at = n; at < len; at += 4096)
				pieces.push_back({std::min(4096u, len - at)});
		}
		}
		return pieces;
	};
	auto slotted = [&](sector_t s, unsigned int len) {
		for (u64 c = s * 512 / chunk_bytes; c <= (s * 512 + len - 1) / chunk_bytes; c++)
			if (slot_of_chunk[c] == ~0ull)
				return false;
		return true;
	};
	auto count_pieces = [&](const io_bio &b, sector_t s) {
		u64 at = 0;
		for (unsigned int i = 0; i < b.bio->bi_vcnt; i++) {
			struct bio_vec bv = b.bio->bi_io_vec[i];
			// The single-page cut of the walk.
			for (unsigned int done = 0; done < bv.bv_len;) {
				unsigned int in_page = 4096 - ((bv.bv_offset + done) % 4096);
				unsigned int n = std::min(bv.bv_len - done, in_page);
				if ((s * 512 + at) % p.blk == 0 && n == p.blk)
					block_pieces++;
				else
					sector_pieces++;
				done += n;
				at += n;
			}
		}
	};

	for (int op = 0; op < 400; op++) {
		SCOPED_TRACE("op " + std::to_string(op));
		bool write = below(5) < 3 || chunk_of_slot.empty();
		const sector_t per_block = p.blk / 512;
		bool blocks = below(2);
		// Some reads of whole blocks are long: runs read ahead in one piece, up to a chunk's
		// end and on into the next chunk's slot, wherever that is.
		unsigned int most = !write && below(2) ? 40 * 4096 : 3 * 4096;
		unsigned int len = blocks ? (unsigned int)(1 + below(std::max(1u, most / p.blk))) * p.blk
					  : (unsigned int)(1 + below(16)) * 512;
		sector_t s;
		if (op > 0 && below(3) < 2) {
			// Near the last transfer: runs that join the write window, and ranges that
			// the windows hold.
			sector_t near = last + below(48);
			s = near >= 16 ? near - 16 : 0;
		} else if (write) {
			s = below(sectors - len / 512 + 1);
		} else {
			// Reads only where every chunk has a slot: start in a slotted chunk, and
			// go on into the next one only when it has a slot too.
			u64 c = chunk_of_slot[below(chunk_of_slot.size())];
			s = c * chunk_bytes / 512 + below(chunk_bytes / 512);
		}
		if (blocks)
			s -= s % per_block; // whole blocks, aligned
		if (s + len / 512 > sectors || !(write || slotted(s, len)))
			continue;
		last = s;
		std::vector<io_piece> pieces = shape(len);
		if (write) {
			std::vector<unsigned char> d = io_pattern(seed + op, len);
			io_bio b(REQ_OP_WRITE, s, pieces, d);
			count_pieces(b, s);
			io.run(b);
			ASSERT_EQ(b.status.load(), BLK_STS_OK) << ::testing::PrintToString(io_error_lines(log));
			model.write(s, d);
			for (u64 c = s * 512 / chunk_bytes; c <= (s * 512 + len - 1) / chunk_bytes; c++) {
				if (slot_of_chunk[c] == ~0ull) {
					slot_of_chunk[c] = chunk_of_slot.size();
					chunk_of_slot.push_back(c);
				}
			}
			ASSERT_EQ(io.pos, chunk_of_slot.size());
		} else {
			io_bio b(REQ_OP_READ, s, pieces);
			count_pieces(b, s);
			io.run(b);
			ASSERT_EQ(b.status.load(), BLK_STS_OK) << ::testing::PrintToString(io_error_lines(log));
			ASSERT_TRUE(b.bytes() == model.read(s, len)) << "read of " << len << " at sector " << s;
			reads++;
		}
	}
	EXPECT_FALSE(is_error(cs));
	EXPECT_GT(block_pieces, 0u);
	EXPECT_GT(sector_pieces, 0u);
	EXPECT_GT(reads, 0u);

	ASSERT_GE(io.flush(), 0);
	std::vector<unsigned char> file = io_host_contents(path);
	ASSERT_GE(file.size(), chunk_of_slot.size() * chunk_bytes);
	for (size_t slot = 0; slot < chunk_of_slot.size(); slot++) {
		SCOPED_TRACE("slot " + std::to_string(slot));
		std::vector<unsigned char> want = model.read(chunk_of_slot[slot] * chunk_bytes / 512, chunk_bytes);
		EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + slot * chunk_bytes));
	}
}

INSTANTIATE_TEST_SUITE_P(Windows, IoModel,
			 ::testing::Values(model_param{4096, 4096, 0}, model_param{4096, 3 * 4096, 0},
					   model_param{4096, 8 * 4096 + 512, O_NOFALLOC_K},
					   model_param{1024, 3 * 1024, 0}, model_param{512, 5 * 512, O_NOFALLOC_K},
					   model_param{512, 16 * 4096, 0}, model_param{4096, 64 * 4096, 0}),
			 [](const ::testing::TestParamInfo<model_param> &i) {
				 return "blk" + std::to_string(i.param.blk) + "_window" + std::to_string(i.param.window) +
					(i.param.open_flags ? "_nofalloc" : "");
			 });

} // namespace
