// The bound on the copies a session holds: eight writer tasks making first writes of 1 MiB for
// 30 s (5 s with --quick), far faster than the lent IO thread can store them in its backing
// file, while the bench samples the bytes the session's copies hold. The figure is the peak of
// those bytes beside the module's bound, with the first writes' time per write against the same
// writers without a session beside it.
//
// The source is a disk that ends every bio at once and keeps nothing, so the only memory that
// grows is the copies'; the plain baseline is the same writers on that disk without a session.
// The backing file on the host grows by what the IO thread stores, and the run ends early once
// it would pass half of the host filesystem's free space (the figure says how long it ran).
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"
#include "bench/scenario_agent.h"
#include "driver/cow.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/mm.h"
#include "machine/process.h"
#include "testbed/probe.h"

namespace bench {

namespace {

const u64 DISK_BYTES = 1ULL << 40;
const unsigned int WRITERS = 8;
const unsigned int WRITE_BYTES = 1 << 20;

std::string mib_per_s_text(double us_per_write, unsigned int bytes)
{
	char b[64];
	snprintf(b, sizeof(b), "%.0f MiB/s", us_per_write > 0 ? bytes / us_per_write * 1e6 / (1 << 20) : 0.0);
	return b;
}

struct sustained_run {
	double seconds = 0;
	u64 writes = 0;
	long long peak_bytes = 0; // of the session's copies, sampled
	int peak_queue = 0;       // copies on the IO thread's queue, sampled
	bool ok = true;
};

// Each writer streams 1 MiB writes through its own part [base, base + part) of the disk until
// stop, starting over at its end; under a session every write of the first round through the
// part is a first write of its blocks.
int sustained_writer(struct block_device *bdev, u64 base, u64 part, std::atomic<bool> *stop,
		     std::atomic<u64> *writes, std::atomic<bool> *failed)
{
	const unsigned int n = WRITE_BYTES / (unsigned int)PAGE_SIZE;
	std::vector<struct page *> pages;
	for (unsigned int i = 0; i < n; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		if (!pg)
			break;
		memset(page_address(pg), 0x33 ^ (int)i, PAGE_SIZE);
		pages.push_back(pg);
	}
	bool ok = pages.size() == n;
	for (u64 off = 0; ok && !stop->load(std::memory_order_relaxed); off = (off + WRITE_BYTES) % part) {
		const u64 pos = base + off;
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)n);
		if (!bio) {
			ok = false;
			break;
		}
		bio_set_dev(bio, bdev);
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = pos >> SECTOR_SHIFT;
		for (unsigned int p = 0; p < n; p++)
			__bio_add_page(bio, pages[p], (unsigned int)PAGE_SIZE, 0);
		if (submit_bio_wait(bio))
			ok = false;
		bio_put(bio);
		writes->fetch_add(1, std::memory_order_relaxed);
	}
	for (struct page *pg : pages)
		__free_page(pg);
	if (!ok)
		failed->store(true);
	return ok ? 0 : -EIO;
}

// Runs the writers for seconds, or until writes * 1 MiB reaches max_bytes; samples the copies'
// bytes and queue length (when given) every millisecond.
sustained_run run_sustained(struct block_device *bdev, u64 first_pos, double seconds, u64 max_bytes,
			    const atomic64_t *bytes, const atomic_t *queue)
{
	sustained_run r;
	std::atomic<bool> stop{false}, failed{false};
	std::atomic<u64> writes{0};
	const u64 part = (DISK_BYTES - first_pos) / WRITERS / WRITE_BYTES * WRITE_BYTES;
	std::vector<sim_task> tasks;
	double start = now_seconds();
	for (unsigned int w = 0; w < WRITERS; w++) {
		u64 base = first_pos + w * part;
		tasks.push_back(spawn_thread([=, &stop, &writes, &failed] { return sustained_writer(bdev, base, part, &stop, &writes, &failed); },
					     "bench_writer"));
		if (!tasks.back()) {
			tasks.pop_back();
			r.ok = false;
			break;
		}
	}
	while (r.ok && now_seconds() - start < seconds && writes.load() * (u64)WRITE_BYTES < max_bytes &&
	       !failed.load()) {
		if (bytes)
			r.peak_bytes = std::max(r.peak_bytes, atomic64_read(bytes));
		if (queue)
			r.peak_queue = std::max(r.peak_queue, atomic_read(queue));
		msleep(1);
	}
	stop.store(true);
	for (sim_task &t : tasks)
		t.wait();
	r.seconds = now_seconds() - start;
	r.writes = writes.load();
	if (failed.load())
		r.ok = false;
	return r;
}

void bound_figures(void)
{
	const std::string base = "bound.seq1m.w8";
	if (!selected(base))
		return;
	const double seconds = options().quick ? 5 : 30;
	agent_env env;
	if (!env.open("benchbd"))
		return;
	agent_source src;
	if (!src.make("benchbd", DISK_BYTES, true))
		return;
	struct block_device *bdev = env_open(src.disk);
	if (!bdev)
		return;
	struct statvfs vfs = {};
	u64 budget = 64ULL << 30;
	if (statvfs(env.dir.c_str(), &vfs) == 0)
		budget = std::min<u64>(budget, (u64)vfs.f_bavail * vfs.f_frsize / 2);

	// Plain writes store nothing: no budget.
	sustained_run plain = run_sustained(bdev, 0, seconds, ~0ULL, nullptr, nullptr);
	std::string why;
	auto s = start_snapshot(env, src, false, 64, &why);
	if (!s) {
		progress("bench: %s: no session: %s", base.c_str(), why.c_str());
		env_close(bdev);
		return;
	}
	const u64 bound = READ_ONCE(max_copy_queue_bytes);
	sustained_run first = run_sustained(bdev, 0, seconds, budget, testbed::probe_copy_bytes(s->id()),
					    testbed::probe_io_queue(s->id()));
	std::string err = *s->ctl().session_error(s->id());
	agent::status st = s->stop();
	env_close(bdev);
	if (!plain.ok || !first.ok || !err.empty() || !st) {
		progress("bench: %s: %s", base.c_str(),
			 !err.empty() ? ("session error: " + err).c_str() : !st ? st.message().c_str() : "a write failed");
		return;
	}

	const double plain_us = plain.writes ? plain.seconds / (double)plain.writes * 1e6 : 0;
	const double first_us = first.writes ? first.seconds / (double)first.writes * 1e6 : 0;
	const double peak_mib = (double)first.peak_bytes / (1 << 20);
	const bool under = bound == 0 || (u64)first.peak_bytes <= bound;
	const double mib = 1 << 20;

	figure fp;
	fp.group = "bound";
	fp.name = base + ".plain";
	fp.value = plain_us;
	fp.unit = "us/write";
	fp.repetitions = 1;
	fp.note = mib_per_s_text(plain_us, WRITE_BYTES) + ", " + std::to_string((int)plain.seconds) +
		  " s, a disk that ends every bio at once";
	add_figure(fp);

	figure ff;
	ff.group = "bound";
	ff.name = base + ".first";
	ff.value = first_us;
	ff.unit = "us/write";
	ff.repetitions = 1;
	ff.ratio_to = base + ".plain";
	ff.note = mib_per_s_text(first_us, WRITE_BYTES) + ", " + std::to_string((int)first.seconds) + " s";
	add_figure(ff);

	char note[200];
	snprintf(note, sizeof(note), "of %.0f MiB bound (max_copy_queue_bytes); write ratio %.2f over %.0f s%s",
		 (double)bound / mib, plain_us > 0 ? first_us / plain_us : 0.0, first.seconds,
		 under ? "" : ": OVER THE BOUND");
	figure fb;
	fb.group = "bound";
	fb.name = base + ".copies_peak";
	fb.value = peak_mib;
	fb.unit = "MiB";
	fb.repetitions = 1;
	fb.note = note;
	fb.set("bound_mib", (double)bound / mib);
	fb.set("under_bound", under);
	fb.set("queue_peak", first.peak_queue);
	fb.set("queue_bounded", under && bound != 0);
	fb.set("seconds", first.seconds);
	fb.set("write_ratio", plain_us > 0 ? first_us / plain_us : 0.0);
	fb.set("first_us", first_us);
	fb.set("plain_us", plain_us);
	add_figure(fb);
	progress("bench: %s: copies peak %.1f MiB of %.0f MiB bound, first %.1f / plain %.1f us/write over %.0f s",
		 base.c_str(), peak_mib, (double)bound / mib, first_us, plain_us, first.seconds);
}

} // namespace

BENCH_SCENARIO("bound", 22, bound_figures);

} // namespace bench
