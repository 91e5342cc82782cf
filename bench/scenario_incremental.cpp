// Incremental against full backups of a 1 GiB device: random 4 KiB blocks (1% and 10% of the
// device) are written through the mount between two sessions with change tracking; the change
// drainer gathers the records, and the backup of the second session is either an incremental
// of the merged extents (write_incremental, as tavctl makes them) or a full copy of the whole
// device (copy_device) from /dev/tav<N> to a host file. Every
// repetition writes a fresh set of blocks and takes both backups of the same session, in an
// alternating order.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "agent/drainer.h"
#include "agent/reader.h"
#include "bench/bench_env.h"
#include "bench/harness.h"
#include "machine/mount.h"

namespace bench {

namespace {

const unsigned int BLK = 4096;

struct fraction {
	const char *tag;
	double part;
};
const fraction FRACTIONS[] = {{"1pct", 0.01}, {"10pct", 0.10}};

void incremental_figures(void)
{
	if (!selected("incr."))
		return;
	const u64 bytes = options().quick ? 256ULL << 20 : 1ULL << 30;
	const std::string group = std::string("incremental vs full: backups of a ") +
				  (options().quick ? "256 MiB" : "1 GiB") + " device from /dev/tav<N> to a host image";
	agent_env env;
	if (!env.open("incr"))
		return;
	auto d = agent::change_drainer::start();
	if (!d) {
		progress("bench: incr: %s", d.message().c_str());
		return;
	}
	agent::change_drainer &drainer = **d;
	agent_source src;
	if (!src.make("benchinc", bytes) || !src.fill(0, bytes, 3))
		return;
	const agent::device_id dev{MAJOR(src.dev), MINOR(src.dev)};
	std::string why;
	{
		// The first snapshot: the full backup the incrementals build on.
		auto s0 = start_snapshot(env, src, true, 64, &why);
		if (!s0) {
			progress("bench: incr: %s", why.c_str());
			return;
		}
		(void)s0->stop();
	}
	if (!drainer.checkpoint())
		return;
	(void)drainer.take();

	const int reps = min_pairs();
	std::mt19937_64 rng(77);
	std::vector<unsigned char> block(BLK, 0x3c);
	std::vector<double> full_ms, full_bytes;
	for (const fraction &f : FRACTIONS) {
		const u64 nblocks = (u64)((double)(bytes / BLK) * f.part);
		std::vector<double> inc_ms, inc_bytes, inc_ranges;
		std::string trouble;
		for (int r = 0; r < reps && trouble.empty(); r++) {
			std::set<u64> blocks;
			while (blocks.size() < nblocks)
				blocks.insert(rng() % (bytes / BLK));
			for (u64 b : blocks) {
				block[0] = (unsigned char)b;
				if (mount_write(src.mnt, (loff_t)(b * BLK), block.data(), BLK) != (ssize_t)BLK) {
					trouble = "a write failed";
					break;
				}
			}
			auto s = start_snapshot(env, src, true, 64, &why);
			if (!s) {
				trouble = why;
				break;
			}
			agent::status c = drainer.checkpoint();
			agent::change_set changes = drainer.take();
			if (!c || !changes.tracking)
				trouble = "change records lost";
			std::vector<agent::extent> ext = changes.of(dev).extents();
			if (changes.of(dev).total() < nblocks * (BLK / 512))
				trouble = "the records miss changed blocks";
			agent::copy_options co;
			co.sparse = false;
			const std::string inc_image = env.dir + "/changes.inc", full_image = env.dir + "/full.img";
			auto incremental = [&]() {
				double t0 = now_seconds();
				auto st = agent::write_incremental(s->device_node(), ext, inc_image, co);
				double t = now_seconds() - t0;
				remove_host_file(inc_image);
				if (!st) {
					trouble = st.message();
					return;
				}
				inc_ms.push_back(t * 1e3);
				inc_bytes.push_back((double)st->bytes_read / (1 << 20));
				inc_ranges.push_back((double)st->ranges);
			};
			auto full = [&]() {
				double t0 = now_seconds();
				auto st = agent::copy_device(s->device_node(), full_image, co);
				double t = now_seconds() - t0;
				remove_host_file(full_image);
				if (!st) {
					trouble = st.message();
					return;
				}
				full_ms.push_back(t * 1e3);
				full_bytes.push_back((double)st->bytes_read / (1 << 20));
			};
			if (r % 2 == 0) {
				incremental();
				full();
			} else {
				full();
				incremental();
			}
			agent::status st = s->stop();
			if (!st && trouble.empty())
				trouble = st.message();
		}
		if (!trouble.empty())
			progress("bench: incr.%s: %s", f.tag, trouble.c_str());
		std::string base = std::string("incr.") + f.tag;
		char note[128];
		snprintf(note, sizeof(note), "%llu blocks changed, %.0f merged ranges; ideal ratio %.2f",
			 (unsigned long long)nblocks, median(inc_ranges), f.part);
		// The full copies of this fraction's sessions are its baseline, pair by pair (the same
		// session's incremental and full copy). The bytes ratio is the figure: the full copy's
		// time is bound by the host's writeback of a device-sized file and swings far from one
		// repetition to the next, so the time ratio is shown beside it with its spread.
		spread tr = paired_ratios(inc_ms, full_ms);
		spread br = paired_ratios(inc_bytes, full_bytes);
		figure fb;
		fb.group = group;
		fb.name = base + ".full.bytes";
		fb.value = median(full_bytes);
		fb.unit = "MiB";
		fb.repetitions = (int)full_bytes.size();
		fb.note = "bytes read";
		add_figure(fb);
		figure ib;
		ib.group = group;
		ib.name = base + ".bytes";
		ib.value = median(inc_bytes);
		ib.unit = "MiB";
		ib.repetitions = (int)inc_bytes.size();
		ib.ratio_to = base + ".full.bytes";
		char tnote[400];
		snprintf(tnote, sizeof(tnote), "%s; time ratio %.4f (IQR %.4f, %.4f..%.4f, %d pairs)", note, tr.median,
			 tr.iqr(), tr.q1, tr.q3, tr.n);
		ib.note = "the figure: bytes read (whole 4 KiB blocks); " + std::string(tnote) +
			  (trouble.empty() ? "" : "; " + trouble);
		set_paired_ratio(ib, br);
		ib.set("time_ratio", tr.median);
		ib.set("time_ratio_iqr", tr.iqr());
		ib.set("time_ratio_q1", tr.q1);
		ib.set("time_ratio_q3", tr.q3);
		add_figure(ib);
		figure ft;
		ft.group = group;
		ft.name = base + ".full.time";
		ft.value = median(full_ms);
		ft.unit = "ms";
		ft.repetitions = (int)full_ms.size();
		ft.note = "copy_device; bound by host writeback";
		if (!full_ms.empty()) {
			ft.set("min", *std::min_element(full_ms.begin(), full_ms.end()));
			ft.set("max", *std::max_element(full_ms.begin(), full_ms.end()));
		}
		add_figure(ft);
		figure it;
		it.group = group;
		it.name = base + ".time";
		it.value = median(inc_ms);
		it.unit = "ms";
		it.repetitions = (int)inc_ms.size();
		it.ratio_to = base + ".full.time";
		it.note = "beside the bytes ratio: its baseline is bound by host writeback";
		set_paired_ratio(it, tr);
		add_figure(it);
		progress("bench: %s: bytes ratio %.4f, time ratio %.4f (IQR %.4f)", base.c_str(), br.median, tr.median,
			 tr.iqr());
		full_ms.clear();
		full_bytes.clear();
	}
	(void)drainer.stop();
}

void incremental_scenario(void)
{
	incremental_figures();
	// The sessions' change-tracking records stay until unload: the next scenario starts clean.
	env_module_unload();
}

} // namespace

BENCH_SCENARIO("incr", 42, incremental_scenario);

} // namespace bench
