// Test support for the snapshot devices: sessions started by the driver's own start through the
// test bed (their tav<N> device made by the starting task, the test's), a lent IO thread serving
// the backing file, pattern-filled RAM disks, processes that open the
// device from inside or outside the starting task's tree, and a view of the queued change
// records.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_fixture.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/process.h"

// A source disk in memory (filled with io_pattern(tag)) that holds back the first read of one
// chosen block until the test lets it go, and serves that read only then, from what the block
// holds at that moment, from another thread in interrupt context as a device would. It counts
// the reads and writes that reach the block. Its submit is the hook of a hookdisk_create disk.
class held_source {
public:
	held_source(u64 bytes, u64 tag);
	blk_qc_t submit(struct bio *bio);
	// Holds the next read of blk (a block of blk_size bytes); the counts start again.
	void hold(u64 blk, unsigned int blk_size = 4096);
	bool holds();
	void release();
	int reads() const { return reads_.load(); }
	int writes() const { return writes_.load(); }

private:
	void serve(struct bio *bio);
	std::vector<unsigned char> mem_;
	std::mutex m_;
	u64 hold_blk_ = ~0ull;
	unsigned int blk_ = 4096;
	bool holding_ = false;
	struct bio *held_ = nullptr;
	std::atomic<int> reads_{0}, writes_{0};
};

struct snap_dev {
	struct cow_session *cs = nullptr;
	int id = 0;        // the snapshot device's number and the session's id
	std::string node;  // "/dev/tav<id>", a block node of MKDEV(121, id)
	io_lender *lender = nullptr;
	bool removed = false;
};

struct snap_options {
	unsigned int blk_size = 4096;
	bool change_tracking = false;
	bool lend = true; // lend an IO thread and wait until it has attached
};

// One queued change record.
struct queued_record {
	u64 major, minor, start, count;
};

// The base of the snapshot-device tests: the IO-thread base (module loaded, leak checks, control
// node, scratch directory). At the end every snapshot device left is removed, and the table, the
// block major and the open accounting must be empty.
class clone_test : public io_test {
protected:
	void TearDown() override;

	// A running session of dev started by the calling task (the owner of its snapshot device).
	snap_dev *start_snap(dev_t dev, const snap_options &opt = {});
	// blkdev_shutdown (expected to succeed) and blkdev_unclone, under workLock; the session
	// (kept until the end) gives up its id.
	void remove_snap(snap_dev *s);
	// A RAM disk of bytes whose every byte is pattern(tag) (io_pattern), with partition 1 at
	// [part_start, part_start + part_sectors) when part_sectors is not 0.
	struct machine_disk *pattern_disk(const char *name, u64 bytes, u64 tag, sector_t part_start = 0,
					  sector_t part_sectors = 0);
	// The device dev opened for reading and writing (released at the end).
	struct block_device *open_source(dev_t dev);

	std::vector<snap_dev *> snaps_;
	std::vector<struct block_device *> sources_;
};

// The snapshot tests on a source that can hold a read back: a disk of 1 MiB served by a
// held_source, opened for the test as bdev_. Whatever read is held at the end is let go.
class held_test : public clone_test {
protected:
	void SetUp() override;
	void TearDown() override;

	const u64 bytes_ = 1 << 20;
	std::unique_ptr<held_source> src_;
	struct machine_disk *d_ = nullptr;
	struct block_device *bdev_ = nullptr;
};

// Runs fn in a new process, a child of the calling task (parent null) or of parent, named comm;
// returns fn's result.
int run_process(const char *comm, std::function<int()> fn, struct task_struct *parent = nullptr);
// The same in a process outside every tree but init's: a child of the init task.
int run_unrelated(const char *comm, std::function<int()> fn);

// Opens path in the calling task: the descriptor, or -errno.
int open_errno(const char *path, int flags);
// Reads or writes all of len bytes at pos of fd: len, or -errno of the failed call.
ssize_t pread_full(int fd, void *buf, size_t len, loff_t pos);
ssize_t pwrite_full(int fd, const void *buf, size_t len, loff_t pos);

// Every change record queued now, oldest first.
std::vector<queued_record> queued_records();
// True when the union of the records of (major, minor) covers sectors [start, start + count).
bool records_cover(const std::vector<queued_record> &recs, u64 major, u64 minor, u64 start, u64 count);
