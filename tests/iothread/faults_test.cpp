// Failures of the backing store met by the lent thread: out of space (a real small file system,
// and a file whose writes report it), a file shorter than its slots, and a lent buffer the
// process no longer maps. Each puts the session in error with the lines of the layer that met
// it; the thread ends what is queued behind without transfer and returns.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_fixture.h"

#include "driver/chunk.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/trace.h"

namespace {

class IoFaults : public io_test {
protected:
	// Queues the failing bio with a write and a read behind it, all at once; the thread must
	// fail the session on the first, end the other two without transfer and return. Returns
	// the error lines logged meanwhile.
	std::vector<std::string> fail_and_drain(struct cow_session *cs, io_lender *l, io_bio &failing)
	{
		auto w = io_write_bio(64 * 8, io_pattern(64, 4096));
		auto r = io_read_bio(0, 4096);
		unsigned long writes = l->file() ? file_write_calls(l->file()) : 0;
		printk_capture log;
		io_queue_then(cs, {&failing, w.get(), r.get()}, false, nullptr);
		EXPECT_EQ(l->wait(), 0);
		EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
		EXPECT_EQ(failing.ends.load(), 1);
		EXPECT_EQ(failing.status.load(), BLK_STS_IOERR);
		EXPECT_EQ(w->ends.load(), 1);
		EXPECT_EQ(w->status.load(), BLK_STS_IOERR) << "an unstored write must not look done";
		EXPECT_EQ(r->ends.load(), 1);
		EXPECT_EQ(r->status.load(), BLK_STS_IOERR);
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
		if (l->file() && failing.bio && !op_is_write(failing.bio->bi_opf)) {
			EXPECT_EQ(file_write_calls(l->file()), writes) << "nothing written after the failure";
		}
		EXPECT_EQ(get_users(cs), 0u);
		return io_error_lines(log);
	}
};

// A file system too small for one slot: it has no zero-range support, so the zeros go through
// a one-block write window, a file write each, until the file system is full.
TEST_F(IoFaults, OutOfSpaceOnARealSmallFileSystem)
{
	mnt_ = dir_ + "/mnt";
	ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
	if (mount("taviot", mnt_.c_str(), "tmpfs", 0, "size=64k") != 0) {
		std::string why = strerror(errno);
		mnt_.clear();
		GTEST_SKIP() << "cannot mount a small tmpfs here (" << why
			     << "); OutOfSpaceReportedByTheFile covers the error path";
	}
	struct cow_session *cs = session(4096, 1);
	io_lend_options o;
	o.backing = mnt_ + "/backing";
	io_lender *l = lend_attached(cs, o);
	auto w = io_write_bio(0, io_pattern(1, 4096));
	std::vector<std::string> lines = fail_and_drain(cs, l, *w);
	// The lines name the offset the file system stopped at: its size afterwards.
	long got = io_host_size(o.backing);
	ASSERT_GT(got, 0);
	ASSERT_LT(got, 131072);
	std::vector<std::string> want = {
		"tav: ERROR: Out of space on file: offset " + std::to_string(got) + ", length 4096\n",
		"tav: ERROR: An error occurred while writing to backing buffer!\n",
		"tav: ERROR: processBlocks: Failed to zero out extent 0 -> 0\n",
		"tav: ERROR: Failed to do IO on block, return value -1 expected 4096\n",
		"tav: ERROR: Failed to do file io!\n",
	};
	EXPECT_EQ(lines, want);
}

TEST_F(IoFaults, OutOfSpaceReportedByTheFile)
{
	struct cow_session *cs = session(4096, 1);
	io_lender *l = lend_attached(cs);
	// The zero-range call succeeds; every file call after it reports a full file system.
	fault_rule r;
	r.kind = FAULT_FILE_IO;
	r.site = backing_path();
	r.nth = 2;
	r.persistent = true;
	r.error = -ENOSPC;
	int rule = fault_arm(r);
	auto w = io_write_bio(0, io_pattern(1, 4096));
	std::vector<std::string> lines = fail_and_drain(cs, l, *w);
	std::vector<std::string> want = {
		"tav: ERROR: Out of space on file: offset 0, length 4096\n",
		"tav: ERROR: An error occurred while writing to backing buffer!\n",
		"tav: ERROR: Failed to do IO on block, return value 0 expected 4096\n",
		"tav: ERROR: Failed to do file io!\n",
	};
	EXPECT_EQ(lines, want);
	EXPECT_EQ(fault_fired_rule(rule), 1u) << "the data write, and no call after it";
	fault_reset();
}

// The file ends 512 bytes into the block read: a short read that does not cover the block.
TEST_F(IoFaults, AShortReadFailsTheSession)
{
	struct cow_session *cs = session(4096, 1);
	io_lender *l = lend_attached(cs);
	auto w = io_write_bio(0, io_pattern(1, 4096));
	io_queue(cs, *w);
	w->wait();
	ASSERT_EQ(w->status.load(), BLK_STS_OK);
	ASSERT_EQ(io_host_size(backing_path()), 131072);
	ASSERT_EQ(::truncate(backing_path().c_str(), 4096 + 512), 0);

	auto r = io_read_bio(8, 4096);
	EXPECT_EQ(fail_and_drain(cs, l, *r),
		  (std::vector<std::string>{
				       "tav: ERROR: An error occurred while reading from file: offset 4608, length 4096, got 512, needed 4096\n",
				       "tav: ERROR: An error occurred while reading from backing buffer!\n",
				       "tav: ERROR: Failed to do IO on block, return value 0 expected 4096\n",
				       "tav: ERROR: Failed to do file io!\n",
		  }));
}

// The process lends an address range it has unmapped: the first copy into the write window
// faults.
TEST_F(IoFaults, AFaultingLentBufferFailsTheSession)
{
	struct cow_session *cs = session(4096, 1);
	io_lend_options o;
	o.unmapped_buffer = true;
	io_lender *l = lend_attached(cs, o);
	auto w = io_write_bio(0, io_pattern(1, 4096));
	EXPECT_EQ(fail_and_drain(cs, l, *w),
		  (std::vector<std::string>{
			"tav: ERROR: Error copying 4096 bytes to user space at address " + io_ptr_text(l->buffer() + 4096) +
				"! PAGE_SIZE(4096)\n",
			"tav: ERROR: An error occurred while writing to backing buffer!\n",
			"tav: ERROR: Failed to do IO on block, return value 0 expected 4096\n",
			"tav: ERROR: Failed to do file io!\n",
		  }));
	EXPECT_EQ(file_write_calls(l->file()), 0u);
}

// No memory for a map entry or for the page of zeros: the piece fails (the slot counter moves
// only when the entry was made), the session fails and the bio ends with an I/O error.
TEST_F(IoFaults, AllocationFailuresOfTheTransferFailTheSession)
{
	const std::string no_extent =
		"tav: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(struct extent_node)) + "\n";
	struct {
		const char *what;
		const char *site;
		unsigned int open_flags;
		sector_t sector;
		unsigned int len;
		u64 pos_after;
		std::vector<std::string> lines;
	} cases[] = {
		{"map entry, block",
		 "extent_add",
		 0,
		 0,
		 4096,
		 0,
		 {no_extent, "tav: ERROR: processBlocks: Failed to add extent 0 -> 0 \n",
		  "tav: ERROR: Failed to do IO on block, return value -1 expected 4096\n", "tav: ERROR: Failed to do file io!\n"}},
		{"map entry, sector",
		 "extent_add",
		 0,
		 1,
		 512,
		 0,
		 {no_extent, "tav: ERROR: processSectors: Failed to add extent 0 -> 0\n", "tav: ERROR: Failed to do file io!\n"}},
		{"page of zeros, block",
		 "zeroBlocks",
		 O_NOFALLOC_K,
		 0,
		 4096,
		 1,
		 {"tav: ERROR: zeroBlock: Failed to allocate page!\n", "tav: ERROR: processBlocks: Failed to zero out extent 0 -> 0\n",
		  "tav: ERROR: Failed to do IO on block, return value -1 expected 4096\n", "tav: ERROR: Failed to do file io!\n"}},
		{"page of zeros, sector",
		 "zeroBlocks",
		 O_NOFALLOC_K,
		 3,
		 1024,
		 1,
		 {"tav: ERROR: zeroBlock: Failed to allocate page!\n", "tav: ERROR: processSectors: Failed to zero out extent 0 -> 0\n",
		  "tav: ERROR: Failed to do file io!\n"}},
	};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = session(4096, id);
		io_direct io(cs, backing_path(std::to_string(id++)), 4096, c.open_flags);
		fault_reset();
		fault_rule r;
		r.kind = FAULT_ALLOC;
		r.site = c.site;
		r.persistent = true; // also the second try with the reserves
		fault_arm(r);
		printk_capture log;
		io_bio b(REQ_OP_WRITE, c.sector, {{c.len}}, io_pattern(1, c.len));
		io.run(b);
		fault_reset();
		EXPECT_EQ(b.status.load(), BLK_STS_IOERR);
		EXPECT_EQ(io_error_lines(log), c.lines);
		EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
		EXPECT_EQ(io.pos, c.pos_after);
		EXPECT_EQ(file_write_calls(io.file), 0u);
	}
}

} // namespace
