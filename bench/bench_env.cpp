// The simulated machine as the benchmarks use it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

#include "driver/sb.h"
#include "kernel/bio.h"
#include "kernel/mm.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/trace.h"
#include "kernel/wait.h"
#include "machine/process.h"
#include "testbed/machine.h"

namespace bench {

namespace {

// Never destroyed: main unloads before the program ends.
testbed::machine &g_machine = *new testbed::machine;

} // namespace

// ---------------------------------------------------------------- module and disks

bool env_module_loaded(void)
{
	// A live module counts as success, so session_start can call this each time without booting
	// twice.
	if (tav_module.live)
		return true;
	testbed::boot_options boot;
	// RAM disks are request-queue disks: an intercepted one passes its bios on to the queue.
	boot.default_request = blk_mq_submit_bio;
	int ret = g_machine.boot(boot);
	if (ret) {
		progress("bench: module load failed: %d", ret);
		return false;
	}
	return true;
}

void env_module_unload(void)
{
	int ret = g_machine.shutdown();
	if (ret)
		progress("bench: module unload failed: %d", ret);
}

struct machine_disk *env_ramdisk(const char *name, u64 bytes)
{
	int err = 0;
	machine_disk_options o;
	o.hw_queues = 0; // one per usable CPU, so that no one completion thread serves every writer
	struct machine_disk *d = ramdisk_create(name, 0, 0, bytes, o, &err);
	if (!d)
		progress("bench: ramdisk %s of %llu bytes: error %d", name, (unsigned long long)bytes, err);
	return d;
}

namespace {

// Ends each bio inside its own submission and moves no data, so a write to a hook disk costs only
// the path that leads to it.
blk_qc_t end_at_once(struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

} // namespace

struct machine_disk *env_hookdisk(const char *name, u64 bytes)
{
	int err = 0;
	// This disk is sized in 512-byte sectors, not bytes: 1 MiB becomes 2048, and a remainder below
	// one sector is dropped.
	struct machine_disk *d = hookdisk_create(name, bytes >> SECTOR_SHIFT, end_at_once, {}, &err);
	if (!d)
		progress("bench: hook disk %s: error %d", name, err);
	return d;
}

struct block_device *env_open(struct machine_disk *d)
{
	// The mode has to match the one env_close passes to blkdev_put.
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(d), FMODE_READ | FMODE_WRITE, nullptr);
	if (IS_ERR(bdev)) {
		progress("bench: open of %s failed: %ld", disk_name(d), PTR_ERR(bdev));
		return nullptr;
	}
	return bdev;
}

void env_close(struct block_device *bdev)
{
	if (bdev)
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

bool env_prefill(struct block_device *bdev, u64 bytes)
{
	const size_t piece = 1 << 20;
	std::unique_ptr<char[]> buf(new char[piece]);
	memset(buf.get(), 0xa5, piece);
	// The last piece is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A short write
	// counts as a failure.
	for (u64 pos = 0; pos < bytes; pos += piece) {
		size_t n = (size_t)std::min<u64>(piece, bytes - pos);
		if (blkdev_rw(bdev, true, buf.get(), n, (loff_t)pos) != (ssize_t)n) {
			progress("bench: prefill failed at %llu", (unsigned long long)pos);
			return false;
		}
	}
	return true;
}

// ---------------------------------------------------------------- writers

namespace {

// Shared by run_writers and its writers. It lives on the stack of run_writers, which therefore
// waits for every task before it returns. A null queue turns the sampling off.
struct writer_start {
	std::atomic<int> ready{0};
	std::atomic<int> errors{0};
	std::atomic<double> last_end{0};
	struct completion go;
	const atomic_t *queue = nullptr;
	std::atomic<int> peak_first{0}, peak_second{0};
};

void raise_to(std::atomic<int> &a, int v)
{
	int prev = a.load();
	// A failed exchange reloads prev, so the loop ends once v is stored or another writer has put
	// in something at least as large; the value is never lowered.
	while (prev < v && !a.compare_exchange_weak(prev, v)) {
	}
}

int writer_main(struct block_device *bdev, const std::vector<write_op> *plan, writer_start *st)
{
	int peak[2] = {0, 0};
	unsigned int max_pages = 0;
	// One set of pages, sized for the largest write of the plan, serves all of its writes. With
	// 4096-byte pages a 5000-byte write needs 2.
	for (const write_op &w : *plan)
		max_pages = std::max(max_pages, (w.bytes + (unsigned int)PAGE_SIZE - 1) / (unsigned int)PAGE_SIZE);
	std::vector<struct page *> pages;
	for (unsigned int i = 0; i < max_pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		if (!pg)
			break;
		memset(page_address(pg), 0x5a ^ (int)i, PAGE_SIZE);
		pages.push_back(pg);
	}
	bool ok = pages.size() == max_pages;

	// A writer that ran out of pages still reports ready and waits; otherwise run_writers would
	// poll for it forever. It then skips its writes and is counted as an error.
	st->ready.fetch_add(1);
	wait_for_completion(&st->go);

	for (size_t i = 0; ok && i < plan->size(); i++) {
		const write_op &w = (*plan)[i];
		unsigned int n = (w.bytes + (unsigned int)PAGE_SIZE - 1) / (unsigned int)PAGE_SIZE;
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)n);
		if (!bio) {
			ok = false;
			break;
		}
		bio_set_dev(bio, bdev);
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = w.pos >> SECTOR_SHIFT;
		unsigned int left = w.bytes;
		for (unsigned int p = 0; p < n; p++) {
			// The last page may be partly used: 6144 bytes go in as 4096 and 2048.
			unsigned int len = std::min<unsigned int>(left, (unsigned int)PAGE_SIZE);
			__bio_add_page(bio, pages[p], len, 0);
			left -= len;
		}
		// Waits for the write to end, so each writer has one bio in flight and may reuse its pages
		// for the next.
		if (submit_bio_wait(bio))
			ok = false;
		bio_put(bio);
		if (st->queue) {
			int q = atomic_read(st->queue);
			// Halves are counted in writes, not time: of 5 writes, indexes 0 to 2 fall in the
			// first half and 3 and 4 in the second.
			int half = 2 * i >= plan->size();
			if (q > peak[half])
				peak[half] = q;
		}
	}
	raise_to(st->peak_first, peak[0]);
	raise_to(st->peak_second, peak[1]);

	// Taken before the pages are freed, to keep that out of the measured time. The latest end
	// among the writers wins.
	double end = now_seconds();
	double prev = st->last_end.load();
	while (prev < end && !st->last_end.compare_exchange_weak(prev, end)) {
	}
	if (!ok)
		st->errors.fetch_add(1);
	for (struct page *pg : pages)
		__free_page(pg);
	return ok ? 0 : 1;
}

} // namespace

bool writer_watch::grew(int slack) const
{
	// With a first-half peak of 20 and a slack of 10 the limit is 1.5 * 20 + 10 = 40, so 41 counts
	// as growth and 40 does not.
	return peak_second_half > slack && peak_second_half > 1.5 * peak_first_half + slack;
}

// Returns the seconds from the common release to the end of the last writer, or -1 when a writer
// failed or could not be started. Setup such as page allocation is done before the clock starts.
double run_writers(struct block_device *bdev, const std::vector<std::vector<write_op>> &plans, writer_watch *watch)
{
	writer_start st;
	init_completion(&st.go);
	st.queue = watch ? watch->queue : nullptr;
	std::vector<sim_task> tasks;
	for (size_t i = 0; i < plans.size(); i++) {
		const std::vector<write_op> *plan = &plans[i];
		tasks.push_back(spawn_thread([bdev, plan, &st] { return writer_main(bdev, plan, &st); }, "bench_writer"));
		if (!tasks.back()) {
			progress("bench: writer task could not be started");
			st.errors.fetch_add(1);
			// The empty handle is dropped so that the ready count below is compared with tasks
			// that exist. Writers already started still have to be released and waited for, as
			// they use st.
			tasks.pop_back();
			break;
		}
	}
	while (st.ready.load() < (int)tasks.size())
		schedule_timeout_uninterruptible(1);
	// Read before the release, so no writer can finish ahead of the start time.
	double start = now_seconds();
	// The completion stays done for later waiters, so a writer that has reported ready but not yet
	// begun to wait passes too.
	complete_all(&st.go);
	for (sim_task &t : tasks)
		t.wait();
	// The peaks are filled in even when the run is about to be reported as failed.
	if (watch) {
		watch->start = start;
		watch->peak_first_half = st.peak_first.load();
		watch->peak_second_half = st.peak_second.load();
		watch->peak = std::max(watch->peak_first_half, watch->peak_second_half);
	}
	if (st.errors.load())
		return -1;
	return st.last_end.load() - start;
}

// ---------------------------------------------------------------- sessions

bench_session *session_start(dev_t dev, bool change_tracking, bool with_drainer)
{
	if (!env_module_loaded())
		return nullptr;
	testbed::session_options o;
	o.change_tracking = change_tracking;
	o.publish_only = true;
	o.drainer = with_drainer;
	std::string why;
	testbed::session *bed = testbed::session_start(dev, o, &why);
	if (!bed) {
		progress("bench: session start failed: %s", why.c_str());
		return nullptr;
	}
	// Not fatal: the session is still returned.
	if (bed->drainer && !bed->drainer->running())
		progress("bench: drainer task could not be started; copies stay queued");
	return new bench_session{bed->cs, bed};
}

void session_stop(bench_session *s)
{
	if (!s)
		return;
	// The handle is deleted below even if this fails, so the caller must not use s again either
	// way.
	if (testbed::session_stop(s->bed) != 0)
		progress("bench: the disk's redirection could not be undone");
	delete s;
}

int session_queued(bench_session *s) { return atomic_read(&s->cs->thread_info->io_threads[0]->bio_list_count); }

unsigned long session_copies(bench_session *s)
{
	struct io_thread_info *ti = s->cs->thread_info;
	testbed::copy_drainer *d = s->bed->drainer;
	unsigned long flags;
	// Both parts of the sum are read in one critical section. With 300 taken and 20 still queued
	// the answer is 320; without a drainer it is the queue count alone.
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	unsigned long n = (d ? d->taken() : 0) + (unsigned long)atomic_read(&ti->io_threads[0]->bio_list_count);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return n;
}

// ---------------------------------------------------------------- change records

struct ct_session *env_make_cts(dev_t dev, sector_t start, sector_t nr) { return testbed::make_cts(dev, start, nr); }

void env_drain_records(void)
{
	std::vector<struct change_record_usr> out;
	for (;;) {
		// The count is read again each round, as records may arrive while earlier ones are
		// fetched.
		int n = atomic_read(&record_list_lenght);
		if (n <= 0)
			return;
		out.resize((size_t)n);
		struct change_recrod_request crr = {};
		crr.size = n;
		// Stopping when nothing was fetched keeps a failing request from looping forever.
		if (ioctl_get_changed_records(&crr, out.data()) <= 0)
			return;
	}
}

// ---------------------------------------------------------------- memory

long env_kernel_bytes(void)
{
	struct mem_stats m = mem_stats_now();
	// Adds whole pages to the byte count: 1000 bytes and 3 pages of 4096 give 13288.
	return m.bytes + m.pages * (long)PAGE_SIZE;
}

long env_host_heap_bytes(void)
{
	// Blocks the platform keeps for reuse are free memory, not the cost of live objects.
	struct mallinfo2 mi = mallinfo2();
	// uordblks leaves out blocks malloc mapped separately, so hblkhd is added to count large
	// allocations as well.
	return (long)(mi.uordblks + mi.hblkhd) - mem_pooled_bytes();
}

} // namespace bench
