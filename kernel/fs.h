// Files: struct file with its operations, per-process file tables, I/O control blocks and
// iterators, regular files backed by host files, and character-device regions.
//
// Regular files are real host files: reads and writes are real pread/pwrite, fallocate is the
// host's fallocate, and their errors (-ENOSPC, short reads) arrive as kernel error numbers.
#pragma once

#include "kernel/atomic.h"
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

// kiocb flags.
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_ZERO_RANGE 0x10

#define S_IFMT 00170000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFCHR 0020000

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
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// A process's open files: small integers naming struct file references.
struct files_struct;

// The file with descriptor fd in the current process, with a reference taken; null when fd is
// not open. Safe in process context. fput drops the reference; the last one releases the file
// (its release operation runs, the module reference it held is dropped). fput may sleep.
struct file *fget(unsigned int fd);
struct file *get_file(struct file *f);
void fput(struct file *f);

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

struct iovec {
	void __user *iov_base;
	size_t iov_len;
};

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

// Sets up a synchronous control block for filp at position 0 (the caller sets ki_pos).
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count);
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Copy between the iterator's segments and kernel memory, advancing it; bytes copied (short on a
// fault in a user segment).
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);

// Calls the file's fallocate operation; -EOPNOTSUPP when it has none. May sleep.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);

// --- Character-device regions ---

// Registers minors [baseminor, baseminor + count) of major under name. Returns the major (or 0
// when major was given) on success, -EBUSY when a minor of the range is taken. May sleep.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
// The operations registered for a character device number, or null (for the layer's open path).
const struct file_operations *chrdev_lookup(dev_t dev, const char **name);
