// The freeze window of a start: from just before the freeze to just after the thaw, as the
// start request reports it, on mounted sparse RAM disks from 64 MiB to 1 TiB; against the
// naive alternative of copying the whole device while it stays frozen.
//
// The kernel's coarse clock counts in jiffies (4 ms), so a window shorter than a jiffy is
// reported as 0. The same window is therefore also taken on the fine clock, from the entry of
// the freeze_bdev call that froze the device to the return of the thaw_bdev call that thawed
// it (the points the driver's own timestamps bracket); and the start call itself
// (session::start: the start request, the backing file opened, the IO thread lent and joined)
// is timed on the host's steady clock, an upper bound of both.
//
// The naive copy is measured on 64 MiB and 1 GiB (the source node read in 1 MiB pieces into a
// host file, every byte written); the larger devices are extrapolated linearly from 1 GiB.
#include <algorithm>
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "agent/reader.h"
#include "bench/harness.h"
#include "kernel/trace.h"

namespace bench {

namespace {

struct device_size {
	const char *tag;
	u64 bytes;
};

const device_size SIZES[] = {
	{"64m", 64ULL << 20}, {"1g", 1ULL << 30}, {"64g", 64ULL << 30}, {"1t", 1ULL << 40}};

void freeze_figures(void)
{
	if (!selected("freeze."))
		return;
	const std::string group = "freeze window: start on a mounted sparse RAM disk";
	agent_env env;
	if (!env.open("freeze"))
		return;
	const int reps = options().repetitions;
	double copy_ms_per_gib = 0; // from the largest device copied
	for (const device_size &d : SIZES) {
		agent_source src;
		if (!src.make(("benchfz" + std::string(d.tag)).c_str(), d.bytes))
			continue;
		std::vector<double> window, freeze, call, fine;
		std::string trouble;
		for (int r = 0; r < reps; r++) {
			std::string why;
			double t0 = now_seconds();
			auto s = start_snapshot(env, src, false, 64, &why);
			double t = now_seconds() - t0;
			if (!s) {
				trouble = why;
				break;
			}
			window.push_back((double)s->frozen_duration().count() / 1e6);
			struct freeze_trace ft = freeze_trace_of(src.dev);
			if (ft.freeze_start_ns && ft.thaw_end_ns > ft.freeze_start_ns)
				fine.push_back((double)(ft.thaw_end_ns - ft.freeze_start_ns) / 1e6);
			freeze.push_back((double)s->freeze_duration().count() / 1e6);
			call.push_back(t * 1e3);
			agent::status st = s->stop();
			if (!st) {
				trouble = st.message();
				break;
			}
		}
		if (!trouble.empty())
			progress("bench: freeze.%s: %s", d.tag, trouble.c_str());

		std::string base = std::string("freeze.") + d.tag;
		bool copied = d.bytes <= (options().quick ? (64ULL << 20) : (1ULL << 30));
		std::string naive = base + (copied ? ".naive_copy" : ".naive_copy_extrapolated");
		double naive_ms = 0;
		int naive_reps = 0;
		if (copied) {
			std::vector<double> c;
			const std::string image = env.dir + "/naive.img";
			agent::copy_options co;
			co.sparse = false;
			int n = d.bytes >= (1ULL << 30) ? std::min(reps, 3) : reps;
			for (int r = 0; r < n; r++) {
				double t0 = now_seconds();
				auto st = agent::copy_device(src.node, image, co);
				double t = now_seconds() - t0;
				remove_host_file(image);
				if (!st) {
					progress("bench: %s: %s", naive.c_str(), st.message().c_str());
					break;
				}
				c.push_back(t * 1e3);
			}
			naive_ms = median(c);
			naive_reps = (int)c.size();
			copy_ms_per_gib = naive_ms / ((double)d.bytes / (1ULL << 30));
		} else {
			naive_ms = copy_ms_per_gib * ((double)d.bytes / (1ULL << 30));
			naive_reps = 0;
		}
		add_figure(group, naive, naive_ms, copied ? "ms" : "ms (extrapolated)", naive_reps, "",
			   copied ? "copy of the whole device, source node -> host file"
				  : "linear from the largest device copied");
		add_figure(group, base + ".window", median(window), "ms", (int)window.size(), naive,
			   "reply: just before the freeze to just after the thaw (jiffy clock)" +
				   (trouble.empty() ? std::string() : "; " + trouble));
		add_figure(group, base + ".freeze", median(freeze), "ms", (int)freeze.size(), "",
			   "reply: the freeze itself (jiffy clock)");
		char spread[96];
		snprintf(spread, sizeof(spread), "freeze_bdev entry to thaw_bdev return (ns clock); max %.3f ms",
			 fine.empty() ? 0.0 : *std::max_element(fine.begin(), fine.end()));
		add_figure(group, base + ".window_fine", median(fine), "ms", (int)fine.size(), naive, spread);
		add_figure(group, base + ".start_call", median(call), "ms", (int)call.size(), naive,
			   "host clock around session::start (request + lent thread)");
		progress("bench: freeze.%s: window %.3f (fine %.3f), start call %.3f, naive %.1f ms", d.tag,
			 median(window), median(fine), median(call), naive_ms);
	}
}

} // namespace

BENCH_SCENARIO("freeze", 41, freeze_figures);

} // namespace bench
