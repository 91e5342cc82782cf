// The simulated machine as the benchmarks use it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_env.h"
#include "bench/harness.h"

#include "driver/chunk.h"
#include "driver/sb.h"
#include "kernel/bio.h"
#include "kernel/mm.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/wait.h"
#include "machine/modules.h"
#include "machine/process.h"

namespace bench {

namespace {

bool g_loaded_here = false;

} // namespace

// ---------------------------------------------------------------- module and disks

bool env_module_loaded(void)
{
	if (tav_module.live)
		return true;
	int ret = machine_insmod(&tav_module, tav_init);
	if (ret) {
		progress("bench: module load failed: %d", ret);
		return false;
	}
	g_loaded_here = true;
	// RAM disks are request-queue disks: an intercepted one passes its bios on to the queue.
	default_request_fn = blk_mq_submit_bio;
	return true;
}

void env_module_unload(void)
{
	if (!g_loaded_here || !tav_module.live)
		return;
	int ret = machine_rmmod(&tav_module, tav_exit);
	if (ret)
		progress("bench: module unload failed: %d", ret);
	g_loaded_here = false;
}

struct machine_disk *env_ramdisk(const char *name, u64 bytes)
{
	int err = 0;
	struct machine_disk *d = ramdisk_create(name, 0, 0, bytes, {}, &err);
	if (!d)
		progress("bench: ramdisk %s of %llu bytes: error %d", name, (unsigned long long)bytes, err);
	return d;
}

namespace {

blk_qc_t end_at_once(struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

} // namespace

struct machine_disk *env_hookdisk(const char *name, u64 bytes)
{
	int err = 0;
	struct machine_disk *d = hookdisk_create(name, bytes >> SECTOR_SHIFT, end_at_once, {}, &err);
	if (!d)
		progress("bench: hook disk %s: error %d", name, err);
	return d;
}

struct block_device *env_open(struct machine_disk *d)
{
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

struct writer_start {
	std::atomic<int> ready{0};
	std::atomic<int> errors{0};
	std::atomic<double> last_end{0};
	struct completion go;
};

int writer_main(struct block_device *bdev, const std::vector<write_op> *plan, writer_start *st)
{
	unsigned int max_pages = 0;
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
			unsigned int len = std::min<unsigned int>(left, (unsigned int)PAGE_SIZE);
			__bio_add_page(bio, pages[p], len, 0);
			left -= len;
		}
		if (submit_bio_wait(bio))
			ok = false;
		bio_put(bio);
	}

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

double run_writers(struct block_device *bdev, const std::vector<std::vector<write_op>> &plans)
{
	writer_start st;
	init_completion(&st.go);
	std::vector<sim_task> tasks;
	for (size_t i = 0; i < plans.size(); i++) {
		const std::vector<write_op> *plan = &plans[i];
		tasks.push_back(spawn_thread([bdev, plan, &st] { return writer_main(bdev, plan, &st); }, "bench_writer"));
		if (!tasks.back()) {
			progress("bench: writer task could not be started");
			st.errors.fetch_add(1);
			tasks.pop_back();
			break;
		}
	}
	while (st.ready.load() < (int)tasks.size())
		schedule_timeout_uninterruptible(1);
	double start = now_seconds();
	complete_all(&st.go);
	for (sim_task &t : tasks)
		t.wait();
	if (st.errors.load())
		return -1;
	return st.last_end.load() - start;
}

// ---------------------------------------------------------------- sessions

namespace {

void drain_queue(bench_session *s)
{
	struct io_thread_info *ti = s->cs->thread_info;
	struct io_thread *iot = ti->io_threads[0];
	struct bio_list taken;
	unsigned long flags;
	struct bio *bio;

	// The whole queue at once: writers queue under this lock too.
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	taken = iot->bio_list;
	bio_list_init(&iot->bio_list);
	int n = 0;
	for (bio = taken.head; bio; bio = bio->bi_next)
		n++;
	atomic_sub(n, &iot->bio_list_count);
	s->drained += (unsigned long)n;
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	while ((bio = bio_list_pop(&taken)) != nullptr)
		bio_endio(bio);
}

} // namespace

bench_session *session_start(dev_t dev, bool change_tracking, bool with_drainer)
{
	if (!env_module_loaded())
		return nullptr;
	struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
	if (IS_ERR(bdev)) {
		progress("bench: session open failed: %ld", PTR_ERR(bdev));
		return nullptr;
	}

	const unsigned int blk_size = 4096;
	struct cow_session *cs = alloc_cow_session();
	if (!cs) {
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}
	cs->bdev = bdev; // released by put_cow_session from here on
	cs->errorMsg = (char *)kzalloc(TAV_ERROR_MSG_LEN, GFP_KERNEL);
	cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
	cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
	cs->dev = dev;
	cs->major = bdev->bd_disk->major;
	cs->first_minor = bdev->bd_disk->first_minor;
	cs->blk_size = blk_size;
	cs->chunk_len = 131072 / blk_size;
	cs->hw_sector_size = bdev_physical_block_size(bdev);
	cs->mode = USER_SPACE_FILE | (change_tracking ? CHANGE_TRACKING : 0);
	spin_lock_init(&cs->users_lock);
	sema_init(&cs->em_lock, 1);
	u64 bits = bdev_nr_sectors(bdev) * SECTOR_SIZE / blk_size + 1;
	bool ok = cs->errorMsg && cs->thread_info && cs->snap_info && cs->other_info;
	ok = ok && init_extent_map(&cs->em) == 1;
	ok = ok && init_spbm(&cs->copying, bits) == 0;
	ok = ok && init_spbm(&cs->cowed, bits) == 0;
	ok = ok && init_spbm(&cs->reading, bits) == 0;
	ok = ok && new_io_threads(cs->thread_info->io_threads) == 1;
	if (!ok) {
		progress("bench: session allocation failed");
		put_cow_session(cs);
		return nullptr;
	}
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	down(&workLock);
	cs->ssb = get_ssb(bdev->bd_disk);
	struct ct_session *cts = nullptr;
	if (cs->ssb && change_tracking) {
		cts = get_cts_session_cs(cs);
		if (!cts) {
			cts = alloc_cts_session();
			populate_cts_cs(cs, cts);
			cts->ssb = cs->ssb;
			grab_ssb(cs->ssb);
		}
		cs->cts = cts;
	}
	if (!cs->ssb || set_sb(cs->ssb, bdev, cow_request) != 0) {
		up(&workLock);
		progress("bench: redirection of the disk failed");
		put_cow_session(cs);
		return nullptr;
	}
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	if (cts) {
		if (!atomic_read(&cts->mapped)) {
			atomic_set(&cts->mapped, 1);
			inc_mapped(cts->ssb);
		}
		atomic_set(&cts->missed_write, 0);
		start_cts(cts);
	}
	up(&session_list_lock);
	session_count++;
	static int next_id;
	cs->clone_id = ++next_id % 255 + 1;
	up(&workLock);

	auto *s = new bench_session;
	s->cs = cs;
	if (with_drainer) {
		struct io_thread *iot = cs->thread_info->io_threads[0];
		s->drainer = kthread_run_fn(
			[s, iot]() {
				while (!kthread_should_stop()) {
					wait_event_interruptible_timeout(
						iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || kthread_should_stop(),
						msecs_to_jiffies(20));
					drain_queue(s);
				}
				return 0;
			},
			"bench_drainer");
		if (!s->drainer)
			progress("bench: drainer task could not be started; copies stay queued");
	}
	return s;
}

void session_stop(bench_session *s)
{
	if (!s)
		return;
	struct cow_session *cs = s->cs;
	atomic_inc(&cs->sd);
	down(&workLock);
	if (unset_sb(cs->ssb) != 0)
		progress("bench: the disk's redirection could not be undone");
	up(&workLock);
	while (get_users(cs) != 0)
		schedule_timeout_uninterruptible(1);
	down(&workLock);
	down(&session_list_lock);
	list_del(&cs->list);
	up(&session_list_lock);
	session_count--;
	up(&workLock);
	if (s->drainer)
		kthread_stop(s->drainer);
	drain_queue(s);
	put_cow_session(cs);
	delete s;
}

int session_queued(bench_session *s) { return atomic_read(&s->cs->thread_info->io_threads[0]->bio_list_count); }

unsigned long session_copies(bench_session *s)
{
	struct io_thread_info *ti = s->cs->thread_info;
	unsigned long flags;
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	unsigned long n = s->drained + (unsigned long)atomic_read(&ti->io_threads[0]->bio_list_count);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return n;
}

// ---------------------------------------------------------------- change records

struct ct_session *env_make_cts(dev_t dev, sector_t start, sector_t nr)
{
	struct ct_session *cts = alloc_cts_session();
	if (!cts)
		return nullptr;
	cts->dev = dev;
	cts->major = MAJOR(dev);
	cts->first_minor = MINOR(dev);
	cts->start_sect = start;
	cts->nr_sects = nr;
	down(&workLock);
	down(&session_list_lock);
	start_cts(cts);
	up(&session_list_lock);
	up(&workLock);
	return cts;
}

void env_drain_records(void)
{
	std::vector<struct change_record_usr> out;
	for (;;) {
		int n = atomic_read(&record_list_lenght);
		if (n <= 0)
			return;
		out.resize((size_t)n);
		struct change_recrod_request crr = {};
		crr.size = n;
		if (ioctl_get_changed_records(&crr, out.data()) <= 0)
			return;
	}
}

// ---------------------------------------------------------------- memory

long env_kernel_bytes(void)
{
	struct mem_stats m = mem_stats_now();
	return m.bytes + m.pages * (long)PAGE_SIZE;
}

long env_host_heap_bytes(void)
{
	// Blocks the platform keeps for reuse are free memory, not the cost of live objects.
	struct mallinfo2 mi = mallinfo2();
	return (long)(mi.uordblks + mi.hblkhd) - mem_pooled_bytes();
}

} // namespace bench
