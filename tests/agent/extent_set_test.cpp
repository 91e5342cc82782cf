// The extent set: inserts merge overlapping and touching extents into one sorted, disjoint
// representation; queries answer as a plain bitmap of the same units would.
#include <gtest/gtest.h>

#include "tests/support/seed.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "agent/extent_set.h"

namespace {

using agent::extent;
using agent::extent_set;

// Inserts in the order given, one at a time, so a case can choose which extents are already
// present when a later one arrives.
extent_set of(const std::vector<extent> &inserts)
{
	extent_set s;
	for (const extent &e : inserts)
		s.insert(e);
	return s;
}

TEST(ExtentSet, InsertsMergeIntoSortedDisjointExtents)
{
	constexpr uint64_t top = UINT64_MAX;
	// Each expected list is the state after the last insert. In "bridging many", {4, 28} covers
	// units 4 to 31: it overlaps the first extent at unit 4 and ends inside {30, 5}, so the union
	// runs from 0 to 34, which is {0, 35}. In the cut case, top - 5 + 100 would wrap around; the
	// count becomes 5 so that the exclusive end is top itself.
	struct {
		const char *name;
		std::vector<extent> inserts;
		std::vector<extent> expected;
	} cases[] = {
		{"disjoint, given out of order", {{20, 5}, {10, 5}}, {{10, 5}, {20, 5}}},
		{"overlapping from the left", {{15, 10}, {10, 10}}, {{10, 15}}},
		{"overlapping from the right", {{10, 10}, {15, 10}}, {{10, 15}}},
		{"touching on the right", {{10, 5}, {15, 5}}, {{10, 10}}},
		{"touching on the left", {{15, 5}, {10, 5}}, {{10, 10}}},
		{"one unit apart stays apart", {{10, 5}, {16, 5}}, {{10, 5}, {16, 5}}},
		{"contained", {{10, 20}, {15, 2}}, {{10, 20}}},
		{"containing several", {{12, 1}, {15, 2}, {20, 3}, {10, 20}}, {{10, 20}}},
		{"same extent twice", {{3, 3}, {3, 3}}, {{3, 3}}},
		{"same start, longer", {{3, 3}, {3, 9}}, {{3, 9}}},
		{"bridging a gap exactly", {{0, 5}, {10, 5}, {5, 5}}, {{0, 15}}},
		{"bridging many, ends inside the last", {{0, 5}, {10, 5}, {20, 5}, {30, 5}, {4, 28}}, {{0, 35}}},
		{"starting inside one, ending in a gap", {{0, 5}, {10, 5}, {20, 5}, {12, 6}}, {{0, 5}, {10, 8}, {20, 5}}},
		{"empty ranges add nothing", {{10, 0}, {0, 0}}, {}},
		{"cut at the end of the unit space", {{top - 5, 100}}, {{top - 5, 5}}},
		{"unit zero", {{1, 1}, {0, 1}}, {{0, 2}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		extent_set s = of(c.inserts);
		EXPECT_EQ(s.extents(), c.expected);
		// Summed from the expected extents, which are disjoint, so no unit is counted twice.
		uint64_t total = 0;
		for (const extent &e : c.expected)
			total += e.count;
		EXPECT_EQ(s.total(), total);
		EXPECT_EQ(s.size(), c.expected.size());
	}
}

TEST(ExtentSet, QueriesAnswerForEachUnitAndRange)
{
	// Units 10 to 19 and 30 to 34 are present; the gap between them is 20 to 29.
	extent_set s = of({{10, 10}, {30, 5}});
	// An overlap is clipped to the query: {15, 20} asks for units 15 to 34 and gets 15 to 19 and
	// 30 to 34. An empty query counts as covered even at unit 50, which is not in the set, and
	// overlaps nothing.
	struct {
		uint64_t start, count;
		bool covered;
		std::vector<extent> overlap;
	} cases[] = {
		{10, 10, true, {{10, 10}}},
		{12, 3, true, {{12, 3}}},
		{9, 2, false, {{10, 1}}},
		{19, 2, false, {{19, 1}}},
		{20, 10, false, {}},
		{15, 20, false, {{15, 5}, {30, 5}}},
		{0, 100, false, {{10, 10}, {30, 5}}},
		{34, 1, true, {{34, 1}}},
		{35, 1, false, {}},
		{50, 0, true, {}},
		{0, UINT64_MAX, false, {{10, 10}, {30, 5}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
		EXPECT_EQ(s.covers(c.start, c.count), c.covered);
		EXPECT_EQ(s.overlapping(c.start, c.count), c.overlap);
	}
	EXPECT_FALSE(s.contains(9));
	EXPECT_TRUE(s.contains(10));
	EXPECT_TRUE(s.contains(19));
	EXPECT_FALSE(s.contains(20));
	EXPECT_FALSE(extent_set().contains(0));

	// {20, 10} fills the gap exactly and joins both neighbours into units 10 to 34, while {40, 1}
	// stays apart because 35 to 39 are missing.
	extent_set t = of({{20, 10}, {40, 1}});
	s.insert(t);
	EXPECT_EQ(s.extents(), (std::vector<extent>{{10, 25}, {40, 1}}));
}

// Random inserts against a bitmap of the same units: after every insert the set's extents are
// exactly the bitmap's runs, and random queries agree with it.
TEST(ExtentSet, RandomInsertsMatchABitmapModel)
{
	TAV_TEST_SEED(seed, 20240611);
	std::mt19937_64 rng(seed);
	constexpr uint64_t units = 1500;
	std::vector<bool> model(units, false);
	extent_set s;
	// Lists the maximal runs of set units in ascending order, with j one past the run's end.
	// Comparing against it also catches touching extents left unmerged, which a unit-by-unit check
	// would miss.
	auto runs = [&]() {
		std::vector<extent> out;
		for (uint64_t i = 0; i < units;) {
			if (!model[i]) {
				i++;
				continue;
			}
			uint64_t j = i;
			while (j < units && model[j])
				j++;
			out.push_back({i, j - i});
			i = j;
		}
		return out;
	};
	for (int step = 0; step < 1200; step++) {
		uint64_t start = rng() % units;
		// Mostly short extents, so that gaps stay and merges of all kinds happen.
		uint64_t count = (rng() % 8 == 0) ? rng() % 60 : rng() % 6;
		// Keeps the model's indexes in bounds: start 1498 with count 5 becomes count 2. A count of
		// 0 is possible too and must change nothing.
		count = std::min(count, units - start);
		s.insert(start, count);
		for (uint64_t u = start; u < start + count; u++)
			model[u] = true;
		ASSERT_EQ(s.extents(), runs()) << "after inserting " << start << "+" << count << " at step " << step;

		uint64_t qs = rng() % units, qc = rng() % 40;
		qc = std::min(qc, units - qs);
		// Starts true so that an empty query expects to be covered, as in the table test.
		bool all = true;
		std::vector<extent> overlap;
		for (uint64_t u = qs; u < qs + qc; u++) {
			all = all && model[u];
			if (model[u]) {
				// A unit right after the last extent lengthens it; after a gap, a new extent of
				// one unit begins.
				if (!overlap.empty() && overlap.back().end() == u)
					overlap.back().count++;
				else
					overlap.push_back({u, 1});
			}
		}
		ASSERT_EQ(s.covers(qs, qc), all) << qs << "+" << qc;
		ASSERT_EQ(s.overlapping(qs, qc), overlap) << qs << "+" << qc;
		// Indexing a vector<bool> yields a proxy object, so the cast gives the comparison a plain
		// bool.
		ASSERT_EQ(s.contains(qs), (bool)model[qs]) << qs;
	}
	uint64_t total = 0;
	for (bool b : model)
		total += b;
	EXPECT_EQ(s.total(), total);
}

} // namespace
