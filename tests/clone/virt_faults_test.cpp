// The snapshot device's request path under pressure and in races: a large read keeps going on
// the session pool's reserve alone; a forwarded read that its session stops protecting ends
// with an I/O error; a snapshot write waits for a read of its block that is still at the source.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clone_fixture.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/fault.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "machine/syscalls.h"

namespace {

// Polls cond on the host clock (the simulated one may run dilated) for up to limit_ms; true once
// it holds. Only a bound against a hang: a correct run never comes near it.
bool wait_until(const std::function<bool()> &cond, int limit_ms)
{
	for (int i = 0; i < limit_ms; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

// Time for a request that wrongly went on to reach the disk. Nothing waits on it in a correct run:
// only a fault can be missed on a slow machine, none can be made up.
void give_time() { msleep(200); }

std::vector<unsigned char> slice(const std::vector<unsigned char> &v, u64 pos, u64 len)
{
	return std::vector<unsigned char>(v.begin() + (long)pos, v.begin() + (long)(pos + len));
}

// ---------------------------------------------------------------- the pool's reserve alone

// A read of the snapshot device built by hand: one bio over pages of order 3 (32 KiB each), so
// that a single request covers far more blocks than the session's pool holds bios.
struct big_read {
	big_read(struct block_device *bdev, sector_t sector, unsigned int bytes)
	{
		const unsigned int piece = PAGE_SIZE << 3;
		bio = bio_alloc(GFP_KERNEL, (unsigned short)(bytes / piece));
		bio_set_dev(bio, bdev);
		bio->bi_opf = REQ_OP_READ;
		bio->bi_iter.bi_sector = sector;
		bio->bi_end_io = end_io;
		bio->bi_private = this;
		for (unsigned int at = 0; at < bytes; at += piece) {
			struct page *pg = alloc_pages(GFP_KERNEL, 3);
			memset(page_address(pg), 0xEE, piece);
			EXPECT_EQ(bio_add_page(bio, pg, piece, 0), (int)piece);
			pages.push_back(pg);
		}
	}
	~big_read()
	{
		bio_put(bio);
		for (struct page *pg : pages)
			__free_pages(pg, 3);
	}
	std::vector<unsigned char> bytes() const
	{
		std::vector<unsigned char> v;
		for (struct page *pg : pages) {
			const unsigned char *p = (const unsigned char *)page_address(pg);
			v.insert(v.end(), p, p + (PAGE_SIZE << 3));
		}
		return v;
	}
	static void end_io(struct bio *bio)
	{
		auto *r = (big_read *)bio->bi_private;
		r->status.store(bio->bi_status);
		r->done.store(true);
	}

	struct bio *bio = nullptr;
	std::vector<struct page *> pages;
	std::atomic<bool> done{false};
	std::atomic<int> status{-1};
};

struct pool_case {
	const char *what;
	unsigned int blk_size;
	int readers;
	bool through_node; // pread of /dev/tav<N> from child processes, else one hand-made bio each
};

void PrintTo(const pool_case &c, std::ostream *os) { *os << c.what; }

class VirtPool : public clone_test, public ::testing::WithParamInterface<pool_case> {};

// With the cache of the session's bio pool failing on every allocation, reads of the snapshot
// device far larger than the pool (8 MiB: 2048 blocks of 4 KiB, or 8192 of 1 KiB, against 256
// bios) complete with the frozen image, alone and with several readers of the same blocks at
// once: the splitting never waits for bios of its own that cannot complete before it returns.
// Some blocks were preserved before, so pieces go to the source and to the IO thread alike.
TEST_P(VirtPool, AReadFarLargerThanThePoolCompletesOnItsReserve)
{
	const pool_case &c = GetParam();
	const u64 disk_bytes = 12 << 20, pos = 1 << 20, len = 8 << 20;
	struct machine_disk *d = pattern_disk("pool", disk_bytes, 21);
	ASSERT_TRUE(d);
	dev_t dev = disk_devt(d, 0);
	snap_options so;
	so.blk_size = c.blk_size;
	snap_dev *s = start_snap(dev, so);
	ASSERT_TRUE(s);
	struct block_device *src = open_source(dev);
	ASSERT_TRUE(src);
	const std::vector<unsigned char> frozen = slice(read_bytes(src, 0, disk_bytes), pos, len);
	write_bytes(src, pos + (2 << 20), io_pattern(5, 64 << 10));
	write_bytes(src, pos + (5 << 20) + 4096, io_pattern(6, 4096));

	struct block_device *tav = nullptr;
	std::vector<std::unique_ptr<big_read>> reads;
	if (!c.through_node) {
		tav = blkdev_get_by_dev(MKDEV(TAV_CLONE_MAJOR, s->id), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(tav));
		for (int r = 0; r < c.readers; r++)
			reads.push_back(std::make_unique<big_read>(tav, pos / SECTOR_SIZE, (unsigned int)len));
	}

	fault_rule rule;
	rule.kind = FAULT_ALLOC;
	rule.persistent = true;
	rule.cache = kmem_cache_name(bioset_cache(&s->cs->bioset, 0));
	int id = fault_arm(rule);

	std::vector<std::vector<unsigned char>> got(c.readers);
	std::vector<std::atomic<int>> results(c.readers);
	std::atomic<int> finished{0};
	std::vector<struct task_struct *> submitters;
	std::vector<sim_task> procs;
	for (int r = 0; r < c.readers; r++) {
		results[r] = -1;
		if (c.through_node) {
			got[r].assign(len, 0);
			procs.push_back(spawn_process(
				[&, r]() {
					int fd = sys_open(s->node.c_str(), O_RDONLY);
					results[r] = fd < 0 ? -errno : (int)(pread_full(fd, got[r].data(), len, (loff_t)pos) == (ssize_t)len ? 0 : -EIO);
					if (fd >= 0)
						sys_close(fd);
					finished++;
					return 0;
				},
				process_options{"reader"}));
		} else {
			big_read *br = reads[r].get();
			submitters.push_back(kthread_run_fn(
				[br]() {
					submit_bio(br->bio);
					return 0;
				},
				"bigreader"));
		}
	}
	auto all_done = [&]() {
		if (c.through_node)
			return finished.load() == c.readers;
		for (auto &br : reads)
			if (!br->done.load())
				return false;
		return true;
	};
	bool progressed = wait_until(all_done, 60000);
	// A read is cut into runs of at most 64 blocks decided alike, or single blocks.
	EXPECT_GE(fault_fired_rule(id), len / c.blk_size / 64 - 1) << "every split met the failing cache";
	if (!progressed) {
		ADD_FAILURE() << "the reads made no progress on the pool's reserve within a minute";
		// A pool waiter tries the cache again every few (simulated) seconds: with the fault
		// gone the stuck reads finish, and the test ends instead of hanging.
		fault_reset();
		if (!wait_until(all_done, 60000)) {
			fprintf(stderr, "the reads still hang with the cache working again\n");
			std::_Exit(1);
		}
	}
	fault_reset();
	for (struct task_struct *t : submitters)
		kthread_stop(t);
	for (sim_task &p : procs)
		p.wait();

	for (int r = 0; r < c.readers; r++) {
		SCOPED_TRACE("reader " + std::to_string(r));
		if (c.through_node) {
			EXPECT_EQ(results[r].load(), 0);
			EXPECT_TRUE(got[r] == frozen);
		} else {
			EXPECT_EQ(reads[r]->status.load(), BLK_STS_OK);
			EXPECT_TRUE(reads[r]->bytes() == frozen);
		}
	}
	EXPECT_EQ(bioset_live_bios(&s->cs->bioset), 0) << "every piece was freed";
	EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
	reads.clear();
	if (tav)
		blkdev_put(tav, FMODE_READ);
}

INSTANTIATE_TEST_SUITE_P(Reads, VirtPool,
			 ::testing::Values(pool_case{"OneRequest4096", 4096, 1, false},
					   pool_case{"FourRequestsAtOnce4096", 4096, 4, false},
					   pool_case{"TwoReadersThroughTheNode1024", 1024, 2, true}),
			 [](const ::testing::TestParamInfo<pool_case> &i) { return std::string(i.param.what); });

// ---------------------------------------------------------------- reads at the source

class VirtHeld : public held_test {
protected:
	// Reads (or writes) block blk of the snapshot device in a child of the starting task: 0, or
	// -errno of the failed call. done is raised when the call has returned.
	sim_task snap_io(snap_dev *s, bool write, u64 blk, std::vector<unsigned char> *buf, std::atomic<bool> *done)
	{
		if (!write)
			buf->assign(4096, 0);
		return spawn_process(
			[s, write, blk, buf, done]() {
				int fd = sys_open(s->node.c_str(), write ? O_RDWR : O_RDONLY);
				int ret = fd < 0 ? -errno : 0;
				if (fd >= 0) {
					ssize_t r = write ? pwrite_full(fd, buf->data(), 4096, (loff_t)(blk * 4096))
							  : pread_full(fd, buf->data(), 4096, (loff_t)(blk * 4096));
					ret = r == 4096 ? 0 : (r < 0 ? (int)r : -EIO);
					sys_close(fd);
				}
				done->store(true);
				return ret;
			},
			process_options{write ? "snapwriter" : "reader"});
	}
	// A source write of block blk in a kernel task: 0 when it went through.
	struct task_struct *source_write(u64 blk, const std::vector<unsigned char> &data)
	{
		return kthread_run_fn(
			[this, blk, &data]() {
				return blkdev_rw(bdev_, true, (void *)data.data(), 4096, (loff_t)(blk * 4096)) == 4096 ? 0 : 1;
			},
			"srcwriter");
	}
	bool wait_held()
	{
		bool ok = wait_until([this] { return src_->holds(); }, 60000);
		EXPECT_TRUE(ok) << "the snapshot read never reached the source";
		return ok;
	}

};

struct unprotected_case {
	const char *what;
	// Takes the session's protection away while the read is held; the rule it armed, or 0.
	std::function<int(held_source *, snap_dev *, struct block_device *)> fail;
	std::function<void(snap_dev *)> undo;
};

// A snapshot read forwarded to the source while its session was healthy is held there; then the
// session stops protecting the block (it fails, or it is being stopped), a source write to the
// block goes through, and only then is the read served. The read must end with an I/O error, not
// with the block as the source has it now.
TEST_F(VirtHeld, AReadAtTheSourceWhenItsSessionFailsEndsWithAnIoError)
{
	const unprotected_case cases[] = {
		{"the session is put in error",
		 [](held_source *, snap_dev *s, struct block_device *) {
			 invalidate_session(s->cs, "TEST FAILED");
			 return 0;
		 },
		 nullptr},
		{"a backing-file write fails",
		 [this](held_source *, snap_dev *s, struct block_device *src) {
			 fault_rule r;
			 r.kind = FAULT_FILE_IO;
			 r.site = backing_path("backing" + std::to_string(s->id));
			 r.persistent = true;
			 r.error = -EIO;
			 int id = fault_arm(r);
			 // A copy of another block for the IO thread to store, which it cannot.
			 std::vector<unsigned char> other = io_pattern(3, 4096);
			 EXPECT_EQ(blkdev_rw(src, true, other.data(), 4096, 30 * 4096), 4096);
			 EXPECT_TRUE(wait_until([s] { return is_error(s->cs) != 0; }, 60000));
			 return id;
		 },
		 nullptr},
		{"the session is being stopped",
		 [](held_source *, snap_dev *s, struct block_device *) {
			 atomic_inc(&s->cs->sd);
			 return 0;
		 },
		 [](snap_dev *s) { atomic_dec(&s->cs->sd); }},
	};
	const u64 blk = 6;
	u64 n = 0;
	for (const unprotected_case &c : cases) {
		SCOPED_TRACE(c.what);
		snap_dev *s = start_snap(disk_devt(d_, 0));
		ASSERT_TRUE(s);
		src_->hold(blk);
		std::vector<unsigned char> got;
		std::atomic<bool> read_done{false};
		sim_task reader = snap_io(s, false, blk, &got, &read_done);
		if (!wait_held())
			return;

		int rule = c.fail(src_.get(), s, bdev_);
		std::vector<unsigned char> data = io_pattern(40 + n++, 4096);
		struct task_struct *w = source_write(blk, data);
		EXPECT_TRUE(wait_until([this] { return src_->writes() > 0; }, 60000))
			<< "the source write was held although the session no longer protects the block";
		EXPECT_EQ(kthread_stop(w), 0);
		EXPECT_FALSE(read_done.load());

		src_->release();
		EXPECT_EQ(reader.wait(), -EIO) << "the read returned the block as the source has it now";
		if (rule) {
			EXPECT_GT(fault_fired_rule(rule), 0u);
		}
		fault_reset();
		if (c.undo)
			c.undo(s);
		remove_snap(s);
	}
}

// A snapshot read of block b is held at the source. A whole-block write of b through the snapshot
// device must wait for it (were it let in, b would be cowed under the read, and a cowed block
// lets source writes pass); a source write of b waits too. Once the read is back it returns the
// frozen block, and afterwards the snapshot shows what was written to it.
TEST_F(VirtHeld, ASnapshotWriteWaitsForAReadOfItsBlockAtTheSource)
{
	const u64 blk = 9;
	snap_dev *s = start_snap(disk_devt(d_, 0));
	ASSERT_TRUE(s);
	const std::vector<unsigned char> frozen = read_bytes(bdev_, blk * 4096, 4096);
	src_->hold(blk);
	std::vector<unsigned char> got;
	std::atomic<bool> read_done{false};
	sim_task reader = snap_io(s, false, blk, &got, &read_done);
	ASSERT_TRUE(wait_held());

	std::vector<unsigned char> snap_data = io_pattern(71, 4096);
	std::atomic<bool> write_done{false};
	sim_task writer = snap_io(s, true, blk, &snap_data, &write_done);
	give_time();
	std::vector<unsigned char> src_data = io_pattern(72, 4096);
	struct task_struct *w = source_write(blk, src_data);
	give_time();
	EXPECT_FALSE(write_done.load()) << "the snapshot write went in while the block was being read";
	EXPECT_EQ(spbm_check_bit(s->cs->cowed, blk), 0) << "the block was cowed under the read";
	EXPECT_EQ(src_->writes(), 0) << "a source write reached the block while it was being read";

	src_->release();
	EXPECT_EQ(reader.wait(), 0);
	EXPECT_TRUE(got == frozen) << "the read returned data written after the snapshot";
	EXPECT_EQ(writer.wait(), 0);
	EXPECT_EQ(kthread_stop(w), 0);

	std::vector<unsigned char> after;
	std::atomic<bool> after_done{false};
	EXPECT_EQ(snap_io(s, false, blk, &after, &after_done).wait(), 0);
	EXPECT_TRUE(after == snap_data) << "the snapshot does not show its own write";
	EXPECT_TRUE(read_bytes(bdev_, blk * 4096, 4096) == src_data);
	EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
}

} // namespace
