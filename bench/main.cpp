// tav_bench: runs every scenario and micro figure and prints the report.
//
//   tav_bench [--reps=N] [--max-pairs=N] [--quick] [--filter=TEXT] [--json=PATH] [--benchmark_...]
//
// --filter keeps the figures whose name contains TEXT; --benchmark_ flags go to Google Benchmark.
//
// Every scenario starts from a clean machine: no session listed, no change-tracking record, no
// change record queued. A scenario that finds any of them is not run (its figures would carry
// another's work) and the run fails; so a figure measures the same with and without --filter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

#include "kernel/sched.h"
#include "machine/disks.h"
#include "testbed/probe.h"

namespace {

void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [--reps=N] [--max-pairs=N] [--quick] [--filter=TEXT] [--json=PATH] [--benchmark_...]\n",
		prog);
}

std::string leftover_text(const testbed::leftovers &l)
{
	return std::to_string(l.sessions) + " session(s), " + std::to_string(l.records) +
	       " change-tracking record(s), " + std::to_string(l.queued_changes) + " queued change record(s)";
}

} // namespace

int main(int argc, char **argv)
{
	bench::run_options &o = bench::mutable_options();
	std::vector<char *> gb_args = {argv[0]};
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (!strncmp(a, "--reps=", 7)) {
			o.repetitions = atoi(a + 7);
		} else if (!strncmp(a, "--max-pairs=", 12)) {
			o.max_pairs = atoi(a + 12);
		} else if (!strcmp(a, "--quick")) {
			o.quick = true;
		} else if (!strncmp(a, "--filter=", 9)) {
			o.filter = a + 9;
		} else if (!strncmp(a, "--json=", 7)) {
			o.json_path = a + 7;
		} else if (!strncmp(a, "--benchmark_", 12)) {
			gb_args.push_back(argv[i]);
		} else {
			usage(argv[0]);
			return 2;
		}
	}
	if (o.quick && o.repetitions > 3)
		o.repetitions = 3;
	if (o.repetitions < 1)
		o.repetitions = 1;
	int gb_argc = (int)gb_args.size();
	benchmark::Initialize(&gb_argc, gb_args.data());

	// The main thread becomes a task of the machine here, before any work.
	(void)current;
	double t0 = bench::now_seconds();
	const char *previous = "the start";
	for (const bench::scenario &s : bench::scenarios()) {
		testbed::leftovers l = testbed::probe_leftovers();
		if (!l.clean()) {
			bench::fail(std::string(s.name) + ": not run: the machine holds " + leftover_text(l) + " left by " +
				    previous);
			continue;
		}
		double load[3] = {0, 0, 0};
		(void)getloadavg(load, 3);
		bench::progress("bench: -- %s (load average %.2f)", s.name, load[0]);
		s.fn();
		previous = s.name;
	}
	testbed::leftovers l = testbed::probe_leftovers();
	if (!l.clean())
		bench::fail(std::string("the end: the machine holds ") + leftover_text(l) + " left by " + previous);
	bench::env_module_unload();
	disk_destroy_all();
	bench::print_report(bench::now_seconds() - t0);
	return bench::figures().empty() || !bench::failures().empty() ? 1 : 0;
}
