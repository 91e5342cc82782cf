// Writes as writer tasks see them: plain (no session), first writes under a session (every
// block is copied before the write goes on) and rewrites of blocks the session has already
// preserved. The three run back to back in every repetition, over the same writes, so that
// their ratios come from the same moments of a noisy machine.
//
// Two devices: a RAM disk (a queue per CPU, completed by that CPU's completion context), and a
// hook disk that ends every bio at once inside the submission loop, so that what remains is the
// cost of the submission path and the write interception themselves, with no device and no
// hand-off.
// On both, the session is an agent's, and its copies go all the way to the backing file.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"
#include "bench/scenario_agent.h"
#include "driver/cow.h"
#include "testbed/probe.h"

namespace bench {

namespace {

const u64 DISK_BYTES = 1ULL << 30;     // the session's bitmaps cover the whole disk
const u64 REGION_BYTES = 128ULL << 20; // every write lands here (prefilled on the RAM disk)
const unsigned int BLK = 4096;

struct write_pattern {
	const char *name;   // "rand4k", "seq1m"
	unsigned int bytes; // per write
	bool random;
};

const write_pattern PATTERNS[] = {{"rand4k", 4096, true}, {"seq1m", 1 << 20, false}};
const unsigned int WRITER_COUNTS[] = {1, 8};

// Total writes of one pass, shared out among the writers.
u64 pass_writes(const write_pattern &p, bool nodev)
{
	u64 n = p.random ? REGION_BYTES / BLK : REGION_BYTES / p.bytes; // the whole region once
	if (options().quick)
		n /= 4;
	// Without a device a pass is over too soon to time; with one, first writes are slow enough.
	return nodev ? n * 2 : n;
}

std::vector<std::vector<write_op>> make_plans(const write_pattern &p, unsigned int writers, u64 total, u64 seed)
{
	std::vector<std::vector<write_op>> plans(writers);
	if (p.random) {
		// Distinct blocks per pass of the region, so that under a session every write of the
		// first pass is a first write of its block.
		const u64 nblocks = REGION_BYTES / BLK;
		std::vector<u64> blocks;
		std::mt19937_64 rng(seed);
		while (blocks.size() < total) {
			std::vector<u64> round(nblocks);
			for (u64 i = 0; i < nblocks; i++)
				round[i] = i + (blocks.size() / nblocks) * nblocks;
			std::shuffle(round.begin(), round.end(), rng);
			blocks.insert(blocks.end(), round.begin(), round.end());
		}
		for (u64 i = 0; i < total; i++)
			plans[i % writers].push_back({blocks[i] * BLK, p.bytes});
	} else {
		// Each writer streams through its own part of the range.
		u64 per = total / writers;
		for (unsigned int w = 0; w < writers; w++)
			for (u64 i = 0; i < per; i++)
				plans[w].push_back({(w * per + i) * (u64)p.bytes, p.bytes});
	}
	return plans;
}

std::string mib_per_s(double us_per_write, unsigned int bytes)
{
	char b[64];
	snprintf(b, sizeof(b), "%.0f MiB/s", us_per_write > 0 ? bytes / us_per_write * 1e6 / (1 << 20) : 0.0);
	return b;
}

struct write_target {
	double first = 0;   // target of the first-write ratio, 0: none
	double rewrite = 0; // of the rewrite ratio
};

write_target target_of(const write_pattern &p, bool nodev)
{
	write_target t;
	t.rewrite = 1.05;
	if (!nodev && !p.random)
		t.first = 4;
	return t;
}

// Plain, first and rewrite passes of every pattern and writer count on one device, in
// interleaved pairs: a plain pass, then a session's first and rewrite passes, the plain pass
// before the session in even pairs and after it in odd ones, so that neither side always has
// the warmer machine. Every session is an agent session: its lent IO thread writes each copy
// to a real backing file. After the first pass the bench waits until the IO thread has stored
// the last copy (the time until stored), so that the rewrite pass starts with an empty queue.
void write_triplets(agent_env &env, agent_source &src, struct block_device *bdev, const std::string &prefix,
		    const std::string &group, bool nodev)
{
	auto buf = agent::user_mapping::map(4096);
	if (!buf) {
		progress("bench: %s: %s", prefix.c_str(), buf.message().c_str());
		return;
	}
	for (const write_pattern &p : PATTERNS) {
		for (unsigned int writers : WRITER_COUNTS) {
			std::string base = prefix + p.name + ".w" + std::to_string(writers);
			if (!selected(base))
				continue;
			const write_target target = target_of(p, nodev);
			auto plans = make_plans(p, writers, pass_writes(p, nodev), 12345 + writers);
			u64 writes = 0;
			for (const auto &plan : plans)
				writes += plan.size();
			// Copies that can be on the way at once: every writer's write in flight.
			const int slack = (int)(writers * ((p.bytes + BLK - 1) / BLK));
			const u64 last_pos = plans[0].back().pos; // preserved by every first pass
			std::vector<double> plain, first, rewrite, stored;
			std::vector<double> peaks, halves[2];
			int grew = 0, rewrite_peak = 0;
			std::string trouble;

			auto timed_pass = [&](std::vector<double> &into, writer_watch *w) {
				double t = run_writers(bdev, plans, w);
				if (t > 0)
					into.push_back(t / (double)writes * 1e6);
				else
					trouble = "a write failed";
			};
			for (int r = 0; r < max_pairs() && trouble.empty(); r++) {
				if (r % 2 == 0)
					timed_pass(plain, nullptr);
				std::string why;
				auto s = start_snapshot(env, src, false, 64, &why);
				if (!s) {
					trouble = "no session: " + why;
					break;
				}
				writer_watch w;
				w.queue = testbed::probe_io_queue(s->id());
				if (!w.queue) {
					trouble = "the session's queue is not listed";
					break;
				}
				timed_pass(first, &w);
				double done = wait_stored(*s, *buf, last_pos);
				if (done < 0 && trouble.empty())
					trouble = "the read behind the copies failed";
				else
					stored.push_back((done - w.start) / (double)writes * 1e6);
				peaks.push_back(w.peak);
				halves[0].push_back(w.peak_first_half);
				halves[1].push_back(w.peak_second_half);
				if (w.grew(slack))
					grew++;
				writer_watch rw;
				rw.queue = w.queue;
				timed_pass(rewrite, &rw);
				rewrite_peak = std::max(rewrite_peak, rw.peak);
				// A rewrite of a preserved block must copy nothing.
				if (rw.peak > 0 && trouble.empty())
					trouble = "rewrites queued " + std::to_string(rw.peak) + " copies";
				std::string err = *s->ctl().session_error(s->id());
				if (!err.empty() && trouble.empty())
					trouble = "session error: " + err;
				agent::status st = s->stop();
				if (!st && trouble.empty())
					trouble = "stop: " + st.message();
				if (r % 2 == 1)
					timed_pass(plain, nullptr);
				if (r + 1 >= min_pairs() && plain.size() == first.size() &&
				    decided(paired_ratios(first, plain), ratio_margin(target.first, median(first) / median(plain))) &&
				    decided(paired_ratios(rewrite, plain),
					    ratio_margin(target.rewrite, median(rewrite) / median(plain))))
					break;
			}
			if (!trouble.empty())
				progress("bench: %s: %s", base.c_str(), trouble.c_str());

			double mp = median(plain), mf = median(first), mr = median(rewrite), ms = median(stored);
			double peak = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
			// Bounded: the copies queued never passed the module's bound. Grew: the queue grew
			// through the pass in most pairs (the IO thread fell behind the writers until the
			// bound held them).
			const u64 bound = READ_ONCE(max_copy_queue_bytes);
			bool bounded = bound && (u64)peak * COPY_COST <= bound;
			bool queue_grew = 2 * grew > (int)peaks.size();
			std::string note = std::to_string(writes) + " writes/pass";
			figure fp;
			fp.group = group;
			fp.name = base + ".plain";
			fp.value = mp;
			fp.unit = "us/write";
			fp.repetitions = (int)plain.size();
			fp.note = mib_per_s(mp, p.bytes) + ", " + note;
			add_figure(fp);

			char qnote[200];
			snprintf(qnote, sizeof(qnote), "stored after %.1f us/write, queue peak %.0f copies%s%s", ms, peak,
				 queue_grew ? ": the IO thread falls behind the writers" : "",
				 bounded ? "" : ", not held by a bound");
			figure ff;
			ff.group = group;
			ff.name = base + ".first";
			ff.value = mf;
			ff.unit = "us/write";
			ff.repetitions = (int)first.size();
			ff.ratio_to = base + ".plain";
			ff.note = mib_per_s(mf, p.bytes) + ", " + qnote + (trouble.empty() ? "" : "; " + trouble);
			set_paired_ratio(ff, paired_ratios(first, plain), target.first);
			ff.set("stored_us", ms);
			ff.set("queue_peak", peak);
			ff.set("queue_peak_median", median(peaks));
			ff.set("queue_peak_first_half", median(halves[0]));
			ff.set("queue_peak_second_half", median(halves[1]));
			ff.set("queue_bounded", bounded);
			ff.set("queue_grew", queue_grew);
			ff.set("copy_bound_mib", (double)bound / (1 << 20));
			add_figure(ff);

			figure fs;
			fs.group = group;
			fs.name = base + ".first.stored";
			fs.value = ms;
			fs.unit = "us/write";
			fs.repetitions = (int)stored.size();
			fs.ratio_to = base + ".plain";
			fs.note = "first writes until the IO thread has written the last copy to the backing file";
			set_paired_ratio(fs, paired_ratios(stored, plain));
			fs.set("queue_peak", peak);
			fs.set("queue_bounded", bounded);
			add_figure(fs);

			figure fr;
			fr.group = group;
			fr.name = base + ".rewrite";
			fr.value = mr;
			fr.unit = "us/write";
			fr.repetitions = (int)rewrite.size();
			fr.ratio_to = base + ".plain";
			fr.note = mib_per_s(mr, p.bytes);
			set_paired_ratio(fr, paired_ratios(rewrite, plain), target.rewrite);
			// Nothing is queued: a rewrite is stored when the writer sees it done.
			fr.set("stored_us", mr);
			fr.set("queue_peak", rewrite_peak);
			fr.set("queue_bounded", true);
			add_figure(fr);
			progress("bench: %s: plain %.3f, first %.3f (stored %.3f, queue peak %.0f%s), rewrite %.3f us/write, "
				 "%zu pairs",
				 base.c_str(), mp, mf, ms, peak, bounded ? "" : ", unbounded", mr, first.size());
		}
	}
}

bool any_selected(const std::string &prefix)
{
	for (const write_pattern &p : PATTERNS)
		for (unsigned int w : WRITER_COUNTS)
			if (selected(prefix + p.name + ".w" + std::to_string(w)))
				return true;
	return false;
}

// One device of the write figures: a mounted source (RAM disk, or hook disk with nodev) the
// agent snapshots, opened a second time for the writer tasks, which write past the mount.
void device_figures(const char *disk_name, bool nodev, const std::string &prefix, const std::string &group)
{
	agent_env env;
	if (!env.open(disk_name))
		return;
	agent_source src;
	if (!src.make(disk_name, DISK_BYTES, nodev))
		return;
	struct block_device *bdev = env_open(src.disk);
	if (bdev && (nodev || env_prefill(bdev, REGION_BYTES)))
		write_triplets(env, src, bdev, prefix, group, nodev);
	env_close(bdev);
}

void ramdisk_figures(void)
{
	if (!any_selected("write."))
		return;
	device_figures("benchw0", false, "write.",
		       "writes: writer tasks -> submission loop -> RAM disk; copies -> lent IO thread -> backing file");
}

void nodev_figures(void)
{
	if (!any_selected("write.nodev."))
		return;
	device_figures("benchwh", true, "write.nodev.",
		       "writes without a device: writer tasks -> submission loop -> hook disk ending each bio; copies -> "
		       "lent IO thread -> backing file");
}

} // namespace

BENCH_SCENARIO("write", 20, ramdisk_figures);
BENCH_SCENARIO("write.nodev", 21, nodev_figures);

} // namespace bench
