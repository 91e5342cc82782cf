// Simulated disks.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/host_call.h"
#include "kernel/spin_wait.h"

#include "kernel/blkdev.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "machine/disks.h"

namespace {

enum disk_kind { KIND_RAM, KIND_IMAGE, KIND_LINEAR, KIND_HOOK };

constexpr u64 STORE_PAGE = 4096;
// Store pages go to shards by page index, each with its own lock, so that completions running
// on several queues at once rarely meet on one.
constexpr unsigned int STORE_SHARDS = 64;
// hw_queues 0 takes one queue per usable CPU, up to this many.
constexpr unsigned int AUTO_HW_QUEUES_MAX = 16;
constexpr unsigned int HW_QUEUES_MAX = 64;

struct alignas(64) store_shard {
	std::mutex lock;
	std::unordered_map<u64, char *> pages; // page index -> 4 KiB of data
};

} // namespace

// A request: bios of one submitter that the device does and completes as one, as a request of
// a real queue, each continuing the one before on the disk. Its submitter is told once, when the
// whole request has completed (sched_io_done), so that a poll of the submitter waiting for it
// ends. Kept small: a queue's entries are written by submitters and read by its completion
// thread, and several to a cache line means fewer lines go from one processor to the other.
struct md_request {
	struct task_struct *submitter = nullptr;
	unsigned int nr_bios = 0;
};

// What a bio must match to join the request queued last.
struct md_last_request {
	struct bio *first = nullptr; // its first bio
	unsigned int op = 0;
	sector_t end = 0; // the sector after its last bio
	unsigned int sectors = 0;
	unsigned int segments = 0;
	bool segments_known = false; // segments is counted (only once a merge needs it)
	bool mergeable = false;      // a bio continuing it may join
};

// One hardware queue of a request-queue disk: its requests and the threads that complete them.
// Changed under lock: everything but the counters, d and nthreads (fixed at creation).
struct alignas(64) md_hwq {
	struct machine_disk *d = nullptr;
	std::mutex lock;
	std::condition_variable cv;
	// Bios waiting for the queue's completion thread(s), linked through bi_next, in the order
	// they came, and the requests they make: the first reqs.front().nr_bios bios are the first
	// request, and so on. last describes reqs.back() while reqs is not empty (a completion
	// thread takes requests from the front only).
	struct bio *head = nullptr, *tail = nullptr;
	std::deque<md_request> reqs;
	md_last_request last;
	std::atomic<bool> work{false}; // head is set; changed under lock, read without it
	std::atomic<int> sleepers{0};  // completion threads blocked on cv
	bool stop = false;
	bool paused = false;
	unsigned int delay_min = 0, delay_max = 0;
	bool reorder = false;
	std::mt19937_64 rng;
	unsigned int nthreads = 0; // fixed before the threads start
	// The processor's completion context that serves this queue (one queue per processor),
	// or null when the queue has threads of its own. Fixed before the disk is added.
	struct irq_ctx *ctx = nullptr;

	// Counted in bios; n_merged: bios that joined a waiting request.
	std::atomic<u64> n_queued{0}, n_completed{0}, n_reads{0}, n_writes{0}, n_flushes{0}, n_discards{0},
		n_write_zeroes{0}, n_errors{0}, n_merged{0};
};

// The completion context of one processor, shared by the queue of that processor of every disk
// with a queue per processor, as a processor's interrupts serve every device's queue mapped to
// it: however many such disks there are, one thread per processor completes their bios. Its
// thread runs while it serves a queue.
struct irq_ctx {
	unsigned int cpu = 0; // its index among the processors, which names its thread
	std::mutex lock;
	std::condition_variable cv;      // work, stop, or the served queue's release
	std::vector<struct md_hwq *> queues; // under lock
	unsigned long gen = 0;           // under lock: raised when queues changes
	struct md_hwq *serving = nullptr; // under lock: the queue the thread is completing from
	bool work = false;               // under lock: a queue may have bios since the last look
	std::atomic<bool> work_hint{false}; // work, readable without the lock
	int sleepers = 0;                // under lock
	bool stop = false;               // under lock
	struct task_struct *thread = nullptr;
};

struct machine_disk {
	std::string name;
	disk_kind kind;
	machine_disk_options opt;
	struct gendisk *disk = nullptr;
	struct blk_mq_tag_set tag_set = {};
	unsigned int registered_major = 0; // the major this disk holds a registration count on

	// Request-queue disks: the hardware queues, fixed before the disk is added, and the queue
	// of each host CPU by number (CPUs past its end: number mod queues).
	std::vector<std::unique_ptr<md_hwq>> queues;
	std::vector<unsigned short> cpu_queue;
	std::vector<struct task_struct *> threads; // of every queue

	// Bio-based disks: submit_bio calls.
	std::atomic<u64> n_submitted{0};

	// RAM disks: STORE_SHARDS shards of the pages written.
	std::unique_ptr<store_shard[]> store;

	// Image disks.
	int fd = -1;

	// Linear disks.
	struct block_device *lower = nullptr;
	sector_t lower_start = 0;

	// Hook disks.
	std::function<blk_qc_t(struct bio *)> hook;
};

namespace {

std::mutex g_disks_lock;
std::map<std::string, machine_disk *> &disks()
{
	static auto *m = new std::map<std::string, machine_disk *>();
	return *m;
}
// Registration counts of the majors machine disks use.
std::map<unsigned int, int> &major_users()
{
	static auto *m = new std::map<unsigned int, int>();
	return *m;
}

machine_disk *md_of(struct gendisk *disk) { return (machine_disk *)disk->private_data; }

// ---------------------------------------------------------------- operations tables

int md_open(struct block_device *bdev, fmode_t mode)
{
	// Runs under the disk's open_mutex, as does the detach in disk_destroy.
	machine_disk *d = md_of(bdev->bd_disk);
	if (d && d->opt.on_open)
		return d->opt.on_open(bdev, mode);
	return 0;
}

void md_release(struct gendisk *disk, fmode_t mode)
{
	machine_disk *d = md_of(disk);
	if (d && d->opt.on_release)
		d->opt.on_release(disk, mode);
}

blk_qc_t linear_submit_bio(struct bio *bio)
{
	machine_disk *d = md_of(bio->bi_bdev->bd_disk);
	d->n_submitted.fetch_add(1, std::memory_order_relaxed);
	// bi_sector is already the linear disk's own (a partition of it was remapped on entry).
	bio_set_dev(bio, d->lower);
	if (bio_sectors(bio))
		bio->bi_iter.bi_sector += d->lower_start;
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

blk_qc_t hook_submit_bio(struct bio *bio)
{
	machine_disk *d = md_of(bio->bi_bdev->bd_disk);
	d->n_submitted.fetch_add(1, std::memory_order_relaxed);
	return d->hook(bio);
}

const struct block_device_operations mq_disk_fops = [] {
	struct block_device_operations o = {};
	o.open = md_open;
	o.release = md_release;
	return o;
}();

const struct block_device_operations linear_disk_fops = [] {
	struct block_device_operations o = {};
	o.submit_bio = linear_submit_bio;
	o.open = md_open;
	o.release = md_release;
	return o;
}();

const struct block_device_operations hook_disk_fops = [] {
	struct block_device_operations o = {};
	o.submit_bio = hook_submit_bio;
	o.open = md_open;
	o.release = md_release;
	return o;
}();

// ---------------------------------------------------------------- RAM store

store_shard &ram_shard(machine_disk *d, u64 idx) { return d->store[idx % STORE_SHARDS]; }

// REQUIRES: the page's shard lock.
char *ram_page(store_shard &sh, u64 idx, bool create)
{
	auto it = sh.pages.find(idx);
	if (it != sh.pages.end())
		return it->second;
	if (!create)
		return nullptr;
	char *p = (char *)calloc(1, STORE_PAGE);
	if (!p)
		return nullptr;
	sh.pages.emplace(idx, p);
	return p;
}

// Each page's part is copied under that page's shard lock, so that overlapping bios on other
// threads never touch the same bytes at once. False when memory for a page ran out.
__attribute__((noinline)) bool ram_copy(machine_disk *d, bool write, u64 pos, char *mem, u64 len)
{
	while (len) {
		u64 idx = pos / STORE_PAGE, off = pos % STORE_PAGE;
		u64 n = std::min(len, STORE_PAGE - off);
		store_shard &sh = ram_shard(d, idx);
		{
			std::lock_guard<std::mutex> g(sh.lock);
			char *p = ram_page(sh, idx, write);
			if (write) {
				if (!p)
					return false;
				memcpy(p + off, mem, n);
			} else if (p) {
				memcpy(mem, p + off, n);
			} else {
				memset(mem, 0, n);
			}
		}
		pos += n;
		mem += n;
		len -= n;
	}
	return true;
}

// Zeros the part [lo, hi) of page idx, which is not the whole page.
void ram_zero_part(machine_disk *d, u64 idx, u64 lo, u64 hi)
{
	store_shard &sh = ram_shard(d, idx);
	std::lock_guard<std::mutex> g(sh.lock);
	char *p = ram_page(sh, idx, false);
	if (p)
		memset(p + (lo - idx * STORE_PAGE), 0, hi - lo);
}

// Pages wholly inside the range are given back. Each shard visits either the range's pages of
// its own or the pages it holds, whichever are fewer, so that zeroing a huge sparse range costs
// no more than the pages there are.
void ram_zero(machine_disk *d, u64 pos, u64 len)
{
	if (!len)
		return;
	const u64 end = pos + len;
	const u64 ends[2] = {pos / STORE_PAGE, (end - 1) / STORE_PAGE};
	for (int i = 0; i < 2; i++) {
		if (i == 1 && ends[1] == ends[0])
			break;
		u64 idx = ends[i];
		u64 lo = std::max(pos, idx * STORE_PAGE), hi = std::min(end, (idx + 1) * STORE_PAGE);
		if (hi - lo < STORE_PAGE)
			ram_zero_part(d, idx, lo, hi);
	}
	const u64 first = (pos + STORE_PAGE - 1) / STORE_PAGE, last = end / STORE_PAGE; // whole: [first, last)
	if (first >= last)
		return;
	for (unsigned int s = 0; s < STORE_SHARDS; s++) {
		u64 idx = first + (s + STORE_SHARDS - first % STORE_SHARDS) % STORE_SHARDS; // first of shard s
		if (idx >= last)
			continue;
		u64 in_range = (last - idx + STORE_SHARDS - 1) / STORE_SHARDS;
		store_shard &sh = d->store[s];
		std::lock_guard<std::mutex> g(sh.lock);
		if (in_range > sh.pages.size()) {
			for (auto it = sh.pages.begin(); it != sh.pages.end();) {
				if (it->first >= first && it->first < last) {
					free(it->second);
					it = sh.pages.erase(it);
				} else {
					++it;
				}
			}
			continue;
		}
		for (; idx < last; idx += STORE_SHARDS) {
			auto it = sh.pages.find(idx);
			if (it != sh.pages.end()) {
				free(it->second);
				sh.pages.erase(it);
			}
		}
	}
}

blk_status_t ram_do(machine_disk *d, struct bio *bio)
{
	u64 pos = bio->bi_iter.bi_sector << 9;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE: {
		bool write = bio_op(bio) == REQ_OP_WRITE;
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			if (!ram_copy(d, write, pos, (char *)bvec_virt(&bv), bv.bv_len))
				return BLK_STS_RESOURCE;
			pos += bv.bv_len;
		}
		return BLK_STS_OK;
	}
	case REQ_OP_DISCARD:
	case REQ_OP_WRITE_ZEROES:
		ram_zero(d, pos, bio->bi_iter.bi_size);
		return BLK_STS_OK;
	default:
		return BLK_STS_NOTSUPP;
	}
}

// ---------------------------------------------------------------- image files

// Moves the whole iovec array at off; a read past the end of the file gives zeros.
int image_rw(int fd, bool write, struct iovec *iov, int cnt, off_t off)
{
	while (cnt > 0) {
		int n = std::min(cnt, IOV_MAX);
		ssize_t r = host_call([&] { return write ? pwritev(fd, iov, n, off) : preadv(fd, iov, n, off); });
		if (r < 0)
			return (int)r;
		if (r == 0) {
			if (write)
				return -EIO;
			for (int i = 0; i < cnt; i++)
				memset(iov[i].iov_base, 0, iov[i].iov_len);
			return 0;
		}
		off += r;
		while (r > 0 && cnt > 0) {
			if ((size_t)r >= iov->iov_len) {
				r -= (ssize_t)iov->iov_len;
				iov++;
				cnt--;
			} else {
				iov->iov_base = (char *)iov->iov_base + r;
				iov->iov_len -= (size_t)r;
				r = 0;
			}
		}
	}
	return 0;
}

int image_zero(int fd, u64 pos, u64 len, bool discard)
{
	int mode = discard ? (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) : FALLOC_FL_ZERO_RANGE;
	int err = host_call([&] { return fallocate(fd, mode, (off_t)pos, (off_t)len); });
	if (err == 0)
		return 0;
	if (err != -EOPNOTSUPP && err != -ENOSYS)
		return err;
	static const char zeros[65536] = {};
	while (len) {
		size_t n = (size_t)std::min<u64>(len, sizeof(zeros));
		ssize_t r = host_call([&] { return pwrite(fd, zeros, n, (off_t)pos); });
		if (r <= 0)
			return r < 0 ? (int)r : -EIO;
		pos += (u64)r;
		len -= (u64)r;
	}
	return 0;
}

blk_status_t image_flush(machine_disk *d)
{
	if (!d->opt.image_sync_on_flush)
		return BLK_STS_OK;
	return host_call([d] { return fdatasync(d->fd); }) == 0 ? BLK_STS_OK : BLK_STS_IOERR;
}

blk_status_t image_do(machine_disk *d, struct bio *bio)
{
	u64 pos = bio->bi_iter.bi_sector << 9;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE: {
		std::vector<struct iovec> iov;
		struct bio_vec bv;
		struct bvec_iter iter;
		iov.reserve(bio->bi_vcnt ? bio->bi_vcnt : 1);
		bio_for_each_bvec(bv, bio, iter) {
			iov.push_back({bvec_virt(&bv), bv.bv_len});
		}
		return image_rw(d->fd, bio_op(bio) == REQ_OP_WRITE, iov.data(), (int)iov.size(), (off_t)pos)
			       ? BLK_STS_IOERR
			       : BLK_STS_OK;
	}
	case REQ_OP_DISCARD:
	case REQ_OP_WRITE_ZEROES:
		return image_zero(d->fd, pos, bio->bi_iter.bi_size, bio_op(bio) == REQ_OP_DISCARD) ? BLK_STS_IOERR
												  : BLK_STS_OK;
	default:
		return BLK_STS_NOTSUPP;
	}
}

// ---------------------------------------------------------------- the device

blk_status_t disk_flush(machine_disk *d, md_hwq *q)
{
	q->n_flushes.fetch_add(1, std::memory_order_relaxed);
	return d->kind == KIND_IMAGE ? image_flush(d) : BLK_STS_OK;
}

// Does one bio (the device's side: data moved before the completion interrupt).
blk_status_t disk_do_bio(machine_disk *d, md_hwq *q, struct bio *bio)
{
	unsigned int op = bio_op(bio);
	// Rules aimed at one operation see an empty preflush write as the flush it is. A delaying
	// rule sleeps here, on the completion thread, before the device does the bio.
	int fault_op = op == REQ_OP_WRITE && (bio->bi_opf & REQ_PREFLUSH) && !bio->bi_iter.bi_size ? (int)REQ_OP_FLUSH
												    : (int)op;
	if (should_fail(FAULT_BIO, d->name.c_str(), 0, nullptr, fault_op))
		return BLK_STS_IOERR;
	blk_status_t st = BLK_STS_OK;
	if (bio->bi_opf & REQ_PREFLUSH) {
		st = disk_flush(d, q);
		if (st)
			return st;
	}
	switch (op) {
	case REQ_OP_FLUSH:
		return disk_flush(d, q);
	case REQ_OP_READ:
		q->n_reads.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_WRITE:
		// An empty preflush write is only the flush.
		if (!bio->bi_iter.bi_size)
			return BLK_STS_OK;
		q->n_writes.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_DISCARD:
		q->n_discards.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_WRITE_ZEROES:
		q->n_write_zeroes.fetch_add(1, std::memory_order_relaxed);
		break;
	default:
		return BLK_STS_NOTSUPP;
	}
	st = d->kind == KIND_IMAGE ? image_do(d, bio) : ram_do(d, bio);
	if (!st && (bio->bi_opf & REQ_FUA))
		st = disk_flush(d, q);
	return st;
}

// The bios of one merged request of an image disk: reads or writes of data only, each
// continuing the one before (the merge rules see to that). Each bio meets the fault rules as
// disk_do_bio would have it meet them; the data of each run of bios that passed them then moves
// in one host call, as a device moves a request in one transfer. A failed host call fails the
// bios of its run. status[i] is bio i's result.
void image_do_request(machine_disk *d, md_hwq *q, struct bio **bios, unsigned int n, blk_status_t *status)
{
	const bool write = bio_op(bios[0]) == REQ_OP_WRITE;
	for (unsigned int i = 0; i < n; i++) {
		status[i] = should_fail(FAULT_BIO, d->name.c_str(), 0, nullptr, (int)bio_op(bios[i])) ? BLK_STS_IOERR
												       : BLK_STS_OK;
		if (!status[i])
			(write ? q->n_writes : q->n_reads).fetch_add(1, std::memory_order_relaxed);
	}
	thread_local std::vector<struct iovec> iov;
	for (unsigned int i = 0; i < n;) {
		if (status[i]) {
			i++;
			continue;
		}
		unsigned int j = i;
		iov.clear();
		for (; j < n && !status[j]; j++) {
			struct bio_vec bv;
			struct bvec_iter iter;
			bio_for_each_bvec(bv, bios[j], iter) {
				iov.push_back({bvec_virt(&bv), bv.bv_len});
			}
		}
		off_t pos = (off_t)(bios[i]->bi_iter.bi_sector << 9);
		if (image_rw(d->fd, write, iov.data(), (int)iov.size(), pos))
			for (unsigned int k = i; k < j; k++)
				status[k] = BLK_STS_IOERR;
		i = j;
	}
}

// The hardware queue of the host CPU the calling thread runs on.
md_hwq *md_queue_of_cpu(machine_disk *d)
{
	size_t n = d->queues.size();
	if (n == 1)
		return d->queues[0].get();
	int cpu = sched_getcpu();
	if (cpu < 0)
		return d->queues[0].get();
	size_t i = (size_t)cpu < d->cpu_queue.size() ? d->cpu_queue[(size_t)cpu] : (size_t)cpu % n;
	return d->queues[i].get();
}

void irq_ctx_kick(irq_ctx *c);

// Only reads and writes of data can be continued: a flush before or after, or a bio that asks
// not to be merged, keeps its request to itself.
bool md_bio_mergeable(const struct bio *bio)
{
	unsigned int op = bio_op(bio);
	return (op == REQ_OP_READ || op == REQ_OP_WRITE) && bio->bi_iter.bi_size &&
	       !(bio->bi_opf & (REQ_PREFLUSH | REQ_FUA | REQ_NOMERGE));
}

// REQUIRES: q->lock. Queues bio as a request of its own.
void md_new_request(md_hwq *q, struct bio *bio, struct task_struct *submitter)
{
	q->reqs.push_back({submitter, 1});
	md_last_request &l = q->last;
	l.first = bio;
	l.op = bio_op(bio);
	l.end = bio_end_sector(bio);
	l.sectors = bio_sectors(bio);
	l.segments_known = false;
	l.mergeable = md_bio_mergeable(bio);
}

// REQUIRES: q->lock. Joins bio to the request queued last when it continues it: the same
// operation at its end, from its submitter (so that the submitter's count of bios in flight
// comes down with the very bios it sent), within the queue's limits of one request. False
// (nothing changed) otherwise.
bool md_back_merge(md_hwq *q, struct bio *bio, struct task_struct *submitter, const struct request_queue *rq)
{
	if (q->reqs.empty())
		return false;
	md_request &r = q->reqs.back();
	md_last_request &l = q->last;
	if (!l.mergeable || r.submitter != submitter || !md_bio_mergeable(bio))
		return false;
	if (bio_op(bio) != l.op || bio->bi_iter.bi_sector != l.end)
		return false;
	unsigned int sectors = bio_sectors(bio);
	if (r.nr_bios >= BIO_MAX_VECS || l.sectors + sectors > queue_max_sectors(rq))
		return false;
	// Segments are a walk of the bio's pages: counted only when a merge needs them.
	if (!l.segments_known) {
		l.segments = bio_segments(l.first);
		l.segments_known = true;
	}
	unsigned int segments = bio_segments(bio);
	if (l.segments + segments > queue_max_segments(rq))
		return false;
	r.nr_bios++;
	l.end += sectors;
	l.sectors += sectors;
	l.segments += segments;
	return true;
}

void md_queue_bios(struct request_queue *rq, struct bio *chain, unsigned int count)
{
	machine_disk *d = (machine_disk *)rq->queuedata;
	md_hwq *q = md_queue_of_cpu(d);
	struct task_struct *submitter = current;
	struct bio *last = chain;
	while (last->bi_next)
		last = last->bi_next;
	bool new_request = false;
	{
		std::lock_guard<std::mutex> g(q->lock);
		// A queue that shuffles or delays its completions is there to test bios one by one;
		// several threads of one queue are there to overlap them.
		bool merge = !q->reorder && !q->delay_max && q->nthreads <= 1;
		u64 merged = 0;
		for (struct bio *bio = chain; bio; bio = bio->bi_next) {
			sched_io_started(submitter);
			// Only the last request can still be continued: one taken by a completion
			// thread is no longer on the list.
			if (merge && md_back_merge(q, bio, submitter, rq)) {
				merged++;
				continue;
			}
			md_new_request(q, bio, submitter);
			new_request = true;
		}
		if (q->tail)
			q->tail->bi_next = chain;
		else
			q->head = chain;
		q->tail = last;
		// Counted before a completion can be, so that completed never passes queued.
		q->n_queued.fetch_add(count, std::memory_order_relaxed);
		if (merged)
			q->n_merged.fetch_add(merged, std::memory_order_relaxed);
		q->work.store(true, std::memory_order_relaxed);
	}
	// A bio that joined a waiting request is found with it: whoever queued that request has
	// told (or is telling) the completion side about it.
	if (!new_request)
		return;
	if (q->ctx) {
		irq_ctx_kick(q->ctx);
		return;
	}
	// A thread that went to sleep did so under the queue's lock before this append, so it is
	// counted.
	if (q->sleepers.load() == 0)
		return;
	if (q->nthreads > 1)
		q->cv.notify_all();
	else
		q->cv.notify_one();
}

// A busy device answers fast: after a completion the thread looks for more work for a short
// while before it sleeps, which saves a wake-up per bio under a steady stream.
__attribute__((noinline)) void completion_spin(md_hwq *q)
{
	spin_wait([q] { return q->work.load(std::memory_order_relaxed); }, tuning::DISK_IDLE_LOOK);
}

const struct blk_mq_ops md_mq_ops = {md_queue_bios};

struct completion_batch {
	std::vector<struct bio *> bios;     // unlinked, request after request
	std::vector<md_request> reqs;       // in the order they are done
	std::vector<size_t> first;          // of each request: its first bio's index in bios
	std::vector<unsigned int> delays;   // one per bio, by index in bios
	std::vector<blk_status_t> status;   // run_batch's, one per bio of a request
};

// REQUIRES: q->lock. Takes the requests the calling thread completes next: every waiting one,
// or one when several threads share the queue (so that they overlap); in a shuffled order when
// the queue reorders; each bio with its delay.
void take_batch(md_hwq *q, completion_batch &b)
{
	b.bios.clear();
	b.reqs.clear();
	b.first.clear();
	b.delays.clear();
	bool take_all = q->reorder || q->nthreads <= 1;
	while (!q->reqs.empty() && (take_all || b.reqs.empty())) {
		md_request r = q->reqs.front();
		q->reqs.pop_front();
		b.first.push_back(b.bios.size());
		b.reqs.push_back(r);
		// Unlinked here: an ended bio is its owner's again, and may be reused at once.
		for (unsigned int i = 0; i < r.nr_bios; i++) {
			struct bio *bio = q->head;
			q->head = bio->bi_next;
			bio->bi_next = nullptr;
			b.bios.push_back(bio);
		}
	}
	if (!q->head) {
		q->tail = nullptr;
		q->work.store(false, std::memory_order_relaxed);
	}
	if (q->reorder) {
		// The same permutation for both, so that each request keeps its bios.
		std::vector<size_t> order(b.reqs.size());
		for (size_t i = 0; i < order.size(); i++)
			order[i] = i;
		std::shuffle(order.begin(), order.end(), q->rng);
		std::vector<md_request> r2(b.reqs.size());
		std::vector<size_t> f2(b.reqs.size());
		for (size_t i = 0; i < order.size(); i++) {
			r2[i] = b.reqs[order[i]];
			f2[i] = b.first[order[i]];
		}
		b.reqs.swap(r2);
		b.first.swap(f2);
	}
	// Drawn in the order the bios are done.
	b.delays.resize(b.bios.size());
	for (size_t k = 0; k < b.reqs.size(); k++)
		for (unsigned int i = 0; i < b.reqs[k].nr_bios; i++) {
			unsigned int us = q->delay_min;
			if (q->delay_max > q->delay_min)
				us += (unsigned int)(q->rng() % (q->delay_max - q->delay_min + 1));
			b.delays[b.first[k] + i] = us;
		}
}

// Does and completes the requests taken, without the queue's lock: the device does each bio of
// a request, then the request's interrupt ends them in order and tells the submitter once.
void run_batch(md_hwq *q, completion_batch &b)
{
	for (size_t k = 0; k < b.reqs.size(); k++) {
		const md_request &r = b.reqs[k];
		struct bio **bios = &b.bios[b.first[k]];
		const unsigned int *delays = &b.delays[b.first[k]];
		b.status.clear();
		if (r.nr_bios > 1 && q->d->kind == KIND_IMAGE) {
			// Merged bios carry data only and queues that delay never merge.
			b.status.resize(r.nr_bios);
			image_do_request(q->d, q, bios, r.nr_bios, b.status.data());
			for (unsigned int i = 0; i < r.nr_bios; i++)
				if (b.status[i])
					q->n_errors.fetch_add(1, std::memory_order_relaxed);
		} else {
			for (unsigned int i = 0; i < r.nr_bios; i++) {
				if (delays[i])
					std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
				blk_status_t st = disk_do_bio(q->d, q, bios[i]);
				if (st)
					q->n_errors.fetch_add(1, std::memory_order_relaxed);
				b.status.push_back(st);
			}
		}
		q->n_completed.fetch_add(r.nr_bios, std::memory_order_relaxed);
		{
			irq_context_scope irq;
			for (unsigned int i = 0; i < r.nr_bios; i++)
				blk_mq_end_bio(bios[i], b.status[i]);
		}
		sched_io_done(r.submitter, r.nr_bios);
	}
}

int completion_thread(md_hwq *q)
{
	completion_batch b;
	// Completions stand for the device's interrupts, which preempt every task: submitters that
	// spin waiting for a completion must not keep this thread from a processor.
	(void)irq_thread_priority();
	for (;;) {
		completion_spin(q);
		{
			std::unique_lock<std::mutex> g(q->lock);
			auto ready = [q] { return q->stop || (!q->paused && q->head); };
			if (!ready()) {
				q->sleepers.fetch_add(1);
				q->cv.wait(g, ready);
				q->sleepers.fetch_sub(1);
			}
			if (!q->head || q->paused)
				return 0; // stopping: removal waited for every bio first
			take_batch(q, b);
		}
		run_batch(q, b);
	}
}

// ---------------------------------------------------------------- processors' completion contexts

std::mutex g_irq_lock; // starting and stopping the contexts' threads
irq_ctx g_irq[AUTO_HW_QUEUES_MAX];

// Tells the context that a queue of its may have bios: wakes its thread if it sleeps.
void irq_ctx_kick(irq_ctx *c)
{
	bool wake;
	{
		std::lock_guard<std::mutex> g(c->lock);
		c->work = true;
		c->work_hint.store(true, std::memory_order_relaxed);
		wake = c->sleepers > 0;
	}
	if (wake)
		c->cv.notify_all();
}

// One look at every queue of the context: completes what each has. True when it completed any.
bool irq_ctx_scan(irq_ctx *c, completion_batch &b)
{
	bool did = false;
	std::unique_lock<std::mutex> g(c->lock);
	c->work = false;
	c->work_hint.store(false, std::memory_order_relaxed);
	for (;;) {
		unsigned long gen = c->gen;
		for (size_t i = 0; i < c->queues.size(); i++) {
			md_hwq *q = c->queues[i];
			// Queues with nothing are passed over without their locks: a bio appended after
			// this look marks the context's work after the clear above, so it is looked at
			// on the next round.
			if (!q->work.load(std::memory_order_relaxed))
				continue;
			c->serving = q;
			g.unlock();
			bool took;
			{
				std::lock_guard<std::mutex> qg(q->lock);
				took = q->head && !q->paused;
				if (took)
					take_batch(q, b);
			}
			if (took)
				run_batch(q, b);
			did |= took;
			g.lock();
			c->serving = nullptr;
			// A removal may be waiting for this queue to be let go.
			c->cv.notify_all();
			if (c->gen != gen)
				break;
		}
		// The list changed under the look: look at all of it again.
		if (c->gen == gen)
			return did;
	}
}

int irq_ctx_thread(irq_ctx *c)
{
	completion_batch b;
	(void)irq_thread_priority();
	for (;;) {
		if (irq_ctx_scan(c, b))
			continue;
		// As a disk's own thread does: look for more work a while before sleeping.
		if (spin_wait([c] { return c->work_hint.load(std::memory_order_relaxed); }, tuning::DISK_IDLE_LOOK))
			continue;
		std::unique_lock<std::mutex> g(c->lock);
		while (!c->work && !c->stop) {
			c->sleepers++;
			c->cv.wait(g);
			c->sleepers--;
		}
		if (c->stop && !c->work)
			return 0;
	}
}

// Puts q on the context of processor index cpu, starting the context's thread when q is its
// first queue. 0 or -ENOMEM.
int irq_ctx_add(md_hwq *q, unsigned int cpu)
{
	irq_ctx *c = &g_irq[cpu];
	std::lock_guard<std::mutex> gl(g_irq_lock);
	{
		std::lock_guard<std::mutex> g(c->lock);
		if (c->thread) {
			c->queues.push_back(q);
			c->gen++;
			q->ctx = c;
		}
	}
	if (q->ctx) {
		// The thread may sleep past a queue that joined with bios already on it.
		irq_ctx_kick(c);
		return 0;
	}
	c->cpu = cpu;
	c->stop = false;
	char comm[TASK_COMM_LEN];
	snprintf(comm, sizeof(comm), "irq/cpu%u", cpu);
	{
		std::lock_guard<std::mutex> g(c->lock);
		c->queues.push_back(q);
		c->gen++;
	}
	q->ctx = c;
	struct task_struct *t = kthread_run_fn([c] { return irq_ctx_thread(c); }, comm);
	std::lock_guard<std::mutex> g(c->lock);
	if (!t) {
		c->queues.pop_back();
		c->gen++;
		q->ctx = nullptr;
		return -ENOMEM;
	}
	c->thread = t;
	return 0;
}

// Takes q off its context once the context's thread no longer completes from it; stops the
// thread when q was its last queue. Bios still queued on q stay there.
void irq_ctx_remove(md_hwq *q)
{
	irq_ctx *c = q->ctx;
	if (!c)
		return;
	std::lock_guard<std::mutex> gl(g_irq_lock);
	struct task_struct *stop = nullptr;
	{
		std::unique_lock<std::mutex> g(c->lock);
		c->cv.wait(g, [c, q] { return c->serving != q; });
		c->queues.erase(std::find(c->queues.begin(), c->queues.end(), q));
		c->gen++;
		if (c->queues.empty()) {
			c->stop = true;
			stop = c->thread;
			c->thread = nullptr;
		}
	}
	q->ctx = nullptr;
	if (stop) {
		c->cv.notify_all();
		task_join(stop);
	}
}

// ---------------------------------------------------------------- creation and removal

bool minors_free(unsigned int major, unsigned int first, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		struct block_device *b = bdev_lookup_get(MKDEV(major, first + i));
		if (b) {
			bdev_lookup_put(b);
			return false;
		}
	}
	return true;
}

// REQUIRES: g_disks_lock.
int __take_major(unsigned int major, const char *name)
{
	int &users = major_users()[major];
	if (users == 0) {
		int ret = register_blkdev(major, name);
		// Someone outside the machine registered it: share it.
		if (ret && ret != -EBUSY) {
			major_users().erase(major);
			return ret;
		}
	}
	users++;
	return 0;
}

// REQUIRES: g_disks_lock.
void __drop_major(unsigned int major, const char *name)
{
	auto it = major_users().find(major);
	if (it == major_users().end())
		return;
	if (--it->second == 0) {
		major_users().erase(it);
		if (blkdev_major_name(major) && strcmp(blkdev_major_name(major), name) == 0)
			unregister_blkdev(major, name);
	}
}

const char *major_name(disk_kind kind)
{
	switch (kind) {
	case KIND_RAM:
	case KIND_IMAGE:
		return "sd";
	case KIND_LINEAR:
		return "linear";
	default:
		return "hook";
	}
}

void set_err(int *err, int e)
{
	if (err)
		*err = e;
}

// Frees what creation made; d is not registered (yet or any more).
void md_free(machine_disk *d)
{
	if (d->store) {
		for (unsigned int i = 0; i < STORE_SHARDS; i++) {
			store_shard &sh = d->store[i];
			std::lock_guard<std::mutex> g(sh.lock);
			for (auto &[idx, p] : sh.pages)
				free(p);
			sh.pages.clear();
		}
	}
	if (d->fd >= 0)
		close(d->fd);
	delete d;
}

// Makes the hardware queues of a request-queue disk and the map of host CPUs to them.
void md_make_queues(machine_disk *d)
{
	std::vector<unsigned int> cpus; // the CPUs the process may run on, in number order
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(getpid(), sizeof(set), &set) == 0)
		for (unsigned int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set))
				cpus.push_back(c);
	unsigned int n = d->opt.hw_queues;
	if (n == 0)
		n = std::clamp<unsigned int>((unsigned int)cpus.size(), 1, AUTO_HW_QUEUES_MAX);
	unsigned int threads = d->opt.completion_threads ? d->opt.completion_threads : 1;
	for (unsigned int i = 0; i < n; i++) {
		auto q = std::make_unique<md_hwq>();
		q->d = d;
		q->nthreads = threads;
		d->queues.push_back(std::move(q));
	}
	if (!cpus.empty()) {
		d->cpu_queue.resize(cpus.back() + 1);
		for (size_t c = 0; c < d->cpu_queue.size(); c++)
			d->cpu_queue[c] = (unsigned short)(c % n);
		for (size_t r = 0; r < cpus.size(); r++)
			d->cpu_queue[cpus[r]] = (unsigned short)(r % n);
	}
}

// Stops the completion threads of every queue and waits for them (takes the queues off their
// processors' contexts). Bios still queued stay.
void md_stop_threads(machine_disk *d)
{
	for (auto &q : d->queues)
		irq_ctx_remove(q.get());
	for (auto &q : d->queues) {
		{
			std::lock_guard<std::mutex> g(q->lock);
			q->stop = true;
			q->paused = false;
		}
		q->cv.notify_all();
	}
	for (struct task_struct *t : d->threads)
		task_join(t);
	d->threads.clear();
}

// Allocates the disk, sets it up and adds it; registers d by name. 0 or -errno.
int md_setup(machine_disk *d, sector_t nr_sectors)
{
	const machine_disk_options &o = d->opt;
	bool mq = d->kind == KIND_RAM || d->kind == KIND_IMAGE;
	unsigned int major = o.major, first_minor = o.first_minor;
	unsigned int minors = o.minors ? o.minors : 1;
	int ret;

	if (major == 120 || major == 121 || major >= BLKDEV_MAJOR_MAX || minors > DISK_MAX_PARTS)
		return -EINVAL;
	if (d->name.empty() || d->name.size() >= DISK_NAME_LEN)
		return -EINVAL;
	if (mq && o.hw_queues > HW_QUEUES_MAX)
		return -EINVAL;

	std::lock_guard<std::mutex> g(g_disks_lock);
	if (disks().count(d->name))
		return -EEXIST;
	if (major == 0 && mq) {
		major = 8;
		first_minor = 0;
		while (!minors_free(major, first_minor, minors))
			first_minor += 16 * ((minors + 15) / 16);
	}
	if (major && !minors_free(major, first_minor, minors))
		return -EBUSY;

	struct gendisk *disk;
	if (mq) {
		md_make_queues(d);
		d->tag_set.ops = &md_mq_ops;
		d->tag_set.nr_hw_queues = (unsigned int)d->queues.size();
		d->tag_set.queue_depth = 128;
		d->tag_set.numa_node = NUMA_NO_NODE;
		ret = blk_mq_alloc_tag_set(&d->tag_set);
		if (ret)
			return ret;
		disk = blk_mq_alloc_disk(&d->tag_set, d);
		if (IS_ERR(disk))
			return (int)PTR_ERR(disk);
	} else {
		disk = blk_alloc_disk(NUMA_NO_NODE);
		if (!disk)
			return -ENOMEM;
	}
	d->disk = disk;
	disk->major = (int)major;
	disk->first_minor = (int)first_minor;
	disk->minors = (int)minors;
	snprintf(disk->disk_name, DISK_NAME_LEN, "%s", d->name.c_str());
	disk->private_data = d;
	disk->fops = mq ? &mq_disk_fops : d->kind == KIND_LINEAR ? &linear_disk_fops : &hook_disk_fops;
	set_capacity(disk, nr_sectors);

	struct request_queue *q = disk->queue;
	blk_queue_logical_block_size(q, o.logical_block_size);
	blk_queue_physical_block_size(q, o.physical_block_size);
	blk_queue_max_hw_sectors(q, 1u << 16);
	blk_queue_max_segments(q, BIO_MAX_VECS);
	blk_queue_write_cache(q, o.write_cache, o.write_cache);
	if (mq) {
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
		blk_queue_max_discard_sectors(q, UINT_MAX);
		blk_queue_max_write_zeroes_sectors(q, UINT_MAX);
		blk_queue_flag_set(QUEUE_FLAG_NONROT, q);
	} else if (d->kind == KIND_LINEAR) {
		struct request_queue *lq = bdev_get_queue(d->lower);
		blk_queue_logical_block_size(q, queue_logical_block_size(lq));
		blk_queue_physical_block_size(q, queue_physical_block_size(lq));
		if (blk_queue_discard(lq))
			blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
		blk_queue_max_discard_sectors(q, lq->limits.max_discard_sectors);
		blk_queue_max_write_zeroes_sectors(q, lq->limits.max_write_zeroes_sectors);
	} else {
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
		blk_queue_max_write_zeroes_sectors(q, UINT_MAX);
	}

	if (major) {
		ret = __take_major(major, major_name(d->kind));
		if (ret)
			goto fail_disk;
		d->registered_major = major;
	}

	// Every queue is served before the disk is visible: a bio can reach a queue as soon as an
	// open finds the disk, and a queue without its context or threads would keep it for good.
	if (mq) {
		for (size_t i = 0; i < d->queues.size() && !ret; i++) {
			md_hwq *q = d->queues[i].get();
			if (o.hw_queues == 0) {
				ret = irq_ctx_add(q, (unsigned int)i);
				continue;
			}
			for (unsigned int k = 0; k < q->nthreads; k++) {
				char comm[TASK_COMM_LEN];
				snprintf(comm, sizeof(comm), "irq/%s", d->name.c_str());
				struct task_struct *t = kthread_run_fn([q] { return completion_thread(q); }, comm);
				if (!t) {
					ret = -ENOMEM;
					break;
				}
				d->threads.push_back(t);
			}
		}
		if (ret)
			goto fail_threads;
	}
	ret = device_add_disk(nullptr, disk, nullptr);
	if (ret)
		goto fail_threads;
	disks()[d->name] = d;
	return 0;

fail_threads:
	md_stop_threads(d);
	if (d->registered_major)
		__drop_major(d->registered_major, major_name(d->kind));
	d->registered_major = 0;
fail_disk:
	blk_cleanup_disk(disk);
	d->disk = nullptr;
	return ret;
}

machine_disk *md_new(const char *name, disk_kind kind, const machine_disk_options &opt)
{
	auto *d = new machine_disk();
	d->name = name ? name : "";
	d->kind = kind;
	d->opt = opt;
	if (kind == KIND_RAM)
		d->store = std::make_unique<store_shard[]>(STORE_SHARDS);
	return d;
}

machine_disk *md_finish(machine_disk *d, sector_t nr_sectors, int *err)
{
	int ret = md_setup(d, nr_sectors);
	if (ret) {
		if (d->lower)
			blkdev_put(d->lower, FMODE_READ | FMODE_WRITE);
		d->lower = nullptr;
		md_free(d);
		set_err(err, ret);
		return nullptr;
	}
	set_err(err, 0);
	return d;
}

} // namespace

struct machine_disk *ramdisk_create(const char *name, unsigned int major, unsigned int first_minor, u64 bytes,
				    const machine_disk_options &opt, int *err)
{
	might_sleep();
	machine_disk *d = md_new(name, KIND_RAM, opt);
	d->opt.major = major;
	d->opt.first_minor = first_minor;
	return md_finish(d, bytes >> 9, err);
}

struct machine_disk *imagedisk_create(const char *name, const char *path, u64 bytes, const machine_disk_options &opt,
				      int *err)
{
	might_sleep();
	machine_disk *d = md_new(name, KIND_IMAGE, opt);
	d->fd = host_call([&] { return open(path, (opt.image_read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0644); });
	if (d->fd < 0) {
		set_err(err, d->fd);
		d->fd = -1;
		md_free(d);
		return nullptr;
	}
	if (bytes == 0) {
		struct stat st;
		int r = host_call([&] { return fstat(d->fd, &st); });
		if (r) {
			md_free(d);
			set_err(err, r);
			return nullptr;
		}
		bytes = (u64)st.st_size;
	}
	return md_finish(d, bytes >> 9, err);
}

struct machine_disk *lineardisk_create(const char *name, dev_t lower, sector_t start, sector_t nr_sectors,
				       const machine_disk_options &opt, int *err)
{
	might_sleep();
	machine_disk *d = md_new(name, KIND_LINEAR, opt);
	struct block_device *b = blkdev_get_by_dev(lower, FMODE_READ | FMODE_WRITE, nullptr);
	if (IS_ERR(b)) {
		md_free(d);
		set_err(err, (int)PTR_ERR(b));
		return nullptr;
	}
	d->lower = b;
	d->lower_start = start;
	if (start + nr_sectors < start || start + nr_sectors > bdev_nr_sectors(b)) {
		blkdev_put(b, FMODE_READ | FMODE_WRITE);
		md_free(d);
		set_err(err, -EINVAL);
		return nullptr;
	}
	return md_finish(d, nr_sectors, err);
}

struct machine_disk *hookdisk_create(const char *name, sector_t nr_sectors, std::function<blk_qc_t(struct bio *)> fn,
				     const machine_disk_options &opt, int *err)
{
	might_sleep();
	if (!fn) {
		set_err(err, -EINVAL);
		return nullptr;
	}
	machine_disk *d = md_new(name, KIND_HOOK, opt);
	d->hook = std::move(fn);
	return md_finish(d, nr_sectors, err);
}

int disk_add_partition(struct machine_disk *d, int partno, sector_t start, sector_t nr_sectors)
{
	return bdev_add_partition(d->disk, partno, start, nr_sectors);
}

int disk_del_partition(struct machine_disk *d, int partno) { return bdev_del_partition(d->disk, partno); }

void disk_destroy(struct machine_disk *d)
{
	if (!d)
		return;
	might_sleep();
	{
		std::lock_guard<std::mutex> g(g_disks_lock);
		auto it = disks().find(d->name);
		if (it != disks().end() && it->second == d)
			disks().erase(it);
	}
	struct gendisk *disk = d->disk;
	// Waits for the bios inside the queue: after this nothing reaches d's queue or handler.
	del_gendisk(disk);
	md_stop_threads(d);
	mutex_lock(&disk->open_mutex);
	disk->private_data = nullptr;
	mutex_unlock(&disk->open_mutex);
	if (d->lower)
		blkdev_put(d->lower, FMODE_READ | FMODE_WRITE);
	blk_cleanup_disk(disk);
	{
		std::lock_guard<std::mutex> g(g_disks_lock);
		if (d->registered_major)
			__drop_major(d->registered_major, major_name(d->kind));
	}
	md_free(d);
}

void disk_destroy_all(void)
{
	for (;;) {
		machine_disk *d = nullptr;
		{
			std::lock_guard<std::mutex> g(g_disks_lock);
			if (disks().empty())
				return;
			// Stacked disks first: the newest disk sits on top of the older ones.
			d = disks().begin()->second;
			for (auto &[n, x] : disks())
				if (x->kind == KIND_LINEAR || x->kind == KIND_HOOK)
					d = x;
		}
		disk_destroy(d);
	}
}

struct machine_disk *disk_find(const char *name)
{
	std::lock_guard<std::mutex> g(g_disks_lock);
	auto it = disks().find(name);
	return it == disks().end() ? nullptr : it->second;
}

struct gendisk *disk_gendisk(struct machine_disk *d) { return d->disk; }
const char *disk_name(struct machine_disk *d) { return d->name.c_str(); }

dev_t disk_devt(struct machine_disk *d, int partno)
{
	return MKDEV((unsigned)d->disk->major, (unsigned)(d->disk->first_minor + partno));
}

namespace {

// Queue i's generator seed: queue 0 takes seed itself, the others spread from it.
u64 queue_seed(u64 seed, size_t i) { return seed + (u64)i * 0x9e3779b97f4a7c15ULL; }

} // namespace

void disk_set_completion_delay(struct machine_disk *d, unsigned int min_us, unsigned int max_us, u64 seed)
{
	for (size_t i = 0; i < d->queues.size(); i++) {
		md_hwq *q = d->queues[i].get();
		std::lock_guard<std::mutex> g(q->lock);
		q->delay_min = min_us;
		q->delay_max = max_us < min_us ? min_us : max_us;
		q->rng.seed(queue_seed(seed, i));
	}
}

void disk_set_reorder(struct machine_disk *d, bool on, u64 seed)
{
	for (size_t i = 0; i < d->queues.size(); i++) {
		md_hwq *q = d->queues[i].get();
		std::lock_guard<std::mutex> g(q->lock);
		q->reorder = on;
		q->rng.seed(queue_seed(seed, i));
	}
}

void disk_pause(struct machine_disk *d)
{
	for (auto &q : d->queues) {
		std::lock_guard<std::mutex> g(q->lock);
		q->paused = true;
	}
}

void disk_resume(struct machine_disk *d)
{
	for (auto &q : d->queues) {
		{
			std::lock_guard<std::mutex> g(q->lock);
			q->paused = false;
		}
		if (q->ctx)
			irq_ctx_kick(q->ctx);
		else
			q->cv.notify_all();
	}
}

struct machine_disk_stats disk_stats(struct machine_disk *d)
{
	struct machine_disk_stats s = {};
	// Completions first: each was queued before, so queued read later is never the smaller.
	for (auto &q : d->queues) {
		s.completed += q->n_completed.load();
		s.reads += q->n_reads.load();
		s.writes += q->n_writes.load();
		s.flushes += q->n_flushes.load();
		s.discards += q->n_discards.load();
		s.write_zeroes += q->n_write_zeroes.load();
		s.errors += q->n_errors.load();
		s.merged += q->n_merged.load();
	}
	s.queued = d->n_submitted.load();
	for (auto &q : d->queues) {
		u64 n = q->n_queued.load();
		s.queued_by_queue.push_back(n);
		s.queued += n;
	}
	s.pending = s.queued >= s.completed ? s.queued - s.completed : 0;
	return s;
}

u64 ramdisk_pages_used(struct machine_disk *d)
{
	if (!d->store)
		return 0;
	u64 n = 0;
	for (unsigned int i = 0; i < STORE_SHARDS; i++) {
		store_shard &sh = d->store[i];
		std::lock_guard<std::mutex> g(sh.lock);
		n += sh.pages.size();
	}
	return n;
}
