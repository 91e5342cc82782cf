// Bios: splitting and chaining, segment iteration, building, pools.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "tests/block/block_test_util.h"

namespace {

// ---------------------------------------------------------------- split and chain

struct parent_record {
	std::atomic<int> ended{0};
	std::atomic<blk_status_t> status{BLK_STS_OK};
};

void parent_end_io(struct bio *bio)
{
	auto *r = (parent_record *)bio->bi_private;
	r->status = bio->bi_status;
	r->ended++;
}

class BlockChain : public block_test {};

// A 32-sector bio split into 8-sector pieces chained to the rest, the way a bio-based driver
// cuts requests into blocks. The pieces complete in a chosen order with chosen statuses, from
// other threads in interrupt context; the parent ends once, after all of them, with the first
// error in completion order.
TEST_F(BlockChain, split_pieces_end_the_parent_once_with_the_first_error)
{
	const blk_status_t E = BLK_STS_IOERR, N = BLK_STS_NOTSUPP, O = BLK_STS_OK;
	const struct {
		const char *title;
		std::vector<blk_status_t> piece_status; // pieces 0..2; the rest (3) completes OK
		std::vector<int> order;
		bool concurrent;
		blk_status_t expected;
	} cases[] = {
		{"all fine", {O, O, O}, {0, 1, 2, 3}, false, O},
		{"one error", {O, E, O}, {0, 1, 2, 3}, false, E},
		{"first error in completion order wins", {N, O, E}, {2, 0, 1, 3}, false, E},
		{"first error in completion order wins (2)", {N, O, E}, {0, 2, 1, 3}, false, N},
		{"the rest ending first does not end the parent", {E, O, O}, {3, 1, 0, 2}, false, E},
		{"concurrent completions", {E, E, E}, {0, 1, 2, 3}, true, E},
	};
	struct bio_set bs = {};
	ASSERT_EQ(bioset_init(&bs, 16, 0, 0), 0);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.title);
		std::vector<struct bio *> held;
		machine_disk *d = hookdisk_create("hookchain", 1 << 16, [&](struct bio *bio) {
			held.push_back(bio);
			return BLK_QC_T_NONE;
		});
		ASSERT_TRUE(d);
		struct block_device *bdev = open_dev(disk_devt(d));
		parent_record rec;
		struct bio *parent = make_bio(bdev, REQ_OP_WRITE, 64, 4);
		struct bio_vec *vecs = parent->bi_io_vec;
		parent->bi_private = &rec;
		parent->bi_end_io = parent_end_io;

		while (bio_sectors(parent) > 8) {
			struct bio *piece = bio_split(parent, 8, GFP_KERNEL, &bs);
			ASSERT_TRUE(piece);
			EXPECT_TRUE(bio_flagged(piece, BIO_CLONED));
			EXPECT_EQ(piece->bi_io_vec, vecs) << "a split shares the vecs";
			bio_chain(piece, parent);
			submit_bio_noacct(piece);
		}
		submit_bio_noacct(parent);
		ASSERT_EQ(held.size(), 4u);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(held[i]->bi_iter.bi_sector, 64u + 8 * i);
			EXPECT_EQ(held[i]->bi_iter.bi_size, 4096u);
		}
		EXPECT_EQ(held[3], parent);
		EXPECT_EQ(bioset_live_bios(&bs), 3);

		auto complete = [&](int i) {
			irq_context_scope irq;
			if (i < 3 && c.piece_status[i])
				held[i]->bi_status = c.piece_status[i];
			bio_endio(held[i]);
		};
		if (c.concurrent) {
			std::vector<std::thread> ts;
			for (int i : c.order)
				ts.emplace_back(complete, i);
			for (auto &t : ts)
				t.join();
		} else {
			for (size_t k = 0; k < c.order.size(); k++) {
				EXPECT_EQ(rec.ended.load(), 0) << "ended before completion " << k;
				std::thread(complete, c.order[k]).join();
			}
		}
		EXPECT_EQ(rec.ended.load(), 1);
		EXPECT_EQ(rec.status.load(), c.expected);
		EXPECT_EQ(bioset_live_bios(&bs), 0) << "the pieces are freed by their completion";
		EXPECT_FALSE(bio_flagged(parent, BIO_CHAIN));
		free_pages_of(parent);
		bio_put(parent);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(d);
	}
	bioset_exit(&bs);
}

// ---------------------------------------------------------------- segments

struct seg {
	unsigned int offset, len;
	bool operator==(const seg &o) const { return offset == o.offset && len == o.len; }
};

std::vector<seg> segments_of(struct bio *bio, struct page *expect_first_page)
{
	std::vector<seg> out;
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter) {
		out.push_back({bv.bv_offset, bv.bv_len});
		// A segment never crosses a page boundary of its memory.
		unsigned long a = (unsigned long)bvec_virt(&bv);
		EXPECT_EQ((a & PAGE_MASK), ((a + bv.bv_len - 1) & PAGE_MASK));
	}
	return out;
}

class BlockSegments : public block_test {};

TEST_F(BlockSegments, multi_page_bvecs_are_cut_at_page_boundaries)
{
	struct page *big = alloc_pages(GFP_KERNEL, 2); // 16 KiB, one head page
	struct page *small = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_opf = REQ_OP_WRITE;
	__bio_add_page(bio, big, 10000, 1000);
	__bio_add_page(bio, small, 512, 0);

	const struct {
		unsigned int advance;
		std::vector<seg> expected;
	} cases[] = {
		{0, {{1000, 3096}, {4096, 4096}, {8192, 2808}, {0, 512}}},
		{1500, {{2500, 1596}, {4096, 4096}, {8192, 2808}, {0, 512}}},
		{3096, {{4096, 4096}, {8192, 2808}, {0, 512}}},
		{10000, {{0, 512}}},
		{10256, {{256, 256}}},
	};
	const struct bvec_iter start = bio->bi_iter;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.advance);
		bio->bi_iter = start;
		bio_advance(bio, c.advance);
		EXPECT_EQ(bio->bi_iter.bi_sector, c.advance >> 9);
		EXPECT_EQ(segments_of(bio, big), c.expected);
		EXPECT_EQ(bio_segments(bio), c.expected.size());
	}

	bio->bi_iter = start;
	std::vector<seg> mp;
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_bvec(bv, bio, iter)
		mp.push_back({bv.bv_offset, bv.bv_len});
	EXPECT_EQ(mp, (std::vector<seg>{{1000, 10000}, {0, 512}}));
	// The data of a segment is at page_address + offset whatever the page's order.
	bio_for_each_segment(bv, bio, iter) {
		if (bv.bv_page == big) {
			EXPECT_EQ(bvec_virt(&bv), (char *)page_address(big) + bv.bv_offset);
		}
	}

	bio_put(bio);
	__free_pages(big, 2);
	__free_page(small);
}

TEST_F(BlockSegments, add_page_merges_only_what_continues_the_same_page)
{
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	EXPECT_EQ(bio->bi_max_vecs, BIO_INLINE_VECS);
	bio->bi_max_vecs = 2; // as if the pool had given exactly two

	const struct {
		struct page *page;
		unsigned int len, off;
		int ret;
		unsigned short vcnt;
	} cases[] = {
		{a, 512, 0, 512, 1},  {a, 512, 512, 512, 1}, // continues: merged
		{a, 512, 2048, 512, 2},                     // same page, not contiguous: new vec
		{b, 512, 0, 0, 2},                          // full
		{a, 1536, 2560, 1536, 2},                   // continues the last vec: still fits
	};
	for (const auto &c : cases) {
		EXPECT_EQ(bio_add_page(bio, c.page, c.len, c.off), c.ret);
		EXPECT_EQ(bio->bi_vcnt, c.vcnt);
	}
	EXPECT_EQ(bio->bi_iter.bi_size, 512u + 512 + 512 + 1536);
	EXPECT_EQ(bio->bi_io_vec[0].bv_len, 1024u);
	EXPECT_EQ(bio->bi_io_vec[1].bv_len, 2048u);

	struct bio_set bs = {};
	ASSERT_EQ(bioset_init(&bs, 2, 0, 0), 0);
	struct bio *clone = bio_clone_fast(bio, GFP_KERNEL, &bs);
	EXPECT_EQ(bio_add_page(clone, b, 512, 0), 0) << "a clone does not own its vecs";
	bio_put(clone);
	bioset_exit(&bs);

	bio_put(bio);
	__free_page(a);
	__free_page(b);
}

// ---------------------------------------------------------------- pools

class BlockPools : public block_test {};

TEST_F(BlockPools, accounting_front_pad_and_faults)
{
	struct holder {
		char before[40];
		struct bio bio;
	};
	struct bio_set bs = {};
	bioset_exit(&bs); // never set up: harmless
	ASSERT_EQ(bioset_init(&bs, 8, offsetof(holder, bio), BIOSET_NEED_BVECS), 0);

	struct bio *b0 = bio_alloc_bioset(GFP_NOIO, 0, &bs);
	struct bio *b1 = bio_alloc_bioset(GFP_NOIO, 100, &bs);
	ASSERT_TRUE(b0 && b1);
	EXPECT_EQ(b0->bi_max_vecs, 0);
	EXPECT_GE(b1->bi_max_vecs, 100);
	EXPECT_LE(b1->bi_max_vecs, BIO_MAX_VECS);
	memset(container_of(b1, holder, bio)->before, 0xab, 40); // the pad is the owner's
	EXPECT_EQ(bioset_live_bios(&bs), 2);
	EXPECT_EQ(bio_alloc_bioset(GFP_NOIO, BIO_MAX_VECS + 1, &bs), nullptr);

	// bio_get keeps it alive across one bio_put.
	bio_get(b0);
	bio_put(b0);
	EXPECT_EQ(bioset_live_bios(&bs), 2);
	bio_put(b0);
	EXPECT_EQ(bioset_live_bios(&bs), 1);

	// The cache is a fault point at the caller's site; its failure is covered by the reserve,
	// which the freed bio refills before anything goes back to the cache.
	struct fault_rule r;
	r.kind = FAULT_ALLOC;
	r.site = "pools_alloc_site";
	int id = fault_arm(r);
	auto pools_alloc_site = [&] { return bio_alloc_bioset(GFP_NOIO, 1, &bs, "pools_alloc_site"); };
	EXPECT_EQ(bioset_reserve_free(&bs, 1), 8u);
	struct bio *b2 = pools_alloc_site();
	ASSERT_TRUE(b2);
	EXPECT_EQ(fault_fired_rule(id), 1u);
	EXPECT_EQ(bioset_reserve_free(&bs, 1), 7u);
	EXPECT_EQ(bioset_live_bios(&bs), 2);
	bio_put(b2);
	EXPECT_EQ(bioset_reserve_free(&bs, 1), 8u);

	// A pool without bvecs gives only bios without vecs.
	struct bio_set nob = {};
	ASSERT_EQ(bioset_init(&nob, 2, 0, 0), 0);
	EXPECT_EQ(bio_alloc_bioset(GFP_NOIO, 1, &nob), nullptr);
	bioset_exit(&nob);

	printk_capture cap;
	bioset_exit(&bs);
	EXPECT_EQ(cap.count_containing("bios of the pool still live"), 1u);
	bio_put(b1); // still valid: the pool's memory stayed
	bioset_exit(&bs);
}

TEST_F(BlockPools, allocation_that_may_sleep_trips_the_check_in_interrupt_context)
{
	sleep_check_set_fatal(false);
	unsigned long before = sleep_check_violations();
	struct bio *atomic_bio, *blocking_bio;
	{
		irq_context_scope irq;
		atomic_bio = bio_alloc(GFP_ATOMIC, 1);
		EXPECT_EQ(sleep_check_violations(), before);
		blocking_bio = bio_alloc(GFP_NOIO, 1);
		EXPECT_EQ(sleep_check_violations(), before + 1);
		bio_put(atomic_bio); // freeing is fine in interrupt context
	}
	bio_put(blocking_bio);
	sleep_check_set_fatal(true);
}

// Polls cond on the host clock for up to limit_ms; true once it holds. A bound against a hang
// only: a correct run never comes near it.
bool wait_until(const std::function<bool()> &cond, int limit_ms = 60000)
{
	for (int i = 0; i < limit_ms; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

// A pool whose cache fails on every allocation: a front pad no other pool has gives its cache a
// name of its own.
struct failing_pool {
	explicit failing_pool(unsigned int size, int flags = 0)
	{
		EXPECT_EQ(bioset_init(&bs, size, 40, flags), 0);
		fault_rule r;
		r.kind = FAULT_ALLOC;
		r.persistent = true;
		r.cache = kmem_cache_name(bioset_cache(&bs, 0));
		rule = fault_arm(r);
	}
	~failing_pool()
	{
		fault_reset();
		bioset_exit(&bs);
	}
	struct bio_set bs = {};
	int rule = 0;
};

// An allocation made by a task of its own, so that a wait can be seen from outside.
struct alloc_task {
	alloc_task(struct bio_set *bs, gfp_t gfp, bool irq)
	{
		task = kthread_run_fn(
			[this, bs, gfp, irq]() {
				if (irq) {
					irq_context_scope scope;
					got = bio_alloc_bioset(gfp, 0, bs);
				} else {
					got = bio_alloc_bioset(gfp, 0, bs);
				}
				done = true;
				return 0;
			},
			"poolalloc");
	}
	~alloc_task() { kthread_stop(task); }
	// True once the allocation has returned, false once it is seen asleep in it.
	bool returned_or_sleeps()
	{
		wait_until([this] { return done.load() || task_state(task) == TASK_UNINTERRUPTIBLE; });
		return done.load();
	}
	struct task_struct *task;
	std::atomic<struct bio *> got{nullptr};
	std::atomic<bool> done{false};
};

// With the cache failing, a pool's allocations are served from its reserve; once that is empty,
// an allocation that may reclaim waits until a bio of the pool is freed (and gets that very
// bio), and one that may not returns null at once, in interrupt context too.
TEST_F(BlockPools, the_reserve_stands_in_for_a_failing_cache)
{
	const unsigned int P = 3;
	const struct {
		const char *what;
		gfp_t gfp;
		bool irq;
		unsigned int taken; // bios taken from the pool first
		bool waits, gets;
	} cases[] = {
		{"reserve left, GFP_NOIO", GFP_NOIO, false, P - 1, false, true},
		{"reserve left, GFP_ATOMIC in interrupt context", GFP_ATOMIC, true, P - 1, false, true},
		{"reserve empty, GFP_NOIO waits", GFP_NOIO, false, P, true, true},
		{"reserve empty, GFP_KERNEL waits", GFP_KERNEL, false, P, true, true},
		{"reserve empty, GFP_ATOMIC", GFP_ATOMIC, false, P, false, false},
		{"reserve empty, GFP_NOWAIT in interrupt context", GFP_NOWAIT, true, P, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		failing_pool fp(P);
		struct bio_set *bs = &fp.bs;
		std::vector<struct bio *> held;
		for (unsigned int i = 0; i < c.taken; i++) {
			struct bio *b = bio_alloc_bioset(GFP_NOIO, 0, bs);
			ASSERT_TRUE(b);
			held.push_back(b);
		}
		EXPECT_EQ(bioset_reserve_free(bs, 0), P - c.taken);
		EXPECT_EQ(fault_fired_rule(fp.rule), c.taken) << "each came from the reserve after the cache failed";

		unsigned long violations = sleep_check_violations();
		{
			alloc_task a(bs, c.gfp, c.irq);
			bool returned = a.returned_or_sleeps();
			EXPECT_EQ(returned, !c.waits);
			if (!returned) {
				// Freed in a completion, as devices free bios.
				struct bio *freed = held.back();
				held.pop_back();
				std::thread([freed] {
					irq_context_scope irq;
					bio_put(freed);
				}).join();
				if (!wait_until([&a] { return a.done.load(); })) {
					ADD_FAILURE() << "the waiter was not woken";
					fault_reset(); // its next look at the cache ends the wait
				}
				EXPECT_EQ(a.got.load(), freed) << "the freed bio went to the waiter through the reserve";
			}
			EXPECT_EQ(a.got.load() != nullptr, c.gets);
			if (a.got.load())
				held.push_back(a.got.load());
		}
		EXPECT_EQ(sleep_check_violations(), violations);
		EXPECT_EQ(bioset_live_bios(bs), (long)held.size());
		for (struct bio *b : held)
			bio_put(b);
		EXPECT_EQ(bioset_live_bios(bs), 0);
		EXPECT_EQ(bioset_reserve_free(bs, 0), P) << "freed bios refill the reserve";
		EXPECT_EQ(kmem_cache_live_objects(bioset_cache(bs, 0)), (long)P) << "and only the reserve stays taken";
	}
}

// A bio-based disk that, inside the submission loop, takes many bios from one pool for the disk
// below it: they stay parked on its task's list until its submit call returns, so once the
// reserve is gone its next allocation waits for bios only it could send. With a rescuer the
// parked bios are handed over and sent, and the submitter goes on with the cache still failing;
// without one it stays asleep until the cache works again (a waiter tries it every few seconds).
TEST_F(BlockPools, the_rescuer_sends_the_parked_bios_of_a_waiting_submitter)
{
	const unsigned int P = 4, N = 4 * P;
	const double dilation = time_get_dilation();
	time_set_dilation(100); // the waiter's retries of the cache come every 50 ms
	for (bool rescuer : {true, false}) {
		SCOPED_TRACE(rescuer ? "with a rescuer" : "without a rescuer");
		failing_pool fp(P, rescuer ? BIOSET_NEED_RESCUER : 0);
		std::mutex m;
		std::set<std::string> senders;
		std::atomic<unsigned int> lower_bios{0}, failed{0};
		machine_disk *lower = hookdisk_create("rescuelower", 1 << 10, [&](struct bio *bio) {
			{
				std::lock_guard<std::mutex> g(m);
				senders.insert(current->comm);
			}
			lower_bios++;
			bio_endio(bio);
			return BLK_QC_T_NONE;
		});
		ASSERT_TRUE(lower);
		struct block_device *lower_bdev = open_dev(disk_devt(lower));
		machine_disk *upper = hookdisk_create("rescueupper", 1 << 10, [&](struct bio *bio) {
			for (unsigned int i = 0; i < N; i++) {
				struct bio *b = bio_alloc_bioset(GFP_NOIO, 0, &fp.bs);
				if (!b) {
					failed++;
					continue;
				}
				bio_set_dev(b, lower_bdev);
				b->bi_opf = REQ_OP_READ;
				b->bi_end_io = bio_put;
				submit_bio_noacct(b);
			}
			bio_endio(bio);
			return BLK_QC_T_NONE;
		});
		ASSERT_TRUE(upper);
		struct block_device *upper_bdev = open_dev(disk_devt(upper));

		std::atomic<bool> done{false};
		struct task_struct *submitter = kthread_run_fn(
			[&]() {
				struct bio *bio = bio_alloc(GFP_KERNEL, 0);
				bio_set_dev(bio, upper_bdev);
				bio->bi_opf = REQ_OP_READ;
				int ret = submit_bio_wait(bio);
				bio_put(bio);
				done = true;
				return ret;
			},
			"submitter");
		if (rescuer) {
			EXPECT_TRUE(wait_until([&] { return done.load(); })) << "the submitter made no progress";
			std::lock_guard<std::mutex> g(m);
			EXPECT_TRUE(senders.count("bioset")) << "no parked bio was sent by the rescuer";
		} else {
			EXPECT_TRUE(wait_until([&] { return task_state(submitter) == TASK_UNINTERRUPTIBLE; }));
			EXPECT_FALSE(done.load());
			EXPECT_EQ(lower_bios.load(), 0u) << "the parked bios went out before the submitter returned";
		}
		fault_reset();
		ASSERT_TRUE(wait_until([&] { return done.load(); })) << "the submitter still waits";
		EXPECT_EQ(kthread_stop(submitter), 0);
		EXPECT_TRUE(wait_until([&] { return lower_bios.load() == N; })) << lower_bios.load() << " of " << N;
		EXPECT_EQ(failed.load(), 0u);
		EXPECT_EQ(bioset_live_bios(&fp.bs), 0);

		pid_t rescuer_pid = fp.bs.rescuer ? fp.bs.rescuer->pid : 0;
		EXPECT_EQ(rescuer_pid != 0, rescuer);
		bioset_exit(&fp.bs);
		if (rescuer_pid) {
			EXPECT_EQ(find_get_task_by_pid(rescuer_pid), nullptr) << "the rescuer outlived its pool";
		}
		blkdev_put(upper_bdev, FMODE_READ | FMODE_WRITE);
		blkdev_put(lower_bdev, FMODE_READ | FMODE_WRITE);
		disk_destroy(upper);
		disk_destroy(lower);
	}
	time_set_dilation(dilation);
}

} // namespace
