// The windows on the lent buffer and the positional file I/O under them, run in a simulated
// process: the test's main thread is a task with its own address space, the lent buffer is
// anonymous memory it mapped, the backing file a real host file it opened.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/seed.h"

#include "kernel/bio.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/trace.h"
#include "kernel/uaccess.h"
#include "machine/syscalls.h"

#include "driver/kfc.h"

namespace {

const int BLK = 4096;

std::string ptr_text(const void *p)
{
	char b[32];
	snprintf(b, sizeof(b), "0x%lx", (unsigned long)p);
	return b;
}


struct user_buffer window(const void *addr, int size)
{
	struct user_buffer ub = {};
	ub.addr = (unsigned long)addr;
	ub.size = size;
	return ub;
}

struct bio_vec piece(struct page *pg, unsigned int len, unsigned int offset = 0)
{
	struct bio_vec bv = {};
	bv.bv_page = pg;
	bv.bv_len = len;
	bv.bv_offset = offset;
	return bv;
}

// The error-level lines logged since the capture began (any other level fails the test).
std::vector<std::string> error_lines(const printk_capture &cap)
{
	std::vector<std::string> out;
	for (const printk_record &r : cap.records()) {
		EXPECT_EQ(3, r.level) << r.text;
		out.push_back(r.text);
	}
	return out;
}

class Kfc : public ::testing::Test {
protected:
	std::string dir;
	std::string path;
	int fd = -1;
	struct file *file = nullptr;
	std::vector<std::pair<char *, size_t>> maps;
	std::vector<struct page *> pages;
	std::vector<void *> holes; // host placeholders over pages the process unmapped
	std::string mnt; // a small tmpfs mounted by a test, unmounted in TearDown

	void SetUp() override
	{
		fault_reset();
		regular_file_reset_path_state();
		char tmpl[] = "/tmp/tavkfc.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
	}

	void TearDown() override
	{
		kernel_close_file(file);
		if (fd >= 0)
			sys_close(fd);
		for (struct page *pg : pages)
			__free_page(pg);
		for (auto &[p, len] : maps)
			sys_munmap(p, len);
		for (void *h : holes)
			::munmap(h, PAGE_SIZE);
		if (!mnt.empty())
			umount2(mnt.c_str(), MNT_DETACH);
		fault_reset();
		regular_file_reset_path_state();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Opens the backing file the way the IO thread gets it: a descriptor of the process, then
	// fget. flags adds layer flags (O_ITER_ONLY_K) to O_RDWR | O_CREAT.
	void open_backing(unsigned int flags = 0, const std::string &where = "")
	{
		path = (where.empty() ? dir : where) + "/backing";
		fd = sys_open(path.c_str(), O_RDWR | O_CREAT | (int)flags, 0600);
		ASSERT_GE(fd, 0) << strerror(errno);
		file = fget((unsigned int)fd);
		ASSERT_NE(nullptr, file);
	}

	// Lent memory of the process: anonymous pages mapped through the system-call surface.
	char *lend(size_t npages)
	{
		void *p = sys_mmap(nullptr, npages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(MAP_FAILED, p);
		if (p == MAP_FAILED)
			return nullptr;
		maps.emplace_back((char *)p, npages * PAGE_SIZE);
		return (char *)p;
	}

	// The process unmaps one page of its lent memory. A host placeholder without access then
	// keeps the address from being handed out again by a later mapping of anyone in the host
	// process, so that the page stays a bad address for the rest of the test.
	void unmap_page(char *addr)
	{
		ASSERT_EQ(0, sys_munmap(addr, PAGE_SIZE));
		void *h = ::mmap(addr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		ASSERT_EQ((void *)addr, h) << "the unmapped page was taken by another mapping";
		holes.push_back(h);
	}

	struct page *kpage()
	{
		struct page *pg = alloc_page(GFP_KERNEL);
		EXPECT_NE(nullptr, pg);
		pages.push_back(pg);
		return pg;
	}

	static unsigned char *kaddr(struct page *pg) { return (unsigned char *)page_address(pg); }

	// The host file, read independently of the layer.
	std::vector<unsigned char> host_contents() const
	{
		std::vector<unsigned char> out;
		int h = ::open(path.c_str(), O_RDONLY);
		if (h < 0)
			return out;
		unsigned char buf[4096];
		ssize_t n;
		while ((n = ::read(h, buf, sizeof(buf))) > 0)
			out.insert(out.end(), buf, buf + n);
		::close(h);
		return out;
	}

	void host_write(const std::vector<unsigned char> &data, off_t at = 0) const
	{
		int h = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
		ASSERT_GE(h, 0);
		ASSERT_EQ((ssize_t)data.size(), ::pwrite(h, data.data(), data.size(), at));
		::close(h);
	}
};

// Block i of a run: bytes that differ from every other block and from zero.
std::vector<unsigned char> block_bytes(int i, int len = BLK)
{
	std::vector<unsigned char> b(len);
	for (int j = 0; j < len; j++)
		b[j] = (unsigned char)(1 + ((i * 131 + j * 7) % 251));
	return b;
}

void put_page_bytes(struct page *pg, const std::vector<unsigned char> &b, unsigned int offset = 0)
{
	memcpy((char *)page_address(pg) + offset, b.data(), b.size());
}

std::vector<unsigned char> slice(const std::vector<unsigned char> &v, size_t from, size_t len)
{
	if (from >= v.size())
		return {};
	return std::vector<unsigned char>(v.begin() + from, v.begin() + std::min(v.size(), from + len));
}

// ---------------------------------------------------------------- the write window

TEST_F(Kfc, ConsecutiveBlocksReachTheFileAsOneWindowWrite)
{
	open_backing();
	char *buf = lend(3);
	struct user_buffer w = window(buf, 3 * BLK);
	struct page *pg = kpage();
	std::vector<unsigned char> expect;

	for (int i = 0; i < 3; i++) {
		std::vector<unsigned char> b = block_bytes(i);
		put_page_bytes(pg, b);
		struct bio_vec bv = piece(pg, BLK);
		ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, (loff_t)i * BLK));
		expect.insert(expect.end(), b.begin(), b.end());
		if (i < 2) {
			EXPECT_EQ(0u, file_write_calls(file)) << "after block " << i;
			EXPECT_EQ(1, w.dirty);
		}
	}
	// One host write, and the 12288 bytes at offset 0 are all the file has: that write was
	// the whole window at 0.
	EXPECT_EQ(1u, file_write_calls(file));
	EXPECT_EQ(expect, host_contents());
	EXPECT_EQ(3 * BLK, w.pos);
	EXPECT_EQ(3 * BLK, w.file_pos);
	EXPECT_EQ(0, w.dirty);
	EXPECT_EQ(1, w.used);

	// The full window stays readable without a file call.
	struct page *out = kpage();
	struct bio_vec rd = piece(out, 512, 1024);
	ASSERT_EQ(512, bvec_to_file_f_op(0, file, &w, &rd, BLK + 512));
	EXPECT_EQ(slice(expect, BLK + 512, 512), std::vector<unsigned char>(kaddr(out) + 1024, kaddr(out) + 1536));
	EXPECT_EQ(0u, file_read_calls(file));

	// The next block does not fit: the clean window is forgotten without a file write and a
	// new run starts at its offset.
	put_page_bytes(pg, block_bytes(3));
	struct bio_vec bv = piece(pg, BLK);
	ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, 3 * BLK));
	EXPECT_EQ(1u, file_write_calls(file));
	EXPECT_EQ(BLK, w.pos);
	EXPECT_EQ(4 * BLK, w.file_pos);
	EXPECT_EQ(1, w.dirty);
	EXPECT_EQ(block_bytes(3), std::vector<unsigned char>(buf, buf + BLK));
}

TEST_F(Kfc, AWriteThatDoesNotJoinTheRunFlushesItFirst)
{
	open_backing();
	char *buf = lend(3);
	struct user_buffer w = window(buf, 3 * BLK);
	struct page *pg = kpage();
	std::vector<unsigned char> model;
	auto write = [&](loff_t pos, int len, int tag) {
		std::vector<unsigned char> b = block_bytes(tag, len);
		unsigned int off = len <= BLK - 512 ? 512 : 0;
		put_page_bytes(pg, b, off);
		struct bio_vec bv = piece(pg, len, off);
		ASSERT_EQ(len, bvec_buffered_write(file, &w, &bv, pos));
		if (model.size() < (size_t)(pos + len))
			model.resize(pos + len);
		memcpy(&model[pos], b.data(), len);
	};
	struct row {
		const char *what;
		loff_t pos;
		int len;
		unsigned long writes_after; // host writes once the row's write is done
		int wpos, wfile_pos;         // the window afterwards
	} rows[] = {
		{"new run at 0", 0, BLK, 0, BLK, BLK},
		{"joins at the end", BLK, 2048, 0, BLK + 2048, BLK + 2048},
		{"jumps forward", 16 * BLK, BLK, 1, BLK, 17 * BLK},
		{"jumps back", 1024, 512, 2, 512, 1536},
		{"joins", 1536, BLK, 2, 512 + BLK, 1536 + BLK},
		{"joins, fills to 2.125 blocks", 1536 + BLK, BLK, 2, 512 + 2 * BLK, 1536 + 2 * BLK},
		// Starts at the window's end but would overrun its capacity.
		{"at the end, does not fit", 1536 + 2 * BLK, BLK, 3, BLK, 1536 + 3 * BLK},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		write(r.pos, r.len, (int)r.pos);
		EXPECT_EQ(r.writes_after, file_write_calls(file));
		EXPECT_EQ(r.wpos, w.pos);
		EXPECT_EQ(r.wfile_pos, w.file_pos);
		EXPECT_EQ(1, w.dirty);
	}
	// Every flushed run is in the file at its own offset; the last run is still in the window.
	ASSERT_EQ(BLK, flush_ub(file, &w, 1));
	EXPECT_EQ(model, host_contents());
	EXPECT_EQ(0, w.pos);
	EXPECT_EQ(0, w.file_pos);
	EXPECT_EQ(0, w.used);
	EXPECT_EQ(0, flush_ub(file, &w, 1)); // nothing left to write
	EXPECT_EQ(4u, file_write_calls(file));
}

TEST_F(Kfc, AWriteInsideTheWindowOverwritesInPlace)
{
	open_backing();
	char *buf = lend(3);
	struct user_buffer w = window(buf, 3 * BLK);
	struct page *pg = kpage();
	std::vector<unsigned char> model(3 * BLK);
	auto write = [&](loff_t pos, int len, int tag) {
		std::vector<unsigned char> b = block_bytes(tag, len);
		put_page_bytes(pg, b);
		struct bio_vec bv = piece(pg, len);
		ASSERT_EQ(len, bvec_buffered_write(file, &w, &bv, pos));
		memcpy(&model[pos], b.data(), len);
	};

	write(0, BLK, 1);
	write(2048, BLK, 2); // starts inside, reaches past the end
	EXPECT_EQ(2048 + BLK, w.pos);
	EXPECT_EQ(2048 + BLK, w.file_pos);
	write(1024, 512, 3); // wholly inside: pos and file_pos stay
	EXPECT_EQ(2048 + BLK, w.pos);
	EXPECT_EQ(2048 + BLK, w.file_pos);
	EXPECT_EQ(0u, file_write_calls(file));
	write(2048 + BLK, BLK, 4);
	EXPECT_EQ(0u, file_write_calls(file));
	write(2048 + 2 * BLK, BLK - 2048, 5); // fills the window
	EXPECT_EQ(1u, file_write_calls(file));
	EXPECT_EQ(model, host_contents());
	EXPECT_EQ(0, w.dirty);

	// Into a full clean window: it is full again, so all of it goes to the file again.
	write(BLK, 512, 6);
	EXPECT_EQ(2u, file_write_calls(file));
	EXPECT_EQ(model, host_contents());
	EXPECT_EQ(3 * BLK, w.pos);
	EXPECT_EQ(0, w.dirty);
}

// ---------------------------------------------------------------- the read window

TEST_F(Kfc, ReadWindowFillsRefillsAndAcceptsAShortFillAtTheEnd)
{
	open_backing();
	std::vector<unsigned char> data;
	for (int i = 0; i < 3; i++) {
		std::vector<unsigned char> b = block_bytes(10 + i);
		data.insert(data.end(), b.begin(), b.end());
	}
	data.resize(8704); // the file ends 512 bytes into its third block
	host_write(data);
	char *buf = lend(1);
	struct user_buffer r = window(buf, BLK);
	struct page *pg = kpage();
	printk_capture cap;

	struct row {
		const char *what;
		loff_t pos;
		int len;
		unsigned int offset;
		unsigned long reads_after;
		int rpos;
		loff_t rfile_pos;
	} rows[] = {
		// 512 bytes at 8192: one read of a whole window at 8192 that brings only 512.
		{"short fill at the end", 8192, 512, 0, 1, 512, 8704},
		{"elsewhere: refill", 1024, 1024, 512, 2, BLK, 1024 + BLK},
		{"inside: no file call", BLK, 512, 3584, 2, BLK, 1024 + BLK},
		{"whole window", 1024, BLK, 0, 2, BLK, 1024 + BLK},
		{"crosses the end: refill", 1024 + BLK - 512, 1024, 0, 3, 8704 - (1024 + BLK - 512), 8704},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		memset(kaddr(pg), 0xEE, PAGE_SIZE);
		struct bio_vec bv = piece(pg, c.len, c.offset);
		ASSERT_EQ(c.len, bvec_to_file_f_op(0, file, &r, &bv, c.pos));
		EXPECT_EQ(slice(data, c.pos, c.len),
			  std::vector<unsigned char>(kaddr(pg) + c.offset, kaddr(pg) + c.offset + c.len));
		if (c.offset + c.len < PAGE_SIZE) {
			EXPECT_EQ(0xEE, kaddr(pg)[c.offset + c.len]); // nothing beyond the piece
		}
		EXPECT_EQ(c.reads_after, file_read_calls(file));
		EXPECT_EQ(c.rpos, r.pos);
		EXPECT_EQ(c.rfile_pos, r.file_pos);
		EXPECT_EQ(0, r.dirty);
	}
	EXPECT_EQ(0u, file_write_calls(file));
	EXPECT_TRUE(error_lines(cap).empty());
}

TEST_F(Kfc, ReadingPastADirtyWindowFlushesItBeforeTheFill)
{
	open_backing();
	std::vector<unsigned char> old;
	for (int i = 0; i < 4; i++) {
		std::vector<unsigned char> b = block_bytes(20 + i);
		old.insert(old.end(), b.begin(), b.end());
	}
	host_write(old);
	char *buf = lend(3);
	struct user_buffer w = window(buf, 3 * BLK);
	struct page *pg = kpage();
	std::vector<unsigned char> model = old;
	std::vector<unsigned char> fresh = block_bytes(30, BLK + 512);
	put_page_bytes(pg, slice(fresh, 0, BLK));
	struct bio_vec bv = piece(pg, BLK);
	ASSERT_EQ(BLK, bvec_buffered_write(file, &w, &bv, 0));
	put_page_bytes(pg, slice(fresh, BLK, 512));
	bv = piece(pg, 512);
	ASSERT_EQ(512, bvec_buffered_write(file, &w, &bv, BLK));
	memcpy(model.data(), fresh.data(), fresh.size());
	ASSERT_EQ(0u, file_write_calls(file));

	// [4096, 5120) is only half in the window: the window goes to the file, then the fill.
	struct page *out = kpage();
	struct bio_vec rd = piece(out, 1024);
	ASSERT_EQ(1024, bvec_buffered_read(file, &w, &rd, BLK));
	EXPECT_EQ(slice(model, BLK, 1024), std::vector<unsigned char>(kaddr(out), kaddr(out) + 1024));
	EXPECT_EQ(1u, file_write_calls(file));
	EXPECT_EQ(1u, file_read_calls(file));
	EXPECT_EQ(model, host_contents());
	EXPECT_EQ(0, w.dirty);
	EXPECT_EQ(0, w.used);
	EXPECT_EQ(3 * BLK, w.pos);
	EXPECT_EQ(4 * BLK, w.file_pos);
}

TEST_F(Kfc, PopulateFlushesThenFills)
{
	open_backing();
	host_write(block_bytes(40, 3 * BLK));
	char *buf = lend(2);
	struct user_buffer ub = window(buf, 2 * BLK);
	struct page *pg = kpage();
	std::vector<unsigned char> model = block_bytes(40, 3 * BLK);
	put_page_bytes(pg, block_bytes(41, 512));
	struct bio_vec bv = piece(pg, 512);
	ASSERT_EQ(512, bvec_buffered_write(file, &ub, &bv, 2 * BLK + 512));
	memcpy(&model[2 * BLK + 512], block_bytes(41, 512).data(), 512);

	// The fill at 4096 brings the two blocks up to the end of the file: 8192 bytes.
	EXPECT_EQ(2 * BLK, populate_ub(file, &ub, BLK, BLK));
	EXPECT_EQ(1u, file_write_calls(file));
	EXPECT_EQ(model, host_contents());
	EXPECT_EQ(slice(model, BLK, 2 * BLK), std::vector<unsigned char>(buf, buf + 2 * BLK));
	EXPECT_EQ(2 * BLK, ub.pos);
	EXPECT_EQ(3 * BLK, ub.file_pos);
	// Only 4096 bytes are left from 8192, fewer than needed.
	printk_capture cap;
	EXPECT_EQ(-1, populate_ub(file, &ub, 2 * BLK, BLK + 1));
	EXPECT_EQ(0, ub.pos);
	EXPECT_EQ(0, ub.file_pos);
	EXPECT_EQ(1u, cap.count_containing("An error occurred while reading from file"));
}

// The windows do not know about each other. The two reads below return old bytes; the transfer
// layer has to prevent them (flush the write window before a read that overlaps it, empty the
// read window when a write touches it), and these tests pin down what it has to mend.
TEST_F(Kfc, ReadWindowReturnsFileBytesWhileTheWriteWindowHoldsNewerOnes)
{
	open_backing();
	std::vector<unsigned char> old = block_bytes(50);
	host_write(old);
	char *buf = lend(4);
	struct user_buffer r = window(buf, BLK), w = window(buf + BLK, 3 * BLK);
	struct page *pg = kpage(), *out = kpage();
	put_page_bytes(pg, block_bytes(51));
	struct bio_vec bv = piece(pg, BLK);
	ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, 0));
	ASSERT_EQ(1, w.dirty);

	struct bio_vec rd = piece(out, BLK);
	ASSERT_EQ(BLK, bvec_to_file_f_op(0, file, &r, &rd, 0));
	EXPECT_EQ(old, std::vector<unsigned char>(kaddr(out), kaddr(out) + BLK)) << "stale: the file's bytes";

	// Once the write window has reached the file, a fresh fill sees the new bytes.
	ASSERT_EQ(BLK, flush_ub(file, &w, 1));
	r.pos = 0;
	r.file_pos = 0;
	ASSERT_EQ(BLK, bvec_to_file_f_op(0, file, &r, &rd, 0));
	EXPECT_EQ(block_bytes(51), std::vector<unsigned char>(kaddr(out), kaddr(out) + BLK));
}

TEST_F(Kfc, ReadWindowKeepsItsBytesAfterTheRangeIsWrittenAgain)
{
	open_backing();
	std::vector<unsigned char> old = block_bytes(60);
	host_write(old);
	char *buf = lend(4);
	struct user_buffer r = window(buf, BLK), w = window(buf + BLK, 3 * BLK);
	struct page *pg = kpage(), *out = kpage();
	struct bio_vec rd = piece(out, 512);
	ASSERT_EQ(512, bvec_to_file_f_op(0, file, &r, &rd, 0));

	put_page_bytes(pg, block_bytes(61));
	struct bio_vec bv = piece(pg, BLK);
	ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, 0));
	ASSERT_EQ(BLK, flush_ub(file, &w, 1));
	ASSERT_EQ(block_bytes(61), host_contents());

	rd = piece(out, 512);
	ASSERT_EQ(512, bvec_to_file_f_op(0, file, &r, &rd, 1024));
	EXPECT_EQ(slice(old, 1024, 512), std::vector<unsigned char>(kaddr(out), kaddr(out) + 512))
		<< "stale: the read window's older bytes";
	EXPECT_EQ(1u, file_read_calls(file));
}

// ---------------------------------------------------------------- against a model of the file

class KfcModel : public Kfc, public ::testing::WithParamInterface<unsigned int> {};

// Interleaved writes through one write window and reads through one read window, laid out on
// one lent buffer as the IO thread lays them out, against an in-memory image of the file. The
// test plays the transfer layer's part in keeping the windows coherent: it flushes the write
// window before every read and forgets the read window when a write touches its range.
// TAV_SEED=<n> replays a run.
TEST_P(KfcModel, WindowsAgainstAFileModel)
{
	TAV_TEST_SEED(seed);
	RecordProperty("seed", std::to_string(seed));
	std::mt19937 rng(seed);
	auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

	open_backing(GetParam());
	const int rsizes[] = {4096, 2048, 1024};
	const int wsizes[] = {4096, 8192, 10240, 12288, 16384};
	const int rsize = rsizes[rnd(0, 2)];
	const int wsize = wsizes[rnd(0, 4)];
	std::cout << "read window " << rsize << ", write window " << wsize << std::endl;
	char *buf = lend((size_t)(rsize + wsize + BLK - 1) / BLK);
	struct user_buffer r = window(buf, rsize), w = window(buf + rsize, wsize);
	struct page *pg = kpage();
	unsigned char *k = kaddr(pg);
	std::vector<unsigned char> model;
	const loff_t area = 24 * BLK;
	loff_t run_end = 0;
	// Branches the run is meant to reach, counted so that a run that missed one fails.
	int gathered = 0, window_writes = 0, reads_from_window = 0, fills = 0, failed_fills = 0;

	auto check_windows = [&](int op) {
		ASSERT_LE(0, w.pos);
		ASSERT_LE(w.pos, w.size);
		if (w.pos) {
			ASSERT_EQ(0, memcmp(model.data() + (w.file_pos - w.pos), buf + rsize, w.pos))
				<< "write window [" << w.file_pos - w.pos << ", " << w.file_pos << ") after op " << op;
		}
		ASSERT_LE(r.pos, r.size);
		ASSERT_EQ(0, r.dirty);
		if (r.pos) {
			ASSERT_EQ(0, memcmp(model.data() + (r.file_pos - r.pos), buf, r.pos))
				<< "read window [" << r.file_pos - r.pos << ", " << r.file_pos << ") after op " << op;
		}
	};

	const int ops = 3000;
	for (int op = 0; op < ops; op++) {
		int what = rnd(0, 99);
		if (what < 60) {
			int sectors = rnd(1, 8);
			int len = sectors * 512;
			unsigned int off = 512 * rnd(0, 8 - sectors);
			loff_t pos;
			int how = rnd(0, 9);
			if (how < 6 && run_end + len <= area)
				pos = run_end;
			else if (how < 8 && w.pos >= 512)
				pos = w.file_pos - w.pos + 512 * rnd(0, w.pos / 512 - 1);
			else
				pos = 512 * rnd(0, (int)(area / 512) - sectors);
			for (int i = 0; i < len; i++)
				k[off + i] = (unsigned char)rng();
			bool joins = w.pos && w.file_pos - w.pos <= pos && pos <= w.file_pos &&
				     pos + len <= w.file_pos + (w.size - w.pos);
			unsigned long writes = file_write_calls(file);
			struct bio_vec bv = piece(pg, len, off);
			int ret = rnd(0, 1) ? bvec_buffered_write(file, &w, &bv, pos)
					    : bvec_to_file_f_op(1, file, &w, &bv, pos);
			ASSERT_EQ(len, ret) << "write " << len << " at " << pos << ", op " << op;
			if (model.size() < (size_t)(pos + len))
				model.resize(pos + len);
			memcpy(&model[pos], k + off, len);
			run_end = pos + len;
			gathered += joins;
			window_writes += file_write_calls(file) != writes;
			// The caller's half of coherence: the read window must not outlive a write to it.
			if (r.pos && pos < r.file_pos && pos + len > r.file_pos - r.pos) {
				r.pos = 0;
				r.file_pos = 0;
			}
		} else if (what < 95) {
			int sectors = rnd(1, std::min(8, rsize / 512));
			int len = sectors * 512;
			unsigned int off = 512 * rnd(0, 8 - sectors);
			loff_t pos;
			if (rnd(0, 1) && r.pos)
				pos = std::max<loff_t>(0, r.file_pos - r.pos + 512 * rnd(-2, r.pos / 512));
			else
				pos = 512 * rnd(0, (int)(model.size() / 512) + 1);
			// The caller's other half: the write window reaches the file before a read of it.
			int flushed = flush_ub(file, &w, rnd(0, 1));
			ASSERT_LE(0, flushed);
			bool inside = r.pos > 0 && r.file_pos - r.pos <= pos && pos + len <= r.file_pos;
			bool fits = (size_t)(pos + len) <= model.size();
			unsigned long reads = file_read_calls(file);
			memset(k, 0xEE, PAGE_SIZE);
			struct bio_vec bv = piece(pg, len, off);
			bool direct = rnd(0, 1);
			int ret = direct ? bvec_buffered_read(file, &r, &bv, pos) : bvec_to_file_f_op(0, file, &r, &bv, pos);
			if (fits) {
				ASSERT_EQ(len, ret) << "read " << len << " at " << pos << ", op " << op;
				ASSERT_EQ(0, memcmp(&model[pos], k + off, len)) << "read " << len << " at " << pos << ", op " << op;
				EXPECT_EQ(reads + (inside ? 0 : 1), file_read_calls(file)) << "op " << op;
				reads_from_window += inside;
				fills += !inside;
			} else {
				ASSERT_EQ(direct ? -1 : 0, ret) << "read past the end " << len << " at " << pos;
				EXPECT_EQ(0, r.pos);
				failed_fills++;
			}
		} else {
			int expect = w.dirty && w.pos ? w.pos : 0;
			ASSERT_EQ(expect, flush_ub(file, &w, rnd(0, 1)));
		}
		check_windows(op);
		if (HasFatalFailure())
			return;
	}
	ASSERT_LE(0, flush_ub(file, &w, 1));
	EXPECT_EQ(model, host_contents());
	EXPECT_GT(gathered, 0);
	EXPECT_GT(window_writes, 0);
	EXPECT_GT(reads_from_window, 0);
	EXPECT_GT(fills, 0);
	EXPECT_GT(failed_fills, 0);
}

INSTANTIATE_TEST_SUITE_P(FileOps, KfcModel, ::testing::Values(0u, (unsigned int)O_ITER_ONLY_K),
			 [](const ::testing::TestParamInfo<unsigned int> &i) {
				 return std::string(i.param ? "IterOnly" : "ReadWrite");
			 });

// ---------------------------------------------------------------- failures and their lines

TEST_F(Kfc, WriteToAFullFileSystem)
{
	mnt = dir + "/mnt";
	ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
	if (mount("tavkfc", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
		std::string why = strerror(errno);
		mnt.clear();
		GTEST_SKIP() << "cannot mount a small tmpfs here: " << why;
	}
	open_backing(0, mnt);
	const int nblk = 20; // a window larger than the whole file system
	char *buf = lend(nblk);
	struct user_buffer w = window(buf, nblk * BLK);
	struct page *pg = kpage();
	printk_capture cap;
	for (int i = 0; i < nblk - 1; i++) {
		put_page_bytes(pg, block_bytes(i));
		struct bio_vec bv = piece(pg, BLK);
		ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, (loff_t)i * BLK));
	}
	struct bio_vec bv = piece(pg, BLK);
	EXPECT_EQ(0, bvec_to_file_f_op(1, file, &w, &bv, (loff_t)(nblk - 1) * BLK));
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	long got = (long)st.st_size; // the host took this much of the window, then ran out
	ASSERT_GT(got, 0);
	ASSERT_LT(got, nblk * BLK);
	std::vector<std::string> want = {
		"tav: ERROR: An error occurred while writing to file: offset " + std::to_string(got) + ", length " +
			std::to_string(nblk * BLK) + ", got " + std::to_string(got) + " @ " + ptr_text(buf) + "\n",
		"tav: ERROR: An error occurred while writing to backing buffer!\n",
	};
	EXPECT_EQ(want, error_lines(cap));
	EXPECT_EQ(0, w.dirty); // the window is not written again
	EXPECT_EQ(nblk * BLK, w.pos);

	// Nothing fits any more: the next run's write gets -ENOSPC from the host.
	printk_capture cap2;
	ASSERT_EQ(BLK, bvec_buffered_write(file, &w, &bv, nblk * BLK));
	EXPECT_EQ(-1, flush_ub(file, &w, 1));
	want = {"tav: ERROR: Out of space on file: offset " + std::to_string(nblk * BLK) + ", length 4096\n"};
	EXPECT_EQ(want, error_lines(cap2));
	EXPECT_EQ(0, w.pos);
	EXPECT_EQ(0, w.dirty);
}

// Host-call failures through both kinds of file (plain read/write, and iter operations only,
// which go through the driver's own read_iter/write_iter), each with its exact lines.
TEST_F(Kfc, FileErrorsLogTheirLines)
{
	std::vector<unsigned char> data = block_bytes(70, 8704);
	for (unsigned int flags : {0u, (unsigned int)O_ITER_ONLY_K}) {
		struct row {
			const char *what;
			u64 rw;
			int error;   // FAULT_FILE_IO rule's error, 0: none
			loff_t pos;
			int len;
			std::vector<std::string> lines; // "@" stands for the window's address
		} rows[] = {
			{"no space", 1, -ENOSPC, BLK, BLK,
			 {"tav: ERROR: Out of space on file: offset 4096, length 4096\n",
			  "tav: ERROR: An error occurred while writing to backing buffer!\n"}},
			{"write error", 1, -EIO, 0, BLK,
			 {"tav: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ @\n",
			  "tav: ERROR: An error occurred while writing to backing buffer!\n"}},
			{"read error", 0, -EIO, 512, 512,
			 {"tav: ERROR: An error occurred while reading from file: offset 512, length 4096, got -5, needed 512\n",
			  "tav: ERROR: An error occurred while reading from backing buffer!\n"}},
			// The file ends 512 bytes after 8192: too short for 1024.
			{"short read at the end", 0, 0, 8192, 1024,
			 {"tav: ERROR: An error occurred while reading from file: offset 8704, length 4096, got 512, needed 1024\n",
			  "tav: ERROR: An error occurred while reading from backing buffer!\n"}},
			{"read at the end", 0, 0, 8704, 512,
			 {"tav: ERROR: An error occurred while reading from file: offset 8704, length 4096, got 0, needed 512\n",
			  "tav: ERROR: An error occurred while reading from backing buffer!\n"}},
		};
		for (row &c : rows) {
			SCOPED_TRACE(std::string(c.what) + (flags ? ", iter only" : ", read/write"));
			kernel_close_file(file);
			file = nullptr;
			sys_close(fd);
			fd = -1;
			std::filesystem::remove(dir + "/backing");
			open_backing(flags);
			host_write(data);
			fault_reset();
			if (c.error) {
				fault_rule rule;
				rule.kind = FAULT_FILE_IO;
				rule.site = "/backing";
				rule.error = c.error;
				fault_arm(rule);
			}
			char *buf = lend(1);
			struct user_buffer ub = window(buf, BLK);
			struct page *pg = kpage();
			memset(kaddr(pg), 0x5A, PAGE_SIZE);
			struct bio_vec bv = piece(pg, c.len);
			printk_capture cap;
			EXPECT_EQ(0, bvec_to_file_f_op(c.rw, file, &ub, &bv, c.pos));
			for (std::string &l : c.lines) {
				size_t at = l.find("@ @");
				if (at != std::string::npos)
					l.replace(at + 2, 1, ptr_text(buf));
			}
			EXPECT_EQ(c.lines, error_lines(cap));
			EXPECT_EQ(c.error ? 1u : 0u, fault_fired(FAULT_FILE_IO));
			EXPECT_EQ(0, ub.dirty); // a failed write is not retried
			if (c.rw == 0) {
				EXPECT_EQ(0, ub.pos);
			}
			EXPECT_EQ(data, host_contents()); // nothing reached the file
		}
	}
}

const struct file_operations no_ops = {};

TEST_F(Kfc, NoFileOrNoOperationForTheDirection)
{
	struct file *opless = alloc_file(&no_ops, O_RDWR_K, S_IFREG | 0600, 0);
	ASSERT_NE(nullptr, opless);
	char *buf = lend(1);
	struct page *pg = kpage();
	std::string gone = "tav: ERROR: An IO error occurred: file no longer exists."; // no line end
	struct row {
		const char *what;
		struct file *f;
		u64 rw;
		std::vector<std::string> lines;
	} rows[] = {
		{"no file, write", nullptr, 1, {gone, "tav: ERROR: An error occurred while writing to backing buffer!\n"}},
		{"no file, read", nullptr, 0, {gone, "tav: ERROR: An error occurred while reading from backing buffer!\n"}},
		{"no write op", opless, 1,
		 {"tav: ERROR: I don't know how to write with this file!\n",
		  "tav: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ " + ptr_text(buf) + "\n",
		  "tav: ERROR: An error occurred while writing to backing buffer!\n"}},
		{"no read op", opless, 0,
		 {"tav: ERROR: I don't know how to read with this file!\n",
		  "tav: ERROR: An error occurred while reading from file: offset 0, length 4096, got -5, needed 4096\n",
		  "tav: ERROR: An error occurred while reading from backing buffer!\n"}},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		struct user_buffer ub = window(buf, BLK);
		struct bio_vec bv = piece(pg, BLK);
		printk_capture cap;
		EXPECT_EQ(0, bvec_to_file_f_op(c.rw, c.f, &ub, &bv, 0));
		EXPECT_EQ(c.lines, error_lines(cap));
	}
	fput(opless);
}

TEST_F(Kfc, AFaultingLentBufferFailsTheCopy)
{
	open_backing();
	struct page *pg = kpage();
	put_page_bytes(pg, block_bytes(80));
	char *wbuf = lend(2);
	char *rbuf = lend(1);

	// Write: the window's second page is gone.
	struct user_buffer w = window(wbuf, 2 * BLK);
	struct bio_vec bv = piece(pg, BLK);
	ASSERT_EQ(BLK, bvec_to_file_f_op(1, file, &w, &bv, 0));
	unmap_page(wbuf + BLK);
	{
		printk_capture cap;
		EXPECT_EQ(0, bvec_to_file_f_op(1, file, &w, &bv, BLK));
		std::vector<std::string> want = {
			"tav: ERROR: Error copying 4096 bytes to user space at address " + ptr_text(wbuf + BLK) +
				"! PAGE_SIZE(4096)\n",
			"tav: ERROR: An error occurred while writing to backing buffer!\n",
		};
		EXPECT_EQ(want, error_lines(cap));
	}
	// The run gathered before is untouched and still reaches the file.
	EXPECT_EQ(BLK, w.pos);
	EXPECT_EQ(BLK, w.file_pos);
	ASSERT_EQ(BLK, flush_ub(file, &w, 1));
	EXPECT_EQ(block_bytes(80), host_contents());

	// Read: the window holds the range, but its page is gone.
	struct user_buffer r = window(rbuf, BLK);
	struct bio_vec rd = piece(pg, 512, 512);
	ASSERT_EQ(512, bvec_to_file_f_op(0, file, &r, &rd, 1024));
	unmap_page(rbuf);
	{
		printk_capture cap;
		EXPECT_EQ(0, bvec_to_file_f_op(0, file, &r, &rd, 2048));
		std::vector<std::string> want = {
			"tav: ERROR: Error copying 512 bytes from user space at address " + ptr_text(rbuf + 1024) + "!\n",
			"tav: ERROR: An error occurred while reading from backing buffer!\n",
		};
		EXPECT_EQ(want, error_lines(cap));
	}

	// Flush: the host cannot read the window it is asked to write.
	{
		struct user_buffer gone = window(wbuf + BLK, BLK);
		gone.pos = BLK;
		gone.file_pos = 2 * BLK;
		gone.dirty = 1;
		printk_capture cap;
		EXPECT_EQ(-1, flush_ub(file, &gone, 0));
		std::vector<std::string> want = {
			"tav: ERROR: An error occurred while writing to file: offset 4096, length 4096, got -14 @ " +
				ptr_text(wbuf + BLK) + "\n",
		};
		EXPECT_EQ(want, error_lines(cap));
		EXPECT_EQ(0, gone.dirty);
		EXPECT_EQ(BLK, gone.pos);
	}
	EXPECT_EQ(block_bytes(80), host_contents());
}

TEST_F(Kfc, ADirectionOtherThanReadOrWriteMovesNothing)
{
	open_backing();
	char *buf = lend(1);
	struct user_buffer ub = window(buf, BLK);
	struct page *pg = kpage();
	struct bio_vec bv = piece(pg, 1024);
	printk_capture cap;
	EXPECT_EQ(1024, bvec_to_file_f_op(2, file, &ub, &bv, 0));
	EXPECT_EQ(std::vector<std::string>{"tav: ERROR: I/O on file was not a READ or a WRITE!\n"}, error_lines(cap));
	EXPECT_EQ(0, ub.pos);
	EXPECT_EQ(0, ub.dirty);
	EXPECT_EQ(0u, file_read_calls(file) + file_write_calls(file));
}

// ---------------------------------------------------------------- positional file I/O

// A file whose operations report a chosen count and remember how they were called.
struct fake_io {
	ssize_t result = 0;
	int calls = 0;
	loff_t pos_seen = -1;
	struct kiocb kiocb = {};
	struct iov_iter iter = {};
	struct iovec iov = {};
	const void *buf = nullptr;
	size_t len = 0;
};
fake_io g_fake;

ssize_t fake_rw(struct file *f, const char __user *buf, size_t len, loff_t *ppos)
{
	g_fake.calls++;
	g_fake.pos_seen = *ppos;
	g_fake.buf = buf;
	g_fake.len = len;
	if (g_fake.result > 0)
		*ppos += g_fake.result;
	return g_fake.result;
}
ssize_t fake_read(struct file *f, char __user *buf, size_t len, loff_t *ppos) { return fake_rw(f, buf, len, ppos); }

ssize_t fake_iter(struct kiocb *kiocb, struct iov_iter *it)
{
	g_fake.calls++;
	g_fake.kiocb = *kiocb;
	g_fake.iter = *it;
	g_fake.iov = *it->iov;
	if (g_fake.result > 0)
		kiocb->ki_pos += g_fake.result;
	return g_fake.result;
}

const struct file_operations fake_plain_ops = {.read = fake_read, .write = fake_rw};
const struct file_operations fake_iter_ops = {.read_iter = fake_iter, .write_iter = fake_iter};

TEST_F(Kfc, CountsBeyondTheRequestAreErrorsUnlessTheyCoverTheNeed)
{
	struct file *f = alloc_file(&fake_plain_ops, O_RDWR_K, S_IFREG | 0600, 0);
	ASSERT_NE(nullptr, f);
	char *buf = lend(1);
	struct row {
		int rw;
		ssize_t result, s, need, expect;
		std::string line; // "" for none
	} rows[] = {
		{0, 150, 100, 300, 0,
		 "tav: ERROR: An IO error occurred while reading from file: offset 1150, length 100\n, needed 300, got 150\n"},
		{1, 150, 100, 300, 0, "tav: ERROR: An IO error occurred while writing to file: offset 1150, length 100\n"},
		{0, 150, 100, 100, 150, ""},
		{0, 60, 100, 50, 60, ""},
		{1, 60, 100, 60, 60, ""},
		{1, 59, 100, 60, 0,
		 "tav: ERROR: An error occurred while writing to file: offset 1059, length 100, got 59 @ " + ptr_text(buf) +
			 "\n"},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(std::to_string(c.rw) + ": " + std::to_string(c.result) + " of " + std::to_string(c.s));
		g_fake = fake_io();
		g_fake.result = c.result;
		f->f_pos = 7;
		printk_capture cap;
		EXPECT_EQ(c.expect, buf_to_file_f_op(c.rw, f, buf, 1000, c.s, c.need));
		EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}, error_lines(cap));
		EXPECT_EQ(1, g_fake.calls);
		EXPECT_EQ(1000, g_fake.pos_seen);
		EXPECT_EQ(buf, g_fake.buf);
		EXPECT_EQ((size_t)c.s, g_fake.len);
		EXPECT_EQ(7, f->f_pos);
	}
	fput(f);
}

TEST_F(Kfc, IterPathsBuildASynchronousControlBlock)
{
	struct file *f = alloc_file(&fake_iter_ops, O_RDWR_K | O_DSYNC_K | O_APPEND_K, S_IFREG | 0600, 0);
	ASSERT_NE(nullptr, f);
	f->f_write_hint = 3;
	f->f_pos = 7;
	char *buf = lend(1);
	for (bool write : {false, true}) {
		for (ssize_t result : {(ssize_t)300, (ssize_t)0, (ssize_t)-EIO}) {
			SCOPED_TRACE(std::string(write ? "write_iter " : "read_iter ") + std::to_string(result));
			g_fake = fake_io();
			g_fake.result = result;
			loff_t pos = 5000;
			ssize_t r = write ? write_iter(f, buf + 10, 700, &pos) : read_iter(f, buf + 10, 700, &pos);
			EXPECT_EQ(result, r);
			EXPECT_EQ(result > 0 ? 5000 + result : 5000, pos);
			EXPECT_EQ(f, g_fake.kiocb.ki_filp);
			EXPECT_EQ(5000, g_fake.kiocb.ki_pos);
			EXPECT_EQ(IOCB_DSYNC | IOCB_APPEND, g_fake.kiocb.ki_flags);
			EXPECT_EQ(3, g_fake.kiocb.ki_hint);
			EXPECT_EQ(get_current_ioprio(), g_fake.kiocb.ki_ioprio);
			EXPECT_EQ(ITER_IOVEC, g_fake.iter.iter_type);
			EXPECT_EQ(write, g_fake.iter.data_source);
			EXPECT_EQ(700u, g_fake.iter.count);
			EXPECT_EQ(1u, g_fake.iter.nr_segs);
			EXPECT_EQ(0u, g_fake.iter.iov_offset);
			EXPECT_EQ(buf + 10, g_fake.iov.iov_base);
			EXPECT_EQ(700u, g_fake.iov.iov_len);
			EXPECT_EQ(7, f->f_pos);
		}
	}
	// With no plain operation, the window layer goes through them.
	g_fake = fake_io();
	g_fake.result = 4096;
	EXPECT_EQ(4096, buf_to_file_f_op(1, f, buf, 8192, 4096, 4096));
	EXPECT_EQ(1, g_fake.calls);
	EXPECT_TRUE(g_fake.iter.data_source);
	EXPECT_EQ(8192, g_fake.kiocb.ki_pos);
	fput(f);
}

TEST_F(Kfc, PositionalIoOnARealFileLeavesItsOffsetAlone)
{
	for (unsigned int flags : {0u, (unsigned int)O_ITER_ONLY_K}) {
		SCOPED_TRACE(flags ? "iter only" : "read/write");
		kernel_close_file(file);
		sys_close(fd);
		std::filesystem::remove(dir + "/backing");
		open_backing(flags);
		ASSERT_EQ(flags != 0, file->f_op->write == nullptr);
		file->f_pos = 123;
		char *buf = lend(1);
		memcpy(buf, block_bytes(90).data(), BLK);
		EXPECT_EQ(BLK, buf_to_file_f_op(1, file, buf, 2 * BLK, BLK, BLK));
		EXPECT_EQ(123, file->f_pos);
		std::vector<unsigned char> want(2 * BLK);
		std::vector<unsigned char> b = block_bytes(90);
		want.insert(want.end(), b.begin(), b.end());
		EXPECT_EQ(want, host_contents());
		memset(buf, 0, BLK);
		EXPECT_EQ(BLK - 100, buf_to_file_f_op(0, file, buf, 2 * BLK + 100, BLK, 1));
		EXPECT_EQ(0, memcmp(buf, b.data() + 100, BLK - 100));
		EXPECT_EQ(123, file->f_pos);
	}
}

TEST_F(Kfc, CloseDropsOneReference)
{
	open_backing();
	long live = files_live();
	kernel_close_file(nullptr);
	struct file *extra = get_file(file); // the descriptor's, the fixture's, this one
	ASSERT_EQ(3, atomic_read(&file->f_count));
	kernel_close_file(extra);
	EXPECT_EQ(2, atomic_read(&file->f_count));
	EXPECT_EQ(live, files_live());
	// The last reference goes with the descriptor and the fixture's.
	sys_close(fd);
	fd = -1;
	kernel_close_file(file);
	file = nullptr;
	EXPECT_EQ(live - 1, files_live());
}

} // namespace
