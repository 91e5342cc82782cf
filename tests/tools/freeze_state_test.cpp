// The state of the files at a freeze, told from the workload's record: which snapshots are a
// state the files had at one instant of the start call, and which are not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/tavctl/workload.h"

namespace {

using namespace tavctl;

// The start call ran from 100 to 200.
constexpr freeze_window window{100, 200};

file_op op(int64_t begin, int64_t end, std::optional<u64> contents)
{
	return file_op{begin, end, contents.has_value(), contents.value_or(0)};
}

struct freeze_case {
	const char *name;
	workload_record rec;
	ext4_digest_map static_files;
	ext4_digest_map found;
	bool ok;
	const char *problem; // a part of the first problem line when not ok
};

workload_record record(std::vector<std::pair<std::string, std::vector<file_op>>> files)
{
	workload_record r;
	for (auto &f : files)
		r.files[f.first].ops = f.second;
	return r;
}

std::vector<freeze_case> cases()
{
	// /f: made at 10-20 with contents 1; rewritten to 2 late (300-310) or during the start (150-250).
	auto late = record({{"/f", {op(10, 20, 1), op(300, 310, 2)}}});
	auto during = record({{"/f", {op(10, 20, 1), op(150, 250, 2)}}});
	auto deleted = record({{"/f", {op(10, 20, 1), op(30, 40, std::nullopt)}}});
	auto made_late = record({{"/f", {op(300, 310, 1)}}});
	// Inside the start call, /f was rewritten (110-120) and only then /g (130-140): no instant
	// holds /g's change without /f's.
	auto ordered = record({{"/f", {op(10, 20, 1), op(110, 120, 2)}}, {"/g", {op(10, 20, 7), op(130, 140, 8)}}});
	const ext4_digest_map none;
	const ext4_digest_map stat = {{"/etc/conf", 99}};
	return {
		{"done before the start", late, none, {{"/f", 1}}, true, ""},
		{"begun after the start", late, none, {{"/f", 2}}, false, "/f: 0000000000000002 in the snapshot"},
		{"overlapping, not yet done", during, none, {{"/f", 1}}, true, ""},
		{"overlapping, done", during, none, {{"/f", 2}}, true, ""},
		{"contents no state had", during, none, {{"/f", 3}}, false, "not any of the 2 states"},
		{"deleted before the start", deleted, none, {}, true, ""},
		{"deleted file still there", deleted, none, {{"/f", 1}}, false, "/f: 0000000000000001 in the snapshot"},
		{"made after the start", made_late, none, {}, true, ""},
		{"made after the start, present", made_late, none, {{"/f", 1}}, false, "/f"},
		{"lost file", late, none, {}, false, "/f: absent in the snapshot"},
		{"one instant: both", ordered, none, {{"/f", 2}, {"/g", 8}}, true, ""},
		{"one instant: the first only", ordered, none, {{"/f", 2}, {"/g", 7}}, true, ""},
		{"one instant: neither", ordered, none, {{"/f", 1}, {"/g", 7}}, true, ""},
		{"the later without the earlier", ordered, none, {{"/f", 1}, {"/g", 8}}, false, "not one instant"},
		{"untouched file as it was", late, stat, {{"/f", 1}, {"/etc/conf", 99}}, true, ""},
		{"untouched file changed", late, stat, {{"/f", 1}, {"/etc/conf", 98}}, false, "/etc/conf: contents differ"},
		{"untouched file lost", late, stat, {{"/f", 1}}, false, "/etc/conf: missing"},
		{"a file nobody made", late, stat, {{"/f", 1}, {"/etc/conf", 99}, {"/x", 5}}, false, "/x: not expected"},
	};
}

TEST(StateAtFreeze, SnapshotsOfOneInstantPassAndOthersAreCaught)
{
	for (const freeze_case &c : cases()) {
		SCOPED_TRACE(c.name);
		state_check got = check_state_at_freeze(c.rec, c.static_files, window, c.found);
		EXPECT_EQ(got.ok, c.ok);
		EXPECT_EQ(got.problem_count == 0, c.ok);
		if (c.ok) {
			// What passes is what the files held at the freeze.
			EXPECT_EQ(got.expected, c.found);
		} else {
			ASSERT_FALSE(got.problems.empty());
			EXPECT_NE(got.problems[0].find(c.problem), std::string::npos) << got.problems[0];
		}
	}
}

TEST(StateAtFreeze, WhatAFailedFileShouldHoldIsItsStateBeforeTheStart)
{
	auto rec = record({{"/f", {op(10, 20, 1), op(150, 250, 2), op(400, 410, 3)}}, {"/g", {op(10, 20, 5)}}});
	state_check got = check_state_at_freeze(rec, {}, window, {{"/f", 3}});
	EXPECT_FALSE(got.ok);
	EXPECT_EQ(got.problem_count, 2u) << "/f holds a later state, /g is missing";
	EXPECT_EQ(got.expected, (ext4_digest_map{{"/f", 1}, {"/g", 5}}));
	EXPECT_EQ(got.in_window, 1u);
}

TEST(StateAtFreeze, ProblemLinesStopAtTheLimitButAllAreCounted)
{
	workload_record rec;
	ext4_digest_map found;
	for (int i = 0; i < 20; i++) {
		std::string p = "/f" + std::to_string(i);
		rec.files[p].ops = {op(10, 20, 1)};
		found[p] = 2;
	}
	state_check got = check_state_at_freeze(rec, {}, window, found, 5);
	EXPECT_EQ(got.problems.size(), 5u);
	EXPECT_EQ(got.problem_count, 20u);
}

} // namespace
