// An ext4 filesystem mounted on a simulated block device, run by libext2fs.
//
// The library's block reads and writes go through an io_manager of this layer ("tavbdev:<id>")
// that turns each one into blkdev_rw() on the mounted device: bios submitted by the task doing
// the filesystem operation, through the submission loop, so that anything stacked on or
// intercepting the disk sees every write with that task as the submitter. Writes go through at
// once (nothing dirty is held above the device); a bounded cache of recently used blocks
// answers repeated reads. What libext2fs itself keeps in memory (superblock counters, group
// descriptors, allocation bitmaps) reaches the device on sync_fs, on freeze and on unmount.
//
// The mount is a machine mount (machine/mount.h) with super_operations of its own: the device
// stays open exclusively until ext4_umount, the superblock's block size is the filesystem's,
// and freeze_bdev() on the device freezes it as a kernel filesystem is frozen: new writing
// operations wait, those in progress are waited for, the filesystem is synced (bitmaps,
// descriptors, superblock, then a device flush) so that the device holds a complete, consistent
// image, and nothing writes to the device until the thaw. Reading operations go on while
// frozen and write nothing.
//
// Every file operation is one filesystem operation: writers run between sb_start_write and
// sb_end_write, and a per-mount mutex serialises every call into libext2fs (the library is not
// thread-safe). Operations may be called from many tasks at once. Paths are absolute
// ("/dir/file"); components are at most 255 bytes.
//
// Errors are negative errno values: -ENOENT (no such file or parent), -ENOTDIR (a parent is not
// a directory), -EISDIR (a file operation on a directory), -EEXIST, -ENOSPC (blocks, inodes or
// directory space ran out), -EFBIG, -EINVAL (bad path or argument), -ENOMEM, -EIO (a failed bio
// or a library error with no closer meaning), or the error of a failed bio.
//
// Every function here may sleep and is for process context; none may be called with a spin
// lock held. Code that reads a mount with libext2fs itself finds the library level in
// machine/ext4fs_lib.h.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"

struct block_device;
struct ext4_fs;
struct machine_mount;
struct super_block;

// --- Mounting ---

// ext4_mount flags
// Leave the superblock as it is: the mount neither marks the filesystem in use nor counts the
// mount or stamps its time, and the unmount writes only what file operations left unwritten.
// A mount that no operation changes leaves the device byte for byte as it was.
#define EXT4_MOUNT_KEEP_SUPER 0x1

// Mounts the ext4 filesystem on device dev read-write. Returns the mount, or null with *err
// (when given): the mount_dev errors (-ENXIO, -EBUSY, ...), -EINVAL (not an ext4 filesystem
// this layer can write, one with a journal to replay, or a block size below the device's
// logical block size), -ENOMEM, or the error of a failed bio. Marks the filesystem in use
// (not cleanly unmounted) on the device, as a kernel mount does, unless flags has
// EXT4_MOUNT_KEEP_SUPER.
struct ext4_fs *ext4_mount(dev_t dev, int *err = nullptr, unsigned int flags = 0);
// Syncs, marks the filesystem clean, closes it and releases the device. 0, -EBUSY while frozen
// (nothing changes then), or the error of the final writes (the mount is gone all the same).
// REQUIRES: no operation on fs in progress or started later.
int ext4_umount(struct ext4_fs *fs);

struct machine_mount *ext4_machine_mount(struct ext4_fs *fs);
struct super_block *ext4_super(struct ext4_fs *fs);
struct block_device *ext4_bdev(struct ext4_fs *fs);
unsigned int ext4_blocksize(struct ext4_fs *fs);
// sync_filesystem on the mount: what libext2fs holds in memory is written, the device flushed.
int ext4_sync(struct ext4_fs *fs);

// --- File operations (each one filesystem operation; see the top of this file) ---

// ext4_write flags
#define EXT4_WRITE_TRUNC 0x1 // truncate the file to 0 before writing (a rewrite)

// Writes len bytes of buf at offset of the regular file path, which is created (mode 0644)
// when missing; the parent directory must exist. A write past the end leaves a hole. Returns
// len, or an error. The blocks a write needs are checked for before anything is written:
// -ENOSPC leaves the file as it was (except that it may have been created, or truncated by
// EXT4_WRITE_TRUNC).
ssize_t ext4_write(struct ext4_fs *fs, const char *path, const void *buf, size_t len, u64 offset,
		   unsigned int flags = 0);
// Reads up to len bytes at offset; returns the bytes read (0 at or past the end) or an error.
ssize_t ext4_read(struct ext4_fs *fs, const char *path, void *buf, size_t len, u64 offset);
// The whole file, in one operation. 0 or an error (*out is then unchanged).
int ext4_read_file(struct ext4_fs *fs, const char *path, std::vector<unsigned char> *out);
// Sets the file's size: blocks past it are freed, growing leaves a hole.
int ext4_truncate(struct ext4_fs *fs, const char *path, u64 size);
// Removes a regular file's name; its blocks and inode are freed with the last link.
int ext4_unlink(struct ext4_fs *fs, const char *path);
// Creates a directory (mode 0755); the parent must exist.
int ext4_mkdir(struct ext4_fs *fs, const char *path);

struct ext4_entry {
	std::string path; // absolute
	bool is_dir;
	u64 size; // bytes (for a directory: of its blocks)
};
// The file or directory at path.
int ext4_stat(struct ext4_fs *fs, const char *path, struct ext4_entry *out);
// Everything below directory dir ("/" for all), recursively, in path order, dir itself
// excluded. One operation: a consistent view. 0 or an error (*out then unspecified).
int ext4_list(struct ext4_fs *fs, const char *dir, std::vector<struct ext4_entry> *out);
