// The host-call seam: interrupted calls are made again, failures arrive as kernel error numbers,
// and a fault rule stands in for the host without calling it.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "kernel/host_call.h"

#include "kernel/fault.h"

namespace {

// A host call that plays back a script of outcomes: a result >= 0, or -1 with that errno.
struct scripted_call {
	std::vector<std::pair<long, int>> script; // (result, errno)
	size_t calls = 0;

	long operator()()
	{
		auto [r, e] = script[calls < script.size() ? calls : script.size() - 1];
		calls++;
		errno = e;
		return r;
	}
};

TEST(HostCall, RetriesInterruptionsAndTranslatesFailures)
{
	struct row {
		const char *what;
		std::vector<std::pair<long, int>> script;
		long result;
		size_t calls;
	} rows[] = {
		{"success", {{7, 0}}, 7, 1},
		{"zero is a success", {{0, 0}}, 0, 1},
		{"interrupted twice, then done", {{-1, EINTR}, {-1, EINTR}, {12, 0}}, 12, 3},
		{"interrupted, then a real failure", {{-1, EINTR}, {-1, ENOSPC}}, -ENOSPC, 2},
		{"a failure is not retried", {{-1, EIO}, {5, 0}}, -EIO, 1},
		{"a failure without errno", {{-1, 0}}, -EIO, 1},
		{"an errno out of the kernel's range", {{-1, MAX_ERRNO + 1}}, -EIO, 1},
	};
	for (const row &r : rows) {
		scripted_call call{r.script};
		EXPECT_EQ(r.result, host_call([&] { return call(); })) << r.what;
		EXPECT_EQ(r.calls, call.calls) << r.what;
	}
}

TEST(HostCall, AFiredRuleStandsInForTheHostOncePerCall)
{
	fault_reset();
	fault_rule rule;
	rule.kind = FAULT_FILE_IO;
	rule.site = "/victim";
	rule.nth = 2;
	rule.error = -ENOSPC;
	int id = fault_arm(rule);
	scripted_call call{{{-1, EINTR}, {3, 0}}};
	auto make = [&](const char *site) { return host_call(FAULT_FILE_IO, site, [&] { return call(); }); };

	EXPECT_EQ(3, make("/dir/victim")) << "first matching call: the host answers (after a retry)";
	EXPECT_EQ(2u, call.calls);
	EXPECT_EQ(3, make("/dir/other")) << "another site is not matched";
	EXPECT_EQ(-ENOSPC, make("/dir/victim")) << "second matching call: the rule answers";
	EXPECT_EQ(3u, call.calls) << "the host was not called when the rule fired";
	EXPECT_EQ(1u, fault_fired_rule(id));
	// The fault point is asked once per call, not once per interrupted attempt.
	EXPECT_EQ(3u, fault_calls(FAULT_FILE_IO));
	fault_reset();
}

} // namespace
