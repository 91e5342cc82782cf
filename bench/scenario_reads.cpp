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
	agent_env env;
	if (!env.open("reads"))
		return;
	agent_source src;
	if (!src.make("benchrd", 2 * len) || !src.fill(0, 2 * len, 1))
		return;
	auto buf = agent::user_mapping::map(PIECE);
	if (!buf) {
		progress("bench: read: %s", buf.message().c_str());
		return;
	}
	std::string why;
	auto s = start_snapshot(env, src, false, 64, &why);
	if (!s) {
		progress("bench: read: %s", why.c_str());
		return;
	}
	std::string trouble;
	if (!src.fill(len, len, 2))
		trouble = "overwrite failed";
	// One read of each range first, untimed: the backing file's pages and the read paths warm.
	timed_pread(src.node, *buf, 0, len, PIECE);
	timed_pread(s->device_node(), *buf, 0, len, PIECE);
	timed_pread(s->device_node(), *buf, len, len, PIECE);

	std::vector<double> t[3];
	for (int r = 0; r < options().repetitions && trouble.empty(); r++) {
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
	add_figure(group, "read.tav.untouched", m1, "ms", (int)t[1].size(), "read.source", rate(m1));
	add_figure(group, "read.tav.preserved", m2, "ms", (int)t[2].size(), "read.source", rate(m2));
	progress("bench: read: source %.2f, untouched %.2f, preserved %.2f ms", m0, m1, m2);
}

} // namespace

BENCH_SCENARIO("read", 40, read_figures);

} // namespace bench
