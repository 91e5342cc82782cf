// A steady writer on the source device while a backup reads the whole snapshot device, against
// the same writer alone: a backup's reads must leave the source's writers their pace.
//
// The source is a RAM disk, filled through its mount; the session starts and the upper half is
// overwritten, so that the snapshot has untouched blocks (forwarded to the source) and preserved
// ones (served by the lent IO thread). The writer writes 4 KiB blocks through the mount at a
// steady pace, at random places over the whole device: first writes that need a copy, writes
// that meet a block the reader has at the source, rewrites of preserved blocks. A pair is one
// full read of the snapshot device with the writer running (a backup's full copy of the device
// into an image file, with its default requests in flight), then the writer alone for as long as
// that read took. The ratio is the median over pairs of the writer's 99th percentile latency
// during the read over its 99th percentile alone; the figure also carries p50, max and the
// writer's rate on both sides.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/scenario_agent.h"

#include "agent/reader.h"
#include "bench/harness.h"
#include "machine/mount.h"
#include "machine/process.h"

namespace bench {

namespace {

const size_t PIECE = 1 << 20;
const unsigned int BLK = 4096;
// One write every this many microseconds when the writer keeps up: a database's pace, well
// below what the device takes, so that its latency is the device's and not its own backlog.
const unsigned int PACE_US = 250;

struct writer_run {
	std::vector<double> lat_ms; // one per write
	double seconds = 0;         // from the first write's start to the last's end
	bool failed = false;
};

struct writer_ctl {
	std::atomic<bool> go{false};
	std::atomic<bool> stop{false};
	std::atomic<bool> ready{false};
};

int steady_writer(struct machine_mount *mnt, u64 blocks, u64 seed, writer_ctl *ctl, writer_run *out)
{
	std::vector<char> buf(BLK, (char)(0x41 + seed % 32));
	std::mt19937_64 rng(seed);
	ctl->ready.store(true);
	while (!ctl->go.load(std::memory_order_acquire))
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	auto next = std::chrono::steady_clock::now();
	double t0 = now_seconds(), end = t0;
	while (!ctl->stop.load(std::memory_order_acquire)) {
		u64 blk = rng() % blocks;
		double a = now_seconds();
		if (mount_write(mnt, (loff_t)(blk * BLK), buf.data(), BLK) != (ssize_t)BLK) {
			out->failed = true;
			break;
		}
		end = now_seconds();
		out->lat_ms.push_back((end - a) * 1e3);
		// A steady pace: a late write does not make the next ones come faster.
		next += std::chrono::microseconds(PACE_US);
		auto now = std::chrono::steady_clock::now();
		if (next > now)
			std::this_thread::sleep_until(next);
		else
			next = now;
	}
	out->seconds = end - t0;
	return 0;
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = (size_t)std::min<double>((double)v.size() - 1, p / 100.0 * (double)(v.size() - 1) + 0.5);
	return v[i];
}

// Runs the writer until body returns; body's result (seconds, negative on failure) is passed
// back, and the writer's latencies land in *out.
template <typename Body> double with_writer(struct machine_mount *mnt, u64 blocks, u64 seed, writer_run *out, Body body)
{
	writer_ctl ctl;
	sim_task t = spawn_thread([=, &ctl] { return steady_writer(mnt, blocks, seed, &ctl, out); }, "steady_writer");
	if (!t)
		return -1;
	while (!ctl.ready.load())
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	ctl.go.store(true, std::memory_order_release);
	double r = body();
	ctl.stop.store(true, std::memory_order_release);
	t.wait();
	return out->failed ? -1 : r;
}

struct phase_figures {
	std::vector<double> p50, p99, max, rate;
	void add(const writer_run &w)
	{
		p50.push_back(percentile(w.lat_ms, 50));
		p99.push_back(percentile(w.lat_ms, 99));
		max.push_back(w.lat_ms.empty() ? 0 : *std::max_element(w.lat_ms.begin(), w.lat_ms.end()));
		rate.push_back(w.seconds > 0 ? (double)w.lat_ms.size() / w.seconds : 0);
	}
};

void writer_during_figures(void)
{
	if (!selected("read.tav.writer_during"))
		return;
	const u64 len = options().quick ? 32ULL << 20 : 256ULL << 20;
	const std::string group = "reads: a steady 4 KiB writer while the whole snapshot device is read";
	snapshot_scene sc;
	if (!sc.make("during", "benchdur", len, "writer_during"))
		return;
	agent_env &env = sc.env;
	agent_source &src = sc.src;
	agent::user_mapping *buf = &sc.buf;
	auto &s = sc.s;
	std::string &trouble = sc.trouble;
	timed_pread(s->device_node(), *buf, 0, 2 * len, PIECE);

	const u64 blocks = 2 * len / BLK;
	const std::string image = env.dir + "/image";
	phase_figures during, alone;
	std::vector<double> read_ms;
	const double target = 2.0;
	for (int r = 0; r < max_pairs() && trouble.empty(); r++) {
		writer_run wd, wa;
		double took = with_writer(src.mnt, blocks, 2 * (u64)r + 1, &wd, [&] {
			double t0 = now_seconds();
			auto c = agent::copy_device(s->device_node(), image);
			if (!c) {
				progress("bench: writer_during: %s", c.message().c_str());
				return -1.0;
			}
			return now_seconds() - t0;
		});
		remove_host_file(image);
		if (took < 0) {
			trouble = "a read or a write failed";
			break;
		}
		double a = with_writer(src.mnt, blocks, 2 * (u64)r + 2, &wa, [&] {
			std::this_thread::sleep_for(std::chrono::duration<double>(took));
			return took;
		});
		if (a < 0 || wd.lat_ms.empty() || wa.lat_ms.empty()) {
			trouble = "a write failed";
			break;
		}
		read_ms.push_back(took * 1e3);
		during.add(wd);
		alone.add(wa);
		if (r + 1 >= min_pairs() && decided(paired_ratios(during.p99, alone.p99),
						    ratio_margin(target, paired_ratios(during.p99, alone.p99).median)))
			break;
	}
	std::string err = *s->ctl().session_error(s->id());
	if (!err.empty())
		trouble = "session error: " + err;
	agent::status st = s->stop();
	if (!st)
		progress("bench: writer_during: stop: %s", st.message().c_str());
	if (!trouble.empty()) {
		progress("bench: writer_during: %s", trouble.c_str());
		return;
	}

	figure fa;
	fa.group = group;
	fa.name = "read.tav.writer_alone";
	fa.value = median(alone.p99);
	fa.unit = "ms";
	fa.repetitions = (int)alone.p99.size();
	fa.set("p50_ms", median(alone.p50));
	fa.set("p99_ms", median(alone.p99));
	fa.set("max_ms", *std::max_element(alone.max.begin(), alone.max.end()));
	fa.set("writes_per_s", median(alone.rate));
	char note[160];
	snprintf(note, sizeof(note), "p99 of the writer alone; p50 %.3f ms, max %.2f ms, %.0f writes/s",
		 median(alone.p50), *std::max_element(alone.max.begin(), alone.max.end()), median(alone.rate));
	fa.note = note;
	add_figure(fa);

	figure fd;
	fd.group = group;
	fd.name = "read.tav.writer_during";
	fd.value = median(during.p99);
	fd.unit = "ms";
	fd.repetitions = (int)during.p99.size();
	fd.ratio_to = fa.name;
	double dmax = *std::max_element(during.max.begin(), during.max.end());
	fd.set("p50_ms", median(during.p50));
	fd.set("p99_ms", median(during.p99));
	fd.set("max_ms", dmax);
	fd.set("writes_per_s", median(during.rate));
	fd.set("rate_ratio", median(during.rate) / std::max(1e-9, median(alone.rate)));
	fd.set("read_ms", median(read_ms));
	fd.set("stall_target_ms", 100.0);
	fd.set("no_stall", dmax <= 100.0);
	snprintf(note, sizeof(note), "p99 during a full read (%.0f ms); p50 %.3f ms, max %.2f ms, %.0f writes/s",
		 median(read_ms), median(during.p50), dmax, median(during.rate));
	fd.note = note;
	set_paired_ratio(fd, paired_ratios(during.p99, alone.p99), target);
	add_figure(fd);
	progress("bench: writer_during: p99 %.3f ms alone, %.3f ms during (max %.2f), %.0f vs %.0f writes/s",
		 median(alone.p99), median(during.p99), dmax, median(alone.rate), median(during.rate));
}

} // namespace

BENCH_SCENARIO("read.writer_during", 41, writer_during_figures);

} // namespace bench
