#include <errno.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kernel/context.h"
#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/task_hooks.h"
#include "kernel/uaccess.h"

namespace {

struct uregion {
	unsigned long start;
	unsigned long len;
	int prot;
	int flags;
	std::shared_ptr<void> owner;
};

} // namespace

struct mm_struct {
	std::atomic<int> users{1};
	// Held shared across every fast copy and exclusively while regions change, so that memory
	// is never unmapped under a memcpy into it.
	std::shared_mutex lock;
	std::map<unsigned long, uregion> regions; // by start; never overlapping
};

namespace {

std::atomic<unsigned long> g_checked_copies{0};

// The known region holding addr, or null. REQUIRES: mm->lock held (either way).
const uregion *__find_region(mm_struct *mm, unsigned long addr)
{
	auto it = mm->regions.upper_bound(addr);
	if (it == mm->regions.begin())
		return nullptr;
	--it;
	const uregion &r = it->second;
	return addr - r.start < r.len ? &r : nullptr;
}

bool __covers(mm_struct *mm, unsigned long addr, unsigned long n, int prot)
{
	const uregion *r = __find_region(mm, addr);
	return r && (r->prot & prot) == prot && n <= r->len - (addr - r->start);
}

// --- The checked path ---

// process_vm_readv/writev on the own process is the primary check. Where the host refuses it
// (a sandbox without the call), a pipe does the same job: the host copies through it with the
// same fault detection.
std::atomic<int> g_pvm_state{0}; // 0 unknown, 1 works, -1 refused

struct pipe_pair {
	int fd[2] = {-1, -1};
	~pipe_pair()
	{
		if (fd[0] >= 0) {
			close(fd[0]);
			close(fd[1]);
		}
	}
};
thread_local pipe_pair tl_pipe;

// Moves up to one page (never crossing a page boundary of uaddr) through the pipe; bytes moved.
long pipe_copy_page(bool to_user, char *kaddr, unsigned long uaddr, unsigned long n)
{
	if (tl_pipe.fd[0] < 0 && pipe(tl_pipe.fd) != 0)
		return 0;
	const void *src = to_user ? (const void *)kaddr : (const void *)uaddr;
	void *dst = to_user ? (void *)uaddr : (void *)kaddr;
	ssize_t w;
	do
		w = write(tl_pipe.fd[1], src, n);
	while (w < 0 && errno == EINTR);
	if (w <= 0)
		return 0;
	ssize_t got = 0;
	while (got < w) {
		ssize_t r = read(tl_pipe.fd[0], (char *)dst + got, (size_t)(w - got));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += r;
	}
	if (got < w) {
		// The destination faulted: drain what is left so the pipe starts empty next time.
		char sink[256];
		ssize_t left = w - got;
		while (left > 0) {
			ssize_t r = read(tl_pipe.fd[0], sink, (size_t)std::min<ssize_t>(left, sizeof(sink)));
			if (r <= 0)
				break;
			left -= r;
		}
	}
	return got;
}

unsigned long pipe_copy(bool to_user, char *kaddr, unsigned long uaddr, unsigned long n)
{
	unsigned long done = 0;
	while (done < n) {
		unsigned long a = uaddr + done;
		unsigned long chunk = std::min(n - done, PAGE_SIZE - (a & (PAGE_SIZE - 1)));
		long got = pipe_copy_page(to_user, kaddr + done, a, chunk);
		done += (unsigned long)got;
		if ((unsigned long)got < chunk)
			break;
	}
	return done;
}

// Copies n bytes between kernel memory and user memory the host verifies; returns bytes copied.
// The user side is cut at page boundaries, one iovec per page, so that a partial transfer ends
// exactly at the first inaccessible page.
unsigned long checked_copy(bool to_user, char *kaddr, unsigned long uaddr, unsigned long n)
{
	g_checked_copies.fetch_add(1, std::memory_order_relaxed);
	if (g_pvm_state.load(std::memory_order_relaxed) < 0)
		return pipe_copy(to_user, kaddr, uaddr, n);
	const int max_vecs = 256;
	unsigned long done = 0;
	pid_t self = getpid();
	while (done < n) {
		struct iovec remote[max_vecs];
		int cnt = 0;
		unsigned long batch = 0;
		while (cnt < max_vecs && done + batch < n) {
			unsigned long a = uaddr + done + batch;
			unsigned long l = std::min(n - done - batch, PAGE_SIZE - (a & (PAGE_SIZE - 1)));
			remote[cnt].iov_base = (void *)a;
			remote[cnt].iov_len = l;
			cnt++;
			batch += l;
		}
		struct iovec local = {kaddr + done, batch};
		ssize_t r = to_user ? process_vm_writev(self, &local, 1, remote, cnt, 0)
				    : process_vm_readv(self, &local, 1, remote, cnt, 0);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			if (errno == ENOSYS || errno == EPERM) {
				g_pvm_state.store(-1);
				return done + pipe_copy(to_user, kaddr + done, uaddr + done, n - done);
			}
			break; // EFAULT (or ENOMEM: the range is not mapped)
		}
		g_pvm_state.store(1, std::memory_order_relaxed);
		done += (unsigned long)r;
		if ((unsigned long)r < batch)
			break;
	}
	return done;
}

// The copy itself, without the fault point and the checks of the entry points: fast when the
// range lies in one known region with prot, checked otherwise. Returns bytes copied.
unsigned long raw_copy(mm_struct *mm, bool to_user, char *kaddr, unsigned long uaddr, unsigned long n)
{
	int prot = to_user ? UREGION_WRITE : UREGION_READ;
	{
		std::shared_lock<std::shared_mutex> g(mm->lock);
		if (__covers(mm, uaddr, n, prot)) {
			if (to_user)
				memcpy((void *)uaddr, kaddr, n);
			else
				memcpy(kaddr, (const void *)uaddr, n);
			return n;
		}
	}
	return checked_copy(to_user, kaddr, uaddr, n);
}

// Common entry checks. Returns the address space to copy in, or null when nothing may be copied.
mm_struct *copy_prologue(const void *uaddr, unsigned long n, const char *site)
{
	might_sleep();
	if (should_fail(FAULT_USER_COPY, site))
		return nullptr;
	mm_struct *mm = current->mm;
	if (!mm || !access_ok(uaddr, n))
		return nullptr;
	return mm;
}

} // namespace

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n, const char *site)
{
	if (unlikely(n == 0))
		return 0;
	mm_struct *mm = copy_prologue(to, n, site);
	if (!mm)
		return n;
	return n - raw_copy(mm, true, (char *)const_cast<void *>(from), (unsigned long)to, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n, const char *site)
{
	if (unlikely(n == 0))
		return 0;
	mm_struct *mm = copy_prologue(from, n, site);
	unsigned long left = mm ? n - raw_copy(mm, false, (char *)to, (unsigned long)from, n) : n;
	// As in the kernel, the part that could not be copied is zeroed.
	if (unlikely(left))
		memset((char *)to + (n - left), 0, left);
	return left;
}

unsigned long clear_user(void __user *to, unsigned long n, const char *site)
{
	if (unlikely(n == 0))
		return 0;
	mm_struct *mm = copy_prologue(to, n, site);
	if (!mm)
		return n;
	{
		std::shared_lock<std::shared_mutex> g(mm->lock);
		if (__covers(mm, (unsigned long)to, n, UREGION_WRITE)) {
			memset(to, 0, n);
			return 0;
		}
	}
	static const char zeroes[PAGE_SIZE] = {};
	unsigned long done = 0;
	while (done < n) {
		unsigned long chunk = std::min(n - done, (unsigned long)PAGE_SIZE);
		unsigned long got = checked_copy(true, const_cast<char *>(zeroes), (unsigned long)to + done, chunk);
		done += got;
		if (got < chunk)
			break;
	}
	return n - done;
}

long strncpy_from_user(char *dst, const char __user *src, long count, const char *site)
{
	if (count <= 0)
		return 0;
	mm_struct *mm = copy_prologue(src, 1, site);
	if (!mm)
		return -EFAULT;
	long done = 0;
	while (done < count) {
		unsigned long a = (unsigned long)src + (unsigned long)done;
		if (!access_ok((const void *)a, 1))
			return -EFAULT;
		unsigned long chunk = std::min((unsigned long)(count - done), PAGE_SIZE - (a & (PAGE_SIZE - 1)));
		if (raw_copy(mm, false, dst + done, a, chunk) != chunk)
			return -EFAULT;
		const void *nul = memchr(dst + done, 0, chunk);
		if (nul)
			return (const char *)nul - dst;
		done += (long)chunk;
	}
	return count;
}

// ---------------------------------------------------------------- known regions

int mm_region_add(struct mm_struct *mm, unsigned long start, unsigned long len, int prot, int flags,
		  std::shared_ptr<void> owner)
{
	if (!mm || len == 0 || start + len < start)
		return -EINVAL;
	std::unique_lock<std::shared_mutex> g(mm->lock);
	auto next = mm->regions.lower_bound(start);
	if (next != mm->regions.end() && next->first < start + len)
		return -EINVAL;
	if (next != mm->regions.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second.len > start)
			return -EINVAL;
	}
	mm->regions.emplace(start, uregion{start, len, prot, flags, std::move(owner)});
	return 0;
}

unsigned long mm_region_remove(struct mm_struct *mm, unsigned long start, unsigned long len)
{
	if (!mm || len == 0)
		return 0;
	unsigned long end = start + len < start ? ~0UL : start + len;
	unsigned long removed = 0;
	std::vector<std::shared_ptr<void>> dropped;
	{
		std::unique_lock<std::shared_mutex> g(mm->lock);
		auto it = mm->regions.upper_bound(start);
		if (it != mm->regions.begin())
			--it;
		while (it != mm->regions.end() && it->first < end) {
			uregion r = it->second;
			unsigned long rend = r.start + r.len;
			if (rend <= start) {
				++it;
				continue;
			}
			unsigned long cs = std::max(r.start, start), ce = std::min(rend, end);
			it = mm->regions.erase(it);
			if (r.start < cs)
				mm->regions.emplace(r.start, uregion{r.start, cs - r.start, r.prot, r.flags, r.owner});
			if (ce < rend)
				mm->regions.emplace(ce, uregion{ce, rend - ce, r.prot, r.flags, r.owner});
			if (r.flags & UREGION_HOST_MAPPING)
				munmap((void *)cs, ce - cs);
			removed += ce - cs;
			dropped.push_back(std::move(r.owner));
		}
	}
	dropped.clear();
	return removed;
}

bool mm_region_covers(struct mm_struct *mm, unsigned long start, unsigned long len, int prot)
{
	if (!mm)
		return false;
	std::shared_lock<std::shared_mutex> g(mm->lock);
	return __covers(mm, start, len, prot);
}

unsigned long mm_region_count(struct mm_struct *mm)
{
	if (!mm)
		return 0;
	std::shared_lock<std::shared_mutex> g(mm->lock);
	return mm->regions.size();
}

unsigned long mm_region_bytes(struct mm_struct *mm)
{
	if (!mm)
		return 0;
	std::shared_lock<std::shared_mutex> g(mm->lock);
	unsigned long n = 0;
	for (auto &[start, r] : mm->regions)
		n += r.len;
	return n;
}

unsigned long uaccess_checked_copies(void) { return g_checked_copies.load(); }

// ---------------------------------------------------------------- address-space lifetime

struct mm_struct *mm_struct_new(void) { return new mm_struct(); }

struct mm_struct *mm_struct_get(struct mm_struct *mm)
{
	if (mm)
		mm->users.fetch_add(1);
	return mm;
}

void mm_struct_put(struct mm_struct *mm)
{
	if (!mm || mm->users.fetch_sub(1) != 1)
		return;
	// The process is gone: so is its memory.
	mm_region_remove(mm, 0, ~0UL);
	delete mm;
}
