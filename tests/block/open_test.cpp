// Opening devices by number, disk lifetime and block majors.
#include <vector>

#include "kernel/module.h"
#include "tests/block/block_test_util.h"

namespace {

// One driver callback as it was seen by the fixture's operations table. rec_open and rec_release
// append entries to g_calls, so the index of an entry is its place in the order of the callbacks;
// a release entry has a null bdev.
struct call {
	const char *what;
	struct task_struct *task;
	struct block_device *bdev; // open: the device passed
	fmode_t mode;
};
std::vector<call> g_calls;
// rec_open logs the call before returning this value, so an open that is refused here still leaves
// an entry in g_calls.
int g_open_result;

int rec_open(struct block_device *bdev, fmode_t mode)
{
	g_calls.push_back({"open", current, bdev, mode});
	return g_open_result;
}

void rec_release(struct gendisk *disk, fmode_t mode) { g_calls.push_back({"release", current, nullptr, mode}); }

// Ends the bio at once without setting an error, so a bio that reaches this handler succeeds. An
// I/O error seen by a test therefore arises before the driver.
blk_qc_t rec_submit(struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

struct module g_mod;

class BlockOpen : public block_test {
protected:
	// The disk owns 200:32 to 200:35. Minor 32 is the whole disk, minor 33 is partition 1 (sectors
	// 100 to 999), and minors 34 and 35 have no partition behind them.
	void SetUp() override
	{
		block_test::SetUp();
		g_calls.clear();
		g_open_result = 0;
		g_mod.name = "testmod";
		// g_mod is a global shared by the tests, so its count and live flag are reset here to let
		// each test compare against zero.
		atomic_set(&g_mod.refcnt, 0);
		g_mod.live = true;
		fops_.submit_bio = rec_submit;
		fops_.open = rec_open;
		fops_.release = rec_release;
		fops_.owner = &g_mod;
		disk_ = blk_alloc_disk(NUMA_NO_NODE);
		ASSERT_TRUE(disk_);
		disk_->major = 200;
		disk_->first_minor = 32;
		disk_->minors = 4;
		snprintf(disk_->disk_name, DISK_NAME_LEN, "tst0");
		disk_->fops = &fops_;
		set_capacity(disk_, 10000);
		ASSERT_EQ(bdev_add_partition(disk_, 1, 100, 900), 0);
		ASSERT_EQ(device_add_disk(nullptr, disk_, nullptr), 0);
	}
	void TearDown() override
	{
		// Null when the test has already removed the disk itself; a second del_gendisk on it would
		// touch an object that may be gone.
		if (disk_) {
			del_gendisk(disk_);
			blk_cleanup_disk(disk_);
		}
		block_test::TearDown();
	}
	struct block_device_operations fops_ = {};
	struct gendisk *disk_ = nullptr;
};

// Runs fn in a task of its own and returns that task (joined, so only its address is used).
struct task_struct *in_task(std::function<void()> fn)
{
	task_start_args a;
	a.comm = "opener";
	// The lambda copies fn, but what fn captured by reference still belongs to the caller. Joining
	// before the return keeps those locals alive for as long as the task uses them.
	struct task_struct *t = task_start([fn] {
		fn();
		return 0;
	}, a);
	struct task_struct *who = t;
	get_task_struct(t);
	task_join(t);
	put_task_struct(t);
	return who;
}

// Opens in a second task and closes in this one, so the task stored in each entry tells which side
// ran the callback.
TEST_F(BlockOpen, open_and_release_run_in_the_calling_task)
{
	struct block_device *bdev = nullptr;
	struct task_struct *opener = in_task([&] { bdev = blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ, nullptr); });
	ASSERT_FALSE(IS_ERR_OR_NULL(bdev));
	EXPECT_EQ(bdev, disk_->part0);
	EXPECT_EQ(bdev->bd_openers, 1);
	EXPECT_EQ(module_refcount(&g_mod), 1);
	ASSERT_EQ(g_calls.size(), 1u);
	EXPECT_STREQ(g_calls[0].what, "open");
	EXPECT_EQ(g_calls[0].task, opener);
	EXPECT_EQ(g_calls[0].bdev, bdev);
	EXPECT_EQ(g_calls[0].mode, FMODE_READ);

	blkdev_put(bdev, FMODE_READ);
	ASSERT_EQ(g_calls.size(), 2u);
	EXPECT_STREQ(g_calls[1].what, "release");
	EXPECT_EQ(g_calls[1].task, current);
	// Reading bdev after the put is valid because the fixture's disk still exists and bdev is its
	// part0.
	EXPECT_EQ(bdev->bd_openers, 0);
	EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(BlockOpen, a_partition_opens_the_whole_disk_once)
{
	struct block_device *p1 = blkdev_get_by_dev(MKDEV(200, 33), FMODE_READ, nullptr);
	struct block_device *p1b = blkdev_get_by_dev(MKDEV(200, 33), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(p1));
	ASSERT_EQ(p1, p1b);
	EXPECT_EQ(p1->bd_partno, 1);
	EXPECT_EQ(bdev_whole(p1), disk_->part0);
	ASSERT_EQ(g_calls.size(), 1u) << "only the first open of a partition opens the disk";
	EXPECT_EQ(g_calls[0].bdev, disk_->part0);
	// Two opens of the partition count as 2 on the partition but as 1 on the whole disk. The first
	// put takes the partition to 1 and releases nothing; the second takes it to 0 and runs the
	// driver's release.
	EXPECT_EQ(p1->bd_openers, 2);
	EXPECT_EQ(disk_->part0->bd_openers, 1);
	blkdev_put(p1b, FMODE_READ);
	EXPECT_EQ(g_calls.size(), 1u);
	blkdev_put(p1, FMODE_READ);
	EXPECT_EQ(g_calls.size(), 2u);
	EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(BlockOpen, refusals)
{
	// Minor 34 lies inside the disk's range 32 to 35 but has no partition, while major 201 has no
	// disk at all. Every failed open must leave both counts at 0, which is why the rows can share
	// one disk without cleanup.
	const struct {
		const char *title;
		dev_t dev;
		int open_result;
		bool module_live;
		int expected;
	} cases[] = {
		{"no such minor", MKDEV(200, 34), 0, true, -ENXIO},
		{"no such major", MKDEV(201, 32), 0, true, -ENXIO},
		{"open refuses", MKDEV(200, 32), -EACCES, true, -EACCES},
		{"module going away", MKDEV(200, 32), 0, false, -ENXIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		g_open_result = c.open_result;
		g_mod.live = c.module_live;
		struct block_device *b = blkdev_get_by_dev(c.dev, FMODE_READ, nullptr);
		EXPECT_EQ(PTR_ERR(b), c.expected);
		EXPECT_EQ(module_refcount(&g_mod), 0);
		EXPECT_EQ(disk_->part0->bd_openers, 0);
	}
	// The exclusive opens below must succeed, so undo what the last row left behind.
	g_open_result = 0;
	g_mod.live = true;

	// Only the addresses matter: they identify two different holders, and the values are not read.
	int a, b;
	struct block_device *x = blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ | FMODE_EXCL, &a);
	ASSERT_FALSE(IS_ERR(x));
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ | FMODE_EXCL, &b)), -EBUSY);
	// The holder that already has the claim may take it again, and an open without FMODE_EXCL
	// needs no claim.
	struct block_device *y = blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ | FMODE_EXCL, &a);
	struct block_device *z = blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(y) || IS_ERR(z));
	blkdev_put(z, FMODE_READ);
	// The mode repeats the one used to open, because FMODE_EXCL is what gives the claim back. Both
	// exclusive opens must be put before bd_holder becomes null.
	blkdev_put(y, FMODE_READ | FMODE_EXCL);
	blkdev_put(x, FMODE_READ | FMODE_EXCL);
	EXPECT_EQ(disk_->part0->bd_holder, nullptr);
}

TEST_F(BlockOpen, an_opener_outlives_the_removal)
{
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(200, 33), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(bdev));
	del_gendisk(disk_);
	blk_cleanup_disk(disk_);
	// Tells TearDown that the disk is already removed. From here the open partition is what keeps
	// it alive.
	disk_ = nullptr;

	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(200, 33), FMODE_READ, nullptr)), -ENXIO);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(200, 32), FMODE_READ, nullptr)), -ENXIO);
	EXPECT_EQ(bio_sync_nodata(bdev, REQ_OP_READ, 0, 0), -EIO);
	// Taken right before the last put, so the drop checked below belongs to that put and not to
	// the removal.
	long live = mem_stats_now().kmalloc_objects;
	blkdev_put(bdev, FMODE_READ);
	EXPECT_STREQ(g_calls.back().what, "release");
	EXPECT_LT(mem_stats_now().kmalloc_objects, live) << "the last reference freed the disk";
	EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(BlockOpen, block_majors)
{
	// Major 0 asks for a free number, which comes back as the positive result.
	int dyn = register_blkdev(0, "dynblk");
	ASSERT_GT(dyn, 0);
	EXPECT_STREQ(blkdev_major_name((unsigned)dyn), "dynblk");
	// The rows depend on their order: the first 222 registers the major, the second finds it
	// taken.
	const struct {
		unsigned int major;
		const char *name;
		int expected;
	} cases[] = {
		{(unsigned)dyn, "again", -EBUSY},
		{BLKDEV_MAJOR_MAX, "big", -EINVAL},
		{222, "fixed", 0},
		{222, "fixed", -EBUSY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(register_blkdev(c.major, c.name), c.expected) << c.major << " " << c.name;
	EXPECT_NE(register_blkdev(0, "dynblk2"), dyn);
	unregister_blkdev(222, "fixed");
	EXPECT_EQ(register_blkdev(222, "fixed"), 0);
	unregister_blkdev(222, "fixed");
	unregister_blkdev((unsigned)dyn, "dynblk");
	EXPECT_EQ(blkdev_major_name((unsigned)dyn), nullptr);
}

TEST_F(BlockOpen, device_numbers_are_unique)
{
	struct gendisk *twin = blk_alloc_disk(NUMA_NO_NODE);
	twin->major = 200;
	twin->first_minor = 33; // overlaps the fixture disk's partition 1
	twin->minors = 1;
	twin->fops = &fops_;
	EXPECT_EQ(device_add_disk(nullptr, twin, nullptr), -EBUSY);
	// The refused gendisk is used again with the first minor past the fixture's range: 32 + 4 =
	// 36.
	twin->first_minor = 36;
	EXPECT_EQ(device_add_disk(nullptr, twin, nullptr), 0);
	struct block_device *b = blkdev_get_by_dev(MKDEV(200, 36), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->bd_disk, twin);
	blkdev_put(b, FMODE_READ);
	del_gendisk(twin);
	blk_cleanup_disk(twin);
}

} // namespace
