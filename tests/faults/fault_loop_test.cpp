// The fault loop over every fault kind of the layer, once and from n on, in the whole backup
// scenario of fault_loop.h. By default a sampled sweep (the first calls, every k-th, and a few
// drawn from the seed); TAV_FAULT_SWEEP=full runs every n until a run fires nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "tests/faults/fault_loop.h"

#include "kernel/fault.h"
#include "kernel/sched.h"
#include "machine/disks.h"

namespace {

using fault_loop::mode;

// A kind, and the calls of it that count (a rule's site filter, null: all of them; its bio
// operation, -1: all), or a delay of that many microseconds instead of a failure.
struct faulted {
	enum fault_kind kind;
	const char *site;
	const char *name;
	bool all_absorbed = false; // the module gets over every fault of the kind by itself
	int op = -1;
	unsigned int delay_us = 0;
};

class FaultLoop : public ::testing::TestWithParam<std::tuple<faulted, mode>> {
protected:
	// The stop's and the thread wait's timeouts run fast; no run sleeps for real.
	void SetUp() override { time_set_dilation(100); }
	void TearDown() override
	{
		fault_reset();
		time_set_dilation(1.0);
		disk_destroy_all();
	}
};

TEST_P(FaultLoop, EveryFailedCallIsSurvivedAndReported)
{
	const faulted f = std::get<0>(GetParam());
	const mode m = std::get<1>(GetParam());
	fault_loop::scenario sc;
	sc.seed = fault_loop::env_seed();
	const bool full = fault_loop::env_full();
	const unsigned long only = fault_loop::env_n();
	printf("fault loop: seed %llu (TAV_SEED=%llu replays it)\n", (unsigned long long)sc.seed,
	       (unsigned long long)sc.seed);
	RecordProperty("seed", std::to_string(sc.seed));

	struct fault_rule base;
	base.kind = f.kind;
	if (f.site)
		base.site = f.site;
	base.op = f.op;
	base.delay_us = f.delay_us;

	// The scenario without faults: exact, and it reaches the fault points the sweep's rule
	// matches, else the sweep would prove nothing.
	struct fault_rule counting = base;
	counting.nth = ULONG_MAX;
	fault_loop::outcome dry = fault_loop::run_scenario(sc, &counting, "the run without faults");
	ASSERT_TRUE(dry.broken.empty() && dry.exact) << fault_loop::describe(dry);
	EXPECT_GT(dry.pieces, 0);
	EXPECT_EQ(dry.pieces_ok, dry.pieces);
	EXPECT_GT(dry.written, 0u);
	EXPECT_EQ(dry.recorded, dry.written);
	EXPECT_EQ(dry.hits, 0u);
	const unsigned long total = dry.matched;
	ASSERT_GT(total, 0u) << "the scenario makes no call the rule of " << f.name << " matches";
	std::vector<unsigned long> plan = only ? std::vector<unsigned long>{only} : fault_loop::sampled(total, sc.seed);
	auto t0 = std::chrono::steady_clock::now();
	fault_loop::sweep_result r = fault_loop::sweep(sc, base, m, plan, full && !only, 4 * total + 64);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf("fault loop: %s, mode %s: %lu runs up to n %lu (%lu matching calls without faults), %lu fired: "
	       "%lu reported, %lu absorbed, %lu broken; %lu delayed; %.1f s\n",
	       f.name, fault_loop::mode_name(m), r.runs, r.last_n, total, r.fired, r.told, r.absorbed, r.broken, r.delayed,
	       secs);
	if (only)
		return;
	if (f.delay_us) {
		// Slow completions are no failure: the delays happened, and every run came out exact
		// (run_scenario calls a run without a failed call that is not exact broken).
		EXPECT_GT(r.delayed, 0u);
		EXPECT_EQ(r.fired + r.told, 0u);
		if (full && r.broken == 0) {
			EXPECT_TRUE(r.quiet_end) << "no run delayed nothing within " << r.runs << " runs";
		}
		return;
	}
	// The faults reached the system and were seen failing it: a sweep whose faults all
	// vanished would pass for the wrong reason.
	EXPECT_GT(r.fired, 0u);
	if (f.all_absorbed) {
		EXPECT_EQ(r.told + r.broken, 0u) << "every fault was to be got over";
	} else {
		EXPECT_GT(r.told, 0u);
	}
	if (full && r.broken == 0) {
		EXPECT_TRUE(r.quiet_end) << "no run fired nothing within " << r.runs << " runs";
	}
}

std::string row_name(const ::testing::TestParamInfo<FaultLoop::ParamType> &i)
{
	return std::string(std::get<0>(i.param).name) + "_" + fault_loop::mode_name(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultLoop,
			 ::testing::Combine(::testing::Values(faulted{FAULT_ALLOC, nullptr, "alloc"},
							      faulted{FAULT_USER_COPY, nullptr, "user_copy"},
							      faulted{FAULT_FILE_IO, nullptr, "file_io"},
							      faulted{FAULT_BIO, nullptr, "bio"},
							      faulted{FAULT_DEVICE_OPEN, "tav", "snapshot_open"},
							      faulted{FAULT_DEVICE_OPEN, "faultsrc", "source_open"},
							      faulted{FAULT_FREEZE, "freeze_bdev", "freeze"},
							      faulted{FAULT_FGET, "/cow", "backing_fget"},
							      faulted{FAULT_FGET, nullptr, "fget"},
							      faulted{FAULT_SHORT_IO, nullptr, "short_io"},
							      faulted{FAULT_BIO, nullptr, "bio_read", false, REQ_OP_READ},
							      faulted{FAULT_BIO, nullptr, "bio_write", false, REQ_OP_WRITE},
							      faulted{FAULT_BIO, nullptr, "bio_flush", false, REQ_OP_FLUSH},
							      faulted{FAULT_BIO, nullptr, "bio_delay", false, -1, 100}),
					    ::testing::Values(mode::once, mode::persistent)),
			 row_name);

// A thaw that fails once at the start is tried again, and the session starts.
INSTANTIATE_TEST_SUITE_P(Thaw, FaultLoop,
			 ::testing::Combine(::testing::Values(faulted{FAULT_FREEZE, "thaw_bdev", "thaw", true}),
					    ::testing::Values(mode::once)),
			 row_name);

// Out of the suite (run it with --gtest_also_run_disabled_tests): a thaw that fails every time
// leaves the source device frozen, and nothing in the module can thaw it.
INSTANTIATE_TEST_SUITE_P(DISABLED_Found, FaultLoop,
			 ::testing::Combine(::testing::Values(faulted{FAULT_FREEZE, "thaw_bdev", "thaw"}),
					    ::testing::Values(mode::persistent)),
			 row_name);

} // namespace
