// Test support for the backing store: bios made for a session's IO-thread queue, a simulated
// agent process that lends one of its threads with IOCTL_RUN_IO_THREAD, and a harness that calls
// the transfer layer directly from the test's own task (its address space holds the windows).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/cow_io.h"
#include "driver/kfc.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "machine/disks.h"
#include "machine/process.h"

// One piece of an io_bio: len bytes at offset in a page of 2^order pages of its own.
struct io_piece {
	unsigned int len;
	unsigned int offset = 0;
	unsigned int order = 0;
};

// A bio made by a test for a session's IO-thread queue. It owns its pages; its end is recorded
// (status, number of ends) and signalled on `done`. Write bios carry the data given; the pieces
// of read bios start filled with 0xEE, so that an unfilled piece shows.
struct io_bio {
	io_bio(unsigned int opf, sector_t sector, const std::vector<io_piece> &pieces,
	       const std::vector<unsigned char> &data = {});
	~io_bio(); // REQUIRES: ended (or never queued)
	io_bio(const io_bio &) = delete;
	io_bio &operator=(const io_bio &) = delete;

	// The bytes the pieces hold, in bio order.
	std::vector<unsigned char> bytes() const;
	void wait() { wait_for_completion(&done); }
	bool ended() const { return ends.load() > 0; }

	struct bio *bio = nullptr;
	std::vector<std::pair<struct page *, unsigned int>> pages; // page, order
	struct completion done;
	std::atomic<int> ends{0};
	std::atomic<int> status{-1};

private:
	static void end_io(struct bio *bio);
};

// Whole pages of data: pieces of 4096 bytes at offset 0.
std::unique_ptr<io_bio> io_write_bio(sector_t sector, const std::vector<unsigned char> &data);
std::unique_ptr<io_bio> io_read_bio(sector_t sector, unsigned int bytes);

// Bytes that differ from block to block and are never all zero.
std::vector<unsigned char> io_pattern(u64 tag, size_t len);

// Appends a bio to the session's IO-thread queue the way the producers do.
void io_queue(struct cow_session *cs, io_bio &b);
// Appends the bios and raises the stop request (stop) or the session's error (error text),
// all under io_threads_lock, so that the IO thread finds them queued with the cause already
// set; then wakes it.
void io_queue_then(struct cow_session *cs, const std::vector<io_bio *> &bios, bool stop, const char *error);
// The stop request of a session stop: raise io_threads_stop, wake the thread if it started.
void io_stop(struct cow_session *cs);

struct io_lend_options {
	int session_id = -1; // -1: the session's clone_id
	int id = 1;          // the record's id (named in one log line)
	int buffer_size = 2 * 4096;
	bool bad_fd = false;          // lend a descriptor that is not open
	unsigned int open_flags = 0;  // layer flags for the backing file (O_NOFALLOC_K ...)
	std::string backing;          // the backing file's path (required unless bad_fd)
	bool unmapped_buffer = false; // lend an address range the process has unmapped
	bool pending_signal = false;  // the lending thread has a signal pending when it lends itself
};

// A simulated agent process: it opens the control device and the backing file, maps the lent
// buffer and the request record, and lends a second thread of its own with IOCTL_RUN_IO_THREAD.
// The constructor returns when the lending thread is about to issue the request.
class io_lender {
public:
	explicit io_lender(const io_lend_options &opt);
	~io_lender(); // waits for the process
	io_lender(const io_lender &) = delete;
	io_lender &operator=(const io_lender &) = delete;

	// Waits for the request to return and for the process to end; the request's result.
	int wait();
	bool returned() const { return returned_.load(); }

	struct task_struct *lending_thread() const { return thread_; }
	struct task_struct *main_thread() const { return main_; }
	// The backing file the lent thread uses (the same struct file); a reference is held until
	// the lender is destroyed. Null with bad_fd.
	struct file *file() const { return file_; }
	unsigned long buffer() const { return buffer_; }
	// The lending thread's name and nice value once the request has returned.
	std::string comm_after() const { return comm_after_; }
	int nice_after() const { return nice_after_; }

private:
	int process_main();
	int lend();

	io_lend_options opt_;
	struct completion ready_;
	sim_task process_;
	struct task_struct *main_ = nullptr;
	struct task_struct *thread_ = nullptr;
	struct file *file_ = nullptr;
	unsigned long buffer_ = 0;
	unsigned long ti_addr_ = 0;
	int ctl_fd_ = -1;
	std::atomic<bool> returned_{false};
	int result_ = -1000;
	bool waited_ = false;
	std::string comm_after_;
	int nice_after_ = 0;
	void *placeholder_ = nullptr;
	size_t buffer_len_ = 0;
};

// The base of the IO-thread tests: the copy-on-write base (module loaded, leak checks), a RAM
// disk, the control node /dev/tavctl and a scratch directory for backing files. At the end every
// lender's session is told to stop and every lender is waited for before the sessions go.
class io_test : public cow_test {
protected:
	void SetUp() override;
	void TearDown() override;

	// A running session of the RAM disk with its id, without a drainer: the lent thread is the
	// queue's only consumer.
	struct cow_session *session(unsigned int blk_size = 4096, int id = 1);
	io_lender *lend(struct cow_session *cs, io_lend_options opt = {});
	// Lends a thread and waits until it has attached (consumes the thread-wait signal).
	io_lender *lend_attached(struct cow_session *cs, io_lend_options opt = {});
	std::string backing_path(const std::string &name = "backing") const { return dir_ + "/" + name; }

	machine_disk *disk_ = nullptr;
	struct block_device *bdev_ = nullptr;
	std::string dir_;
	std::string mnt_; // a file system a test mounted here, unmounted at the end
	std::vector<std::pair<io_lender *, struct cow_session *>> lenders_;
};

// The host file's bytes, read independently of the layer; and its size (-1 when missing).
std::vector<unsigned char> io_host_contents(const std::string &path);
long io_host_size(const std::string &path);

// The transfer layer called directly from the test's task: the two windows over memory the
// task's process mapped (read window of one block, write window of the rest), the slot counter,
// an extent map and the backing file opened through the system calls.
struct io_direct {
	io_direct(struct cow_session *cs, const std::string &path, int write_window, unsigned int open_flags = 0);
	~io_direct();
	io_direct(const io_direct &) = delete;
	io_direct &operator=(const io_direct &) = delete;

	// processBIO on the bio; it has ended when this returns.
	void run(io_bio &b);
	// Writes the write window's dirty bytes to the file (flush with reset).
	int flush() { return flush_ub(file, &ubwrite, 1); }

	struct cow_session *cs;
	u64 pos = 0;
	struct user_buffer ubread = {};
	struct user_buffer ubwrite = {};
	struct extent_map *em = nullptr;
	struct file *file = nullptr;
	int fd = -1;
	char *mem = nullptr;
	size_t mem_len = 0;
};

// The error-level lines since the capture began, in order; lines of other levels are left out.
std::vector<std::string> io_error_lines(const printk_capture &cap);
std::string io_ptr_text(unsigned long p);
