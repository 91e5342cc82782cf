// Test support for the snapshot devices.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/clone_fixture.h"

#include "kernel/context.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "machine/syscalls.h"
#include "testbed/disks.h"

// ---------------------------------------------------------------- fixture

void clone_test::TearDown()
{
	// Snapshot devices go before the base teardown. Those already taken down by remove_snap are
	// skipped, as their number may since have been given to another device.
	for (snap_dev *s : snaps_) {
		if (!s->removed) {
			down(&workLock);
			// A nonzero result means the device is still open. The test is then marked failed, but
			// the removal goes on so that later checks still run.
			EXPECT_EQ(blkdev_shutdown(s->id), 0) << "tav" << s->id << " still open at the end";
			blkdev_unclone(s->id);
			up(&workLock);
			s->removed = true;
		}
		// The result is ignored: two entries that used the same number in turn share one node, and
		// the second unlink finds nothing.
		sys_unlink(s->node.c_str());
	}
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(blkdev_major_name(TAV_CLONE_MAJOR), nullptr);
	EXPECT_EQ(device_users_head, nullptr) << "open accounting left behind";
	for (struct block_device *b : sources_)
		blkdev_put(b, FMODE_READ | FMODE_WRITE);
	sources_.clear();
	io_test::TearDown();
	// Freed after the base teardown, so the records and what they hold stay valid while it runs.
	for (snap_dev *s : snaps_)
		delete s;
	snaps_.clear();
}

snap_dev *clone_test::start_snap(dev_t dev, const snap_options &opt)
{
	session_options so;
	so.blk_size = opt.blk_size;
	so.change_tracking = opt.change_tracking;
	so.drainer = false;
	so.snapshot_device = true;
	test_session *t = start_session(dev, so);
	if (!t)
		return nullptr;
	struct cow_session *cs = t->cs;

	auto *s = new snap_dev;
	s->cs = cs;
	s->id = cs->clone_id;
	// 0 is the number of a session without a snapshot device, and TAV_MAX_REPLICAS is already out
	// of range. The number also serves as the node's minor below.
	EXPECT_GT(s->id, 0);
	EXPECT_LT(s->id, TAV_MAX_REPLICAS);
	s->node = "/dev/tav" + std::to_string(s->id);
	// A removed device's node names the same number: make it afresh.
	sys_unlink(s->node.c_str());
	EXPECT_EQ(sys_mknod(s->node.c_str(), S_IFBLK | 0600, MKDEV(TAV_CLONE_MAJOR, s->id)), 0);
	// Registered before the lending, so TearDown takes the device down even if that step fails.
	snaps_.push_back(s);

	if (opt.lend) {
		io_lend_options lo;
		lo.backing = backing_path("backing" + std::to_string(s->id));
		lo.buffer_size = 4 * 4096;
		s->lender = lend_attached(cs, lo);
	}
	return s;
}

void clone_test::remove_snap(snap_dev *s)
{
	down(&workLock);
	EXPECT_EQ(blkdev_shutdown(s->id), 0);
	blkdev_unclone(s->id);
	// The number is free for the next device; the session, which stays until the end, must
	// not be found by it any more (a lent thread looks its session up by id).
	s->cs->clone_id = 0;
	up(&workLock);
	s->removed = true;
}

struct machine_disk *clone_test::pattern_disk(const char *name, u64 bytes, u64 tag, sector_t part_start,
					      sector_t part_sectors)
{
	std::vector<testbed::partition_spec> parts;
	// With part_sectors 0 the disk has no partition and part_start is ignored.
	if (part_sectors)
		parts.push_back({1, part_start, part_sectors});
	std::string why;
	struct machine_disk *d = testbed::ramdisk(name, bytes, io_pattern(tag, bytes), parts, &why);
	EXPECT_NE(d, nullptr) << why;
	return d;
}

struct block_device *clone_test::open_source(dev_t dev)
{
	struct block_device *b = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE, nullptr);
	EXPECT_FALSE(IS_ERR(b));
	if (IS_ERR(b))
		return nullptr;
	// From here TearDown owns the reference and puts it with the same modes, so a test must not
	// put it itself.
	sources_.push_back(b);
	return b;
}

// ---------------------------------------------------------------- processes

int run_process(const char *comm, std::function<int()> fn, struct task_struct *parent)
{
	process_options po;
	po.comm = comm;
	po.parent = parent;
	sim_task t = spawn_process(std::move(fn), po);
	EXPECT_TRUE(t);
	// -1000 marks a process that could not be spawned, apart from the exit value of fn.
	return t ? t.wait() : -1000;
}

// With init as its parent the new process is no descendant of the calling one.
int run_unrelated(const char *comm, std::function<int()> fn) { return run_process(comm, std::move(fn), init_task_get()); }

int open_errno(const char *path, int flags)
{
	int fd = sys_open(path, flags);
	return fd >= 0 ? fd : -errno;
}

// Repeats short transfers until len bytes are done. A return of 0 ends the loop and gives the
// shorter count, while an error gives -errno and drops the count of what was already moved.
static ssize_t rw_full(bool write, int fd, void *buf, size_t len, loff_t pos)
{
	size_t done = 0;
	while (done < len) {
		ssize_t r = write ? sys_pwrite(fd, (const char *)buf + done, len - done, pos + (loff_t)done)
				  : sys_pread(fd, (char *)buf + done, len - done, pos + (loff_t)done);
		if (r < 0)
			return -errno;
		if (r == 0)
			break;
		done += (size_t)r;
	}
	return (ssize_t)done;
}

ssize_t pread_full(int fd, void *buf, size_t len, loff_t pos) { return rw_full(false, fd, buf, len, pos); }
ssize_t pwrite_full(int fd, const void *buf, size_t len, loff_t pos)
{
	return rw_full(true, fd, const_cast<void *>(buf), len, pos);
}

// ---------------------------------------------------------------- change records

std::vector<queued_record> queued_records()
{
	std::vector<queued_record> out;
	struct change_record *rec;
	unsigned long flags;

	// The fields are copied out under the lock, so the result stays usable after the records leave
	// the list.
	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry(rec, &record_list, list)
	{
		out.push_back({rec->major, rec->minor, rec->start_sector, rec->num_sectors});
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	return out;
}

// Checks sector by sector, so records may overlap, touch or come in any order: {8, 8} and {16, 8}
// together cover start 8, count 16. A count of 0 is covered by nothing at all.
bool records_cover(const std::vector<queued_record> &recs, u64 major, u64 minor, u64 start, u64 count)
{
	for (u64 s = start; s < start + count; s++) {
		bool hit = false;
		for (const queued_record &r : recs) {
			if (r.major == major && r.minor == minor && r.start <= s && s < r.start + r.count) {
				hit = true;
				break;
			}
		}
		if (!hit)
			return false;
	}
	return true;
}

// ---------------------------------------------------------------- held source

held_source::held_source(u64 bytes, u64 tag) : mem_(io_pattern(tag, bytes)) {}

blk_qc_t held_source::submit(struct bio *bio)
{
	bool write = op_is_write(bio->bi_opf);
	u64 first = bio->bi_iter.bi_sector * SECTOR_SIZE;
	if (bio->bi_iter.bi_size) {
		std::lock_guard<std::mutex> g(m_);
		// Overlap of two half-open byte ranges. With block 2 of 4096 bytes the range is 8192 to
		// 12288: a bio at sector 16 hits it, one at sector 24 starts at 12288 and does not.
		if (first < (hold_blk_ + 1) * blk_ && hold_blk_ * blk_ < first + bio->bi_iter.bi_size) {
			(write ? writes_ : reads_).fetch_add(1);
			// One read is held at a time; further reads of the block are counted and served, and
			// so are writes. A write that passes the held read changes what that read will return,
			// as its data is copied at release.
			if (!write && holding_ && !held_) {
				held_ = bio;
				return BLK_QC_T_NONE;
			}
		}
	}
	// Called after the guard's scope has ended, because serve takes m_ itself and a std::mutex
	// cannot be locked twice by one thread.
	serve(bio);
	return BLK_QC_T_NONE;
}

void held_source::hold(u64 blk, unsigned int blk_size)
{
	// held_ is left alone, so a read still held from before must be released first or no new one
	// will be caught.
	std::lock_guard<std::mutex> g(m_);
	hold_blk_ = blk;
	blk_ = blk_size;
	holding_ = true;
	reads_ = 0;
	writes_ = 0;
}

bool held_source::holds()
{
	std::lock_guard<std::mutex> g(m_);
	return held_ != nullptr;
}

void held_source::release()
{
	struct bio *bio;
	{
		std::lock_guard<std::mutex> g(m_);
		bio = held_;
		held_ = nullptr;
		holding_ = false;
	}
	// The read ends on a thread of its own in interrupt context, as a device's completion would.
	// The join means it has ended when release returns; with nothing held, release just stops the
	// holding.
	if (bio)
		std::thread([this, bio]() {
			irq_context_scope irq;
			serve(bio);
		}).join();
}

void held_source::serve(struct bio *bio)
{
	struct bvec_iter iter;
	struct bio_vec bv;
	u64 pos = bio->bi_iter.bi_sector * SECTOR_SIZE;
	if (bio_has_data(bio)) {
		std::lock_guard<std::mutex> g(m_);
		bio_for_each_segment(bv, bio, iter)
		{
			if (op_is_write(bio->bi_opf))
				memcpy(mem_.data() + pos, bvec_virt(&bv), bv.bv_len);
			else
				memcpy(bvec_virt(&bv), mem_.data() + pos, bv.bv_len);
			pos += bv.bv_len;
		}
	}
	// Ended with m_ free, since a completion may submit to this source again.
	bio_endio(bio);
}

void held_test::SetUp()
{
	clone_test::SetUp();
	// Made before the disk, whose submit hook uses src_ for each bio.
	src_ = std::make_unique<held_source>(bytes_, 11);
	d_ = hookdisk_create("held", bytes_ / SECTOR_SIZE, [this](struct bio *bio) { return src_->submit(bio); });
	ASSERT_TRUE(d_);
	bdev_ = open_source(disk_devt(d_, 0));
	ASSERT_TRUE(bdev_);
}

void held_test::TearDown()
{
	// A read still held would never end and could block the teardown below. src_ is null if SetUp
	// stopped before making it.
	if (src_)
		src_->release();
	clone_test::TearDown();
}
