// The backing-file window: how many file write calls the lent IO thread makes per MiB it
// preserves, and how fast it preserves, with a lent buffer of 64 blocks against one of 2 blocks
// (whose write window holds a single block: one pwrite per block).
//
// Each repetition starts a session on a filled RAM disk and overwrites the whole region
// sequentially through the mount in 1 MiB writes, so that every block is a first write whose
// copy goes to the backing file; a read of the last block through /dev/tav<N> then waits
// behind every queued copy (the IO thread's queue is strictly first in, first out). The time is
// from the first write to the end of that read; the calls are the backing file's host pwrite
// calls over the same span.
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "bench/harness.h"
#include "kernel/trace.h"

namespace bench {

namespace {

const unsigned int BUFFERS[] = {2, 64};

void window_figures(void)
{
	if (!selected("window."))
		return;
	const u64 len = options().quick ? 16ULL << 20 : 64ULL << 20;
	const double mib = (double)len / (1 << 20);
	const std::string group = "backing-file window: first writes preserved by the lent IO thread";
	agent_env env;
	if (!env.open("window"))
		return;
	agent_source src;
	if (!src.make("benchwin", len) || !src.fill(0, len, 5))
		return;
	auto buf = agent::user_mapping::map(4096);
	if (!buf) {
		progress("bench: window: %s", buf.message().c_str());
		return;
	}
	std::vector<double> ms[2], calls[2];
	std::string trouble;
	for (int r = 0; r < max_pairs() && trouble.empty(); r++) {
		for (int k = 0; k < 2 && trouble.empty(); k++) {
			int which = (k + r) % 2;
			std::string why;
			auto s = start_snapshot(env, src, false, BUFFERS[which], &why);
			if (!s) {
				trouble = why;
				break;
			}
			unsigned long c0 = path_write_calls(s->backing_path().c_str());
			double t0 = now_seconds();
			bool ok = src.fill(0, len, 6 + (unsigned int)r);
			ok = ok && timed_pread(s->device_node(), *buf, len - 4096, 4096, 4096) >= 0;
			double t = now_seconds() - t0;
			unsigned long c1 = path_write_calls(s->backing_path().c_str());
			std::string err = *s->ctl().session_error(s->id());
			agent::status st = s->stop();
			if (!ok || !err.empty() || !st) {
				trouble = !ok ? "a write or read failed" : !err.empty() ? "session error: " + err : st.message();
				break;
			}
			ms[which].push_back(t * 1e3 / mib);
			calls[which].push_back((double)(c1 - c0) / mib);
		}
		// Each repetition is a pair (2 blocks, 64 blocks); more while the time ratio is not known
		// to 5 % of itself.
		if (r + 1 >= min_pairs() && ms[0].size() == ms[1].size()) {
			spread q = paired_ratios(ms[1], ms[0]);
			if (decided(q, ratio_margin(0, q.median)))
				break;
		}
	}
	if (!trouble.empty())
		progress("bench: window: %s", trouble.c_str());
	auto rate = [&](double ms_per_mib) {
		char b[64];
		snprintf(b, sizeof(b), "%.0f MiB/s preserved, %.0f MiB", ms_per_mib > 0 ? 1e3 / ms_per_mib : 0.0, mib);
		return std::string(b) + (trouble.empty() ? "" : "; " + trouble);
	};
	double m2 = median(ms[0]), m64 = median(ms[1]);
	auto paired = [&](const char *name, double value, const char *unit, const std::vector<double> &v,
			  const std::vector<double> &base, const char *ratio_to, const std::string &note) {
		figure f;
		f.group = group;
		f.name = name;
		f.value = value;
		f.unit = unit;
		f.repetitions = (int)v.size();
		f.ratio_to = ratio_to ? ratio_to : "";
		f.note = note;
		if (ratio_to)
			set_paired_ratio(f, paired_ratios(v, base));
		add_figure(f);
	};
	paired("window.b2.calls", median(calls[0]), "calls/MiB", calls[0], calls[0], nullptr,
	       "lent buffer of 2 blocks: one pwrite per block");
	paired("window.b64.calls", median(calls[1]), "calls/MiB", calls[1], calls[0], "window.b2.calls",
	       "lent buffer of 64 blocks");
	paired("window.b2.time", m2, "ms/MiB", ms[0], ms[0], nullptr, rate(m2));
	paired("window.b64.time", m64, "ms/MiB", ms[1], ms[0], "window.b2.time", rate(m64));
	progress("bench: window: b2 %.3f ms/MiB %.0f calls/MiB, b64 %.3f ms/MiB %.0f calls/MiB", m2, median(calls[0]),
		 m64, median(calls[1]));
}

} // namespace

BENCH_SCENARIO("window", 43, window_figures);

} // namespace bench
