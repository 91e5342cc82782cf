// Micro figures on Google Benchmark: recording a change, delivering change records, the
// bitmap's set and test, the extent map at a million entries, and the submission loop's own
// cost per bio, alone and through the write interception of a session (the disk is a hook disk
// that ends every bio at once, so no device time is in these figures; the session is an
// agent's, whose lent IO thread writes every copy to its backing file).
//
// Ratios here are of medians of Google Benchmark repetitions, not of interleaved pairs: each
// says "paired": false.
//
// Every benchmark reports the median over its repetitions, per operation: a batched benchmark
// times its batch by hand and sets the "ops" counter to the batch's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"
#include "bench/scenario_agent.h"
#include "testbed/probe.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "kernel/bio.h"
#include "kernel/mm.h"

namespace bench {

namespace {

const char *const GROUP = "micro: per operation";
const int BATCH = 1024;

// ---------------------------------------------------------------- shared state

struct micro_env {
	struct machine_disk *ram = nullptr;
	struct block_device *ram_bdev = nullptr;
	struct ct_session *cts = nullptr;
	struct bio *rec_bio = nullptr; // never submitted: record_change reads its sector and size

	struct machine_disk *hook_plain = nullptr;
	struct block_device *plain_bdev = nullptr, *cow_bdev = nullptr;
	// The session figures' disk, snapshotted by an agent session whose lent IO thread writes
	// every copy to its backing file.
	std::unique_ptr<agent_env> env;
	std::unique_ptr<agent_source> hook_cow;
	std::unique_ptr<agent::session> session;
	const atomic_t *queue = nullptr;
	std::optional<agent::user_mapping> block_buf;
	u64 next_fresh_block = 0; // first writes of the session's disk go here, increasing
	u64 preserved_blocks = 0; // blocks [0, this) have been preserved

	struct sp_bitmap *bitmap = nullptr;
	struct extent_map *search_map = nullptr;
	struct extent_map *add_map = nullptr;
	u64 next_add = 0; // odd keys added to add_map so far
	std::vector<u64> random_bits, random_keys;
};

micro_env g_env;

const u64 BITMAP_BITS = (1ULL << 40) / 4096 + 1; // a 1 TiB device in 4 KiB blocks
const u64 BITMAP_HOT_BITS = 1ULL << 20;          // the range the set and test figures touch
const u64 MAP_ENTRIES = 1000000;
const u64 WARM_BLOCKS = 65536;

void noop_end_io(struct bio *bio) {}

// The map of MAP_ENTRIES even keys 0, 2, 4, ..., inserted in a random order.
struct extent_map *build_map(void)
{
	struct extent_map *em = nullptr;
	if (init_extent_map(&em) != 1)
		return nullptr;
	std::vector<u64> keys(MAP_ENTRIES);
	for (u64 i = 0; i < MAP_ENTRIES; i++)
		keys[i] = 2 * i;
	std::mt19937_64 rng(7);
	std::shuffle(keys.begin(), keys.end(), rng);
	for (u64 k : keys) {
		if (!extent_add(em, k, k * 4096)) {
			free_extent_map(em);
			return nullptr;
		}
	}
	return em;
}

// One write of 4 KiB at block blk of bdev through the submission loop, with the reused bio.
void submit_write(struct bio *bio, struct block_device *bdev, u64 blk)
{
	bio->bi_bdev = bdev;
	bio->bi_opf = REQ_OP_WRITE;
	bio->bi_iter.bi_sector = blk * 8;
	bio->bi_iter.bi_size = 4096;
	bio->bi_status = BLK_STS_OK;
	bio->bi_end_io = noop_end_io;
	submit_bio_noacct(bio);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------- benchmarks

void bm_record_change(benchmark::State &state)
{
	micro_env &e = g_env;
	u64 sector = 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < BATCH; i++) {
			e.rec_bio->bi_iter.bi_sector = sector;
			sector = (sector + 8) & ((1 << 20) - 1);
			record_change(e.cts, e.rec_bio, 0);
		}
		state.SetIterationTime(seconds_since(t0));
		env_drain_records();
	}
	state.counters["ops"] = BATCH;
}

void bm_record_delivery(benchmark::State &state)
{
	micro_env &e = g_env;
	std::vector<struct change_record_usr> out(BATCH);
	for (auto _ : state) {
		for (int i = 0; i < BATCH; i++) {
			e.rec_bio->bi_iter.bi_sector = (sector_t)i * 8;
			record_change(e.cts, e.rec_bio, 0);
		}
		struct change_recrod_request crr = {};
		crr.size = BATCH;
		auto t0 = std::chrono::steady_clock::now();
		int n = ioctl_get_changed_records(&crr, out.data());
		state.SetIterationTime(seconds_since(t0));
		if (n != BATCH) {
			state.SkipWithError("short delivery");
			break;
		}
	}
	state.counters["ops"] = BATCH;
}

void bm_spbm_set(benchmark::State &state)
{
	micro_env &e = g_env;
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(spbm_set_bit(e.bitmap, e.random_bits[i++ & 0xffff] | 1));
	}
}

void bm_spbm_check(benchmark::State &state)
{
	micro_env &e = g_env;
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(spbm_check_bit(e.bitmap, e.random_bits[i++ & 0xffff]));
	}
}

void bm_spbm_check_untouched(benchmark::State &state)
{
	micro_env &e = g_env;
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(spbm_check_bit(e.bitmap, BITMAP_BITS - 1 - e.random_bits[i++ & 0xffff]));
	}
}

void bm_extent_search(benchmark::State &state)
{
	micro_env &e = g_env;
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(extent_search(e.search_map, e.random_keys[i++ & 0xffff]));
	}
}

void bm_extent_add(benchmark::State &state)
{
	micro_env &e = g_env;
	// Odd keys between the million even ones, each once, in a scattered order (the step is prime
	// to the key count): the map grows from a million entries by at most a third before it is
	// rebuilt.
	const u64 limit = MAP_ENTRIES / 3;
	for (auto _ : state) {
		if (e.next_add + BATCH > limit) {
			free_extent_map(e.add_map);
			e.add_map = build_map();
			e.next_add = 0;
			if (!e.add_map) {
				state.SkipWithError("map rebuild failed");
				break;
			}
		}
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < BATCH; i++) {
			u64 k = (e.next_add++ * 618033ULL) % MAP_ENTRIES;
			benchmark::DoNotOptimize(extent_add(e.add_map, 2 * k + 1, k));
		}
		state.SetIterationTime(seconds_since(t0));
	}
	state.counters["ops"] = BATCH;
}

void bm_submit_plain(benchmark::State &state)
{
	micro_env &e = g_env;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	u64 blk = 0;
	for (auto _ : state)
		submit_write(bio, e.plain_bdev, blk++ & 0xffff);
	bio->bi_iter.bi_size = 0;
	bio_put(bio);
}

void bm_submit_alloc(benchmark::State &state)
{
	micro_env &e = g_env;
	u64 blk = 0;
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		submit_write(bio, e.plain_bdev, blk++ & 0xffff);
		bio->bi_iter.bi_size = 0;
		bio_put(bio);
	}
}

void bm_submit_session_rewrite(benchmark::State &state)
{
	micro_env &e = g_env;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	u64 i = 0;
	for (auto _ : state)
		submit_write(bio, e.cow_bdev, i++ % e.preserved_blocks);
	bio->bi_iter.bi_size = 0;
	bio_put(bio);
}

// The queue only grows while the loop runs (the IO thread stores more slowly than the loop
// queues), so its length at the end is the run's peak; then the run waits until the IO thread
// has stored the last copy, and reports that time per write beside the writer's.
void bm_submit_session_first(benchmark::State &state)
{
	micro_env &e = g_env;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	double t0 = now_seconds();
	u64 n = 0;
	for (auto _ : state) {
		submit_write(bio, e.cow_bdev, e.next_fresh_block++);
		n++;
	}
	int peak = atomic_read(e.queue);
	double done = n ? wait_stored(*e.session, *e.block_buf, (e.next_fresh_block - 1) * 4096) : t0;
	bio->bi_iter.bi_size = 0;
	bio_put(bio);
	std::string err = *e.session->ctl().session_error(e.session->id());
	if (!err.empty() || done < 0) {
		state.SkipWithError(("session failed: " + err).c_str());
		return;
	}
	state.counters["queue_peak"] = peak;
	state.counters["copies"] = (double)n;
	state.counters["stored_ns"] = n ? (done - t0) / (double)n * 1e9 : 0;
}

void bm_ramdisk_roundtrip(benchmark::State &state)
{
	micro_env &e = g_env;
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio_set_dev(bio, e.ram_bdev);
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = 0;
		__bio_add_page(bio, pg, 4096, 0);
		if (submit_bio_wait(bio)) {
			bio_put(bio);
			state.SkipWithError("write failed");
			break;
		}
		bio_put(bio);
	}
	__free_page(pg);
}

struct micro_def {
	const char *name;
	void (*fn)(benchmark::State &);
	bool manual_time;
	const char *ratio_to;
	const char *note;
};

const micro_def MICROS[] = {
	{"micro.record_change", bm_record_change, true, nullptr, "queue one change record"},
	{"micro.record_delivery", bm_record_delivery, true, nullptr, "per record, 1024 per request, kernel array"},
	{"micro.spbm_set_bit", bm_spbm_set, false, nullptr, "1 TiB bitmap, random bits of populated pages"},
	{"micro.spbm_check_bit", bm_spbm_check, false, nullptr, "1 TiB bitmap, random bits of populated pages"},
	{"micro.spbm_check_bit.untouched", bm_spbm_check_untouched, false, nullptr, "bits of regions without a page"},
	{"micro.extent_search.1m", bm_extent_search, false, nullptr, "random present keys of a 1M-entry map"},
	{"micro.extent_add.1m", bm_extent_add, true, nullptr, "new keys into a map of 1M..1.33M entries"},
	{"micro.submit_bio.loop", bm_submit_plain, false, nullptr, "submission loop alone: hook disk ends the bio"},
	{"micro.submit_bio.alloc_loop", bm_submit_alloc, false, "micro.submit_bio.loop", "with bio_alloc and bio_put"},
	{"micro.submit_bio.session_rewrite", bm_submit_session_rewrite, false, "micro.submit_bio.loop",
	 "write interception of a preserved block, no device"},
	{"micro.submit_bio.session_first", bm_submit_session_first, false, "micro.submit_bio.loop",
	 "copy read + hand-off + write, no device"},
	{"micro.bio_roundtrip.ramdisk_4k", bm_ramdisk_roundtrip, false, "micro.submit_bio.alloc_loop",
	 "submit_bio_wait of a 4 KiB write: completion thread hand-off"},
};

const micro_def *find_micro(const std::string &name)
{
	for (const micro_def &m : MICROS)
		if (name == m.name)
			return &m;
	return nullptr;
}

bool micro_selected(const char *prefix)
{
	for (const micro_def &m : MICROS)
		if (!strncmp(m.name, prefix, strlen(prefix)) && selected(m.name))
			return true;
	return false;
}

// Sets up what the selected figures use.
bool env_setup(void)
{
	micro_env &e = g_env;
	if (!env_module_loaded())
		return false;
	e.ram = env_ramdisk("benchu0", 1ULL << 30);
	e.ram_bdev = e.ram ? env_open(e.ram) : nullptr;
	if (!e.ram_bdev)
		return false;
	if (micro_selected("micro.record")) {
		e.cts = env_make_cts(disk_devt(e.ram), 0, bdev_nr_sectors(e.ram_bdev));
		e.rec_bio = bio_alloc(GFP_KERNEL, 0);
		if (!e.cts || !e.rec_bio)
			return false;
		e.rec_bio->bi_bdev = e.ram_bdev;
		e.rec_bio->bi_opf = REQ_OP_WRITE;
		e.rec_bio->bi_iter.bi_size = 4096;
	}

	if (micro_selected("micro.submit_bio")) {
		e.hook_plain = env_hookdisk("benchhook0", 1ULL << 40);
		e.plain_bdev = e.hook_plain ? env_open(e.hook_plain) : nullptr;
		e.env = std::make_unique<agent_env>();
		e.hook_cow = std::make_unique<agent_source>();
		if (!e.plain_bdev || !e.env->open("micro") || !e.hook_cow->make("benchhook1", 1ULL << 40, true))
			return false;
		e.cow_bdev = env_open(e.hook_cow->disk);
		auto buf = agent::user_mapping::map(4096);
		if (!e.cow_bdev || !buf)
			return false;
		e.block_buf.emplace(std::move(*buf));
		std::string why;
		e.session = start_snapshot(*e.env, *e.hook_cow, false, 64, &why);
		e.queue = e.session ? testbed::probe_io_queue(e.session->id()) : nullptr;
		if (!e.queue) {
			progress("bench: micro: session: %s", why.c_str());
			return false;
		}
		// Preserve a range for the rewrite figure through the real first-write path.
		struct bio *bio = bio_alloc(GFP_KERNEL, 0);
		for (u64 b = 0; b < WARM_BLOCKS; b++)
			submit_write(bio, e.cow_bdev, b);
		bio->bi_iter.bi_size = 0;
		bio_put(bio);
		e.preserved_blocks = e.next_fresh_block = WARM_BLOCKS;
		if (wait_stored(*e.session, *e.block_buf, (WARM_BLOCKS - 1) * 4096) < 0)
			return false;
	}

	std::mt19937_64 rng(11);
	if (micro_selected("micro.spbm")) {
		if (init_spbm(&e.bitmap, BITMAP_BITS) != 0)
			return false;
		e.random_bits.resize(1 << 16);
		for (u64 &b : e.random_bits)
			b = rng() % BITMAP_HOT_BITS;
		// Half the hot range set, so that tests see both values and sets find their pages.
		for (u64 b = 0; b < BITMAP_HOT_BITS; b += 2)
			spbm_set_bit(e.bitmap, b);
	}

	if (micro_selected("micro.extent")) {
		e.search_map = build_map();
		e.add_map = build_map();
		if (!e.search_map || !e.add_map)
			return false;
		e.random_keys.resize(1 << 16);
		for (u64 &k : e.random_keys)
			k = 2 * (rng() % MAP_ENTRIES);
	}
	return true;
}

void env_teardown(void)
{
	micro_env &e = g_env;
	if (e.session) {
		agent::status st = e.session->stop();
		if (!st)
			progress("bench: micro: stop: %s", st.message().c_str());
		e.session.reset();
	}
	if (e.rec_bio) {
		e.rec_bio->bi_iter.bi_size = 0;
		bio_put(e.rec_bio);
	}
	env_drain_records();
	env_close(e.plain_bdev);
	env_close(e.cow_bdev);
	env_close(e.ram_bdev);
	disk_destroy(e.hook_plain);
	e.hook_cow.reset();
	e.block_buf.reset();
	e.env.reset();
	disk_destroy(e.ram);
	if (e.bitmap)
		free_spbm(e.bitmap);
	if (e.search_map)
		free_extent_map(e.search_map);
	if (e.add_map)
		free_extent_map(e.add_map);
	e.queue = nullptr;
	g_env.~micro_env();
	new (&g_env) micro_env();
	// The record figures' change-tracking record goes only with the module.
	env_module_unload();
}

// Turns the median aggregate of every benchmark into a figure; prints nothing itself.
class figure_reporter : public benchmark::BenchmarkReporter {
public:
	bool ReportContext(const Context &) override { return true; }
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			const std::string name = r.run_name.function_name;
			if (r.error_occurred) {
				progress("bench: %s: %s", name.c_str(), r.error_message.c_str());
				continue;
			}
			if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median")
				continue;
			double ns = r.GetAdjustedRealTime() * time_unit_ns(r.time_unit);
			auto ops = r.counters.find("ops");
			if (ops != r.counters.end() && ops->second.value > 0)
				ns /= ops->second.value;
			const micro_def *m = find_micro(name);
			figure f;
			f.group = GROUP;
			f.name = name;
			f.value = ns;
			f.unit = "ns/op";
			f.repetitions = (int)r.repetitions;
			f.ratio_to = m && m->ratio_to ? m->ratio_to : "";
			f.note = m && m->note ? m->note : "";
			auto q = r.counters.find("queue_peak");
			auto sn = r.counters.find("stored_ns");
			auto cp = r.counters.find("copies");
			if (q != r.counters.end() && sn != r.counters.end() && cp != r.counters.end()) {
				// A queue still holding a quarter of the run's copies at its end grew with
				// the run: the IO thread stores more slowly than the loop queues. Bounded:
				// the copies never passed the module's bound.
				bool grew = q->second.value >= 0.25 * cp->second.value;
				const u64 bound = READ_ONCE(max_copy_queue_bytes);
				bool bounded = bound && q->second.value * (double)COPY_COST <= (double)bound;
				char b[200];
				snprintf(b, sizeof(b), "; stored after %.0f ns/op, queue peak %.0f copies of %.0f%s%s",
					 sn->second.value, q->second.value, cp->second.value,
					 grew ? ": the IO thread falls behind the loop" : "",
					 bounded ? "" : ", not held by a bound");
				f.note += b;
				f.set("stored_ns", sn->second.value);
				f.set("queue_peak", q->second.value);
				f.set("queue_bounded", bounded);
				f.set("queue_grew", grew);
			}
			f.set("paired", false);
			add_figure(f);
			progress("bench: %s: %.1f ns/op", name.c_str(), ns);
		}
	}

private:
	static double time_unit_ns(benchmark::TimeUnit u)
	{
		switch (u) {
		case benchmark::kSecond:
			return 1e9;
		case benchmark::kMillisecond:
			return 1e6;
		case benchmark::kMicrosecond:
			return 1e3;
		default:
			return 1;
		}
	}
};

void micro_figures(void)
{
	bool any = false;
	for (const micro_def &m : MICROS)
		any = any || selected(m.name);
	if (!any)
		return;
	if (!env_setup()) {
		progress("bench: micro figures: setup failed");
		env_teardown();
		return;
	}
	int reps = options().quick ? 3 : 5;
	double min_time = options().quick ? 0.02 : 0.05;
	for (const micro_def &m : MICROS) {
		if (!selected(m.name))
			continue;
		auto *b = benchmark::RegisterBenchmark(m.name, m.fn);
		b->Unit(benchmark::kNanosecond)->Repetitions(reps)->ReportAggregatesOnly(true)->MinTime(min_time);
		if (m.manual_time)
			b->UseManualTime();
	}
	figure_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::ClearRegisteredBenchmarks();
	env_teardown();
}

} // namespace

BENCH_SCENARIO("micro", 30, micro_figures);

} // namespace bench
