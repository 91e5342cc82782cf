// Reads as a backup agent makes them: the source device through its own block node against the
// snapshot device /dev/tav<N>, for blocks the session never copied (read from the source
// underneath) and for blocks it preserved (served from the backing file by the lent IO thread).
//
// The source is a RAM disk of twice the read length, filled through its mount; the session
// starts, then the upper half is overwritten through the mount so that all its blocks are
// preserved. Every repetition reads the three ranges back to back, in a rotating order, in
// pieces of 1 MiB.
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "bench/harness.h"

namespace bench {

namespace {

const size_t PIECE = 1 << 20;

void read_figures(void)
{
	if (!selected("read."))
		return;
	const u64 len = options().quick ? 16ULL << 20 : 64ULL << 20;
	const std::string group = "reads: 1 MiB preads, agent process -> block node";
	snapshot_scene sc;
	if (!sc.make("reads", "benchrd", len, "read"))
		return;
	agent_source &src = sc.src;
	agent::user_mapping *buf = &sc.buf;
	auto &s = sc.s;
	std::string &trouble = sc.trouble;
	// One read of each range first, untimed: the backing file's pages and the read paths warm.
	timed_pread(src.node, *buf, 0, len, PIECE);
	timed_pread(s->device_node(), *buf, 0, len, PIECE);
	timed_pread(s->device_node(), *buf, len, len, PIECE);

	std::vector<double> t[3];
	const double target_untouched = 1.6, target_preserved = 2.0;
	for (int r = 0; r < max_pairs() && trouble.empty(); r++) {
		for (int k = 0; k < 3; k++) {
			int which = (k + r) % 3;
			double v;
			if (which == 0)
				v = timed_pread(src.node, *buf, 0, len, PIECE);
			else if (which == 1)
				v = timed_pread(s->device_node(), *buf, 0, len, PIECE);
			else
				v = timed_pread(s->device_node(), *buf, len, len, PIECE);
			if (v < 0) {
				trouble = "a read failed";
				break;
			}
			t[which].push_back(v * 1e3);
		}
		// Each repetition is a pair (source, snapshot device) for both ratios: more, while
		// either ratio's spread is wider than its target's margin.
		if (r + 1 >= min_pairs() && t[0].size() == t[2].size()) {
			spread u = paired_ratios(t[1], t[0]), p = paired_ratios(t[2], t[0]);
			if (decided(u, ratio_margin(target_untouched, u.median)) &&
			    decided(p, ratio_margin(target_preserved, p.median)))
				break;
		}
	}
	std::string err = *s->ctl().session_error(s->id());
	if (!err.empty())
		trouble = "session error: " + err;
	agent::status st = s->stop();
	if (!st)
		progress("bench: read: stop: %s", st.message().c_str());
	if (!trouble.empty())
		progress("bench: read: %s", trouble.c_str());

	const double mib = (double)len / (1 << 20);
	auto rate = [&](double ms) {
		char b[64];
		snprintf(b, sizeof(b), "%.0f MiB/s, %.0f MiB", ms > 0 ? mib / ms * 1e3 : 0.0, mib);
		return std::string(b) + (trouble.empty() ? "" : "; " + trouble);
	};
	double m0 = median(t[0]), m1 = median(t[1]), m2 = median(t[2]);
	add_figure(group, "read.source", m0, "ms", (int)t[0].size(), "", rate(m0));
	figure fu;
	fu.group = group;
	fu.name = "read.tav.untouched";
	fu.value = m1;
	fu.unit = "ms";
	fu.repetitions = (int)t[1].size();
	fu.ratio_to = "read.source";
	fu.note = rate(m1);
	set_paired_ratio(fu, paired_ratios(t[1], t[0]), target_untouched);
	add_figure(fu);
	figure fp = fu;
	fp.name = "read.tav.preserved";
	fp.value = m2;
	fp.repetitions = (int)t[2].size();
	fp.note = rate(m2);
	fp.fields.clear();
	set_paired_ratio(fp, paired_ratios(t[2], t[0]), target_preserved);
	add_figure(fp);
	progress("bench: read: source %.2f, untouched %.2f, preserved %.2f ms", m0, m1, m2);
}

} // namespace

BENCH_SCENARIO("read", 40, read_figures);

} // namespace bench
