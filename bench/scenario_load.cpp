// Writes under load: many writer tasks on many devices, each device under a session of its own
// with a lent IO thread writing a real backing file, against the same writers with no session;
// and one session whose device is change-tracked, with the agent's change-record drainer
// running beside its writers against none running.
//
// Every device has 8 writer tasks writing 4 KiB blocks through the mount, each a first write of
// its block under the session (every writer has its own blocks of the device's region, in a
// random order), so that every write waits for its copy. A pass ends when every writer is done
// or when its time is up, whichever comes first, so that a pass stays short on a slow or small
// machine; the figure is the writes done over the time they took, summed over all writers. With
// more writer tasks than processors, the writers that wait for their copies compete for the
// processors with what would end that wait (the disks' completion threads and the IO threads),
// which the ratios below show.
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "agent/drainer.h"
#include "bench/bench_env.h"
#include "bench/harness.h"
#include "kernel/sched.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/process.h"

namespace bench {

namespace {

const unsigned int BLK = 4096;
const unsigned int WRITERS = 8; // per device
const unsigned int SESSION_COUNTS[] = {1, 4, 16};
const unsigned int MAX_DEVICES = 16;

// Writes of one pass, shared out among all writers of all devices, and the time a pass may take.
u64 pass_writes() { return options().quick ? 32768 : 131072; }
double pass_seconds() { return options().quick ? 1.0 : 2.0; }

// The blocks writer w of a device writes, in its order: every WRITERS-th block of the region
// from w on, shuffled.
std::vector<u64> writer_blocks(u64 region_blocks, unsigned int w, u64 seed)
{
	std::vector<u64> b;
	for (u64 i = w; i < region_blocks; i += WRITERS)
		b.push_back(i);
	std::mt19937_64 rng(seed);
	std::shuffle(b.begin(), b.end(), rng);
	return b;
}

struct pass_state {
	std::atomic<int> ready{0};
	std::atomic<int> failed{0};
	std::atomic<u64> writes{0};
	std::atomic<bool> go{false};
	double deadline = 0; // set before go
	std::atomic<double> last_end{0};
};

int writer_main(struct machine_mount *mnt, const std::vector<u64> *blocks, pass_state *st)
{
	std::vector<char> buf(BLK, (char)(0x30 + (blocks->empty() ? 0 : (*blocks)[0] % 64)));
	st->ready.fetch_add(1);
	while (!st->go.load(std::memory_order_acquire))
		schedule_timeout_uninterruptible(1);
	const double deadline = st->deadline;
	u64 n = 0;
	for (u64 blk : *blocks) {
		if (mount_write(mnt, (loff_t)(blk * BLK), buf.data(), BLK) != (ssize_t)BLK) {
			st->failed.fetch_add(1);
			break;
		}
		n++;
		// The clock is read every few writes only: a write is a few microseconds.
		if ((n & 15) == 0 && now_seconds() >= deadline)
			break;
	}
	double end = now_seconds();
	double prev = st->last_end.load();
	while (prev < end && !st->last_end.compare_exchange_weak(prev, end)) {
	}
	st->writes.fetch_add(n);
	return 0;
}

// Runs WRITERS writer tasks on each of the first devices of srcs; writes/s, or negative on a
// failed write.
double timed_pass(std::vector<std::unique_ptr<agent_source>> &srcs, unsigned int devices,
		  const std::vector<std::vector<std::vector<u64>>> &plans)
{
	pass_state st;
	std::vector<sim_task> tasks;
	for (unsigned int d = 0; d < devices; d++)
		for (unsigned int w = 0; w < WRITERS; w++) {
			struct machine_mount *mnt = srcs[d]->mnt;
			const std::vector<u64> *blocks = &plans[d][w];
			tasks.push_back(spawn_thread([mnt, blocks, &st] { return writer_main(mnt, blocks, &st); },
						     "load_writer"));
			if (!tasks.back()) {
				tasks.pop_back();
				st.failed.fetch_add(1);
				break;
			}
		}
	while (st.ready.load() < (int)tasks.size())
		schedule_timeout_uninterruptible(1);
	double start = now_seconds();
	st.deadline = start + pass_seconds();
	st.go.store(true, std::memory_order_release);
	for (sim_task &t : tasks)
		t.wait();
	if (st.failed.load() || tasks.size() != (size_t)devices * WRITERS)
		return -1;
	double took = st.last_end.load() - start;
	return took > 0 ? (double)st.writes.load() / took : -1;
}

struct session_set {
	std::vector<std::unique_ptr<agent::session>> s;
	std::string trouble;

	bool start(agent_env &env, std::vector<std::unique_ptr<agent_source>> &srcs, unsigned int devices,
		   bool tracking)
	{
		for (unsigned int d = 0; d < devices; d++) {
			std::string why;
			auto one = start_snapshot(env, *srcs[d], tracking, 64, &why);
			if (!one) {
				trouble = "session start: " + why;
				return false;
			}
			s.push_back(std::move(one));
		}
		return true;
	}
	// Stops every session; false (with trouble) when one failed or could not stop cleanly.
	bool stop()
	{
		for (auto &one : s) {
			auto err = one->ctl().session_error(one->id());
			std::string e = err ? *err : err.message();
			agent::status st = one->stop();
			if (trouble.empty() && !e.empty())
				trouble = "session error: " + e;
			if (trouble.empty() && !st)
				trouble = "session stop: " + st.message();
		}
		s.clear();
		return trouble.empty();
	}
};

std::string case_name(unsigned int sessions) { return "load.s" + std::to_string(sessions) + "x8"; }
const char *const TRACKED = "load.s1x8.tracked";
const char *const VERSUS = "load.s16x8.vs_s1x8";

// True when a figure of the scenario passes the filter.
bool any_selected(void)
{
	for (unsigned int n : SESSION_COUNTS)
		if (selected(case_name(n) + ".none") || selected(case_name(n) + ".session"))
			return true;
	return selected(TRACKED + std::string(".drainer")) || selected(VERSUS);
}

struct load_case {
	std::vector<double> none, session;
};

void load_figures(void)
{
	const std::string group = "load: 8 writer tasks per device, 4 KiB first writes through the mount";
	agent_env env;
	if (!env.open("load"))
		return;
	const u64 total = pass_writes();
	// The session figures use devices 0 .. n-1; device 0 takes a whole pass of the one-session
	// case. The change-tracked figures have a device of their own: tracking, once started,
	// stays on its device for the module's life and would cost the other figures a record a
	// write.
	std::vector<std::unique_ptr<agent_source>> srcs;
	std::vector<u64> region(MAX_DEVICES + 1, 0);
	for (unsigned int n : SESSION_COUNTS)
		for (unsigned int d = 0; d < n; d++)
			region[d] = std::max<u64>(region[d], total / n);
	region[MAX_DEVICES] = total;
	for (unsigned int d = 0; d <= MAX_DEVICES; d++) {
		auto src = std::make_unique<agent_source>();
		std::string name = d < MAX_DEVICES ? "benchld" + std::to_string(d) : std::string("benchldt");
		// Filled once, so that no pass pays for the RAM disk's first touch of a page.
		if (!src->make(name.c_str(), region[d] * BLK + (1 << 20)) || !src->fill(0, region[d] * BLK, d))
			return;
		srcs.push_back(std::move(src));
	}
	auto plans_for = [&](unsigned int devices, u64 per_device, u64 seed) {
		std::vector<std::vector<std::vector<u64>>> plans(devices);
		for (unsigned int d = 0; d < devices; d++)
			for (unsigned int w = 0; w < WRITERS; w++)
				plans[d].push_back(writer_blocks(per_device, w, seed + d * WRITERS + w));
		return plans;
	};

	std::vector<load_case> cases(std::size(SESSION_COUNTS));
	std::vector<double> tracked, drained;
	std::string trouble;
	auto record = [&](std::vector<double> &into, double v) {
		if (v > 0)
			into.push_back(v);
		else if (trouble.empty())
			trouble = "a write failed";
	};
	for (int r = 0; r < options().repetitions && trouble.empty(); r++) {
		for (size_t c = 0; c < std::size(SESSION_COUNTS) && trouble.empty(); c++) {
			unsigned int n = SESSION_COUNTS[c];
			if (!selected(case_name(n) + ".none") && !selected(case_name(n) + ".session") && !selected(VERSUS))
				continue;
			auto plans = plans_for(n, total / n, 1000 * (u64)r + 77);
			// The plain pass goes first in even repetitions and last in odd ones.
			if (r % 2 == 0)
				record(cases[c].none, timed_pass(srcs, n, plans));
			session_set ss;
			if (ss.start(env, srcs, n, false))
				record(cases[c].session, timed_pass(srcs, n, plans));
			if (!ss.stop() && trouble.empty())
				trouble = ss.trouble;
			if (r % 2 == 1)
				record(cases[c].none, timed_pass(srcs, n, plans));
		}
		if (!selected(TRACKED + std::string(".drainer")))
			continue;
		// The tracked device, with and without the drainer, in alternating order.
		std::vector<std::unique_ptr<agent_source>> t;
		t.push_back(std::move(srcs[MAX_DEVICES]));
		auto plans = plans_for(1, total, 1000 * (u64)r + 99);
		for (int k = 0; k < 2 && trouble.empty(); k++) {
			bool with_drainer = (k + r) % 2 == 0;
			std::unique_ptr<agent::change_drainer> dr;
			if (with_drainer) {
				auto d = agent::change_drainer::start();
				if (!d) {
					trouble = "drainer: " + d.message();
					break;
				}
				dr = std::move(*d);
			}
			session_set ss;
			if (ss.start(env, t, 1, true))
				record(with_drainer ? drained : tracked, timed_pass(t, 1, plans));
			if (!ss.stop() && trouble.empty())
				trouble = ss.trouble;
			// The records of a pass without the drainer are taken after it, untimed.
			if (!dr) {
				auto d = agent::change_drainer::start();
				if (d)
					dr = std::move(*d);
			}
			if (dr) {
				agent::status st = dr->stop();
				if (!st && trouble.empty())
					trouble = "drainer: " + st.message();
			}
		}
		srcs[MAX_DEVICES] = std::move(t[0]);
	}
	if (!trouble.empty())
		progress("bench: load: %s", trouble.c_str());
	const std::string note = trouble.empty() ? "" : "; " + trouble;

	auto rate_note = [](double v) {
		char b[64];
		snprintf(b, sizeof(b), "%.0f MiB/s", v * BLK / (1 << 20));
		return std::string(b);
	};
	// Ratios are medians of the repetitions' pairs (each pair taken one after the other).
	std::vector<spread> ratio(std::size(SESSION_COUNTS));
	for (size_t c = 0; c < std::size(SESSION_COUNTS); c++) {
		std::string base = case_name(SESSION_COUNTS[c]);
		if (cases[c].none.empty())
			continue;
		double mn = median(cases[c].none), ms = median(cases[c].session);
		ratio[c] = paired_ratios(cases[c].session, cases[c].none);
		add_figure(group, base + ".none", mn, "writes/s", (int)cases[c].none.size(), "",
			   std::to_string(SESSION_COUNTS[c] * WRITERS) + " writers, no session, " + rate_note(mn));
		figure f;
		f.group = group;
		f.name = base + ".session";
		f.value = ms;
		f.unit = "writes/s";
		f.repetitions = (int)cases[c].session.size();
		f.ratio_to = base + ".none";
		f.note = std::to_string(SESSION_COUNTS[c]) + " session(s), " + rate_note(ms) + note;
		set_paired_ratio(f, ratio[c]);
		add_figure(f);
		progress("bench: %s: none %.0f, sessions %.0f writes/s (%.3fx)", base.c_str(), mn, ms, ratio[c].median);
	}
	// How the sessions' cost grows from one session of 8 writers to 16: the 16x8 ratio over the
	// 1x8 ratio (1: no worse under load; the target is no worse than half).
	const double r1 = ratio[0].median, r16 = ratio[2].median;
	if (r1 > 0 && r16 > 0) {
		figure g;
		g.group = group;
		g.name = VERSUS;
		g.value = r16 / r1;
		g.unit = "x";
		g.repetitions = ratio[2].n;
		g.note = "the 16-session ratio over the 1-session ratio, target >= 0.5";
		add_figure(g);
	}
	if (tracked.empty() && drained.empty()) {
		progress("bench: load: 16x8 ratio %.3f over 1x8 ratio %.3f", r16, r1);
		return;
	}

	double mt = median(tracked), md = median(drained);
	add_figure(group, "load.s1x8.tracked", mt, "writes/s", (int)tracked.size(), "",
		   "change-tracked session, records taken after the pass, " + rate_note(mt));
	figure h;
	h.group = group;
	h.name = "load.s1x8.tracked.drainer";
	h.value = md;
	h.unit = "writes/s";
	h.repetitions = (int)drained.size();
	h.ratio_to = "load.s1x8.tracked";
	h.note = "change-tracked session, the drainer taking records meanwhile, " + rate_note(md) + note;
	spread dr = paired_ratios(drained, tracked);
	set_paired_ratio(h, dr, 0.8);
	add_figure(h);
	progress("bench: load: 16x8 ratio %.3f over 1x8 ratio %.3f; drainer %.0f against %.0f writes/s (%.3fx)", r16,
		 r1, md, mt, dr.median);
}

void load_scenario(void)
{
	if (!any_selected())
		return;
	load_figures();
	// The change-tracked device's record stays on the module's list until unload: the next
	// scenario starts from a clean machine.
	env_module_unload();
}

} // namespace

BENCH_SCENARIO("load", 60, load_scenario);

} // namespace bench
