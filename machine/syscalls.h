// The system-call surface: POSIX-shaped calls made by programs in simulated processes, acting
// for the calling task (`current`) on its process's file table and address space.
//
// As with libc, a failing call returns -1 (MAP_FAILED for sys_mmap) and sets the host's errno
// to the positive kernel error number; a successful call leaves errno alone. Flags, modes,
// protections, whence and signal numbers are the Linux values (<fcntl.h>, <sys/mman.h>,
// <signal.h>); open also takes the layer flags O_NOFALLOC_K and O_ITER_ONLY_K (kernel/fs.h).
//
// Paths: a path that names a device node of the machine-wide node table (sys_mknod) opens that
// device; any other path is a host file. A character node opens through its registered region
// (kernel/fs.h: chrdev_open), a block node through blkdev_get_by_dev (kernel/blkdev.h), and
// reading, writing and syncing a block node go through the block layer as bios from the
// calling task.
//
// Every call may sleep and must be made from a task in process context.
#pragma once

#include <signal.h>

#include "kernel/types.h"

int sys_open(const char *path, int flags, unsigned int mode = 0);
int sys_close(int fd);
// At the file position, which advances by the bytes moved (the position is per open file and
// shared by descriptors that refer to it).
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
// At pos; the file position is neither used nor changed.
ssize_t sys_pread(int fd, void *buf, size_t count, loff_t pos);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, loff_t pos);
loff_t sys_lseek(int fd, loff_t offset, int whence);
int sys_fsync(int fd);

// The file's unlocked_ioctl result (an error when it is -1 .. -4095). A 32-bit process reaches
// only the file's compat_ioctl and gets ENOTTY when there is none; -ENOIOCTLCMD becomes ENOTTY.
int sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
// The poll mask of one descriptor, without waiting: the file's poll operation (called with no
// poll table) or DEFAULT_POLLMASK, kept to events plus POLLERR and POLLHUP. POLLNVAL for a
// descriptor that is not open (as poll reports it).
int sys_poll(int fd, short events);

// Anonymous memory (MAP_ANONYMOUS; fd ignored): real host memory that becomes a known region
// of the process (copies into it run at memcpy speed). A regular file: a host mapping of it. A
// device: the address range is reserved (inaccessible until the device provides pages, which
// no device of this layer does) and the file's mmap operation is called with its
// vm_area_struct; the mapping holds a reference on the file until it is unmapped. MAP_FIXED is
// honoured only where nothing is mapped (EEXIST otherwise). EINVAL for a zero length or an
// unaligned offset, ENODEV for a file without mmap.
void *sys_mmap(void *addr, size_t length, int prot, int flags, int fd, loff_t offset);
// Unmaps the parts of [addr, addr + length) (rounded up to pages) that the process mapped with
// sys_mmap; later copies into them fail. Also forgets registered ranges there. EINVAL for an
// unaligned addr or a zero length.
int sys_munmap(void *addr, size_t length);
// Declares memory the program owns by other means (a heap or static buffer) as a known region
// with prot (PROT_READ/PROT_WRITE), so that copies into it are plain memcpy; EINVAL when it
// overlaps a known region. The memory must stay valid until sys_mem_unregister. Unregistering
// never unmaps anything.
int sys_mem_register(void *addr, size_t length, int prot);
int sys_mem_unregister(void *addr, size_t length);

// Device nodes in the machine-wide table: mode is S_IFCHR or S_IFBLK plus permission bits, dev
// the kernel's device number (MKDEV(major, minor) of kernel/types.h, not the host's makedev).
// S_IFREG creates an empty host file. EEXIST when the node exists, EINVAL for other types.
int sys_mknod(const char *path, unsigned int mode, dev_t dev);
// Removes a node, or else unlinks the host file. Files already open stay open.
int sys_unlink(const char *path);

// Signals. kill: pid names a process (any of its task ids will do); signal 0 only checks that
// it exists (ESRCH otherwise). A signal the process's handler table discards is lost, and the
// call still succeeds: SIG_IGN in its slot, or SIG_DFL for one ignored by default (SIGCHLD,
// SIGCONT, SIGURG, SIGWINCH). SIGKILL and SIGSTOP follow the same rule: sys_signal never lets
// user space ignore them, but kernel code that writes SIG_IGN into their slots makes the
// process deaf to them. A signal with a handler goes to one thread (the main thread while it
// runs); any other (fatal by default, SIGKILL, SIGSTOP) goes to every thread of the process,
// ending their interruptible waits. pid <= 0 (process groups) is EINVAL.
int sys_kill(pid_t pid, int sig);
// Sends sig to the one task tid of process tgid (ESRCH when there is no such task); a signal
// the table discards is lost as with sys_kill.
int sys_tgkill(pid_t tgid, pid_t tid, int sig);
// Sets the handler of sig for the whole process (SIG_DFL, SIG_IGN or a function, which this
// machine records but never calls). Returns the previous handler, or SIG_ERR (EINVAL for
// SIGKILL, SIGSTOP or a bad number).
__sighandler_t sys_signal(int sig, __sighandler_t handler);

// Sets the calling task's name (prctl PR_SET_NAME: at most 15 characters are kept).
int sys_set_comm(const char *name);
// Copies the calling task's name (16 bytes, NUL-terminated) to buf.
int sys_get_comm(char *buf);
pid_t sys_getpid(void); // the process (thread-group) id
pid_t sys_gettid(void); // the task's own id
pid_t sys_getppid(void);

// Block-device ioctls served for block nodes (Linux numbers).
#ifndef BLKGETSIZE64
#define BLKGETSIZE64 0x80081272u // u64: size in bytes
#endif
#ifndef BLKSSZGET
#define BLKSSZGET 0x1268u // int: logical block size
#endif
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261u // flush the device
#endif
