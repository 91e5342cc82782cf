// Memory: what an untouched session of a large device holds, what a session holds with many
// copies queued for its IO thread, and how many change records fit in a MiB of queue.
//
// Two measures: the kernel accounting (kmalloc/vmalloc bytes plus 4 KiB per page, which is what
// the module asks for) and the host heap (what it really costs here, cache objects and the
// allocator's overhead included).
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

#include "driver/chunk.h"
#include "driver/cow.h"
#include "kernel/bio.h"
#include "kernel/moduleparam.h"
#include "kernel/slab.h"

namespace bench {

namespace {

const char *const GROUP = "memory";

void bitmap_figures(void)
{
	// A 1 TiB device in 4 KiB blocks: each of the session's three bitmaps covers 2^28 + 1 bits.
	const u64 bits = (1ULL << 40) / 4096 + 1;
	long k0 = env_kernel_bytes(), h0 = env_host_heap_bytes();
	struct sp_bitmap *bm[3] = {};
	bool ok = true;
	for (auto &b : bm)
		ok = ok && init_spbm(&b, bits) == 0;
	long k1 = env_kernel_bytes(), h1 = env_host_heap_bytes();
	for (auto *b : bm)
		if (b)
			free_spbm(b);
	if (!ok) {
		progress("bench: bitmap allocation failed");
		return;
	}
	add_figure(GROUP, "memory.bitmaps_1tib_untouched", (double)(k1 - k0) / 1024, "KiB", 1, "",
		   "three bitmaps, 2^28+1 bits each, kernel accounting");
	add_figure(GROUP, "memory.bitmaps_1tib_untouched.host", (double)(h1 - h0) / 1024, "KiB", 1, "",
		   "same, host heap");

	// The whole session of an untouched 1 TiB (sparse) RAM disk, as start builds it, from a
	// loaded module: what the load itself allocates is not the session's.
	if (!env_module_loaded())
		return;
	struct machine_disk *d = env_ramdisk("benchm1t", 1ULL << 40);
	if (!d)
		return;
	long s0 = env_kernel_bytes();
	bench_session *s = session_start(disk_devt(d), false, false);
	long s1 = env_kernel_bytes();
	session_stop(s);
	disk_destroy(d);
	if (s)
		add_figure(GROUP, "memory.session_1tib_untouched", (double)(s1 - s0) / 1024, "KiB", 1, "",
			   "everything start allocates, kernel accounting");
}

void copies_queued_figure(void)
{
	// Every queued copy holds its bio and its page until the IO thread has written it.
	const u64 copies = options().quick ? 10000 : 100000;
	const u64 region = copies * 4096;
	struct machine_disk *d = env_ramdisk("benchmq", 1ULL << 30);
	if (!d)
		return;
	struct block_device *bdev = env_open(d);
	if (!bdev || !env_prefill(bdev, region)) {
		env_close(bdev);
		disk_destroy(d);
		return;
	}
	std::vector<std::vector<write_op>> plans(4);
	for (u64 i = 0; i < copies; i++)
		plans[i % plans.size()].push_back({i * 4096, 4096});

	// Nothing stores these copies: the bound on a session's copies would hold the writers at it
	// for good. It is off for this figure and back at its value after.
	char bound[32] = "";
	module_param_get(&tav_module, "max_copy_queue_bytes", bound, sizeof(bound));
	module_param_set(&tav_module, "max_copy_queue_bytes", "0");
	long k0 = env_kernel_bytes(), h0 = env_host_heap_bytes();
	long o0 = mem_stats_now().cache_objects;
	bench_session *s = session_start(disk_devt(d), false, false);
	double t = s ? run_writers(bdev, plans) : -1;
	module_param_set(&tav_module, "max_copy_queue_bytes", bound);
	long k1 = env_kernel_bytes(), h1 = env_host_heap_bytes();
	long o1 = mem_stats_now().cache_objects;
	int queued = s ? session_queued(s) : 0;
	session_stop(s);
	env_close(bdev);
	disk_destroy(d);
	if (t < 0 || (u64)queued != copies) {
		progress("bench: copies queued: %d of %llu", queued, (unsigned long long)copies);
		return;
	}
	std::string n = std::to_string(copies / 1000) + "k";
	add_figure(GROUP, "memory.session_copies_" + n + "_queued", (double)(k1 - k0) / (1 << 20), "MiB", 1, "",
		   std::to_string(o1 - o0) + " cache objects besides; kernel accounting; copy bound off");
	add_figure(GROUP, "memory.session_copies_" + n + "_queued.host", (double)(h1 - h0) / (1 << 20), "MiB", 1, "",
		   "host heap");
	add_figure(GROUP, "memory.per_queued_copy.host", (double)(h1 - h0) / (double)copies, "bytes", 1, "",
		   "bio + page + bookkeeping");
}

void record_figures(void)
{
	if (!env_module_loaded())
		return;
	struct machine_disk *d = env_ramdisk("benchrec", 1ULL << 30);
	if (!d)
		return;
	struct block_device *bdev = env_open(d);
	struct ct_session *cts = bdev ? env_make_cts(disk_devt(d), 0, bdev_nr_sectors(bdev)) : nullptr;
	struct bio *bio = bdev ? bio_alloc(GFP_KERNEL, 0) : nullptr;
	if (!cts || !bio) {
		if (bio)
			bio_put(bio);
		env_close(bdev);
		disk_destroy(d);
		return;
	}
	bio_set_dev(bio, bdev);
	bio->bi_opf = REQ_OP_WRITE;
	bio->bi_iter.bi_size = 4096;

	const int n = options().quick ? 20000 : 100000;
	std::vector<double> host;
	long objects = 0;
	int reps = 3;
	for (int r = 0; r < reps; r++) {
		env_drain_records();
		long h0 = env_host_heap_bytes();
		long o0 = mem_stats_now().cache_objects;
		for (int i = 0; i < n; i++) {
			bio->bi_iter.bi_sector = (sector_t)i * 8;
			record_change(cts, bio, 0);
		}
		long h1 = env_host_heap_bytes();
		objects = mem_stats_now().cache_objects - o0;
		host.push_back((double)(h1 - h0) / n);
		env_drain_records();
	}
	bio->bi_iter.bi_size = 0;
	bio_put(bio);
	env_close(bdev);
	disk_destroy(d);

	if (objects != n)
		progress("bench: %ld cache objects for %d records", objects, n);
	// The cache's object: its size rounded up to its alignment (cache lines for this cache).
	unsigned int size = kmem_cache_size(record_cache);
	unsigned int align = (kmem_cache_flags(record_cache) & SLAB_HWCACHE_ALIGN) ? 64 : 16;
	double obj = (double)((size + align - 1) / align * align) * (double)objects / n;
	double mh = median(host);
	add_figure(GROUP, "memory.change_record.bytes", obj, "bytes", reps, "",
		   std::to_string(size) + "-byte records in cache objects of " + std::to_string(align) + "-byte alignment");
	add_figure(GROUP, "memory.change_records_per_mib", (double)(1 << 20) / obj, "records/MiB", reps, "",
		   "kernel cache objects");
	add_figure(GROUP, "memory.change_record.bytes.host", mh, "bytes", reps, "", "host heap per queued record");
	add_figure(GROUP, "memory.change_records_per_mib.host", (double)(1 << 20) / mh, "records/MiB", reps, "",
		   "host heap");
}

void memory_figures(void)
{
	if (selected("memory.bitmaps") || selected("memory.session_1tib"))
		bitmap_figures();
	if (selected("memory.change_record"))
		record_figures();
	if (selected("memory.session_copies"))
		copies_queued_figure();
	// The record figures' change-tracking record can only go with the module: unload, so that
	// the next scenario starts from a machine that holds none.
	env_module_unload();
}

} // namespace

BENCH_SCENARIO("memory", 10, memory_figures);

} // namespace bench
