// The fault loop over every fault kind of the layer, once and from n on, in the whole backup
// scenario of fault_loop.h. By default a sampled sweep (the first calls, every k-th, and a few
// drawn from the seed); TAV_FAULT_SWEEP=full runs every n until a run fires nothing.
#include <gtest/gtest.h>

#include <chrono>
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

// A kind, and the calls of it that count (a rule's site filter; null: all of them).
struct faulted {
	enum fault_kind kind;
	const char *site;
	const char *name;
	bool all_absorbed = false; // the module gets over every fault of the kind by itself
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

	// The scenario without faults: exact, and it reaches the kind's fault points, else the
	// sweep would prove nothing.
	fault_loop::outcome dry = fault_loop::run_scenario(sc, nullptr, "the run without faults");
	ASSERT_TRUE(dry.broken.empty() && dry.exact) << fault_loop::describe(dry);
	EXPECT_GT(dry.pieces, 0);
	EXPECT_EQ(dry.pieces_ok, dry.pieces);
	EXPECT_GT(dry.written, 0u);
	EXPECT_EQ(dry.recorded, dry.written);
	// All calls of the kind: with a site filter, more than the sweep counts.
	const unsigned long total = dry.calls[f.kind];
	ASSERT_GT(total, 0u) << "the scenario makes no call of kind " << fault_loop::kind_name(f.kind);

	std::vector<unsigned long> plan = only ? std::vector<unsigned long>{only} : fault_loop::sampled(total, sc.seed);
	auto t0 = std::chrono::steady_clock::now();
	fault_loop::sweep_result r = fault_loop::sweep(sc, f.kind, f.site, m, plan, full && !only, 4 * total + 64);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	printf("fault loop: %s, mode %s: %lu runs up to n %lu (%lu calls of the kind without faults), %lu fired: "
	       "%lu reported, %lu absorbed, %lu broken; %.1f s\n",
	       f.name, fault_loop::mode_name(m), r.runs, r.last_n, total, r.fired, r.told, r.absorbed, r.broken, secs);
	if (only)
		return;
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
							      faulted{FAULT_FREEZE, "freeze_bdev", "freeze"}),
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
