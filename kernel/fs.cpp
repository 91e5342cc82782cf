/*
 * Keeps the open files of a simulated kernel on top of host descriptors. alloc_file makes each
 * struct file with one reference, the descriptor tables and callers share it by counting, and the
 * last fput runs the release callback and frees it, on a worker thread if the caller is atomic.
 * Reads and writes go through a file_operations table; for regular files they become iovecs that
 * host_transfer passes to the host at explicit positions, with call counting and fault injection
 * on the way. Character devices are found by number in a list of regions and hold their module
 * while open. The state for paths, regions and deferred releases is created on first use, guarded
 * by its own mutex and never destroyed.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/host_call.h"

#include "kernel/bug.h"
#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/task_hooks.h"
#include "kernel/trace.h"
#include "kernel/uaccess.h"

// Host calls counted for measurements (kernel/trace.h).
struct file_io_stats {
	std::atomic<unsigned long> writes{0};
	std::atomic<unsigned long> reads{0};
	std::atomic<unsigned long> fallocates{0};
};

namespace {

// Every struct file is made by alloc_file as one of these, so that the counts a file keeps for
// measurements sit beside it, outside the kernel's struct, and are reached without a lookup or
// a lock on the I/O path.
struct traced_file : file {
	file_io_stats calls;                 // host calls made through this file
	file_io_stats *path_calls = nullptr; // regular files: the counts of every file on its path
};

// The cast is valid only because alloc_file allocates every file as a traced_file; a struct file
// built in another way must not be passed here.
traced_file *traced(struct file *f) { return static_cast<traced_file *>(f); }
const traced_file *traced(const struct file *f) { return static_cast<const traced_file *>(f); }

} // namespace

// A descriptor table that several tasks may share. count is the number of holders, lock guards the
// slots, and each non-null slot owns one reference to its file.
struct files_struct {
	std::atomic<int> count{1};
	std::mutex lock;
	struct file *fd[NR_OPEN_DEFAULT] = {};
};

// ---------------------------------------------------------------- struct file lifetime

namespace {

// Raised when alloc_file succeeds and lowered when the memory is freed, so a file waiting in the
// deferred release queue still counts as live.
std::atomic<long> g_files_live{0};

// Frees the file without calling release or dropping the module reference. __fput does those two
// around it, while chrdev_open calls it alone when the driver's open failed. A negative host_fd
// means there is no host descriptor to close.
void free_file_memory(struct file *f)
{
	if (f->host_fd >= 0)
		close(f->host_fd);
	delete f->f_inode;
	delete traced(f);
	g_files_live.fetch_sub(1);
}

void __fput(struct file *f)
{
	const struct file_operations *fops = f->f_op;
	if (fops && fops->release)
		fops->release(f->f_inode, f);
	// The owner is read before the file goes away and its reference is dropped last: the release
	// code and the operations table may live in that module, which must stay loaded until both are
	// done with.
	struct module *owner = fops ? fops->owner : nullptr;
	free_file_memory(f);
	module_put(owner);
}

// Final releases that were asked for in atomic context run here, on a kernel thread, as the
// kernel's delayed fput does.
struct delayed_fput_state {
	std::mutex m;
	std::condition_variable cv;
	std::deque<struct file *> queue;
	std::once_flag started;
};

delayed_fput_state &delayed()
{
	// Left allocated on purpose of lifetime: the worker waits on this condition variable until the
	// process ends, so it must not be destroyed by static destructors.
	static auto *s = new delayed_fput_state();
	return *s;
}

int delayed_fput_worker()
{
	delayed_fput_state &s = delayed();
	for (;;) {
		struct file *f;
		{
			std::unique_lock<std::mutex> g(s.m);
			s.cv.wait(g, [&] { return !s.queue.empty(); });
			f = s.queue.front();
			s.queue.pop_front();
		}
		// Runs with the queue unlocked, because a release callback may sleep or may drop another
		// file, which could come back to defer_fput and take the same mutex.
		__fput(f);
	}
	return 0;
}

// Hands a file whose count has already reached zero to the worker, which is started on the first
// such call. From here on the queue owns the file and nobody else may touch it.
void defer_fput(struct file *f)
{
	delayed_fput_state &s = delayed();
	std::call_once(s.started, [] {
		struct task_struct *t = kthread_run_fn(delayed_fput_worker, "kworker/fput");
		if (!t) {
			printk(KERN_ERR "BUG: no thread for delayed fput\n");
			BUG();
		}
		// The worker runs for the life of the machine; its reference is never dropped.
	});
	{
		std::lock_guard<std::mutex> g(s.m);
		s.queue.push_back(f);
	}
	s.cv.notify_one();
}

} // namespace

// Returns a file with one reference, or null with nothing left allocated. It takes no module
// reference: the caller must already hold one on the owner of fops, since the final __fput drops
// it.
struct file *alloc_file(const struct file_operations *fops, unsigned int flags, unsigned int i_mode, dev_t rdev)
{
	struct file *f = new (std::nothrow) traced_file();
	if (!f)
		return nullptr;
	f->f_inode = new (std::nothrow) inode();
	if (!f->f_inode) {
		delete traced(f);
		return nullptr;
	}
	f->f_inode->i_mode = i_mode;
	f->f_inode->i_rdev = rdev;
	f->f_op = fops;
	f->f_flags = flags;
	switch (flags & O_ACCMODE_K) {
	case O_RDONLY_K:
		f->f_mode = FMODE_READ;
		break;
	case O_WRONLY_K:
		f->f_mode = FMODE_WRITE;
		break;
	// Any access mode other than read-only or write-only gets both permissions.
	default:
		f->f_mode = FMODE_READ | FMODE_WRITE;
		break;
	}
	// Set before anything can free the file: the zero left by value initialisation would be a
	// valid host descriptor and free_file_memory would close it. regular_file_open stores the real
	// one later.
	f->host_fd = -1;
	atomic_set(&f->f_count, 1);
	mutex_init(&f->f_pos_lock);
	g_files_live.fetch_add(1);
	return f;
}

// The caller must hold a reference, or a lock that keeps one in place, as fget does with the table
// lock. Raising a count that had reached zero would not stop the release.
struct file *get_file(struct file *f)
{
	atomic_inc(&f->f_count);
	return f;
}

void fput(struct file *f)
{
	if (!f || !atomic_dec_and_test(&f->f_count))
		return;
	// A release callback may sleep, which atomic context forbids, so the work is passed to the
	// worker there. Otherwise it is finished before fput returns.
	if (in_atomic())
		defer_fput(f);
	else
		__fput(f);
}

long files_live(void) { return g_files_live.load(); }

// ---------------------------------------------------------------- file tables

struct files_struct *files_struct_new(void) { return new files_struct(); }

// The new table has the same files at the same descriptor numbers. The file objects are shared,
// not copied, so both tables see one position and one set of flags. A null source gives an empty
// table.
struct files_struct *files_struct_dup(struct files_struct *src)
{
	auto *n = new files_struct();
	if (!src)
		return n;
	// Held across the whole copy so that close_fd cannot drop a slot's last reference between the
	// read of the pointer and get_file.
	std::lock_guard<std::mutex> g(src->lock);
	for (int i = 0; i < NR_OPEN_DEFAULT; i++)
		if (src->fd[i])
			n->fd[i] = get_file(src->fd[i]);
	return n;
}

struct files_struct *files_struct_get(struct files_struct *files)
{
	if (files)
		files->count.fetch_add(1);
	return files;
}

void files_struct_put(struct files_struct *files)
{
	// fetch_sub returns the value before the subtraction, so 1 means this caller was the last
	// holder.
	if (!files || files->count.fetch_sub(1) != 1)
		return;
	// Last user gone: nobody can look into the table any more.
	for (int i = 0; i < NR_OPEN_DEFAULT; i++)
		if (files->fd[i])
			fput(files->fd[i]);
	delete files;
}

unsigned int files_open_count(struct files_struct *files)
{
	if (!files)
		return 0;
	std::lock_guard<std::mutex> g(files->lock);
	unsigned int n = 0;
	for (int i = 0; i < NR_OPEN_DEFAULT; i++)
		n += files->fd[i] != nullptr;
	return n;
}

struct file *fget(unsigned int fd)
{
	struct files_struct *files = current->files;
	if (!files || fd >= NR_OPEN_DEFAULT)
		return nullptr;
	// While the lock is held the slot's own reference keeps the file alive, so get_file here never
	// starts from zero.
	std::lock_guard<std::mutex> g(files->lock);
	struct file *f = files->fd[fd];
	// Asked before the reference is taken, so that a fault leaves nothing to drop.
	if (!f || should_fail(FAULT_FGET, f->path))
		return nullptr;
	return get_file(f);
}

// Uses the lowest free descriptor. On success the table takes over the caller's reference; on
// -EBADF or -EMFILE the caller still owns it and has to drop it.
int fd_install_new(struct file *f)
{
	struct files_struct *files = current->files;
	if (!files)
		return -EBADF;
	std::lock_guard<std::mutex> g(files->lock);
	for (int i = 0; i < NR_OPEN_DEFAULT; i++)
		if (!files->fd[i]) {
			files->fd[i] = f;
			return i;
		}
	return -EMFILE;
}

// Empties the slot under the lock but drops the reference after it, since the final release can
// run driver code. The number can be reused at once, while a task that got the file through fget
// keeps it alive.
int close_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	if (!files || fd >= NR_OPEN_DEFAULT)
		return -EBADF;
	struct file *f;
	{
		std::lock_guard<std::mutex> g(files->lock);
		f = files->fd[fd];
		files->fd[fd] = nullptr;
	}
	if (!f)
		return -EBADF;
	fput(f);
	return 0;
}

// ---------------------------------------------------------------- iterators and control blocks

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	kiocb->ki_filp = filp;
	// The position does not come from the file's f_pos; a caller that wants another start sets
	// ki_pos afterwards, as kernel_rw does.
	kiocb->ki_pos = 0;
	kiocb->ki_flags = iocb_flags(filp);
	kiocb->ki_hint = (u16)filp->f_write_hint;
	kiocb->ki_ioprio = get_current_ioprio();
}

// For WRITE the segments are the source of the data, for READ the destination. The segment array
// is referenced, not copied, so it must outlive the iterator.
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	i->iter_type = ITER_IOVEC;
	i->data_source = direction == WRITE;
	i->iov_offset = 0;
	i->count = count;
	i->iov = iov;
	i->nr_segs = nr_segs;
}

// As iov_iter_init, but for kernel memory: iter_copy then uses plain memcpy, and hostfile_rw_iter
// skips the user memory check.
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count)
{
	i->iter_type = ITER_KVEC;
	i->data_source = direction == WRITE;
	i->iov_offset = 0;
	i->count = count;
	i->kvec = kvec;
	i->nr_segs = nr_segs;
}

namespace {

// The current segment of i (base and length left in it, bounded by the count).
bool iter_segment(const struct iov_iter *i, char **base, size_t *len)
{
	// False means nothing is left. True can still come with a length of 0 for an empty segment,
	// which the caller has to step over. With a segment of 4096 bytes, an offset of 1000 and a
	// count of 2000, the length is min(3096, 2000) = 2000.
	if (!i->count || !i->nr_segs)
		return false;
	size_t seg_len = i->iter_type == ITER_IOVEC ? i->iov->iov_len : i->kvec->iov_len;
	char *seg_base = (char *)(i->iter_type == ITER_IOVEC ? i->iov->iov_base : i->kvec->iov_base);
	*base = seg_base + i->iov_offset;
	*len = std::min(seg_len - i->iov_offset, i->count);
	return true;
}

// Leaves the count alone: a caller that skips bytes this way must subtract them itself.
void iter_next_segment(struct iov_iter *i)
{
	if (i->iter_type == ITER_IOVEC)
		i->iov++;
	else
		i->kvec++;
	i->nr_segs--;
	i->iov_offset = 0;
}

// Copies up to bytes and advances the iterator by exactly what was moved, which is also the
// result. The user copy functions return the bytes not copied: if 96 of 4096 fail, 4000 are moved,
// the iterator advances by 4000 and the loop ends.
size_t iter_copy(struct iov_iter *i, char *kbuf, size_t bytes, bool to_iter)
{
	size_t done = 0;
	char *base;
	size_t len;
	while (done < bytes && iter_segment(i, &base, &len)) {
		if (len == 0) {
			iter_next_segment(i);
			continue;
		}
		size_t l = std::min(len, bytes - done);
		size_t moved = l;
		if (i->iter_type == ITER_KVEC) {
			if (to_iter)
				memcpy(base, kbuf + done, l);
			else
				memcpy(kbuf + done, base, l);
		} else if (to_iter) {
			moved = l - copy_to_user(base, kbuf + done, l);
		} else {
			moved = l - copy_from_user(kbuf + done, base, l);
		}
		iov_iter_advance(i, moved);
		done += moved;
		if (moved < l)
			break;
	}
	return done;
}

} // namespace

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	// Limits the step to what is left, so the iterator cannot run past its end.
	bytes = std::min(bytes, i->count);
	i->count -= bytes;
	while (i->nr_segs) {
		size_t seg_len = i->iter_type == ITER_IOVEC ? i->iov->iov_len : i->kvec->iov_len;
		size_t left = seg_len - i->iov_offset;
		// Stops inside a segment, or at its end when the whole count is used up; otherwise the
		// rest carries over. With segments of 100 and 50 bytes at offset 80, advancing by 30 uses
		// the 20 left in the first and ends at offset 10 of the second.
		if (bytes < left || (bytes == left && i->count == 0)) {
			i->iov_offset += bytes;
			return;
		}
		bytes -= left;
		iter_next_segment(i);
	}
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	// Only user memory can fault and sleep; a kvec copy is allowed in atomic context.
	if (i->iter_type == ITER_IOVEC)
		might_sleep();
	return iter_copy(i, (char *)const_cast<void *>(addr), bytes, true);
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (i->iter_type == ITER_IOVEC)
		might_sleep();
	return iter_copy(i, (char *)addr, bytes, false);
}

// ---------------------------------------------------------------- regular (host) files

namespace {

// The mutex guards the map and the rules, not the counters, which are atomic. Files keep plain
// pointers to the counters and use them without the lock.
struct path_state {
	std::mutex m;
	std::map<std::string, file_io_stats *> stats; // entries live forever; a reset zeroes them
	std::vector<std::pair<std::string, unsigned int>> rules;
};

path_state &paths()
{
	static auto *s = new path_state();
	return *s;
}

file_io_stats *stats_for(const char *path)
{
	path_state &p = paths();
	std::lock_guard<std::mutex> g(p.m);
	// A reference to the map's slot, null for a new path, so the counters created below are stored
	// in the map directly.
	file_io_stats *&s = p.stats[path];
	if (!s)
		s = new file_io_stats();
	return s;
}

unsigned int path_flags_for(const char *path)
{
	path_state &p = paths();
	std::lock_guard<std::mutex> g(p.m);
	unsigned int flags = 0;
	// Flags of all rules whose text occurs anywhere in the path are combined.
	for (auto &[sub, fl] : p.rules)
		if (strstr(path, sub.c_str()))
			flags |= fl;
	return flags;
}

// Adds one to the chosen counter of this file and, for a regular file, to the one shared by all
// files opened with the same path string. Relaxed order is enough, as no other data is published
// through the counts.
void count_call(struct file *f, std::atomic<unsigned long> file_io_stats::*field)
{
	traced_file *t = traced(f);
	(t->calls.*field).fetch_add(1, std::memory_order_relaxed);
	if (t->path_calls)
		(t->path_calls->*field).fetch_add(1, std::memory_order_relaxed);
}

void count_write(struct file *f) { count_call(f, &file_io_stats::writes); }
void count_read(struct file *f) { count_call(f, &file_io_stats::reads); }

// The user-memory side of a call moving data between a host file and user memory: a task
// without an address space has no user memory, and the access is a fault point.
int user_buffer_check(bool write)
{
	if (!current->mm)
		return -EFAULT;
	// The site names the direction of the file operation: a file write reads user memory, and a
	// file read writes it.
	if (should_fail(FAULT_USER_COPY, write ? "hostfile:write" : "hostfile:read"))
		return -EFAULT;
	return 0;
}

// The host calls of one read, write or fallocate. The first of them is the operation's fault
// point (FAULT_FILE_IO, site = the path), so that a rule counts operations whatever number of
// host calls each makes, and a rule that fires leaves the host unasked.
struct file_calls {
	struct file *f;
	bool asked = false;
	// Kept apart from asked because an append makes an fstat first: the general fault point is
	// then used up before the first transfer, which still has to ask for a short one.
	bool short_asked = false;

	// For an append the fstat in append_position is the first call, so an injected error ends the
	// operation before any data moves.
	template <typename Call> auto operator()(Call &&call) -> decltype(call())
	{
		if (asked)
			return host_call(call);
		asked = true;
		return host_call(FAULT_FILE_IO, f->path, call);
	}
};

// One positional transfer of the segments. A short count is final (end of file, a full disk, a
// bad address after some bytes): the next call would report the error.
//
// The first transfer of an operation is also the short-transfer fault point (FAULT_SHORT_IO):
// when it fires, the host is asked for half of the bytes (at least one), and the operation
// ends with that count as it would after a host's short count.
ssize_t host_transfer(file_calls &calls, bool write, const struct iovec *iov, int cnt, loff_t pos)
{
	struct file *f = calls.f;
	// Holds the shortened segments. It lives at function level because iov may point to it when
	// the host call is made below.
	struct iovec cut[1024];
	if (!calls.short_asked) {
		calls.short_asked = true;
		size_t total = 0;
		for (int i = 0; i < cnt; i++)
			total += iov[i].iov_len;
		// A single byte cannot be halved, and a result of 0 would look like end of file.
		// should_fail comes last so that a rule counts only the transfers that could be cut.
		if (total > 1 && cnt <= 1024 && should_fail(FAULT_SHORT_IO, f->path)) {
			// Segments of 3000 and 5000 bytes give a keep of 4000: the first stays whole, the
			// second is cut to 1000, and cnt becomes 2. The caller still compares the result with
			// 8000 and so ends the operation.
			size_t keep = total / 2;
			int n = 0;
			for (; n < cnt && keep; n++) {
				cut[n] = iov[n];
				if (cut[n].iov_len > keep)
					cut[n].iov_len = keep;
				keep -= cut[n].iov_len;
			}
			iov = cut;
			cnt = n;
		}
	}
	return calls([&]() -> ssize_t {
		if (write) {
			// Counted inside the call, so an operation stopped by an injected error adds nothing.
			count_write(f);
			return cnt == 1 ? pwrite(f->host_fd, iov[0].iov_base, iov[0].iov_len, pos)
					: pwritev(f->host_fd, iov, cnt, pos);
		}
		count_read(f);
		return cnt == 1 ? pread(f->host_fd, iov[0].iov_base, iov[0].iov_len, pos)
				: preadv(f->host_fd, iov, cnt, pos);
	});
}

// Unlike append_position this passes no fault point, so a seek to the end is not counted as an
// operation by FAULT_FILE_IO rules.
loff_t host_file_size(struct file *f)
{
	struct stat st;
	int r = host_call([&] { return fstat(f->host_fd, &st); });
	return r < 0 ? r : st.st_size;
}

loff_t append_position(file_calls &calls)
{
	struct stat st;
	int r = calls([&] { return fstat(calls.f->host_fd, &st); });
	return r < 0 ? r : st.st_size;
}

ssize_t hostfile_rw(struct file *f, bool write, char *buf, size_t len, loff_t *ppos)
{
	// An empty transfer succeeds before any check, without asking a fault point or the host.
	if (len == 0)
		return 0;
	int err = user_buffer_check(write);
	if (err)
		return err;
	file_calls calls{f};
	loff_t pos = *ppos;
	// An append ignores *ppos and starts at the current end. A write of 512 bytes to a file of
	// 8192 leaves *ppos at 8704.
	if (write && (f->f_flags & O_APPEND_K)) {
		pos = append_position(calls);
		if (pos < 0)
			return pos;
	}
	struct iovec v = {buf, len};
	ssize_t r = host_transfer(calls, write, &v, 1, pos);
	// End of file and errors leave the caller's position unchanged.
	if (r > 0)
		*ppos = pos + r;
	return r;
}

ssize_t hostfile_read(struct file *f, char __user *buf, size_t len, loff_t *ppos)
{
	return hostfile_rw(f, false, buf, len, ppos);
}

ssize_t hostfile_write(struct file *f, const char __user *buf, size_t len, loff_t *ppos)
{
	return hostfile_rw(f, true, const_cast<char *>(buf), len, ppos);
}

ssize_t hostfile_rw_iter(struct kiocb *iocb, struct iov_iter *it, bool write)
{
	struct file *f = iocb->ki_filp;
	if (!iov_iter_count(it))
		return 0;
	// Kernel segments need no address space, so a kernel thread can use this path with a kvec.
	if (it->iter_type == ITER_IOVEC) {
		int err = user_buffer_check(write);
		if (err)
			return err;
	}
	file_calls calls{f};
	loff_t pos = iocb->ki_pos;
	// The request's flag decides, not the file's, so a caller can change it for one kiocb.
	if (write && (iocb->ki_flags & IOCB_APPEND)) {
		pos = append_position(calls);
		if (pos < 0)
			return pos;
	}
	// The segments go to the host as they are: it reads or writes user memory itself and
	// reports a bad address exactly.
	const int max_vecs = 1024;
	ssize_t total = 0;
	while (iov_iter_count(it)) {
		struct iovec v[max_vecs];
		int cnt = 0;
		size_t batch = 0;
		// The segments are gathered through a copy. The real iterator moves only by what the host
		// reports, so after a short transfer it stands at the first byte not moved.
		struct iov_iter probe = *it;
		char *base;
		size_t len;
		while (cnt < max_vecs && iter_segment(&probe, &base, &len)) {
			if (len) {
				v[cnt].iov_base = base;
				v[cnt].iov_len = len;
				cnt++;
				batch += len;
			}
			// iter_next_segment does not lower the count, and without this the last segment would
			// not be trimmed to the bytes requested.
			probe.count -= len;
			iter_next_segment(&probe);
		}
		// The count can promise more than the segments hold. Without this exit an empty batch
		// would move 0 bytes and the loop would never end.
		if (!cnt)
			break;
		ssize_t r = host_transfer(calls, write, v, cnt, pos + total);
		if (r < 0) {
			// Bytes already moved win over a later error. With 1500 segments of 512 bytes, a
			// failure in the second batch still returns the 524288 bytes of the first.
			if (!total)
				total = r;
			break;
		}
		iov_iter_advance(it, (size_t)r);
		total += r;
		if ((size_t)r < batch)
			break;
	}
	if (total > 0)
		iocb->ki_pos = pos + total;
	return total;
}

ssize_t hostfile_read_iter(struct kiocb *iocb, struct iov_iter *to) { return hostfile_rw_iter(iocb, to, false); }
ssize_t hostfile_write_iter(struct kiocb *iocb, struct iov_iter *from) { return hostfile_rw_iter(iocb, from, true); }

long hostfile_fallocate(struct file *f, int mode, loff_t offset, loff_t len)
{
	// Refused ahead of the fault point, so such a call is neither counted nor seen by a rule.
	if (f->f_flags & O_NOFALLOC_K)
		return -EOPNOTSUPP;
	// Counted once per operation, as before an interruption the host did nothing.
	bool counted = false;
	int r = host_call(FAULT_FILE_IO, f->path, [&] {
		if (!counted) {
			counted = true;
			count_call(f, &file_io_stats::fallocates);
		}
		return fallocate(f->host_fd, mode, offset, len);
	});
	return r < 0 ? r : 0;
}

// The range is ignored and the whole file is synced; datasync only selects fdatasync.
int hostfile_fsync(struct file *f, loff_t start, loff_t end, int datasync)
{
	int r = host_call([&] { return datasync ? fdatasync(f->host_fd) : fsync(f->host_fd); });
	return r < 0 ? r : 0;
}

// Moves only f_pos. The host descriptor's own offset plays no part, because every transfer passes
// its position.
loff_t hostfile_llseek(struct file *f, loff_t offset, int whence)
{
	loff_t base;
	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = f->f_pos;
		break;
	case SEEK_END:
		base = host_file_size(f);
		if (base < 0)
			return base;
		break;
	default:
		return -EINVAL;
	}
	// A target before the start is refused and f_pos stays: from position 100, SEEK_CUR with -150
	// would give -50.
	if (base + offset < 0)
		return -EINVAL;
	f->f_pos = base + offset;
	return f->f_pos;
}

// Two tables: with the plain read/write entries, and without them as most disk file systems
// are (callers then go through read_iter/write_iter).
const struct file_operations hostfile_ops = {
	.owner = nullptr,
	.llseek = hostfile_llseek,
	.read = hostfile_read,
	.write = hostfile_write,
	.read_iter = hostfile_read_iter,
	.write_iter = hostfile_write_iter,
	.fsync = hostfile_fsync,
	.fallocate = hostfile_fallocate,
};

const struct file_operations hostfile_iter_ops = {
	.owner = nullptr,
	.llseek = hostfile_llseek,
	.read_iter = hostfile_read_iter,
	.write_iter = hostfile_write_iter,
	.fsync = hostfile_fsync,
	.fallocate = hostfile_fallocate,
};

} // namespace

// Failures come back as ERR_PTR values, never as null. The file holds the host descriptor from the
// moment host_fd is set, and the final fput closes it.
struct file *regular_file_open(const char *path, unsigned int flags, unsigned int mode)
{
	might_sleep();
	// The path must fit with its terminating zero, which is what lets the strcpy below go without
	// a length.
	if (strlen(path) >= sizeof(((struct file *)nullptr)->path))
		return (struct file *)ERR_PTR(-ENAMETOOLONG);
	// Path rules are applied at open time, so changing them later does not affect files already
	// open.
	flags |= path_flags_for(path);
	// The layer's own flags are removed because they are not meant for the host, but they stay in
	// f_flags, where hostfile_fallocate looks for them.
	int host_flags = (int)(flags & ~O_LAYER_FLAGS_K) | O_CLOEXEC;
	int fd = host_call([&] { return open(path, host_flags, mode); });
	if (fd < 0)
		return (struct file *)ERR_PTR(fd);
	struct stat st;
	unsigned int i_mode = S_IFREG | 0644;
	if (fstat(fd, &st) == 0)
		i_mode = st.st_mode;
	struct file *f = alloc_file((flags & O_ITER_ONLY_K) ? &hostfile_iter_ops : &hostfile_ops, flags, i_mode, 0);
	if (!f) {
		// The file does not own the descriptor yet, so it has to be closed by hand here.
		close(fd);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	f->host_fd = fd;
	// The size as of opening. Appends and SEEK_END ask the host for the current one.
	f->f_inode->i_size = fstat(fd, &st) == 0 ? st.st_size : 0;
	strcpy(f->path, path);
	traced(f)->path_calls = stats_for(path);
	return f;
}

void regular_file_set_path_flags(const char *substring, unsigned int flags)
{
	path_state &p = paths();
	std::lock_guard<std::mutex> g(p.m);
	auto &rules = p.rules;
	// The old rule for the same text goes first; otherwise its bits would still be combined with
	// the new ones. Passing no layer flags therefore just removes the rule.
	rules.erase(std::remove_if(rules.begin(), rules.end(), [&](auto &r) { return r.first == substring; }),
		    rules.end());
	if (flags & O_LAYER_FLAGS_K)
		rules.emplace_back(substring, flags & O_LAYER_FLAGS_K);
}

void regular_file_reset_path_state(void)
{
	path_state &p = paths();
	std::lock_guard<std::mutex> g(p.m);
	p.rules.clear();
	// Zeroed in place because open files still point to these counters. The counts kept in each
	// file are not reset.
	for (auto &[path, s] : p.stats) {
		s->writes.store(0);
		s->reads.store(0);
		s->fallocates.store(0);
	}
}

unsigned long file_write_calls(const struct file *f) { return traced(f)->calls.writes.load(); }
unsigned long file_read_calls(const struct file *f) { return traced(f)->calls.reads.load(); }
unsigned long file_fallocate_calls(const struct file *f) { return traced(f)->calls.fallocates.load(); }

namespace {
unsigned long path_count(const char *path, std::atomic<unsigned long> file_io_stats::*field)
{
	path_state &p = paths();
	std::lock_guard<std::mutex> g(p.m);
	// Looked up with find so that asking about an unknown path gives 0 without adding an entry.
	// The string must equal the one used at open; another spelling of the same file has its own
	// counts.
	auto it = p.stats.find(path);
	return it == p.stats.end() ? 0 : (it->second->*field).load();
}
} // namespace

unsigned long path_write_calls(const char *path) { return path_count(path, &file_io_stats::writes); }
unsigned long path_read_calls(const char *path) { return path_count(path, &file_io_stats::reads); }
unsigned long path_fallocate_calls(const char *path) { return path_count(path, &file_io_stats::fallocates); }

// ---------------------------------------------------------------- generic file calls

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	might_sleep();
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	// Punching a hole never changes the file size, so the mode is accepted only together with
	// KEEP_SIZE.
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && (mode & FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	return (int)file->f_op->fallocate(file, mode, offset, len);
}

namespace {
// Wraps one kernel buffer in a single-segment iterator and calls the iter entry directly, so it
// also works with tables that have no plain read or write. The segment and control block are on
// the stack, so the operation must be complete when the entry returns.
ssize_t kernel_rw(struct file *file, bool write, void *buf, size_t count, loff_t *pos)
{
	might_sleep();
	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!(write ? file->f_op->write_iter : file->f_op->read_iter))
		return -EINVAL;
	struct kvec v = {buf, count};
	struct iov_iter it;
	iov_iter_kvec(&it, write ? WRITE : READ, &v, 1, count);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	// A null pos means offset 0, and the new position is not reported.
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t r = write ? file->f_op->write_iter(&kiocb, &it) : file->f_op->read_iter(&kiocb, &it);
	if (r > 0 && pos)
		*pos = kiocb.ki_pos;
	return r;
}
} // namespace

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	return kernel_rw(file, false, buf, count, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	return kernel_rw(file, true, const_cast<void *>(buf), count, pos);
}

// ---------------------------------------------------------------- character devices

namespace {

// Covers the minors from baseminor to baseminor + count - 1 of one major. The operations table is
// borrowed and must stay valid while registered.
struct chrdev_region {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	const struct file_operations *fops;
};

struct chrdev_state {
	std::mutex m;
	std::vector<chrdev_region> regions;
};

chrdev_state &chrdevs()
{
	static auto *s = new chrdev_state();
	return *s;
}

#define CHRDEV_MAJOR_MAX 511
#define CHRDEV_DYN_MAJOR_HI 254
#define CHRDEV_DYN_MAJOR_LO 234

bool __major_used(chrdev_state &s, unsigned int major)
{
	for (auto &r : s.regions)
		if (r.major == major)
			return true;
	return false;
}

// The caller must hold the state's mutex, and the pointer is good only under it, as adding or
// removing a region can move the elements. With baseminor 8 and count 4, minor 11 gives 3 < 4 and
// matches, minor 12 does not. The first comparison keeps the unsigned subtraction from wrapping.
const chrdev_region *__find_chrdev(chrdev_state &s, dev_t dev)
{
	for (auto &r : s.regions)
		if (r.major == MAJOR(dev) && MINOR(dev) >= r.baseminor && MINOR(dev) - r.baseminor < r.count)
			return &r;
	return nullptr;
}

} // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	might_sleep();
	// Written as a subtraction so that baseminor + count cannot overflow. The earlier tests ensure
	// that neither side wraps, and the overlap test below relies on the same bounds.
	if (count == 0 || major > CHRDEV_MAJOR_MAX || baseminor > MINORMASK || count - 1 > MINORMASK - baseminor)
		return -EINVAL;
	chrdev_state &s = chrdevs();
	std::lock_guard<std::mutex> g(s.m);
	int ret = 0;
	if (major == 0) {
		// A dynamic major must have no region at all, whatever its minors. The search runs from
		// 254 down to 234 and gives -EBUSY if all are taken.
		for (unsigned int m = CHRDEV_DYN_MAJOR_HI; m >= CHRDEV_DYN_MAJOR_LO; m--)
			if (!__major_used(s, m)) {
				major = m;
				break;
			}
		if (major == 0)
			return -EBUSY;
		// Only a dynamic registration returns the major; with a fixed one success is 0.
		ret = (int)major;
	}
	// Regions may share a major if their minors are disjoint. Minors 0 to 15 and 16 to 31 do not
	// clash, as 16 < 16 is false; 8 to 23 would clash with both.
	for (auto &r : s.regions)
		if (r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count)
			return -EBUSY;
	s.regions.push_back({major, baseminor, count, name ? name : "", fops});
	return ret;
}

// Removes the region only if major, first minor and count all match; the name is not compared and
// no match does nothing. Files already open keep their operations and module reference.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	might_sleep();
	chrdev_state &s = chrdevs();
	std::lock_guard<std::mutex> g(s.m);
	for (auto it = s.regions.begin(); it != s.regions.end(); ++it)
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			s.regions.erase(it);
			return;
		}
}

// Takes no module reference, unlike chrdev_open, so the caller must know that the operations stay
// loaded. The name points into the region's own string and is good only while the list is
// unchanged.
const struct file_operations *chrdev_lookup(dev_t dev, const char **name)
{
	chrdev_state &s = chrdevs();
	std::lock_guard<std::mutex> g(s.m);
	const chrdev_region *r = __find_chrdev(s, dev);
	if (!r)
		return nullptr;
	if (name)
		*name = r->name.c_str();
	return r->fops;
}

struct file *chrdev_open(dev_t dev, unsigned int flags)
{
	might_sleep();
	const struct file_operations *fops;
	{
		// The module reference is taken while the region is known to be registered, so the
		// operations cannot belong to a module that already finished unloading.
		chrdev_state &s = chrdevs();
		std::lock_guard<std::mutex> g(s.m);
		const chrdev_region *r = __find_chrdev(s, dev);
		if (!r || !r->fops)
			return (struct file *)ERR_PTR(-ENXIO);
		fops = r->fops;
		// Fails if the module is going away, and the device then looks absent. On success the
		// reference belongs to the file and __fput drops it.
		if (!try_module_get(fops->owner))
			return (struct file *)ERR_PTR(-ENXIO);
	}
	struct file *f = alloc_file(fops, flags & ~O_LAYER_FLAGS_K, S_IFCHR | 0600, dev);
	if (!f) {
		module_put(fops->owner);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	if (fops->open) {
		int err = fops->open(f->f_inode, f);
		// A file whose open failed was never opened for the driver, so its release is not called
		// as fput would do. The memory goes before the module reference, in the same order as in
		// __fput.
		if (err) {
			free_file_memory(f);
			module_put(fops->owner);
			return (struct file *)ERR_PTR(err);
		}
	}
	return f;
}
