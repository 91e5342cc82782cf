// Writes as writer tasks see them: plain (no session), first writes under a session (every
// block is copied before the write goes on) and rewrites of blocks the session has already
// preserved. The three run back to back in every repetition, over the same writes, so that
// their ratios come from the same moments of a noisy machine.
//
// Two devices: a RAM disk (completions from its completion thread), and a hook disk
// that ends every bio at once inside the submission loop, so that what remains is the cost of
// the submission path and the write interception themselves, with no device and no hand-off.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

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

u64 blocks_touched(const std::vector<std::vector<write_op>> &plans)
{
	u64 n = 0;
	for (const auto &plan : plans)
		for (const write_op &w : plan)
			n += (w.bytes + BLK - 1) / BLK;
	return n;
}

std::string mib_per_s(double us_per_write, unsigned int bytes)
{
	char b[64];
	snprintf(b, sizeof(b), "%.0f MiB/s", us_per_write > 0 ? bytes / us_per_write * 1e6 / (1 << 20) : 0.0);
	return b;
}

// Plain, first and rewrite passes of every pattern and writer count on one device.
void write_triplets(struct machine_disk *d, struct block_device *bdev, const std::string &prefix,
		    const std::string &group, bool nodev)
{
	int reps = options().repetitions;
	for (const write_pattern &p : PATTERNS) {
		for (unsigned int writers : WRITER_COUNTS) {
			std::string base = prefix + p.name + ".w" + std::to_string(writers);
			if (!selected(base))
				continue;
			auto plans = make_plans(p, writers, pass_writes(p, nodev), 12345 + writers);
			u64 writes = 0;
			for (const auto &plan : plans)
				writes += plan.size();
			u64 expect_copies = blocks_touched(plans);
			std::vector<double> plain, first, rewrite;
			std::string trouble;

			auto timed_pass = [&](std::vector<double> &into) {
				double t = run_writers(bdev, plans);
				if (t > 0)
					into.push_back(t / (double)writes * 1e6);
				else
					trouble = "a write failed";
			};
			for (int r = 0; r < reps; r++) {
				// The plain pass goes before the session in even repetitions and after it in
				// odd ones, so that neither side always has the warmer machine.
				if (r % 2 == 0)
					timed_pass(plain);
				bench_session *s = session_start(disk_devt(d));
				if (!s) {
					trouble = "no session";
					break;
				}
				timed_pass(first);
				timed_pass(rewrite);
				// The copies of the first pass, and no more: a rewrite must copy nothing.
				if (is_error(s->cs))
					trouble = std::string("session failed: ") + s->cs->errorMsg;
				unsigned long long copies = session_copies(s);
				if (copies != expect_copies && trouble.empty())
					trouble = "copies " + std::to_string(copies) + " != " + std::to_string(expect_copies);
				session_stop(s);
				if (r % 2 == 1)
					timed_pass(plain);
			}
			if (!trouble.empty())
				progress("bench: %s: %s", base.c_str(), trouble.c_str());

			double mp = median(plain), mf = median(first), mr = median(rewrite);
			std::string note = std::to_string(writes) + " writes/pass";
			add_figure(group, base + ".plain", mp, "us/write", (int)plain.size(), "",
				   mib_per_s(mp, p.bytes) + ", " + note);
			add_figure(group, base + ".first", mf, "us/write", (int)first.size(), base + ".plain",
				   mib_per_s(mf, p.bytes) + (trouble.empty() ? "" : "; " + trouble));
			add_figure(group, base + ".rewrite", mr, "us/write", (int)rewrite.size(), base + ".plain",
				   mib_per_s(mr, p.bytes));
			progress("bench: %s: plain %.3f, first %.3f, rewrite %.3f us/write", base.c_str(), mp, mf, mr);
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

void ramdisk_figures(void)
{
	if (!any_selected("write.") || !env_module_loaded())
		return;
	struct machine_disk *d = env_ramdisk("benchw0", DISK_BYTES);
	if (!d)
		return;
	struct block_device *bdev = env_open(d);
	if (bdev && env_prefill(bdev, REGION_BYTES))
		write_triplets(d, bdev, "write.", "writes: writer tasks -> submission loop -> RAM disk", false);
	env_close(bdev);
	disk_destroy(d);
}

void nodev_figures(void)
{
	if (!any_selected("write.nodev.") || !env_module_loaded())
		return;
	struct machine_disk *d = env_hookdisk("benchwh", DISK_BYTES);
	if (!d)
		return;
	struct block_device *bdev = env_open(d);
	if (bdev)
		write_triplets(d, bdev, "write.nodev.",
			       "writes without a device: writer tasks -> submission loop -> hook disk ending each bio", true);
	env_close(bdev);
	disk_destroy(d);
}

} // namespace

BENCH_SCENARIO("write", 20, ramdisk_figures);
BENCH_SCENARIO("write.nodev", 21, nodev_figures);

} // namespace bench
