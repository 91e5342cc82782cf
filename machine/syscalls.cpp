/*
 * Turns POSIX-shaped calls into operations on the calling task's descriptors, memory map and
 * signal state. A descriptor call takes a reference on the file, runs the file's operation table
 * and drops the reference on return. Opening a path tries the mutex-guarded node table first, then
 * the host file system. Block nodes use the operation table defined here, which stages user data
 * in a per-thread kernel buffer on its way to the block layer. File operations report negative
 * kernel errors, which fail turns into errno plus a failure value at the system-call boundary.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/host_call.h"

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "machine/syscalls.h"

namespace {

// libc's convention: -1 (or the given failure value) with errno set to the positive error.
template <typename T = int>
T fail(long err, T value = (T)-1)
{
	errno = (int)-err;
	return value;
}

// Only -1 down to -MAX_ERRNO are errors. With a limit of 4095, an ioctl result of -25 becomes
// errno 25, while -5000 is handed back as a plain result.
bool is_error_value(long r) { return r < 0 && r >= -MAX_ERRNO; }

// A descriptor's file, with a reference, for the length of one call.
struct fd_ref {
	struct file *f;
	// A negative fd is refused before the cast, which would turn -1 into a huge table index.
	explicit fd_ref(int fd) : f(fd < 0 ? nullptr : fget((unsigned int)fd)) {}
	~fd_ref()
	{
		if (f)
			fput(f);
	}
	fd_ref(const fd_ref &) = delete;
	fd_ref &operator=(const fd_ref &) = delete;
};

// ---------------------------------------------------------------- device nodes

struct dev_node {
	unsigned int mode;
	dev_t dev;
};

struct node_table {
	std::mutex m;
	std::map<std::string, dev_node> nodes;
};

node_table &nodes()
{
	// The table is allocated once and never freed, so tasks still running while static objects are
	// destroyed at exit can go on using it.
	static auto *t = new node_table();
	return *t;
}

// Copies the entry out under the lock, so the caller's copy stays usable when another task unlinks
// the node right afterwards.
bool node_lookup(const char *path, dev_node *out)
{
	node_table &t = nodes();
	std::lock_guard<std::mutex> g(t.m);
	auto it = t.nodes.find(path);
	if (it == t.nodes.end())
		return false;
	*out = it->second;
	return true;
}

// ---------------------------------------------------------------- block-device files

constexpr size_t BDEV_BOUNCE_MAX = 1 << 20;

struct block_device *file_bdev(struct file *f) { return f->f_inode->i_bdev; }

// The kernel memory a block-device transfer stages user data through: page aligned, as the
// page cache's pages are, and kept by the thread for its next transfer (allocating and
// faulting in a fresh megabyte per call would cost more than the transfer it stages).
class thread_bounce {
public:
	thread_bounce()
	{
		thread_local std::unique_ptr<char, decltype(&free)> kept(nullptr, free);
		thread_local bool busy = false;
		if (busy) {
			// A nested transfer on the same thread gets one of its own.
			own_.reset((char *)aligned_alloc(PAGE_SIZE, BDEV_BOUNCE_MAX));
			buf_ = own_.get();
			return;
		}
		if (!kept)
			kept.reset((char *)aligned_alloc(PAGE_SIZE, BDEV_BOUNCE_MAX));
		buf_ = kept.get();
		// The flag is claimed only once a buffer exists. After a failed allocation it stays clear,
		// and the next transfer tries the allocation again.
		if (buf_) {
			busy = true;
			busy_ = &busy;
		}
	}
	~thread_bounce()
	{
		if (busy_)
			*busy_ = false;
	}
	thread_bounce(const thread_bounce &) = delete;
	thread_bounce &operator=(const thread_bounce &) = delete;
	char *get() const { return buf_; }

private:
	std::unique_ptr<char, decltype(&free)> own_{nullptr, free};
	char *buf_ = nullptr;
	// Set only while this object holds the thread's kept buffer. A nested object leaves it null,
	// so its destructor does not release the outer transfer's claim. It points at a thread_local,
	// so the object must be destroyed on the thread that made it.
	bool *busy_ = nullptr;
};

// Block devices work on kernel memory: user data is staged through a bounce buffer with
// copy_from_user/copy_to_user, so a bad user address ends the transfer like a short copy.
ssize_t bdev_file_rw(struct file *f, bool write, char __user *ubuf, size_t len, loff_t *ppos)
{
	struct block_device *bdev = file_bdev(f);
	if (!len)
		return 0;
	// Caps each pass at the bounce size: a transfer of 2.5 MiB runs as passes of 1 MiB, 1 MiB and
	// 512 KiB, each at *ppos + done.
	size_t bounce_len = std::min(len, BDEV_BOUNCE_MAX);
	thread_bounce kbuf;
	if (!kbuf.get())
		return -ENOMEM;
	ssize_t done = 0;
	while ((size_t)done < len) {
		size_t l = std::min(len - (size_t)done, bounce_len);
		if (write) {
			// copy_from_user returns the number of bytes it could not copy. When none of the chunk
			// arrived, the call ends with -EFAULT on the first chunk, or with the count of the
			// earlier chunks.
			size_t missed = copy_from_user(kbuf.get(), ubuf + done, l);
			if (missed == l) {
				if (!done)
					done = -EFAULT;
				break;
			}
			// The part that did arrive is still written. With l = 4096 and missed = 1024, 3072
			// bytes go to the device, and the next pass starts at the address that failed.
			l -= missed;
		}
		ssize_t r = blkdev_rw(bdev, write, kbuf.get(), l, *ppos + done);
		if (r < 0) {
			// An error after some progress is reported as a short count; the error code itself is
			// returned only when nothing was moved.
			if (!done)
				done = r;
			break;
		}
		if (!write && r > 0) {
			size_t missed = copy_to_user(ubuf + done, kbuf.get(), (size_t)r);
			if (missed) {
				// Only bytes that reached the user count, although the device delivered more: r =
				// 4096 with missed = 96 adds 4000 to done. The position therefore never passes
				// data the caller did not get.
				r -= (ssize_t)missed;
				done += r;
				if (!done)
					done = -EFAULT;
				break;
			}
		}
		done += r;
		// A short transfer ends the loop. This also covers r == 0, which would otherwise repeat
		// forever, since l is at least 1 here.
		if ((size_t)r < l)
			break;
	}
	if (done > 0)
		*ppos += done;
	return done;
}

ssize_t bdev_file_read(struct file *f, char __user *buf, size_t len, loff_t *ppos)
{
	return bdev_file_rw(f, false, buf, len, ppos);
}

ssize_t bdev_file_write(struct file *f, const char __user *buf, size_t len, loff_t *ppos)
{
	return bdev_file_rw(f, true, const_cast<char *>(buf), len, ppos);
}

int bdev_file_fsync(struct file *f, loff_t start, loff_t end, int datasync) { return blkdev_fsync(file_bdev(f)); }

// Moves f_pos to anywhere from 0 up to and including the device size. On a 1 MiB device, SEEK_END
// with offset -512 gives 1048064, and offset 1 gives -EINVAL. It takes no lock itself; sys_lseek
// holds f_pos_lock around it.
loff_t bdev_file_llseek(struct file *f, loff_t offset, int whence)
{
	loff_t size = (loff_t)(bdev_nr_sectors(file_bdev(f)) << SECTOR_SHIFT);
	loff_t base;
	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = f->f_pos;
		break;
	case SEEK_END:
		base = size;
		break;
	default:
		return -EINVAL;
	}
	if (base + offset < 0 || base + offset > size)
		return -EINVAL;
	f->f_pos = base + offset;
	return f->f_pos;
}

long bdev_file_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = file_bdev(f);
	switch (cmd) {
	case BLKGETSIZE64: {
		u64 size = bdev_nr_sectors(bdev) << SECTOR_SHIFT;
		return copy_to_user((void __user *)arg, &size, sizeof(size)) ? -EFAULT : 0;
	}
	case BLKSSZGET: {
		int bs = (int)bdev_logical_block_size(bdev);
		return copy_to_user((void __user *)arg, &bs, sizeof(bs)) ? -EFAULT : 0;
	}
	case BLKFLSBUF:
		return blkdev_fsync(bdev);
	default:
		return -ENOTTY;
	}
}

int bdev_file_release(struct inode *inode, struct file *f)
{
	// i_bdev is null when bdev_file_open failed to get the device, and then there is nothing to
	// put.
	if (inode->i_bdev)
		blkdev_put(inode->i_bdev, f->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_EXCL));
	return 0;
}

const struct file_operations bdev_file_ops = {
	.owner = nullptr,
	.llseek = bdev_file_llseek,
	.read = bdev_file_read,
	.write = bdev_file_write,
	.unlocked_ioctl = bdev_file_ioctl,
	.compat_ioctl = bdev_file_ioctl,
	.release = bdev_file_release,
	.fsync = bdev_file_fsync,
};

struct file *bdev_file_open(dev_t dev, unsigned int flags)
{
	struct file *f = alloc_file(&bdev_file_ops, flags & ~O_LAYER_FLAGS_K, S_IFBLK | 0600, dev);
	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	fmode_t mode = f->f_mode;
	// O_EXCL, which reaches this point only without O_CREAT, asks for an exclusive claim on the
	// device.
	if (flags & O_EXCL)
		mode |= FMODE_EXCL;
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, f);
	if (IS_ERR(bdev)) {
		fput(f); // no device yet: release does nothing
		return (struct file *)bdev;
	}
	// Stored only after the device was obtained, so that release gives blkdev_put the same read,
	// write and exclusive bits that blkdev_get_by_dev was called with. Setting i_bdev hands the
	// device to the file, whose last fput then releases it.
	f->f_mode = mode;
	f->f_inode->i_bdev = bdev;
	f->f_inode->i_size = (loff_t)(bdev_nr_sectors(bdev) << SECTOR_SHIFT);
	return f;
}

// ---------------------------------------------------------------- reading and writing

ssize_t do_rw(struct file *f, bool write, char __user *buf, size_t count, loff_t *pos)
{
	if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!access_ok(buf, count))
		return -EFAULT;
	if (*pos < 0)
		return -EINVAL;
	const struct file_operations *op = f->f_op;
	// A plain read or write operation is preferred. The iterator form is used only when the plain
	// one is absent, and having neither gives -EINVAL.
	if (write && op->write)
		return op->write(f, buf, count, pos);
	if (!write && op->read)
		return op->read(f, buf, count, pos);
	if (write ? !op->write_iter : !op->read_iter)
		return -EINVAL;
	// iov, it and kiocb live in this stack frame, so the operation must be done with them when it
	// returns; init_sync_kiocb marks the request as synchronous.
	struct iovec iov = {buf, count};
	struct iov_iter it;
	iov_iter_init(&it, write ? WRITE : READ, &iov, 1, count);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, f);
	kiocb.ki_pos = *pos;
	ssize_t r = write ? op->write_iter(&kiocb, &it) : op->read_iter(&kiocb, &it);
	// The iterator operation advances ki_pos, not *pos. Copying it back only on progress leaves
	// the caller's position alone on error or end of file.
	if (r > 0)
		*pos = kiocb.ki_pos;
	return r;
}

ssize_t rw_at_file_position(int fd, bool write, char __user *buf, size_t count)
{
	fd_ref ref(fd);
	if (!ref.f)
		return fail<ssize_t>(-EBADF);
	// Held over the whole transfer, so that calls sharing the open file do not start from the same
	// position: two full 100-byte writes from position 0 land at 0 and 100.
	mutex_lock(&ref.f->f_pos_lock);
	loff_t pos = ref.f->f_pos;
	ssize_t r = do_rw(ref.f, write, buf, count, &pos);
	if (r >= 0)
		ref.f->f_pos = pos;
	mutex_unlock(&ref.f->f_pos_lock);
	return r < 0 ? fail<ssize_t>(r) : r;
}

ssize_t rw_at(int fd, bool write, char __user *buf, size_t count, loff_t pos)
{
	fd_ref ref(fd);
	if (!ref.f)
		return fail<ssize_t>(-EBADF);
	if (pos < 0)
		return fail<ssize_t>(-EINVAL);
	// pos is this function's own copy, so the advance made by do_rw is dropped. f_pos is not
	// touched and f_pos_lock is not needed.
	ssize_t r = do_rw(ref.f, write, buf, count, &pos);
	return r < 0 ? fail<ssize_t>(r) : r;
}

} // namespace

// ---------------------------------------------------------------- files

int sys_open(const char *path, int flags, unsigned int mode)
{
	might_sleep();
	if (!path)
		return fail(-EFAULT);
	dev_node n;
	struct file *f;
	// The node table is asked first, so a node hides a host file of the same path.
	if (node_lookup(path, &n)) {
		if ((flags & O_CREAT) && (flags & O_EXCL))
			return fail(-EEXIST);
		// The node already exists and has no contents to truncate, so both flags are dropped.
		// O_EXCL without O_CREAT is kept and has a meaning for block nodes.
		unsigned int kflags = (unsigned int)flags & ~(unsigned int)(O_CREAT | O_TRUNC);
		// sys_mknod puts only character and block nodes in the table, so whatever is not S_IFCHR
		// is a block device.
		if ((n.mode & S_IFMT) == S_IFCHR)
			f = chrdev_open(n.dev, kflags);
		else
			f = bdev_file_open(n.dev, kflags);
	} else {
		f = regular_file_open(path, (unsigned int)flags, mode);
	}
	if (IS_ERR(f))
		return fail(PTR_ERR(f));
	int fd = fd_install_new(f);
	// On success the descriptor table owns the file reference. On failure it is still held here
	// and must be dropped.
	if (fd < 0) {
		fput(f);
		return fail(fd);
	}
	return fd;
}

int sys_close(int fd)
{
	int r = fd < 0 ? -EBADF : close_fd((unsigned int)fd);
	return r < 0 ? fail(r) : 0;
}

ssize_t sys_read(int fd, void *buf, size_t count) { return rw_at_file_position(fd, false, (char *)buf, count); }

ssize_t sys_write(int fd, const void *buf, size_t count)
{
	return rw_at_file_position(fd, true, (char *)const_cast<void *>(buf), count);
}

ssize_t sys_pread(int fd, void *buf, size_t count, loff_t pos) { return rw_at(fd, false, (char *)buf, count, pos); }

ssize_t sys_pwrite(int fd, const void *buf, size_t count, loff_t pos)
{
	return rw_at(fd, true, (char *)const_cast<void *>(buf), count, pos);
}

loff_t sys_lseek(int fd, loff_t offset, int whence)
{
	fd_ref ref(fd);
	if (!ref.f)
		return fail<loff_t>(-EBADF);
	if (!ref.f->f_op->llseek)
		return fail<loff_t>(-ESPIPE);
	// The same lock as for reads and writes at the file position, because llseek operations change
	// f_pos.
	mutex_lock(&ref.f->f_pos_lock);
	loff_t r = ref.f->f_op->llseek(ref.f, offset, whence);
	mutex_unlock(&ref.f->f_pos_lock);
	return r < 0 ? fail<loff_t>(r) : r;
}

int sys_fsync(int fd)
{
	fd_ref ref(fd);
	if (!ref.f)
		return fail(-EBADF);
	if (!ref.f->f_op->fsync)
		return fail(-EINVAL);
	// The range 0 to LLONG_MAX means the whole file, and datasync 0 asks for metadata as well as
	// data.
	int r = ref.f->f_op->fsync(ref.f, 0, LLONG_MAX, 0);
	return r < 0 ? fail(r) : 0;
}

int sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	might_sleep();
	fd_ref ref(fd);
	if (!ref.f)
		return fail(-EBADF);
	const struct file_operations *op = ref.f->f_op;
	long r;
	if (current->compat_32bit)
		r = op->compat_ioctl ? op->compat_ioctl(ref.f, cmd, arg) : -ENOIOCTLCMD;
	else
		r = op->unlocked_ioctl ? op->unlocked_ioctl(ref.f, cmd, arg) : -ENOTTY;
	if (r == -ENOIOCTLCMD)
		r = -ENOTTY;
	return is_error_value(r) ? fail(r) : (int)r;
}

int sys_poll(int fd, short events)
{
	fd_ref ref(fd);
	if (!ref.f)
		return POLLNVAL;
	unsigned int mask = ref.f->f_op->poll ? ref.f->f_op->poll(ref.f, nullptr) : DEFAULT_POLLMASK;
	// The cast keeps a negative short from sign-extending: events of 0x8000 would otherwise widen
	// to 0xffff8000 and let unrequested high bits through.
	return (int)(mask & ((unsigned short)events | POLLERR | POLLHUP));
}

// ---------------------------------------------------------------- memory

namespace {

int region_prot(int prot) { return (prot & PROT_READ ? UREGION_READ : 0) | (prot & PROT_WRITE ? UREGION_WRITE : 0); }

// Host mapping flags for a request: MAP_FIXED may never replace memory that is already mapped
// (it could be anything of the host process).
int host_map_flags(int flags)
{
	// An allow-list: flags not named here are dropped silently. MAP_FIXED | MAP_PRIVATE, for
	// example, becomes MAP_FIXED_NOREPLACE | MAP_PRIVATE.
	int f = flags & (MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE);
	if (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE))
		f |= MAP_FIXED_NOREPLACE;
	return f;
}

// A host mapping at *p: 0 or a negative error; a fixed address that the host could not give
// exactly fails with -EEXIST.
int host_mmap(void **p, void *addr, size_t len, int prot, int flags, int fd, loff_t offset)
{
	int r = host_call([&] {
		*p = mmap(addr, len, prot, host_map_flags(flags), fd, offset);
		return *p == MAP_FAILED ? -1 : 0;
	});
	if (r)
		return r;
	// A host kernel that does not know MAP_FIXED_NOREPLACE treats addr as a hint and may map
	// elsewhere. That mapping is undone before the error is returned.
	if ((flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) && *p != addr) {
		munmap(*p, len);
		return -EEXIST;
	}
	return 0;
}

void *device_mmap(struct file *f, void *addr, size_t len, int prot, int flags, loff_t offset)
{
	if (!f->f_op->mmap)
		return fail<void *>(-ENODEV, MAP_FAILED);
	// Each mapping needs a readable file, even one with only PROT_WRITE. Write access to the file
	// matters just for shared writable mappings, since private changes never reach it.
	if (!(f->f_mode & FMODE_READ) || ((prot & PROT_WRITE) && (flags & MAP_SHARED) && !(f->f_mode & FMODE_WRITE)))
		return fail<void *>(-EACCES, MAP_FAILED);
	// Reserves addresses only: private, anonymous, PROT_NONE memory with no swap set aside. The
	// fixed-address flags stay in, so the placement rules of host_mmap still apply.
	int hflags = (flags & ~(MAP_SHARED | MAP_POPULATE)) | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
	void *p;
	int r = host_mmap(&p, addr, len, PROT_NONE, hflags, -1, 0);
	if (r)
		return fail<void *>(r, MAP_FAILED);
	auto *vma = new vm_area_struct();
	vma->vm_start = (unsigned long)p;
	vma->vm_end = (unsigned long)p + len;
	// Counted in pages: offset 8192 gives 2 with 4 KiB pages.
	vma->vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
	vma->vm_flags = (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
			(flags & MAP_SHARED ? VM_SHARED : 0);
	// This reference is dropped by the error path below or, once owner exists, by its deleter.
	vma->vm_file = get_file(f);
	r = f->f_op->mmap(f, vma);
	if (r) {
		munmap(p, len);
		fput(vma->vm_file);
		delete vma;
		return fail<void *>(r, MAP_FAILED);
	}
	// The mapping keeps the file (and through it the module) until its last page is unmapped.
	std::shared_ptr<void> owner(vma, [](void *v) {
		auto *vm = (vm_area_struct *)v;
		fput(vm->vm_file);
		delete vm;
	});
	// No pages were provided, so the range stays inaccessible: it is known (for munmap) but
	// never copied into directly.
	r = mm_region_add(current->mm, (unsigned long)p, len, 0, UREGION_HOST_MAPPING, std::move(owner));
	// By now the vma and its file reference belong to the shared pointer, and releasing them here
	// as well would free them twice. Only the address range is left to undo.
	if (r) {
		munmap(p, len);
		return fail<void *>(r, MAP_FAILED);
	}
	return p;
}

} // namespace

void *sys_mmap(void *addr, size_t length, int prot, int flags, int fd, loff_t offset)
{
	might_sleep();
	struct mm_struct *mm = current->mm;
	if (!mm)
		return fail<void *>(-EINVAL, MAP_FAILED);
	if (!length || (offset & (loff_t)(PAGE_SIZE - 1)) || offset < 0)
		return fail<void *>(-EINVAL, MAP_FAILED);
	// Rounds up to whole pages: 5000 becomes 8192 with 4 KiB pages. Near the top of size_t the
	// addition wraps and gives a len below length, which the next check catches.
	size_t len = (length + PAGE_SIZE - 1) & PAGE_MASK;
	if (len < length)
		return fail<void *>(-ENOMEM, MAP_FAILED);
	if (!(flags & (MAP_SHARED | MAP_PRIVATE)))
		return fail<void *>(-EINVAL, MAP_FAILED);
	if (flags & MAP_ANONYMOUS) {
		void *p;
		int r = host_mmap(&p, addr, len, prot, flags, -1, 0);
		if (r)
			return fail<void *>(r, MAP_FAILED);
		// The region is recorded after the host mapping exists. If that fails the mapping is
		// removed, so the process is not left with memory its mm does not know.
		r = mm_region_add(mm, (unsigned long)p, len, region_prot(prot), UREGION_HOST_MAPPING);
		if (r) {
			munmap(p, len);
			return fail<void *>(r, MAP_FAILED);
		}
		return p;
	}
	fd_ref ref(fd);
	if (!ref.f)
		return fail<void *>(-EBADF, MAP_FAILED);
	// A negative host_fd means that no host file backs this one, so its own mmap operation has to
	// serve the request.
	if (ref.f->host_fd < 0)
		return device_mmap(ref.f, addr, len, prot, flags, offset);
	void *p;
	// A host mapping stays valid after its descriptor is closed, so this region keeps no reference
	// on the file, unlike device_mmap.
	int r = host_mmap(&p, addr, len, prot, flags, ref.f->host_fd, offset);
	if (r)
		return fail<void *>(r, MAP_FAILED);
	r = mm_region_add(mm, (unsigned long)p, len, region_prot(prot), UREGION_HOST_MAPPING);
	if (r) {
		munmap(p, len);
		return fail<void *>(r, MAP_FAILED);
	}
	return p;
}

int sys_munmap(void *addr, size_t length)
{
	might_sleep();
	if (((unsigned long)addr & (PAGE_SIZE - 1)) || !length)
		return fail(-EINVAL);
	size_t len = (length + PAGE_SIZE - 1) & PAGE_MASK;
	mm_region_remove(current->mm, (unsigned long)addr, len);
	return 0;
}

int sys_mem_register(void *addr, size_t length, int prot)
{
	// Passes no UREGION_HOST_MAPPING, the flag sys_mmap gives to ranges it mapped itself: this
	// memory remains the program's to free. The length is used as given, not rounded to pages.
	int r = mm_region_add(current->mm, (unsigned long)addr, length, region_prot(prot), 0);
	return r ? fail(r) : 0;
}

int sys_mem_unregister(void *addr, size_t length)
{
	if (!length)
		return fail(-EINVAL);
	mm_region_remove(current->mm, (unsigned long)addr, length);
	return 0;
}

// ---------------------------------------------------------------- nodes

int sys_mknod(const char *path, unsigned int mode, dev_t dev)
{
	if (!path)
		return fail(-EFAULT);
	unsigned int type = mode & S_IFMT;
	if (type == S_IFREG) {
		// O_EXCL makes an existing file fail with EEXIST, and the mask strips the type bits from
		// mode.
		int fd = host_call([&] { return open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode & 07777); });
		if (fd < 0)
			return fail(fd);
		close(fd);
		return 0;
	}
	if (type != S_IFCHR && type != S_IFBLK)
		return fail(-EINVAL);
	node_table &t = nodes();
	std::lock_guard<std::mutex> g(t.m);
	// emplace leaves an existing entry unchanged and reports false. Host files are not checked, so
	// a node may take the path of one.
	if (!t.nodes.emplace(path, dev_node{mode, dev}).second)
		return fail(-EEXIST);
	return 0;
}

int sys_unlink(const char *path)
{
	if (!path)
		return fail(-EFAULT);
	{
		// The inner block releases the table lock before the host call. When a node hides a host
		// file, the first unlink removes the node and a second one removes the file.
		node_table &t = nodes();
		std::lock_guard<std::mutex> g(t.m);
		if (t.nodes.erase(path))
			return 0;
	}
	int r = host_call([&] { return unlink(path); });
	if (r)
		return fail(r);
	return 0;
}

// ---------------------------------------------------------------- signals and tasks

int sys_kill(pid_t pid, int sig)
{
	if (pid <= 0 || sig < 0 || sig >= _NSIG)
		return fail(-EINVAL);
	struct task_struct *t = find_get_task_by_pid(pid);
	if (!t)
		return fail(-ESRCH);
	pid_t tgid = t->tgid;
	int r = 0;
	// The handler table is the process's: one look decides for all of its threads. A discarded
	// signal reaches none of them (send_sig would drop it for each alike).
	if (sig != 0 && !sig_ignored(t, sig)) {
		__sighandler_t h = task_sig_handler(t, sig);
		// SIGKILL and SIGSTOP are never caught: they act on every thread whatever the slot
		// holds, unless it reads SIG_IGN.
		if (h != SIG_DFL && sig != SIGKILL && sig != SIGSTOP) {
			// A caught signal goes to the main thread, or to the task that was looked up when the
			// main thread is gone. With pid 12 in process 10, task 10 gets it if found, else task
			// 12.
			struct task_struct *leader = find_get_task_by_pid(tgid);
			send_sig(sig, leader ? leader : t, 0);
			if (leader)
				put_task_struct(leader);
		} else {
			r = kill_pid_tgid(tgid, sig);
		}
	}
	put_task_struct(t);
	return r < 0 ? fail(r) : 0;
}

int sys_tgkill(pid_t tgid, pid_t tid, int sig)
{
	if (tgid <= 0 || tid <= 0 || sig < 0 || sig >= _NSIG)
		return fail(-EINVAL);
	struct task_struct *t = find_get_task_by_pid(tid);
	if (!t)
		return fail(-ESRCH);
	int r = 0;
	// A tid that exists in another process counts as not found, which protects callers whose tid
	// has been reused.
	if (t->tgid != tgid)
		r = -ESRCH;
	else if (sig != 0)
		r = send_sig(sig, t, 0);
	put_task_struct(t);
	return r < 0 ? fail(r) : 0;
}

__sighandler_t sys_signal(int sig, __sighandler_t handler)
{
	if (sig <= 0 || sig >= _NSIG || sig == SIGKILL || sig == SIGSTOP)
		return fail<__sighandler_t>(-EINVAL, SIG_ERR);
	struct sighand_struct *sh = current->sighand;
	if (!sh)
		return fail<__sighandler_t>(-EINVAL, SIG_ERR);
	unsigned long flags;
	// Reading and replacing the slot under one lock gives each of two racing callers the handler
	// it actually replaced. Slots start at signal 1, so signal 2 uses index 1.
	spin_lock_irqsave(&sh->siglock, flags);
	__sighandler_t old = sh->action[sig - 1].sa.sa_handler;
	sh->action[sig - 1].sa.sa_handler = handler;
	spin_unlock_irqrestore(&sh->siglock, flags);
	return old;
}

int sys_set_comm(const char *name)
{
	char comm[TASK_COMM_LEN];
	long r = strncpy_from_user(comm, name, TASK_COMM_LEN);
	if (r < 0)
		return fail(r);
	// A name that fills the buffer arrives without a terminator, so the last byte is forced: with
	// a 16-byte buffer, a 20-character name keeps 15.
	comm[TASK_COMM_LEN - 1] = 0;
	set_task_comm(current, comm);
	return 0;
}

int sys_get_comm(char *buf)
{
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	// Copies the full TASK_COMM_LEN bytes however short the name is, so buf must have room for all
	// of them.
	if (copy_to_user(buf, comm, TASK_COMM_LEN))
		return fail(-EFAULT);
	return 0;
}

pid_t sys_getpid(void) { return current->tgid; }
pid_t sys_gettid(void) { return current->pid; }
pid_t sys_getppid(void) { return current->real_parent ? current->real_parent->tgid : 0; }
