// Sparse page bitmap and extent map: range edges, the spare-page protocol counted in live pages,
// allocation failures, allocation modes by calling context, concurrency against per-thread
// models, memory of a large bitmap; extent map order, balance, duplicates, node accounting and
// the node cache's life. Random runs print their seed and replay with TAV_SEED=<seed>.
#include <gtest/gtest.h>

#include "tests/support/seed.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rbtree.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"

#include "driver/chunk.h"

namespace {

constexpr u64 REGION = 32768;

std::string out_of_range(u64 bit, u64 bits)
{
	return "tav: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) + " >=  " + std::to_string(bits) + "\n";
}

long live_pages() { return mem_stats_now().pages; }

long popcount_page(struct page *pg)
{
	const u8 *p = (const u8 *)page_address(pg);
	long n = 0;
	for (size_t i = 0; i < PAGE_SIZE; i++)
		n += __builtin_popcount(p[i]);
	return n;
}

// The table invariants: a page exactly where a bit is set, its count equal to its set bits, a
// spare of count 0. Returns the number of set bits. REQUIRES: no concurrent user.
long check_invariants(struct sp_bitmap *sb)
{
	long total = 0;
	for (u32 i = 0; i < sb->pages; i++) {
		struct page *pg = sb->pt[i];
		if (!pg)
			continue;
		long n = popcount_page(pg);
		EXPECT_GT(n, 0) << "region " << i << " holds a page with no bit set";
		EXPECT_EQ((long)page_private(pg), n) << "region " << i;
		total += n;
	}
	if (sb->cache) {
		EXPECT_EQ(page_private(sb->cache), 0UL);
	}
	return total;
}

struct spbm_test : testing::Test {
	struct sp_bitmap *sb = nullptr;
	mem_stats base{};

	void SetUp() override { base = mem_stats_now(); }
	void make(u64 bits) { ASSERT_EQ(init_spbm(&sb, bits), 0); }
	void TearDown() override
	{
		if (sb)
			free_spbm(sb);
		mem_stats now = mem_stats_now();
		EXPECT_EQ(now.pages, base.pages);
		EXPECT_EQ(now.kmalloc_objects, base.kmalloc_objects);
		EXPECT_EQ(now.bytes, base.bytes);
	}
};

// ---------------------------------------------------------------- bitmap: shape and range

TEST_F(spbm_test, RangeEdgesAndTableShape)
{
	struct row {
		u64 bits;
		u32 pages;
	};
	const row rows[] = {
		{ 0, 1 }, { 1, 1 }, { REGION - 1, 1 }, { REGION, 2 }, { REGION + 1, 2 }, { 5 * REGION + 17, 6 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE("bits=" + std::to_string(r.bits));
		make(r.bits);
		EXPECT_EQ(sb->pages, r.pages);
		EXPECT_EQ(sb->div, REGION);
		EXPECT_EQ(sb->bits, r.bits);

		printk_capture cap;
		for (u64 bad : std::initializer_list<u64>{ r.bits, r.bits + REGION, ~0ULL }) {
			EXPECT_EQ(spbm_set_bit(sb, bad), -1);
			EXPECT_EQ(spbm_unset_bit(sb, bad), -1);
			EXPECT_EQ(spbm_check_bit(sb, bad), -1);
			EXPECT_EQ(cap.count(out_of_range(bad, r.bits)), 3u);
		}
		EXPECT_EQ(check_invariants(sb), 0) << "an out-of-range call changed a bit";

		if (r.bits > 0) {
			u64 last = r.bits - 1;
			EXPECT_EQ(spbm_set_bit(sb, last), 1);
			EXPECT_EQ(spbm_check_bit(sb, last), 1);
			EXPECT_EQ(spbm_check_bit(sb, 0), last == 0 ? 1 : 0);
			EXPECT_EQ(check_invariants(sb), 1);
			EXPECT_EQ(spbm_unset_bit(sb, last), 1);
			EXPECT_EQ(spbm_check_bit(sb, last), 0);
		}
		EXPECT_EQ(cap.count_containing("ERROR"), 9u) << "only the out-of-range lines";
		free_spbm(sb);
		sb = nullptr;
	}
}

// A word of bits reads as the same bits read one by one: within a page, across the edge of two
// pages, over a region without a page, short words, and a word running past the last bit (whose
// missing bits read as set, with one line logged for the call).
TEST_F(spbm_test, AWordOfBitsReadsAsItsBitsOneByOne)
{
	const u64 bits = 3 * REGION + 10; // region 1 keeps no page
	make(bits);
	for (u64 b : std::initializer_list<u64>{0, 1, 63, 64, 100, REGION - 1, 2 * REGION, 2 * REGION + 3,
						 3 * REGION - 2, 3 * REGION + 9})
		ASSERT_EQ(spbm_set_bit(sb, b), 1);
	ASSERT_EQ(spbm_unset_bit(sb, 2 * REGION), 1); // region 2 keeps its page, with that bit clear
	struct row {
		u64 first;
		unsigned int n;
	};
	const row rows[] = {
		{0, 64}, {1, 63}, {0, 1}, {63, 2}, {40, 30}, {REGION - 32, 64}, {REGION + 5, 64},
		{2 * REGION - 1, 64}, {2 * REGION, 4}, {3 * REGION - 20, 64}, {bits - 3, 64}, {bits - 1, 1},
		{bits, 8},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("first=" + std::to_string(r.first) + " n=" + std::to_string(r.n));
		u64 want = 0;
		{
			printk_capture quiet;
			for (unsigned int i = 0; i < r.n; i++)
				if (spbm_check_bit(sb, r.first + i))
					want |= 1ULL << i;
		}
		printk_capture cap;
		EXPECT_EQ(spbm_check_bits(sb, r.first, r.n), want);
		EXPECT_EQ(spbm_check_bits_unlocked(sb, r.first, r.n), want);
		EXPECT_EQ(cap.count_containing("OUT OF RANGE"), r.first + r.n > bits ? 2u : 0u);
	}
	// A dense pattern read from every bit offset, with every length up to a word, so that each
	// shift of a word taken from the middle of a byte is seen.
	const u64 base = REGION - 200;
	for (u64 b = base; b < base + 400; b++)
		if ((b * 2654435761u) >> 7 & 1) {
			ASSERT_EQ(spbm_set_bit(sb, b), 1);
		}
	for (u64 first = base; first < base + 200; first += 3)
		for (unsigned int n = 1; n <= 64; n += 7) {
			u64 want = 0;
			for (unsigned int i = 0; i < n; i++)
				if (spbm_check_bit(sb, first + i))
					want |= 1ULL << i;
			ASSERT_EQ(spbm_check_bits(sb, first, n), want) << "first=" << first << " n=" << n;
			ASSERT_EQ(spbm_check_bits_unlocked(sb, first, n), want) << "first=" << first << " n=" << n;
		}
}

// A bitmap whose bits are only set, read without the lock while another thread sets bits in a
// random order over regions that get their pages meanwhile: a bit once read as set reads set
// ever after, a bit read set was really set (the setter's own record says so), and at the end
// every bit reads set.
TEST_F(spbm_test, UnlockedReadsOfABitmapThatIsOnlySetSeeEachSetOnceItHappened)
{
	make(3 * REGION);
	const u64 first = REGION - 512, count = REGION + 1024; // three regions, none with a page yet
	std::vector<u64> order;
	for (u64 b = first; b < first + count; b++)
		order.push_back(b);
	TAV_TEST_SEED(seed);
	std::mt19937_64 rng(seed);
	std::shuffle(order.begin(), order.end(), rng);
	std::vector<std::atomic<bool>> done(count);
	std::atomic<bool> finished{false};
	std::thread setter([&] {
		for (u64 b : order) {
			done[b - first].store(true, std::memory_order_relaxed);
			ASSERT_EQ(spbm_set_bit(sb, b), 1);
		}
		finished.store(true);
	});
	std::vector<u64> seen(count / 64, 0);
	bool fault = false;
	while (!finished.load() && !fault) {
		for (u64 w = 0; w < count / 64 && !fault; w++) {
			u64 now = spbm_check_bits_unlocked(sb, first + 64 * w, 64);
			if ((now & seen[w]) != seen[w])
				fault = true; // a set bit read clear again
			for (unsigned int i = 0; i < 64; i++)
				if (((now >> i) & 1) && !done[64 * w + i].load(std::memory_order_relaxed))
					fault = true; // read set before anyone set it
			seen[w] = now;
		}
	}
	setter.join();
	EXPECT_FALSE(fault);
	for (u64 w = 0; w < count / 64; w++)
		EXPECT_EQ(spbm_check_bits_unlocked(sb, first + 64 * w, 64), ~0ULL) << "word " << w;
	EXPECT_EQ(check_invariants(sb), (long)count);
}

// A run of bits set or cleared at once ends as the same bits changed one by one would: across a
// region boundary, over bits already set, up to the end of the bitmap (where it stops at the first
// bit out of range), and a clear that empties both regions gives both pages back.
TEST_F(spbm_test, ARunOfBitsChangesAsItsBitsOneByOne)
{
	const u64 bits = 2 * REGION + 10;
	make(bits);
	const long pages0 = live_pages();
	ASSERT_EQ(spbm_set_bit(sb, REGION - 5), 1);
	EXPECT_EQ(_spbm_set_bits(sb, 1, REGION - 40, 64), 64u);
	EXPECT_EQ(spbm_check_bits(sb, REGION - 40, 64), ~0ULL);
	EXPECT_EQ(spbm_check_bit(sb, REGION - 41), 0);
	EXPECT_EQ(spbm_check_bit(sb, REGION + 24), 0);
	EXPECT_EQ(check_invariants(sb), 64);
	EXPECT_EQ(_spbm_set_bits(sb, 0, REGION - 40, 40), 40u);
	EXPECT_EQ(check_invariants(sb), 24);
	EXPECT_EQ(sb->pt[0], nullptr) << "the emptied region keeps its page";
	EXPECT_EQ(_spbm_set_bits(sb, 0, REGION, 64), 64u);
	EXPECT_EQ(check_invariants(sb), 0);
	EXPECT_EQ(sb->pt[1], nullptr);
	EXPECT_LE(live_pages() - pages0, 1) << "only the spare stays";
	{
		printk_capture cap;
		EXPECT_EQ(_spbm_set_bits(sb, 1, bits - 4, 8), 4u);
		EXPECT_EQ(cap.count_containing("OUT OF RANGE"), 1u);
	}
	EXPECT_EQ(check_invariants(sb), 4);
	EXPECT_EQ(spbm_check_bits(sb, bits - 4, 4), 0xFULL);
}

TEST_F(spbm_test, RepeatedSetAndClearAreIdempotent)
{
	make(4 * REGION);
	EXPECT_EQ(spbm_set_bit(sb, 7), 1);
	EXPECT_EQ(spbm_set_bit(sb, 7), 1);
	EXPECT_EQ(page_private(sb->pt[0]), 1UL);
	EXPECT_EQ(spbm_check_bit(sb, 7), 1);

	EXPECT_EQ(spbm_set_bit(sb, 8), 1);
	EXPECT_EQ(spbm_unset_bit(sb, 7), 1);
	EXPECT_EQ(spbm_unset_bit(sb, 7), 1);
	EXPECT_EQ(page_private(sb->pt[0]), 1UL);
	EXPECT_EQ(spbm_check_bit(sb, 7), 0);
	EXPECT_EQ(spbm_check_bit(sb, 8), 1);

	// A clear or a test in a region that has no page allocates nothing.
	long pages = live_pages();
	unsigned long allocs = fault_calls(FAULT_ALLOC);
	EXPECT_EQ(spbm_unset_bit(sb, 3 * REGION + 5), 1);
	EXPECT_EQ(spbm_check_bit(sb, 3 * REGION + 5), 0);
	EXPECT_EQ(sb->pt[3], nullptr);
	EXPECT_EQ(live_pages(), pages);
	EXPECT_EQ(fault_calls(FAULT_ALLOC), allocs);
	check_invariants(sb);
}

// ---------------------------------------------------------------- bitmap: the spare page

TEST_F(spbm_test, SparePageMovesBetweenRegions)
{
	make(4 * REGION);
	long p0 = live_pages();

	ASSERT_EQ(spbm_set_bit(sb, 0), 1);
	ASSERT_EQ(spbm_set_bit(sb, REGION), 1);
	EXPECT_EQ(live_pages(), p0 + 2) << "two regions, two pages";
	EXPECT_EQ(sb->cache, nullptr) << "both obtained pages were installed";
	struct page *first = sb->pt[0];

	// The clear that empties region 0 makes its page the spare.
	ASSERT_EQ(spbm_unset_bit(sb, 0), 1);
	EXPECT_EQ(sb->pt[0], nullptr);
	EXPECT_EQ(sb->cache, first);
	EXPECT_EQ(live_pages(), p0 + 2);

	// The next set that needs a page takes the spare instead of allocating.
	unsigned long allocs = fault_calls(FAULT_ALLOC);
	ASSERT_EQ(spbm_set_bit(sb, 5), 1);
	EXPECT_EQ(fault_calls(FAULT_ALLOC), allocs);
	EXPECT_EQ(sb->pt[0], first);
	EXPECT_EQ(sb->cache, nullptr);
	EXPECT_EQ(live_pages(), p0 + 2);

	// A set that needs no page still obtains one, and keeps it as the spare.
	ASSERT_EQ(spbm_set_bit(sb, 6), 1);
	EXPECT_EQ(fault_calls(FAULT_ALLOC), allocs + 1);
	EXPECT_NE(sb->cache, nullptr);
	EXPECT_EQ(live_pages(), p0 + 3);
	struct page *spare = sb->cache;

	// With the spare slot filled, a page emptied by a clear is freed.
	ASSERT_EQ(spbm_unset_bit(sb, REGION), 1);
	EXPECT_EQ(sb->pt[1], nullptr);
	EXPECT_EQ(sb->cache, spare);
	EXPECT_EQ(live_pages(), p0 + 2);

	// Further sets while a spare is at hand allocate nothing.
	allocs = fault_calls(FAULT_ALLOC);
	for (u64 b : { 9ULL, 10ULL, 11ULL })
		ASSERT_EQ(spbm_set_bit(sb, b), 1);
	EXPECT_EQ(fault_calls(FAULT_ALLOC), allocs);
	EXPECT_EQ(check_invariants(sb), 5);

	// An installed spare is wiped: the region starts with only the new bit set, although the
	// spare came from a fresh, unwiped allocation.
	__builtin_memset(page_address(sb->cache), 0xff, PAGE_SIZE);
	ASSERT_EQ(spbm_set_bit(sb, 2 * REGION + 1), 1);
	EXPECT_EQ(spbm_check_bit(sb, 2 * REGION), 0);
	EXPECT_EQ(spbm_check_bit(sb, 2 * REGION + 2), 0);
	EXPECT_EQ(check_invariants(sb), 6);
}

// ---------------------------------------------------------------- bitmap: failures

TEST_F(spbm_test, PageAllocationFailureChangesNothing)
{
	// With and without a page already in the bit's region: no spare means no set either way.
	for (bool region_has_page : { false, true }) {
		SCOPED_TRACE(region_has_page ? "region has a page" : "region has no page");
		make(2 * REGION);
		if (region_has_page) {
			ASSERT_EQ(spbm_set_bit(sb, 1), 1);
		}
		ASSERT_EQ(sb->cache, nullptr);
		long pages = live_pages();

		fault_reset();
		fault_rule rule;
		rule.site = "_spbm_set_bit";
		int id = fault_arm(rule);
		printk_capture cap;
		EXPECT_EQ(spbm_set_bit(sb, 2), 0);
		EXPECT_EQ(fault_fired_rule(id), 1u);
		EXPECT_EQ(cap.texts(), std::vector<std::string>{ "tav: ERROR: SET BIT ALLOC PAGE FAILURE\n" })
			<< "exactly our line, and no allocation warning";

		EXPECT_EQ(spbm_check_bit(sb, 2), 0);
		EXPECT_EQ(live_pages(), pages);
		EXPECT_EQ(sb->cache, nullptr);
		EXPECT_EQ(check_invariants(sb), region_has_page ? 1 : 0);

		// The lock was given back: the bitmap works again once memory returns.
		fault_reset();
		EXPECT_EQ(spbm_set_bit(sb, 2), 1);
		EXPECT_EQ(spbm_check_bit(sb, 2), 1);
		free_spbm(sb);
		sb = nullptr;
	}
}

TEST_F(spbm_test, CreationFailureLeavesNothing)
{
	for (unsigned long nth : { 1UL, 2UL }) {
		SCOPED_TRACE(nth == 1 ? "record" : "table");
		fault_reset();
		fault_rule rule;
		rule.site = "init_spbm";
		rule.nth = nth;
		int id = fault_arm(rule);
		struct sp_bitmap *untouched = (struct sp_bitmap *)0x1234;
		struct sp_bitmap *out = untouched;
		EXPECT_EQ(init_spbm(&out, 1ULL << 20), 1);
		EXPECT_EQ(fault_fired_rule(id), 1u);
		EXPECT_EQ(out, untouched);
		EXPECT_EQ(mem_stats_now().kmalloc_objects, base.kmalloc_objects);
	}
}

// ---------------------------------------------------------------- bitmap: calling contexts

// Sets may come from a bio completion or from under a caller's spin lock: there the page must
// come without sleeping; from process context it may reclaim, but never through the file system.
TEST(spbm_context, AllocationModeFollowsTheCaller)
{
	struct row {
		const char *name;
		std::function<void(const std::function<void()> &)> in_context;
		bool atomic;
	};
	spinlock_t other;
	spin_lock_init(&other);
	const row rows[] = {
		{ "process", [](const std::function<void()> &f) { f(); }, false },
		{ "interrupt",
		  [](const std::function<void()> &f) {
			  irq_context_scope irq;
			  f();
		  },
		  true },
		{ "irqs disabled",
		  [](const std::function<void()> &f) {
			  unsigned long flags;
			  local_irq_save(flags);
			  f();
			  local_irq_restore(flags);
		  },
		  true },
		{ "spin lock held",
		  [&other](const std::function<void()> &f) {
			  spin_lock(&other);
			  f();
			  spin_unlock(&other);
		  },
		  true },
	};

	sleep_check_set_fatal(false);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct sp_bitmap *sb;
		ASSERT_EQ(init_spbm(&sb, 8 * REGION), 0);
		fault_reset();
		// Fail every allocation in a mode the context forbids (or, for process context, in
		// the atomic mode that would needlessly drain the reserves).
		fault_rule forbidden;
		forbidden.persistent = true;
		forbidden.site = "_spbm_set_bit";
		if (r.atomic)
			forbidden.gfp_any = __GFP_DIRECT_RECLAIM | __GFP_FS | __GFP_IO;
		else
			forbidden.gfp_none = __GFP_DIRECT_RECLAIM;
		int fs_id = -1;
		if (!r.atomic) {
			fault_rule fs;
			fs.persistent = true;
			fs.site = "_spbm_set_bit";
			fs.gfp_any = __GFP_FS;
			fs_id = fault_arm(fs);
		}
		int id = fault_arm(forbidden);
		printk_capture cap;

		r.in_context([&] {
			for (u64 region = 0; region < 8; region++)
				EXPECT_EQ(spbm_set_bit(sb, region * REGION + region), 1);
			EXPECT_EQ(spbm_set_bit(sb, 1), 1);
			for (u64 region = 0; region < 8; region++) {
				EXPECT_EQ(spbm_check_bit(sb, region * REGION + region), 1);
				EXPECT_EQ(spbm_unset_bit(sb, region * REGION + region), 1);
			}
			EXPECT_EQ(spbm_unset_bit(sb, 1), 1);
		});

		EXPECT_GE(fault_calls(FAULT_ALLOC), 8u) << "the sets had to allocate";
		EXPECT_EQ(fault_fired_rule(id), 0u);
		if (fs_id > 0) {
			EXPECT_EQ(fault_fired_rule(fs_id), 0u);
		}
		EXPECT_EQ(sleep_check_violations(), 0u);
		EXPECT_EQ(cap.count_containing("BUG"), 0u);
		EXPECT_EQ(check_invariants(sb), 0);
		free_spbm(sb);
	}
}

// ---------------------------------------------------------------- bitmap: concurrency

// Threads (half of them in interrupt context, as completions are) set, clear and test bits they
// own alone and bits they all share. Few candidate bits per region keep regions emptying and
// refilling, so pages move through the spare slot and setters race to allocate.
TEST(spbm_concurrency, OwnedAndSharedBitsKeepInvariants)
{
	TAV_TEST_SEED(seed);
	constexpr int threads = 6;
	constexpr int regions = 24;
	constexpr int ops = 20000;

	long base_pages = live_pages();
	struct sp_bitmap *sb;
	ASSERT_EQ(init_spbm(&sb, regions * REGION), 0);

	// Per region: 4 bits owned, spread over the threads, and 1 bit shared by all.
	std::mt19937_64 rng(seed);
	std::vector<std::vector<u64>> owned(threads);
	std::vector<u64> shared;
	for (u64 r = 0; r < regions; r++) {
		std::set<u64> picks;
		while (picks.size() < 5)
			picks.insert(r * REGION + rng() % REGION);
		int i = 0;
		for (u64 b : picks) {
			if (i == 4)
				shared.push_back(b);
			else
				owned[(r * 4 + i) % threads].push_back(b);
			i++;
		}
	}

	std::vector<std::vector<bool>> model(threads);
	std::vector<int> failures(threads, 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		model[t].assign(owned[t].size(), false);
		pool.emplace_back([&, t] {
			std::mt19937_64 r(seed + 1 + t);
			auto body = [&] {
				for (int i = 0; i < ops; i++) {
					bool on_shared = r() % 4 == 0;
					bool set = r() % 2;
					if (on_shared) {
						u64 b = shared[r() % shared.size()];
						if (_spbm_set_bit(sb, set, b) != 1)
							failures[t]++;
						int v = spbm_check_bit(sb, b);
						if (v != 0 && v != 1)
							failures[t]++;
					} else {
						size_t k = r() % owned[t].size();
						if (_spbm_set_bit(sb, set, owned[t][k]) != 1)
							failures[t]++;
						model[t][k] = set;
						if (spbm_check_bit(sb, owned[t][k]) != (int)set)
							failures[t]++;
					}
				}
			};
			if (t % 2) {
				irq_context_scope irq;
				body();
			} else {
				body();
			}
		});
	}
	for (auto &th : pool)
		th.join();

	long expect_owned = 0;
	for (int t = 0; t < threads; t++) {
		EXPECT_EQ(failures[t], 0) << "thread " << t;
		for (size_t k = 0; k < owned[t].size(); k++) {
			EXPECT_EQ(spbm_check_bit(sb, owned[t][k]), model[t][k] ? 1 : 0) << "bit " << owned[t][k];
			expect_owned += model[t][k];
		}
	}
	long shared_set = 0;
	for (u64 b : shared)
		shared_set += spbm_check_bit(sb, b);
	EXPECT_EQ(check_invariants(sb), expect_owned + shared_set);
	EXPECT_EQ(sleep_check_violations(), 0u);
	EXPECT_GT(fault_calls(FAULT_ALLOC), (unsigned long)regions) << "regions never emptied and refilled";

	// Emptied, the bitmap holds at most its spare.
	for (int t = 0; t < threads; t++)
		for (u64 b : owned[t])
			ASSERT_EQ(spbm_unset_bit(sb, b), 1);
	for (u64 b : shared)
		ASSERT_EQ(spbm_unset_bit(sb, b), 1);
	EXPECT_EQ(check_invariants(sb), 0);
	EXPECT_LE(live_pages(), base_pages + 1);
	free_spbm(sb);
	EXPECT_EQ(live_pages(), base_pages);
}

// ---------------------------------------------------------------- bitmap: memory

// A 1 TiB device of 4096-byte blocks: the empty bitmap costs its record and a table of 8193
// pointers; a few set bits cost a page per touched region (and at most one spare).
TEST_F(spbm_test, LargeBitmapCostsTableAndTouchedPages)
{
	const u64 bits = 1ULL << 28;
	make(bits);
	mem_stats now = mem_stats_now();
	EXPECT_EQ(sb->pages, 8193u);
	EXPECT_EQ(now.kmalloc_objects - base.kmalloc_objects, 2);
	EXPECT_EQ(now.bytes - base.bytes, (long)(sizeof(struct sp_bitmap) + 8193 * sizeof(struct page *)));
	EXPECT_EQ(now.pages, base.pages);

	const u64 touched[] = { 0, 1, bits / 2, bits / 2 + 77, bits - 1 };
	for (u64 b : touched)
		ASSERT_EQ(spbm_set_bit(sb, b), 1);
	long pages = live_pages() - base.pages;
	EXPECT_GE(pages, 3);
	EXPECT_LE(pages, 4);
	EXPECT_EQ(mem_stats_now().bytes, now.bytes);
	EXPECT_EQ(check_invariants(sb), 5);
}

// ---------------------------------------------------------------- extent map

struct extent_test : testing::Test {
	struct extent_map *em = nullptr;
	mem_stats base{};

	void SetUp() override
	{
		base = mem_stats_now();
		ASSERT_EQ(extent_init_slabs(), 1);
		ASSERT_EQ(init_extent_map(&em), 1);
		ASSERT_NE(em, nullptr);
	}
	void TearDown() override
	{
		if (em)
			free_extent_map(em);
		if (extent_node_slab) {
			EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), 0);
		}
		extent_destory_slabs();
		mem_stats now = mem_stats_now();
		EXPECT_EQ(now.caches, base.caches);
		EXPECT_EQ(now.cache_objects, base.cache_objects);
		EXPECT_EQ(now.kmalloc_objects, base.kmalloc_objects);
	}

	// In-order keys of the tree.
	std::vector<u64> keys() const
	{
		std::vector<u64> out;
		for (rb_node *n = rb_first(&em->root); n; n = rb_next(n))
			out.push_back(rb_entry(n, struct extent_node, node)->key);
		return out;
	}
};

int tree_depth(const rb_node *n) { return n ? 1 + std::max(tree_depth(n->rb_left), tree_depth(n->rb_right)) : 0; }

TEST_F(extent_test, EmptyMapFindsNothingAndFreesOnlyItsRecord)
{
	EXPECT_EQ(extent_search(em, 0), nullptr);
	EXPECT_EQ(extent_search(em, ~0ULL), nullptr);
	EXPECT_EQ(mem_stats_now().kmalloc_objects, base.kmalloc_objects + 1);
	free_extent_map(em);
	em = nullptr;
	EXPECT_EQ(mem_stats_now().kmalloc_objects, base.kmalloc_objects);
}

TEST_F(extent_test, DuplicateKeyKeepsTheFirstValue)
{
	printk_capture cap;
	struct extent_node *first = extent_add(em, 42, 1);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(extent_add(em, 42, 2), nullptr);
	EXPECT_EQ(extent_search(em, 42), first);
	EXPECT_EQ(first->value, 1u);
	EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), 1) << "the duplicate node went back";

	// A caller-built duplicate is refused and stays the caller's, unlinked.
	auto *own = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
	ASSERT_NE(own, nullptr);
	own->key = 42;
	own->value = 3;
	EXPECT_EQ(extent_insert(em, own), 0);
	EXPECT_EQ(keys(), std::vector<u64>{ 42 });
	EXPECT_EQ(extent_search(em, 42)->value, 1u);
	kmem_cache_free(extent_node_slab, own);
	EXPECT_TRUE(cap.texts().empty()) << "a duplicate is not an error";
}

TEST_F(extent_test, KeysOrderAsUnsigned)
{
	const u64 in[] = { ~0ULL, 0, 1ULL << 63, (1ULL << 63) - 1, 1, ~0ULL - 1 };
	for (u64 k : in)
		ASSERT_NE(extent_add(em, k, k ^ 0x5a5a), nullptr) << k;
	std::vector<u64> sorted(std::begin(in), std::end(in));
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(keys(), sorted);
	for (u64 k : in) {
		struct extent_node *en = extent_search(em, k);
		ASSERT_NE(en, nullptr) << k;
		EXPECT_EQ(en->value, k ^ 0x5a5a);
	}
	EXPECT_EQ(extent_search(em, 2), nullptr);
	EXPECT_EQ(extent_search(em, 1ULL << 62), nullptr);
}

// Chunks are mostly added in ascending (or descending) order; the tree must stay logarithmic,
// and freeing must give every node back.
TEST_F(extent_test, MonotonicInsertsStayBalancedAndFreeEveryNode)
{
	constexpr u64 n = 1 << 15;
	for (bool ascending : { true, false }) {
		SCOPED_TRACE(ascending ? "ascending" : "descending");
		for (u64 i = 0; i < n; i++) {
			u64 k = ascending ? i : n - 1 - i;
			ASSERT_NE(extent_add(em, k, k + 1), nullptr);
		}
		EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), (long)n);
		EXPECT_LE(tree_depth(em->root.rb_node), (int)(2 * std::log2(n + 1)));
		std::vector<u64> ks = keys();
		ASSERT_EQ(ks.size(), n);
		EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
		EXPECT_EQ(extent_search(em, n / 3)->value, n / 3 + 1);

		free_extent_map(em);
		em = nullptr;
		EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), 0);
		EXPECT_EQ(mem_stats_now().kmalloc_objects, base.kmalloc_objects);
		ASSERT_EQ(init_extent_map(&em), 1);
	}
}

TEST_F(extent_test, AllocationFailuresLeaveMapsUnchanged)
{
	ASSERT_NE(extent_add(em, 1, 10), nullptr);

	fault_rule node;
	node.cache = "zu_extent_node";
	int id = fault_arm(node);
	printk_capture cap;
	EXPECT_EQ(extent_add(em, 2, 20), nullptr);
	EXPECT_EQ(fault_fired_rule(id), 1u);
	EXPECT_EQ(cap.count("tav: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(struct extent_node)) +
			    "\n"),
		  1u);
	EXPECT_EQ(keys(), std::vector<u64>{ 1 });
	EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), 1);

	fault_rule map;
	map.site = "init_extent_map";
	id = fault_arm(map);
	struct extent_map *untouched = (struct extent_map *)0x1234, *out = untouched;
	EXPECT_EQ(init_extent_map(&out), 0);
	EXPECT_EQ(fault_fired_rule(id), 1u);
	EXPECT_EQ(out, untouched);
}

// Adders on disjoint keys, searchers (in interrupt context, as completions would be) racing them.
TEST_F(extent_test, ConcurrentAddsAndSearches)
{
	TAV_TEST_SEED(seed);
	constexpr int adders = 4;
	constexpr u64 per = 4000;
	std::vector<std::thread> pool;
	std::vector<int> bad(adders + 2, 0);
	for (int t = 0; t < adders; t++)
		pool.emplace_back([&, t] {
			for (u64 i = 0; i < per; i++) {
				u64 k = i * adders + t;
				struct extent_node *en = extent_add(em, k, ~k);
				if (!en || en->key != k)
					bad[t]++;
				if (extent_search(em, k) != en)
					bad[t]++;
			}
		});
	for (int t = adders; t < adders + 2; t++)
		pool.emplace_back([&, t] {
			irq_context_scope irq;
			std::mt19937_64 r(seed + t);
			for (int i = 0; i < 20000; i++) {
				u64 k = r() % (per * adders);
				struct extent_node *en = extent_search(em, k);
				if (en && (en->key != k || en->value != ~k))
					bad[t]++;
			}
		});
	for (auto &th : pool)
		th.join();
	for (size_t t = 0; t < bad.size(); t++)
		EXPECT_EQ(bad[t], 0) << "thread " << t;

	std::vector<u64> ks = keys();
	ASSERT_EQ(ks.size(), per * adders);
	for (u64 i = 0; i < ks.size(); i++)
		ASSERT_EQ(ks[i], i);
	EXPECT_EQ(kmem_cache_live_objects(extent_node_slab), (long)(per * adders));
}

// The node cache is created at load and destroyed at unload, which may run twice.
TEST(extent_slabs, LifecycleIsRepeatable)
{
	mem_stats base = mem_stats_now();
	printk_capture cap;
	ASSERT_EQ(mem_caches_named("zu_extent_node"), 0);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ASSERT_EQ(extent_init_slabs(), 1);
		ASSERT_NE(extent_node_slab, nullptr);
		EXPECT_EQ(mem_caches_named("zu_extent_node"), 1);
		EXPECT_STREQ(kmem_cache_name(extent_node_slab), "zu_extent_node");
		EXPECT_EQ(kmem_cache_size(extent_node_slab), sizeof(struct extent_node));
		EXPECT_EQ(kmem_cache_flags(extent_node_slab), SLAB_RECLAIM_ACCOUNT);
		EXPECT_EQ(extent_init_slabs(), 1);
		EXPECT_EQ(mem_caches_named("zu_extent_node"), 1) << "a second init makes no second cache";

		extent_destory_slabs();
		EXPECT_EQ(extent_node_slab, nullptr);
		EXPECT_EQ(mem_caches_named("zu_extent_node"), 0);
		extent_destory_slabs();
		EXPECT_EQ(mem_stats_now().caches, base.caches);
	}
	EXPECT_TRUE(cap.texts().empty());

	fault_rule rule;
	rule.site = "extent_init_slabs";
	int id = fault_arm(rule);
	EXPECT_EQ(extent_init_slabs(), 0);
	EXPECT_EQ(fault_fired_rule(id), 1u);
	EXPECT_EQ(extent_node_slab, nullptr);
	EXPECT_EQ(mem_caches_named("zu_extent_node"), 0);
	EXPECT_EQ(cap.count("tav: ERROR: Failed to create extent_node slab!\n"), 1u);
	extent_destory_slabs();
}

} // namespace
