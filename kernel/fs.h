// Files: struct file with its operations, per-process file tables, I/O control blocks and
// iterators, regular files backed by host files, and character-device regions.
//
// Regular files are real host files: reads and writes are real pread/pwrite, fallocate is the
// host's fallocate, and their errors (-ENOSPC, short reads) arrive as kernel error numbers.
// Every regular-file read, write and fallocate is a fault point (FAULT_FILE_IO, site = the
// file's path): when a rule fires, its error is returned and the host is not called. A read or
// write of more than one byte is also a fault point for a short transfer (FAULT_SHORT_IO): when
// it fires, about half the bytes move and the call returns that count.
//
// A regular file's operations move data between the file and a user address the way the
// positional read and write system calls do: the host reads or writes that memory directly and
// reports a bad address exactly (a short count, or -EFAULT when nothing moved). A task without
// an address space gets -EFAULT for user buffers. The user-memory access of such a call is also
// a fault point (FAULT_USER_COPY, site "hostfile:read" or "hostfile:write"): it gives -EFAULT.
#pragma once

// struct iovec and the S_IF* file types are the host's, which are the Linux ones.
#include <sys/stat.h>
#include <sys/uio.h>

#include "kernel/atomic.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct module;
struct poll_table_struct;
struct vm_area_struct;
struct block_device;

#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_EXCL 0x80u

// File open flags (f_flags), Linux values.
#define O_ACCMODE_K 00000003
#define O_RDONLY_K 00000000
#define O_WRONLY_K 00000001
#define O_RDWR_K 00000002
#define O_APPEND_K 00002000
#define O_DSYNC_K 00010000
#define O_DIRECT_K 00040000
#define O_SYNC_K 04010000
#define O_EXCL_K 00000200
// Flags of this layer, in bits Linux leaves unused; open strips them before the host sees the
// flags. O_NOFALLOC_K: the file's fallocate reports -EOPNOTSUPP, as on a file system without
// zero-range support. O_ITER_ONLY_K: the file has read_iter/write_iter but no read/write
// operations, like most disk file systems.
#define O_NOFALLOC_K 0x10000000
#define O_ITER_ONLY_K 0x20000000
#define O_LAYER_FLAGS_K (O_NOFALLOC_K | O_ITER_ONLY_K)

// An ioctl handler's "not mine": turned into -ENOTTY before it reaches the caller.
#ifndef ENOIOCTLCMD
#define ENOIOCTLCMD 515
#endif

// The poll mask of a file without a poll operation (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM).
#define DEFAULT_POLLMASK 0x145u

// kiocb flags.
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_ZERO_RANGE 0x10

// S_IFMT, S_IFREG, S_IFBLK, S_IFCHR: from <sys/stat.h>.

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int);
	long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
};

struct inode {
	unsigned int i_mode;
	dev_t i_rdev;
	loff_t i_size;
	struct block_device *i_bdev; // block-device nodes: the device opened
	void *i_private;
};

struct file {
	const struct file_operations *f_op;
	struct inode *f_inode;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	int f_write_hint;
	atomic_t f_count;
	void *private_data;
	int host_fd; // regular files: the host descriptor; -1 otherwise
	char path[256];

	// Owned by the layer. A struct file is made only by alloc_file, which keeps the host-call
	// counts taken for measurements (kernel/trace.h) beside the file rather than in it.
	struct mutex f_pos_lock; // serialises f_pos updates of the read/write system calls
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline unsigned int iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned int imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

// A user mapping made through the system-call surface, as a device's mmap operation sees it.
#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_SHARED 0x8ul
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	unsigned long vm_flags;
	struct file *vm_file;
	void *vm_private_data;
};

// A process's open files: small integers (0 .. NR_OPEN_DEFAULT - 1) naming struct file
// references. The table is shared by the threads of a process and copied by a new process.
struct files_struct;
#define NR_OPEN_DEFAULT 1024

// The file with descriptor fd in the current process, with a reference taken; null when fd is
// not open or the task has no file table. A fault point (FAULT_FGET, site = the file's path):
// null when a rule fires. Never sleeps (unless a rule delays it); safe under a spin lock.
struct file *fget(unsigned int fd);
// Takes another reference on f and returns it. Safe in every context.
struct file *get_file(struct file *f);
// Drops a reference. The last one releases the file: its release operation runs, the host
// descriptor of a regular file is closed, the module reference the file held is dropped, and
// the file is freed. Safe in every context: in atomic context the release is handed to a
// worker thread (as the kernel defers it), otherwise it runs in the calling task.
void fput(struct file *f);

// --- Making, installing and closing files (for the layer and machine/) ---

// A new file with one reference, f_op = fops, f_flags = flags, f_mode from the access mode,
// f_pos 0, host_fd -1, and an inode of its own (mode, rdev) that lives as long as the file.
// Takes no module reference (the caller does that). Null when out of memory. May sleep.
struct file *alloc_file(const struct file_operations *fops, unsigned int flags, unsigned int i_mode, dev_t rdev);
// Installs f at the lowest free descriptor of the current process and returns it; the table
// takes over the caller's reference. -EMFILE when the table is full, -EBADF without a table.
int fd_install_new(struct file *f);
// Takes fd out of the current process's table and drops the table's reference. 0 or -EBADF.
// May sleep.
int close_fd(unsigned int fd);
// Open descriptors of a table (for tests and leak checks), and files alive in all processes.
unsigned int files_open_count(struct files_struct *files);
long files_live(void);

// Opens a host file. flags are open flags (Linux values, O_LAYER_FLAGS_K included), mode the
// creation mode. Returns the file or ERR_PTR(-errno of the host). May sleep.
struct file *regular_file_open(const char *path, unsigned int flags, unsigned int mode);
// Layer flags (O_LAYER_FLAGS_K) added to every later open of a path that contains substring,
// so that a file opened by code a test does not control gets them. flags 0 forgets the rule.
void regular_file_set_path_flags(const char *substring, unsigned int flags);
// Clears the per-path rules and the per-path host-call counts (kernel/trace.h).
void regular_file_reset_path_state(void);

// --- I/O control blocks and iterators ---

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	int ki_flags;
	u16 ki_hint;
	u16 ki_ioprio;
};

#define READ 0
#define WRITE 1

// struct iovec { void __user *iov_base; size_t iov_len; } comes from <sys/uio.h>.

struct kvec {
	void *iov_base;
	size_t iov_len;
};

enum iter_type { ITER_IOVEC, ITER_KVEC };

// An iterator over user (ITER_IOVEC) or kernel (ITER_KVEC) segments.
struct iov_iter {
	u8 iter_type;
	bool data_source; // WRITE: the iterator is the source of a write
	size_t iov_offset;
	size_t count;
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
	};
	unsigned long nr_segs;
};

static inline int iocb_flags(const struct file *f)
{
	int res = 0;
	if (f->f_flags & O_APPEND_K)
		res |= IOCB_APPEND;
	if (f->f_flags & O_DIRECT_K)
		res |= IOCB_DIRECT;
	if (f->f_flags & O_DSYNC_K)
		res |= IOCB_DSYNC;
	if ((f->f_flags & O_SYNC_K) == O_SYNC_K)
		res |= IOCB_SYNC;
	return res;
}

// The calling task's I/O priority: the task has no I/O context of its own here, so this is the
// default (class none: the I/O scheduler derives the level from the task's nice value).
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_VALUE(klass, data) ((u16)(((klass) << IOPRIO_CLASS_SHIFT) | (data)))
#define IOPRIO_CLASS_NONE 0
static inline u16 get_current_ioprio(void) { return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0); }

// Sets up a synchronous control block for filp at position 0 (the caller sets ki_pos): flags from
// the file's open flags (iocb_flags), the file's write-life hint, the task's I/O priority.
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count);
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Moves the iterator on by bytes (at most its count).
void iov_iter_advance(struct iov_iter *i, size_t bytes);
// Copy between the iterator's segments and kernel memory, advancing it; bytes copied (short on a
// fault in a user segment, copied with copy_to_user/copy_from_user). May sleep.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);

// Checks and calls the file's fallocate operation: -EBADF unless open for writing, -EINVAL for a
// negative offset, a length <= 0 or unknown mode bits, -EOPNOTSUPP when it has none. May sleep.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// Reads or writes kernel memory through the file's read_iter/write_iter at *pos, advancing *pos
// by the bytes moved. -EBADF when the file is not open for it, -EINVAL when the file has no
// iter operation. May sleep.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);

// --- Character-device regions ---

// Registers minors [baseminor, baseminor + count) of major under name. Returns the major (or 0
// when major was given) on success, -EBUSY when a minor of the range is taken, -EINVAL for an
// empty or out-of-range region. Major 0 picks a free major (from 254 down) and returns it.
// May sleep.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
// Forgets the region registered with exactly these numbers. Files already open keep their
// operations (the module reference they hold keeps the module loaded). May sleep.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
// The operations registered for a character device number, or null. name (when non-null) gets
// the region's name. The result may be unregistered at any time: use chrdev_open to open.
const struct file_operations *chrdev_lookup(dev_t dev, const char **name);
// Opens character device dev: a new file with the registered operations, a module reference
// on fops->owner, then fops->open(inode, file). Returns the file (one reference), or ERR_PTR:
// -ENXIO when no region holds dev or its module is going away, -ENOMEM, or open's error (then
// nothing is left: the reference is dropped, the file freed, release is not called). May sleep.
struct file *chrdev_open(dev_t dev, unsigned int flags);
