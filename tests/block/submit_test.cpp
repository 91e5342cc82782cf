// The submission path: the 5.15 loop's order, partition remapping, end-of-device checks, the
// request-queue entry and its symbol, operations-table swaps and plugs.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kernel/kallsyms.h"
#include "tests/block/block_test_util.h"

namespace {

// ---------------------------------------------------------------- loop order

// A script for hook disks: when the handler sees bio `name`, it submits each child (name,
// disk index) in turn, then ends the bio.
struct child {
	// The pointer itself travels in bi_private and is not copied, so the string must outlive the
	// bio; the scripts use literals.
	const char *name;
	int disk;
};
struct loop_case {
	const char *title;
	// A name without an entry has no children, and its bio is just ended.
	std::map<std::string, std::vector<child>> script;
	const char *expected; // the names in the order the handlers see them
};

// The state of one case. The handler gets nothing but a bio, so it reaches this through g_world.
struct loop_world {
	std::vector<machine_disk *> disks;
	const loop_case *script = nullptr;
	std::string seen;
	// depth counts handlers now running; a max_depth of 2 would mean that a submission made inside
	// a handler called another handler directly.
	int depth = 0, max_depth = 0;
	bool list_always_set = true;
	struct task_struct *submitter = nullptr;
	bool same_task = true;
};
// Points to a loop_world on the test's stack, so it is valid only while a case runs.
loop_world *g_world;

// Nobody waits for these bios, so the completion drops the reference from bio_alloc.
void free_named(struct bio *bio) { bio_put(bio); }

// Makes a bio without data, aimed at a whole disk, that carries its name in bi_private and frees
// itself when ended.
struct bio *named_bio(const char *name, int disk)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 0);
	bio_set_dev(bio, disk_gendisk(g_world->disks[disk])->part0);
	bio->bi_opf = REQ_OP_READ;
	bio->bi_private = (void *)name;
	bio->bi_end_io = free_named;
	return bio;
}

blk_qc_t scripted_handler(struct bio *bio)
{
	loop_world *w = g_world;
	const char *name = (const char *)bio->bi_private;
	if (++w->depth > w->max_depth)
		w->max_depth = w->depth;
	// The &= keeps a false once seen, so one check after the run covers each handler call.
	w->list_always_set &= current->bio_list != nullptr;
	w->same_task &= current == w->submitter;
	if (!w->seen.empty())
		w->seen += ' ';
	w->seen += name;
	auto it = w->script->script.find(name);
	// The children are submitted while this handler still runs, so they should queue on
	// current->bio_list; the loop sorts and runs them after the return.
	if (it != w->script->script.end())
		for (const child &c : it->second)
			submit_bio_noacct(named_bio(c.name, c.disk));
	w->depth--;
	// This comes last because it frees the bio through free_named; the bio must not be touched
	// afterwards.
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

class BlockSubmitLoop : public block_test {};

// In the first case P queues X and D on its own disk. X then submits A and C to L and B to H: the
// bios for another disk run first (A C), then the one for the same disk (B), then the older D,
// which gives P X A C B D. In the third case U goes up to H, yet it runs before V because the test
// is whether the disk differs, not its place in the stack.
TEST_F(BlockSubmitLoop, order_of_lower_same_and_pending_bios)
{
	// Disks: 0 = H (top), 1 = L (below H), 2 = M (below L).
	const loop_case cases[] = {
		{"lower first, then same, then what was pending",
		 {{"P", {{"X", 0}, {"D", 0}}}, {"X", {{"A", 1}, {"B", 0}, {"C", 1}}}},
		 "P X A C B D"},
		{"three levels",
		 {{"P", {{"A", 1}, {"B", 0}}}, {"A", {{"A1", 2}, {"A2", 1}}}},
		 "P A A1 A2 B"},
		{"any other disk counts as lower, also the one above",
		 {{"P", {{"A", 1}, {"B", 0}}}, {"A", {{"U", 0}, {"V", 1}}}},
		 "P A U V B"},
		{"a handler resubmitting to itself goes after its children elsewhere",
		 {{"P", {{"P2", 0}, {"Q", 1}}}, {"Q", {{"Q2", 1}, {"R", 2}}}},
		 "P Q R Q2 P2"},
	};
	for (const loop_case &c : cases) {
		SCOPED_TRACE(c.title);
		loop_world w;
		g_world = &w;
		w.script = &c;
		w.submitter = current;
		// The creation order gives the indices the scripts use: 0 for hookH, 1 for hookL, 2 for
		// hookM.
		for (const char *n : {"hookH", "hookL", "hookM"}) {
			int err = 0;
			w.disks.push_back(hookdisk_create(n, 1 << 20, scripted_handler, {}, &err));
			ASSERT_TRUE(w.disks.back()) << err;
		}
		EXPECT_EQ(current->bio_list, nullptr);
		// The outermost call runs the whole tree on this task before it returns, so the results
		// can be checked at once without waiting.
		submit_bio_noacct(named_bio("P", 0));
		EXPECT_EQ(w.seen, c.expected);
		EXPECT_EQ(w.max_depth, 1) << "the loop must never call a handler from inside another";
		EXPECT_TRUE(w.list_always_set);
		EXPECT_TRUE(w.same_task);
		// The outermost submission must clear the list again; a leftover one would make later
		// submissions queue with no loop to run them.
		EXPECT_EQ(current->bio_list, nullptr);
		for (machine_disk *d : w.disks)
			disk_destroy(d);
		g_world = nullptr;
	}
}

// The request-queue loop sends bios queued meanwhile in the order they came, and the
// request-queue entry is a function of the layer with its own symbol.
TEST_F(BlockSubmitLoop, request_queue_entry_is_a_named_function)
{
	char name[KSYM_NAME_LEN];
	// offset starts at 1 so that the check for 0 proves the lookup stored it.
	unsigned long size = 0, offset = 1;
	ASSERT_TRUE(kallsyms_lookup_name_of((unsigned long)&blk_mq_submit_bio, name));
	EXPECT_STREQ(name, "blk_mq_submit_bio");
	ASSERT_TRUE(kallsyms_lookup_size_offset((unsigned long)&blk_mq_submit_bio, &size, &offset));
	EXPECT_EQ(offset, 0u);
	EXPECT_GT(size, 1u) << "the size comes from the host's symbol table";
	ASSERT_TRUE(kallsyms_lookup_name_of((unsigned long)&submit_bio_noacct, name));
	EXPECT_STREQ(name, "submit_bio_noacct");
}

// A bio-based handler installed through a copied operations table can pass bios on to the
// request-queue entry; a null submit_bio in the table sends later bios down the default path.
std::atomic<int> g_intercepted{0};
blk_qc_t intercept(struct bio *bio)
{
	g_intercepted++;
	// The handler must run inside the submission loop, where anything it submits is queued and not
	// nested.
	EXPECT_NE(current->bio_list, nullptr);
	return blk_mq_submit_bio(bio);
}

TEST_F(BlockSubmitLoop, swapped_table_redirects_and_falls_back)
{
	machine_disk *d = ramdisk_create("ramswap", 0, 0, 1 << 20);
	ASSERT_TRUE(d);
	struct gendisk *disk = disk_gendisk(d);
	struct block_device *bdev = open_dev(disk_devt(d));
	ASSERT_TRUE(bdev);

	const struct block_device_operations *orig = disk->fops;
	// The change goes into a private copy, so the original table, to which the disk returns at the
	// end, stays untouched.
	auto *copy = (struct block_device_operations *)kzalloc(sizeof(struct block_device_operations), GFP_KERNEL);
	*copy = *orig;
	copy->submit_bio = intercept;
	disk->fops = copy;

	// Writes one page of 0x5a at sector 8, which is byte 4096; the blkdev_rw below reads the same
	// page and passes through the handler as the second bio.
	EXPECT_EQ(bio_sync(bdev, REQ_OP_WRITE, 8, 1, 0x5a), 0);
	EXPECT_EQ(g_intercepted.load(), 1);
	std::vector<unsigned char> buf(4096);
	EXPECT_EQ(blkdev_rw(bdev, false, buf.data(), buf.size(), 8 * 512), 4096);
	EXPECT_EQ(buf[0], 0x5a);
	EXPECT_EQ(buf[4095], 0x5a);
	EXPECT_EQ(g_intercepted.load(), 2);

	// Changes the table while it is installed: the next bio must see the null pointer, complete on
	// the default path and leave the count at 2.
	copy->submit_bio = nullptr;
	EXPECT_EQ(bio_sync(bdev, REQ_OP_READ, 8, 1), 0);
	EXPECT_EQ(g_intercepted.load(), 2);

	// The disk has to point at its own table again before the copy is freed.
	disk->fops = orig;
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	kfree(copy);
}

// ---------------------------------------------------------------- partitions and device ends

struct seen_bio {
	sector_t sector;
	bool remapped;
	struct block_device *bdev;
};

class BlockPartitions : public block_test {};

// The partition starts at sector 100, so a bio for sector 10 arrives as 110. With BIO_REMAPPED
// still set a second pass leaves it at 110; once bio_set_dev has cleared the flag the second pass
// gives 110 + 100 = 210.
TEST_F(BlockPartitions, remap_once_and_again_after_set_dev)
{
	enum resubmit { NONE, SAME, SET_DEV };
	const struct {
		const char *title;
		resubmit how;
		std::vector<sector_t> expected;
	} cases[] = {
		{"remapped on entry", NONE, {110}},
		{"a resubmitted remapped bio keeps its sector", SAME, {110, 110}},
		{"bio_set_dev clears the remap: the offset is added again", SET_DEV, {110, 210}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		std::vector<seen_bio> seen;
		resubmit how = c.how;
		machine_disk *d = hookdisk_create("hookpart", 4096, [&](struct bio *bio) {
			seen.push_back({bio->bi_iter.bi_sector, bio_flagged(bio, BIO_REMAPPED), bio->bi_bdev});
			// Resubmits on the first call only; the second call ends the bio, otherwise it would
			// go round forever and bio_sync would not return.
			if (seen.size() == 1 && how != NONE) {
				if (how == SET_DEV)
					bio_set_dev(bio, bio->bi_bdev);
				submit_bio_noacct(bio);
			} else {
				bio_endio(bio);
			}
			return BLK_QC_T_NONE;
		});
		ASSERT_TRUE(d);
		ASSERT_EQ(disk_add_partition(d, 1, 100, 1000), 0);
		struct block_device *part = open_dev(disk_devt(d, 1));
		ASSERT_TRUE(part);
		EXPECT_EQ(part->bd_start_sect, 100u);
		EXPECT_EQ(bdev_nr_sectors(part), 1000u);
		// The inode holds the size in bytes, not sectors: 1000 * 512 = 512000.
		EXPECT_EQ(part->bd_inode->i_size, 1000 * 512);

		EXPECT_EQ(bio_sync(part, REQ_OP_WRITE, 10, 1), 0);
		ASSERT_EQ(seen.size(), c.expected.size());
		for (size_t i = 0; i < seen.size(); i++) {
			EXPECT_EQ(seen[i].sector, c.expected[i]) << i;
			EXPECT_TRUE(seen[i].remapped) << i;
			EXPECT_EQ(seen[i].bdev, part) << "the bio stays aimed at the partition";
		}
		blkdev_put(part, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
	}
}

// 4096 bytes are 8 sectors. In the 1000-sector partition 992 + 8 = 1000 just fits and 993 + 8 =
// 1001 does not; on the 4096-sector disk the limits are 4088 and 4089. For ~0ULL - 3 a plain
// sector + 8 would wrap round to 4 and look valid. The empty preflush at 5000 passes because it
// has no data to place.
TEST_F(BlockPartitions, end_of_device_fails_before_the_disk_sees_the_bio)
{
	int handled = 0;
	machine_disk *d = hookdisk_create("hookeod", 4096, [&](struct bio *bio) {
		handled++;
		bio_endio(bio);
		return BLK_QC_T_NONE;
	});
	ASSERT_TRUE(d);
	ASSERT_EQ(disk_add_partition(d, 2, 1000, 1000), 0);
	struct block_device *whole = open_dev(disk_devt(d));
	struct block_device *part = open_dev(disk_devt(d, 2));
	ASSERT_TRUE(whole && part);

	const struct {
		struct block_device *bdev;
		sector_t sector;
		unsigned int bytes; // 0: an empty preflush write
		int expected;
	} cases[] = {
		{part, 992, 4096, 0},
		{part, 993, 4096, -EIO},
		{part, 1000, 4096, -EIO},
		{part, 5000, 0, 0},
		{whole, 4088, 4096, 0},
		{whole, 4089, 4096, -EIO},
		{whole, ~0ULL - 3, 4096, -EIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "sector " << c.sector << " bytes " << c.bytes);
		// Comparing with the count before the bio shows that a good one reaches the handler
		// exactly once and a failing one not at all.
		int before = handled;
		int ret = c.bytes ? bio_sync(c.bdev, REQ_OP_WRITE, c.sector, c.bytes / 4096)
				  : bio_sync_nodata(c.bdev, REQ_OP_WRITE | REQ_PREFLUSH, c.sector, 0);
		EXPECT_EQ(ret, c.expected);
		EXPECT_EQ(handled - before, c.expected ? 0 : 1);
	}
	blkdev_put(part, FMODE_READ | FMODE_WRITE);
	blkdev_put(whole, FMODE_READ | FMODE_WRITE);
}

// The cases share one table and build on each other in order. The disk has 2048 sectors and
// partition 1 takes 0 to 1023, so 1000 + 100 overlaps it, while 1024 + 1024 ends exactly at the
// disk's end. 2000 + 100 runs past the end and also overlaps partition 2, and gives -EINVAL, not
// -EBUSY.
TEST_F(BlockPartitions, table_rules)
{
	machine_disk *d = ramdisk_create("ramtbl", 0, 0, 1 << 20, {});
	ASSERT_TRUE(d);
	const struct {
		int partno;
		sector_t start, len;
		int expected;
	} cases[] = {
		{1, 0, 1024, 0},      {1, 1024, 10, -EBUSY}, {2, 1000, 100, -EBUSY}, {2, 1024, 1024, 0},
		{16, 3000, 10, -EINVAL}, {0, 3000, 10, -EINVAL}, {3, 2000, 100, -EINVAL}, {3, 2048, 0, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(disk_add_partition(d, c.partno, c.start, c.len), c.expected)
			<< c.partno << " " << c.start << " " << c.len;
	struct block_device *p2 = open_dev(disk_devt(d, 2));
	ASSERT_TRUE(p2);
	// An open partition cannot be deleted; the same call succeeds once the last opener has put it.
	EXPECT_EQ(disk_del_partition(d, 2), -EBUSY);
	blkdev_put(p2, FMODE_READ | FMODE_WRITE);
	EXPECT_EQ(disk_del_partition(d, 2), 0);
	EXPECT_TRUE(IS_ERR(blkdev_get_by_dev(disk_devt(d, 2), FMODE_READ, nullptr)));
}

// ---------------------------------------------------------------- plugs

class BlockPlug : public block_test {};

TEST_F(BlockPlug, bios_wait_in_the_plug_until_it_is_sent)
{
	// Only IO_SCHEDULE selects a branch below. OVERFLOW cases submit one bio more than the plug
	// holds: the last one makes the others go out and then waits in the plug itself.
	enum how { FINISH, IO_SCHEDULE, OVERFLOW };
	const struct {
		const char *title;
		how send;
		unsigned int bios;
		unsigned int pages;  // of each bio
		// With one page, which is 8 sectors, a stride of 16 leaves a gap so that no two bios can
		// join, and a stride of 8 leaves none.
		sector_t stride;     // pages * 8 makes each bio continue the one before
		u64 queued_before_send;
	} cases[] = {
		{"blk_finish_plug sends them", FINISH, 3, 1, 16, 0},
		{"io_schedule sends them", IO_SCHEDULE, 3, 1, 16, 0},
		{"a full plug sends what it holds", OVERFLOW, BLK_MAX_REQUEST_COUNT + 1, 1, 16, BLK_MAX_REQUEST_COUNT},
		// Adjacent bios make one request, which does not fill the plug...
		{"adjacent bios stay in the plug", FINISH, BLK_MAX_REQUEST_COUNT + 1, 1, 8, 0},
		// ... up to BIO_MAX_VECS bios a request,
		{"requests of BIO_MAX_VECS bios fill it", OVERFLOW, BIO_MAX_VECS * BLK_MAX_REQUEST_COUNT + 1, 1, 8,
		 BIO_MAX_VECS * BLK_MAX_REQUEST_COUNT},
		// ... and up to the queue's max sectors (2560: 160 bios of 16).
		{"requests of max sectors fill it", OVERFLOW, 160 * BLK_MAX_REQUEST_COUNT + 1, 2, 16,
		 160 * BLK_MAX_REQUEST_COUNT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		machine_disk *d = ramdisk_create("ramplug", 0, 0, 64 << 20);
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));
		// All the bios of a case share this one completion, which is later waited on for c.bios
		// endings.
		bio_done done;
		std::vector<struct bio *> bios;
		struct blk_plug plug, nested;

		blk_start_plug(&plug);
		blk_start_plug(&nested); // ignored: the outer plug stays
		EXPECT_EQ(current->plug, &plug);
		for (unsigned int i = 0; i < c.bios; i++) {
			struct bio *bio = make_bio(bdev, REQ_OP_WRITE, i * c.stride, c.pages, (unsigned char)i);
			bio->bi_private = &done;
			bio->bi_end_io = bio_done::end_io;
			bios.push_back(bio);
			submit_bio(bio);
		}
		// Finishing the ignored plug must send nothing, which the queued count on the next line
		// confirms.
		blk_finish_plug(&nested);
		EXPECT_EQ(disk_stats(d).queued, c.queued_before_send);

		// A flush is not held back by the plug.
		bio_done flushed;
		struct bio *flush = bio_alloc(GFP_KERNEL, 0);
		bio_set_dev(flush, bdev);
		flush->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
		flush->bi_private = &flushed;
		flush->bi_end_io = bio_done::end_io;
		submit_bio(flush);
		// Exactly one more: the flush went out alone and did not push out the bios held in the
		// plug.
		EXPECT_EQ(disk_stats(d).queued, c.queued_before_send + 1);
		flushed.wait();
		bio_put(flush);

		if (c.send == IO_SCHEDULE) {
			// A task in the running state gets back from io_schedule without needing a wakeup, so
			// the call just sends the plug.
			__set_current_state(TASK_RUNNING);
			io_schedule();
			EXPECT_EQ(disk_stats(d).queued, c.bios + 1);
		}
		blk_finish_plug(&plug);
		EXPECT_EQ(current->plug, nullptr);
		// The total is the same for each way of sending, namely the bios plus the flush; after
		// io_schedule this call finds nothing left to send.
		EXPECT_EQ(disk_stats(d).queued, c.bios + 1);
		done.wait((int)c.bios);
		EXPECT_EQ(done.status, BLK_STS_OK);
		// The bios do not free themselves here, as bio_done::end_io is their completion; the pages
		// go first because they are found through the bio.
		for (struct bio *bio : bios) {
			free_pages_of(bio);
			bio_put(bio);
		}
		unsigned char b = 0xff;
		// Reads the first byte of the last bio, the one still held in the overflow cases. Its fill
		// is the index cut to a byte, so index 300 would read back as 44.
		EXPECT_EQ(blkdev_rw(bdev, false, &b, 1, (loff_t)(c.bios - 1) * c.stride * 512), 1);
		EXPECT_EQ(b, (unsigned char)(c.bios - 1));
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
	}
}

} // namespace
