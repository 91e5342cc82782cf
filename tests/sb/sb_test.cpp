// Redirection of a disk's submit_bio to the module and back, shared by the disk's partitions.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "driver/cow.h"
#include "driver/sb.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/hash.h"
#include "kernel/mm.h"
#include "kernel/printk.h"

namespace {

// Values copied out when an entry receives a bio. The submitter puts the bio as soon as it
// completes, so the records must not point into it.
struct seen_bio {
	dev_t dev;
	sector_t sector;
	unsigned int op;
	bool remapped;
};

std::mutex g_lock;
std::vector<seen_bio> g_lower;   // what the disk's own entry received
std::vector<seen_bio> g_handler; // what the installed handler received
int g_opens;

seen_bio describe(struct bio *bio)
{
	// Of the bio's flags, REQ_PREFLUSH alone is kept beside the operation, which lets a test count
	// flushes with a simple mask on op.
	return {bio->bi_bdev->bd_dev, bio->bi_iter.bi_sector, bio_op(bio) | (bio->bi_opf & REQ_PREFLUSH),
		bio_flagged(bio, BIO_REMAPPED)};
}

blk_qc_t lower_submit(struct bio *bio)
{
	{
		// The inner block ends the guard before bio_endio, so completion callbacks run without
		// g_lock held.
		std::lock_guard<std::mutex> g(g_lock);
		g_lower.push_back(describe(bio));
	}
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

blk_qc_t handler_submit(struct bio *bio)
{
	{
		std::lock_guard<std::mutex> g(g_lock);
		g_handler.push_back(describe(bio));
	}
	// Passing the bio to the saved entry is what makes one write show up in both g_handler and
	// g_lower. With no entry to call, the bio has to be ended here with an error, or a caller in
	// submit_bio_wait would sleep forever.
	submit_bio_fn fn = get_orig_sb(bio->bi_bdev->bd_disk);
	if (!fn) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	return fn(bio);
}

// Completes bios without recording them, so whatever goes through a foreign table leaves nothing
// in g_lower.
blk_qc_t other_submit(struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

int lower_open(struct block_device *bdev, fmode_t mode)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_opens++;
	return 0;
}

void lower_release(struct gendisk *disk, fmode_t mode) {}

struct block_device_operations lower_fops;
struct block_device_operations other_fops;

class SavedSubmit : public ::testing::Test {
protected:
	void SetUp() override
	{
		lower_fops.submit_bio = lower_submit;
		lower_fops.open = lower_open;
		lower_fops.release = lower_release;
		other_fops.submit_bio = other_submit;
		ASSERT_EQ(init_sb_hash(), 0);
		ASSERT_EQ(register_blkdev(8, "sd"), 0);
		disk = blk_alloc_disk(0);
		ASSERT_NE(disk, nullptr);
		disk->major = 8;
		disk->first_minor = 0;
		disk->minors = 16;
		strcpy(disk->disk_name, "sda");
		disk->fops = &lower_fops;
		set_capacity(disk, 1 << 16);
		// The block layer completes empty flushes itself when the queue has no write cache; they
		// would then never reach lower_submit to be counted.
		blk_queue_write_cache(disk->queue, true, false);
		ASSERT_EQ(add_disk(disk), 0);
		// Partition 1 covers sectors 2048 to 6143 and partition 2 sectors 6144 to 10239, so a
		// whole-disk sector tells which partition a bio came from.
		ASSERT_EQ(bdev_add_partition(disk, 1, 2048, 4096), 0);
		ASSERT_EQ(bdev_add_partition(disk, 2, 6144, 4096), 0);
		for (int i = 0; i < 3; i++) {
			// The minor is the partition number: parts[0] is the whole disk, parts[1] and parts[2]
			// are the partitions.
			parts[i] = blkdev_get_by_dev(MKDEV(8, i), FMODE_READ | FMODE_WRITE, nullptr);
			ASSERT_FALSE(IS_ERR(parts[i]));
		}
		// Drops whatever adding the disk and opening its devices recorded, so that a test starts
		// from empty lists.
		clear();
	}

	void TearDown() override
	{
		// A failed assertion in SetUp leaves later elements null or one holding an error pointer,
		// and neither may be put. The openings are given back before the disk is deleted.
		for (auto *b : parts)
			if (b && !IS_ERR(b))
				blkdev_put(b, FMODE_READ | FMODE_WRITE);
		del_gendisk(disk);
		put_disk(disk);
		unregister_blkdev(8, "sd");
		free_sb_hash();
		// This global outlives the fixture, so a value set by one test would otherwise change what
		// get_orig_sb returns in the next.
		default_request_fn = nullptr;
	}

	void clear()
	{
		std::lock_guard<std::mutex> g(g_lock);
		g_lower.clear();
		g_handler.clear();
		g_opens = 0;
	}

	// Writes one zeroed 4096-byte page, 8 sectors, at a sector relative to bdev and returns 0 or a
	// negative error. submit_bio_wait leaves the caller's bio reference in place, so the bio is
	// put here, and the page is freed after it.
	int write_to(struct block_device *bdev, sector_t sector)
	{
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		bio_set_dev(bio, bdev);
		bio->bi_iter.bi_sector = sector;
		bio->bi_opf = REQ_OP_WRITE;
		bio_add_page(bio, page, 4096, 0);
		int r = submit_bio_wait(bio);
		bio_put(bio);
		__free_page(page);
		return r;
	}

	struct gendisk *disk = nullptr;
	struct block_device *parts[3] = {};
};

TEST_F(SavedSubmit, PartitionsShareOneEntryAndEveryBioReachesTheHandler)
{
	printk_capture log;
	struct saved_sb *ssb = get_ssb(disk);
	ASSERT_NE(ssb, nullptr);
	ASSERT_EQ(set_sb(ssb, parts[1], handler_submit), 0);
	EXPECT_TRUE(log.contains("tav: INFO: using parent block device for mapping\n"));
	EXPECT_TRUE(log.contains("tav: INFO: no earlier mapping found. starting mapping\n"));
	EXPECT_EQ((const block_device_operations *)disk->fops, ssb->fops);
	EXPECT_EQ(ssb->fops_orig, &lower_fops);

	// The second partition's session finds the same entry and only takes a mapping reference.
	struct saved_sb *again = get_ssb(disk);
	EXPECT_EQ(again, ssb);
	// count follows the get_ssb calls and mapped the successful set_sb calls. They drop
	// separately, through put_ssb and unset_sb.
	EXPECT_EQ(atomic_read(&ssb->count), 2);
	ASSERT_EQ(set_sb(again, parts[2], handler_submit), 0);
	EXPECT_TRUE(log.contains("tav: INFO: mapping unchanged\n"));
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	// Bios of every partition reach the handler with whole-disk sectors, then the disk itself.
	ASSERT_EQ(write_to(parts[1], 8), 0);
	ASSERT_EQ(write_to(parts[2], 8), 0);
	ASSERT_EQ(write_to(parts[0], 8), 0);
	std::vector<sector_t> want = {2048 + 8, 6144 + 8, 8};
	ASSERT_EQ(g_handler.size(), 3u);
	ASSERT_EQ(g_lower.size(), 3u);
	// write_to waits for completion, so the records stand in submission order and index i is the
	// same write in both lists: sectors 2056, 6152 and 8.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(g_handler[i].sector, want[i]);
		EXPECT_EQ(g_handler[i].remapped, i < 2) << "only partition bios are remapped";
		EXPECT_EQ(g_lower[i].sector, want[i]);
	}

	// The first unset only drops a reference; the last restores the table and flushes every minor.
	printk_capture log2;
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_TRUE(log2.texts().empty());
	EXPECT_EQ((const block_device_operations *)disk->fops, ssb->fops);
	// Forgets the three writes, so that g_lower holds just what the last unset sends.
	clear();
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ((const block_device_operations *)disk->fops, &lower_fops);
	// The range ends at first_minor + minors - 1 = 0 + 16 - 1 = 15. Of these sixteen numbers 0, 1
	// and 2 have a device, hence the three flushes below.
	EXPECT_EQ(log2.texts(), (std::vector<std::string>{"tav: INFO: Flushing devices (8,0)->(15)\n",
							    "tav: INFO: Done flushing devices.\n"}));
	int flushes = 0;
	for (auto &b : g_lower)
		flushes += (b.op & REQ_PREFLUSH) != 0;
	EXPECT_EQ(flushes, 3) << "the whole disk and both partitions, minors that open";
	// The last unset already takes the entry out of the hash, while ssb itself stays valid until
	// the two references from get_ssb are put.
	EXPECT_EQ(find_ssb(disk), nullptr);
	EXPECT_TRUE(g_handler.empty()) << "the flushes no longer pass the handler";

	put_ssb(ssb);
	put_ssb(ssb);
}

TEST_F(SavedSubmit, RefusalsChangeNothing)
{
	struct saved_sb *ssb = get_ssb(disk);
	struct {
		struct saved_sb *ssb;
		struct block_device *bdev;
		submit_bio_fn fn;
		const char *line;
	} cases[] = {
		{nullptr, parts[0], handler_submit,
		 "tav: ERROR: can not start mapping: no container allocated for saving submit_bio!\n"},
		{ssb, parts[0], nullptr, "tav: ERROR: can not start mapping: no submit_bio provided for handling cow data\n"},
		{ssb, nullptr, handler_submit, "tav: ERROR: can not start mapping: no block device\n"},
	};
	// Each row spoils one argument and keeps the other two valid, so the single logged line shows
	// which check refused. The result is a positive 1, not a negative errno.
	for (auto &c : cases) {
		printk_capture log;
		EXPECT_EQ(set_sb(c.ssb, c.bdev, c.fn), 1);
		EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
		EXPECT_EQ(atomic_read(&ssb->mapped), 0);
		EXPECT_EQ((const block_device_operations *)disk->fops, &lower_fops);
		// get_ssb alone does not make an entry findable; that takes a successful set_sb.
		EXPECT_EQ(find_ssb(disk), nullptr);
	}
	put_ssb(ssb);
}

TEST_F(SavedSubmit, ForeignTableSwapIsLeftAloneButStillFlushedAndUnhashed)
{
	struct saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, parts[0], handler_submit), 0);
	// Stands for another driver replacing the table after the module did. Writing the saved table
	// back now would throw that driver's change away.
	disk->fops = &other_fops;
	printk_capture log;
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_TRUE(log.contains("tav: INFO: not resetting mapping because mapping has changed on device (8,0)!\n"));
	EXPECT_TRUE(log.contains("tav: INFO: Done flushing devices.\n"));
	EXPECT_EQ((const block_device_operations *)disk->fops, &other_fops);
	EXPECT_EQ(find_ssb(disk), nullptr);
	put_ssb(ssb);
	disk->fops = &lower_fops;
}

TEST_F(SavedSubmit, ClearedHookIsRestoredKeepingTheOriginalTable)
{
	struct saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, parts[0], handler_submit), 0);
	// The interception drops its hook when it has nowhere to pass bios on.
	ssb->fops->submit_bio = nullptr;
	printk_capture log;
	ASSERT_EQ(set_sb(ssb, parts[0], handler_submit), 0);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"tav: INFO: new mapping differs from old\n",
							   "tav: INFO: restarting mapping\n"}));
	// disk->fops is the module's own table at this point. Were it saved as the original,
	// get_orig_sb would return handler_submit and the handler would call itself without end.
	EXPECT_EQ(ssb->fops_orig, &lower_fops);
	EXPECT_EQ((submit_bio_fn)ssb->fops->submit_bio, handler_submit);
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	// Still installed: freeing is refused and the entry kept.
	printk_capture log2;
	put_ssb(ssb);
	EXPECT_TRUE(log2.contains("tav: ERROR: Freeing of saved submit_bio while mapped present is not allowed!\n"));
	EXPECT_EQ(find_ssb(disk), ssb);
	unset_sb(ssb);
	unset_sb(ssb);
	// Makes the following put the final one, whatever the refused put did to the count.
	atomic_set(&ssb->count, 1);
	put_ssb(ssb);
}

TEST_F(SavedSubmit, PreviousEntryOrTheHandedInDefault)
{
	struct saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, parts[0], handler_submit), 0);
	EXPECT_EQ(get_orig_sb(disk), lower_submit);

	// A request-queue disk's previous table has no submit_bio: the default is used, null until set.
	ssb->fops_orig = &other_fops;
	struct block_device_operations no_submit = {};
	ssb->fops_orig = &no_submit;
	EXPECT_EQ(get_orig_sb(disk), nullptr);
	default_request_fn = blk_mq_submit_bio;
	EXPECT_EQ(get_orig_sb(disk), blk_mq_submit_bio);
	// The real table must be back before unset_sb, which installs fops_orig on the disk; no_submit
	// lives on this function's stack.
	ssb->fops_orig = &lower_fops;

	printk_capture log;
	EXPECT_EQ(get_orig_sb(nullptr), nullptr);
	EXPECT_TRUE(log.contains("tav: ERROR: submit_bio undefined for null disk!\n"));
	unset_sb(ssb);
	put_ssb(ssb);
}

TEST(SavedSubmitHash, BucketHoldingAnotherDisksEntryFindsNothing)
{
	ASSERT_EQ(init_sb_hash(), 0);
	// Find another disk number that lands in the bucket of (8, 0).
	u32 bucket = hash_64((u64)MKDEV(8, 0), SB_HASH_BITS);
	int other_major = -1, other_minor = -1;
	// Both loop conditions test other_major, so the search ends at the first match.
	for (int major = 1; major < 4096 && other_major < 0; major++)
		for (int minor = 0; minor < 4096 && other_major < 0; minor += 16)
			if (major != 8 && hash_64((u64)MKDEV(major, minor), SB_HASH_BITS) == bucket) {
				other_major = major;
				other_minor = minor;
			}
	ASSERT_GT(other_major, 0);

	struct saved_sb entry = {};
	entry.major = other_major;
	entry.minor = other_minor;
	INIT_LIST_HEAD(&entry.list);
	// Linked by hand, since the entry is a local variable; it must be unlinked before free_sb_hash
	// walks the table.
	list_add(&entry.list, &sb_hash[bucket]);
	struct gendisk probe;
	probe.major = 8;
	probe.first_minor = 0;
	// Sharing a bucket is not enough: the lookup has to compare major and minor too.
	EXPECT_EQ(find_ssb(&probe), nullptr);
	probe.major = other_major;
	probe.first_minor = other_minor;
	EXPECT_EQ(find_ssb(&probe), &entry);
	list_del(&entry.list);
	free_sb_hash();
	// Freeing a second time has to be harmless.
	free_sb_hash();
}

} // namespace
