// Fault rules aimed at one operation, rules that delay instead of failing, and the count of the
// calls a rule matches.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "kernel/fault.h"

namespace {

struct FaultRule : ::testing::Test {
	void SetUp() override { fault_reset(); }
	void TearDown() override { fault_reset(); }
};

// The calls of one small sequence, each with its operation (-1: none given).
const std::vector<int> g_ops = {0, 1, -1, 2, 1, 0, 1};

struct op_case {
	int op;
	std::vector<int> failed; // indexes into g_ops that the persistent rule fails
};

TEST_F(FaultRule, AnOperationFilterMatchesOnlyCallsOfThatOperation)
{
	const op_case cases[] = {
		{-1, {0, 1, 2, 3, 4, 5, 6}},
		{0, {0, 5}},
		{1, {1, 4, 6}},
		{2, {3}},
		{3, {}},
	};
	for (const op_case &c : cases) {
		fault_reset();
		struct fault_rule r;
		r.kind = FAULT_BIO;
		r.persistent = true;
		r.op = c.op;
		int id = fault_arm(r);
		std::vector<int> failed;
		for (size_t i = 0; i < g_ops.size(); i++) {
			int err = should_fail(FAULT_BIO, "disk", 0, nullptr, g_ops[i]);
			if (err) {
				EXPECT_EQ(err, -EIO);
				failed.push_back((int)i);
			}
		}
		EXPECT_EQ(failed, c.failed) << "op " << c.op;
		EXPECT_EQ(fault_seen_rule(id), c.failed.size()) << "op " << c.op;
		EXPECT_EQ(fault_fired(FAULT_BIO), c.failed.size()) << "op " << c.op;
	}
}

TEST_F(FaultRule, ADelayingRuleFiresWithoutFailing)
{
	struct fault_rule r;
	r.kind = FAULT_BIO;
	r.nth = 2;
	r.persistent = true;
	r.delay_us = 50;
	int id = fault_arm(r);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(should_fail(FAULT_BIO, "disk", 0, nullptr, 1), 0) << i;
	EXPECT_EQ(fault_fired_rule(id), 3u);
	EXPECT_EQ(fault_delayed(), 3u);
	EXPECT_EQ(fault_fired(FAULT_BIO), 0u);
	EXPECT_EQ(fault_fired_total(), 0u);
	EXPECT_EQ(fault_fired_site(id), "disk");

	// Behind a delaying rule that fires, a failing one still counts the call but does not
	// decide it: the first rule that fires does.
	struct fault_rule f;
	f.kind = FAULT_BIO;
	int fid = fault_arm(f);
	EXPECT_EQ(should_fail(FAULT_BIO, "disk"), 0);
	EXPECT_EQ(fault_seen_rule(fid), 1u);
	EXPECT_EQ(fault_fired_rule(fid), 0u);
	EXPECT_EQ(fault_delayed(), 4u);
	fault_reset();
	EXPECT_EQ(fault_delayed(), 0u);
}

TEST_F(FaultRule, ARuleOutOfReachCountsTheCallsItMatches)
{
	struct fault_rule r;
	r.kind = FAULT_FGET;
	r.site = "/cow";
	r.nth = ULONG_MAX;
	int id = fault_arm(r);
	const char *paths[] = {"/tmp/a/cow.cow_1", "/dev/tavctl", "/tmp/a/cow.cow_1", ""};
	for (const char *p : paths)
		EXPECT_EQ(should_fail(FAULT_FGET, p), 0) << p;
	EXPECT_EQ(fault_seen_rule(id), 2u);
	EXPECT_EQ(fault_calls(FAULT_FGET), 4u);
	EXPECT_EQ(fault_fired_total(), 0u);

	// The kind's own error when the rule gives none.
	struct fault_rule now;
	now.kind = FAULT_FGET;
	fault_arm(now);
	EXPECT_EQ(should_fail(FAULT_FGET, "/dev/tavctl"), -EBADF);
}

} // namespace
