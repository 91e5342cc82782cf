// Simulated disks.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

} // namespace

struct machine_disk {
	std::string name;
	disk_kind kind;
	machine_disk_options opt;
	struct gendisk *disk = nullptr;
	struct blk_mq_tag_set tag_set = {};
	unsigned int registered_major = 0; // the major this disk holds a registration count on

	// Request queue: bios waiting for the completion thread(s), linked through bi_next.
	std::mutex qlock;
	std::condition_variable qcv;
	struct bio *qhead = nullptr, *qtail = nullptr;
	// The submitting task of each queued bio, in queue order (told when its bio completes, so
	// that a poll of the submitter waiting for it ends: sched_io_done).
	std::deque<struct task_struct *> qtasks;
	std::atomic<bool> work{false}; // qhead is set; changed under qlock, read without it
	std::atomic<int> sleepers{0};  // completion threads blocked on qcv
	bool stop = false;
	bool paused = false;
	unsigned int delay_min = 0, delay_max = 0;
	bool reorder = false;
	std::mt19937_64 rng;
	unsigned int nthreads = 0; // fixed before the threads start
	std::vector<struct task_struct *> threads;

	std::atomic<u64> n_queued{0}, n_completed{0}, n_reads{0}, n_writes{0}, n_flushes{0}, n_discards{0},
		n_write_zeroes{0}, n_errors{0};

	// RAM disks: page index -> 4 KiB of data.
	std::mutex store_lock;
	std::unordered_map<u64, char *> store;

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
	d->n_queued.fetch_add(1, std::memory_order_relaxed);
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
	d->n_queued.fetch_add(1, std::memory_order_relaxed);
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

// REQUIRES: store_lock.
char *ram_page(machine_disk *d, u64 idx, bool create)
{
	auto it = d->store.find(idx);
	if (it != d->store.end())
		return it->second;
	if (!create)
		return nullptr;
	char *p = (char *)calloc(1, STORE_PAGE);
	if (!p)
		return nullptr;
	d->store.emplace(idx, p);
	return p;
}

// REQUIRES: store_lock. False when memory for a page ran out.
__attribute__((noinline)) bool ram_copy(machine_disk *d, bool write, u64 pos, char *mem, u64 len)
{
	while (len) {
		u64 idx = pos / STORE_PAGE, off = pos % STORE_PAGE;
		u64 n = std::min(len, STORE_PAGE - off);
		char *p = ram_page(d, idx, write);
		if (write) {
			if (!p)
				return false;
			memcpy(p + off, mem, n);
		} else if (p) {
			memcpy(mem, p + off, n);
		} else {
			memset(mem, 0, n);
		}
		pos += n;
		mem += n;
		len -= n;
	}
	return true;
}

// REQUIRES: store_lock. Pages wholly inside the range are given back.
void ram_zero(machine_disk *d, u64 pos, u64 len)
{
	while (len) {
		u64 idx = pos / STORE_PAGE, off = pos % STORE_PAGE;
		u64 n = std::min(len, STORE_PAGE - off);
		auto it = d->store.find(idx);
		if (it != d->store.end()) {
			if (n == STORE_PAGE) {
				free(it->second);
				d->store.erase(it);
			} else {
				memset(it->second + off, 0, n);
			}
		}
		pos += n;
		len -= n;
	}
}

blk_status_t ram_do(machine_disk *d, struct bio *bio)
{
	u64 pos = bio->bi_iter.bi_sector << 9;
	std::lock_guard<std::mutex> g(d->store_lock);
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

blk_status_t disk_flush(machine_disk *d)
{
	d->n_flushes.fetch_add(1, std::memory_order_relaxed);
	return d->kind == KIND_IMAGE ? image_flush(d) : BLK_STS_OK;
}

// Does one bio (the device's side: data moved before the completion interrupt).
blk_status_t disk_do_bio(machine_disk *d, struct bio *bio)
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
		st = disk_flush(d);
		if (st)
			return st;
	}
	switch (op) {
	case REQ_OP_FLUSH:
		return disk_flush(d);
	case REQ_OP_READ:
		d->n_reads.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_WRITE:
		// An empty preflush write is only the flush.
		if (!bio->bi_iter.bi_size)
			return BLK_STS_OK;
		d->n_writes.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_DISCARD:
		d->n_discards.fetch_add(1, std::memory_order_relaxed);
		break;
	case REQ_OP_WRITE_ZEROES:
		d->n_write_zeroes.fetch_add(1, std::memory_order_relaxed);
		break;
	default:
		return BLK_STS_NOTSUPP;
	}
	st = d->kind == KIND_IMAGE ? image_do(d, bio) : ram_do(d, bio);
	if (!st && (bio->bi_opf & REQ_FUA))
		st = disk_flush(d);
	return st;
}

void md_queue_bios(struct request_queue *q, struct bio *chain, unsigned int count)
{
	machine_disk *d = (machine_disk *)q->queuedata;
	struct bio *last = chain;
	while (last->bi_next)
		last = last->bi_next;
	struct task_struct *submitter = current;
	{
		std::lock_guard<std::mutex> g(d->qlock);
		for (unsigned int i = 0; i < count; i++) {
			sched_io_started(submitter);
			d->qtasks.push_back(submitter);
		}
		if (d->qtail)
			d->qtail->bi_next = chain;
		else
			d->qhead = chain;
		d->qtail = last;
		d->work.store(true, std::memory_order_relaxed);
	}
	d->n_queued.fetch_add(count, std::memory_order_relaxed);
	// A thread that went to sleep did so under qlock before this append, so it is counted.
	if (d->sleepers.load() == 0)
		return;
	if (d->nthreads > 1)
		d->qcv.notify_all();
	else
		d->qcv.notify_one();
}

// A busy device answers fast: after a completion the thread looks for more work for a short
// while before it sleeps, which saves a wake-up per bio under a steady stream.
__attribute__((noinline)) void completion_spin(machine_disk *d)
{
	spin_wait([d] { return d->work.load(std::memory_order_relaxed); }, tuning::DISK_IDLE_LOOK);
}

const struct blk_mq_ops md_mq_ops = {md_queue_bios};

int completion_thread(machine_disk *d)
{
	std::vector<struct bio *> batch;
	std::vector<struct task_struct *> submitters;
	std::vector<unsigned int> delays;
	// Completions stand for the device's interrupts, which preempt every task: submitters that
	// spin waiting for a completion must not keep this thread from a processor.
	(void)irq_thread_priority();
	for (;;) {
		completion_spin(d);
		{
			std::unique_lock<std::mutex> g(d->qlock);
			auto ready = [d] { return d->stop || (!d->paused && d->qhead); };
			if (!ready()) {
				d->sleepers.fetch_add(1);
				d->qcv.wait(g, ready);
				d->sleepers.fetch_sub(1);
			}
			if (!d->qhead || d->paused)
				return 0; // stopping: removal waited for every bio first
			batch.clear();
			submitters.clear();
			delays.clear();
			// With several threads each takes one bio, so that they overlap.
			bool take_all = d->reorder || d->nthreads <= 1;
			while (d->qhead && (take_all || batch.empty())) {
				struct bio *b = d->qhead;
				d->qhead = b->bi_next;
				b->bi_next = nullptr;
				batch.push_back(b);
				submitters.push_back(d->qtasks.front());
				d->qtasks.pop_front();
			}
			if (!d->qhead) {
				d->qtail = nullptr;
				d->work.store(false, std::memory_order_relaxed);
			}
			if (d->reorder) {
				// The same permutation for both, so that each bio keeps its submitter.
				std::vector<size_t> order(batch.size());
				for (size_t i = 0; i < order.size(); i++)
					order[i] = i;
				std::shuffle(order.begin(), order.end(), d->rng);
				std::vector<struct bio *> b2(batch.size());
				std::vector<struct task_struct *> s2(batch.size());
				for (size_t i = 0; i < order.size(); i++) {
					b2[i] = batch[order[i]];
					s2[i] = submitters[order[i]];
				}
				batch.swap(b2);
				submitters.swap(s2);
			}
			for (size_t i = 0; i < batch.size(); i++) {
				unsigned int us = d->delay_min;
				if (d->delay_max > d->delay_min)
					us += (unsigned int)(d->rng() % (d->delay_max - d->delay_min + 1));
				delays.push_back(us);
			}
		}
		for (size_t i = 0; i < batch.size(); i++) {
			struct bio *bio = batch[i];
			if (delays[i])
				std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
			blk_status_t st = disk_do_bio(d, bio);
			if (st)
				d->n_errors.fetch_add(1, std::memory_order_relaxed);
			d->n_completed.fetch_add(1, std::memory_order_relaxed);
			{
				irq_context_scope irq;
				blk_mq_end_bio(bio, st);
			}
			sched_io_done(submitters[i]);
		}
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
	for (auto &[idx, p] : d->store)
		free(p);
	d->store.clear();
	if (d->fd >= 0)
		close(d->fd);
	delete d;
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
		d->tag_set.ops = &md_mq_ops;
		d->tag_set.nr_hw_queues = 1;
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
	ret = device_add_disk(nullptr, disk, nullptr);
	if (ret)
		goto fail_major;

	if (mq) {
		unsigned int n = o.completion_threads ? o.completion_threads : 1;
		d->nthreads = n;
		for (unsigned int i = 0; i < n; i++) {
			char comm[TASK_COMM_LEN];
			snprintf(comm, sizeof(comm), "irq/%s", d->name.c_str());
			struct task_struct *t = kthread_run_fn([d] { return completion_thread(d); }, comm);
			if (!t) {
				ret = -ENOMEM;
				break;
			}
			d->threads.push_back(t);
		}
		if (ret) {
			del_gendisk(disk);
			for (struct task_struct *t : d->threads) {
				{
					std::lock_guard<std::mutex> qg(d->qlock);
					d->stop = true;
				}
				d->qcv.notify_all();
				task_join(t);
			}
			d->threads.clear();
			goto fail_major;
		}
	}
	disks()[d->name] = d;
	return 0;

fail_major:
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
	{
		std::lock_guard<std::mutex> g(d->qlock);
		d->stop = true;
		d->paused = false;
	}
	d->qcv.notify_all();
	for (struct task_struct *t : d->threads)
		task_join(t);
	d->threads.clear();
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

void disk_set_completion_delay(struct machine_disk *d, unsigned int min_us, unsigned int max_us, u64 seed)
{
	std::lock_guard<std::mutex> g(d->qlock);
	d->delay_min = min_us;
	d->delay_max = max_us < min_us ? min_us : max_us;
	d->rng.seed(seed);
}

void disk_set_reorder(struct machine_disk *d, bool on, u64 seed)
{
	std::lock_guard<std::mutex> g(d->qlock);
	d->reorder = on;
	d->rng.seed(seed);
}

void disk_pause(struct machine_disk *d)
{
	std::lock_guard<std::mutex> g(d->qlock);
	d->paused = true;
}

void disk_resume(struct machine_disk *d)
{
	{
		std::lock_guard<std::mutex> g(d->qlock);
		d->paused = false;
	}
	d->qcv.notify_all();
}

struct machine_disk_stats disk_stats(struct machine_disk *d)
{
	struct machine_disk_stats s;
	s.queued = d->n_queued.load();
	s.completed = d->n_completed.load();
	s.reads = d->n_reads.load();
	s.writes = d->n_writes.load();
	s.flushes = d->n_flushes.load();
	s.discards = d->n_discards.load();
	s.write_zeroes = d->n_write_zeroes.load();
	s.errors = d->n_errors.load();
	s.pending = s.queued >= s.completed ? s.queued - s.completed : 0;
	return s;
}

u64 ramdisk_pages_used(struct machine_disk *d)
{
	std::lock_guard<std::mutex> g(d->store_lock);
	return d->store.size();
}
