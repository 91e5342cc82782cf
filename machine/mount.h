// Mounts: a superblock with a block size attached to a block device, which stays open
// (read, write, exclusive) until the unmount; the device's bd_super is the superblock.
//
// The filesystem is whatever super_operations and private data the caller plugs in. Without
// operations the mount is a "raw filesystem": its sync_fs flushes the device, and
// mount_write/mount_read move bytes at byte offsets of the device. A write through the mount
// is a write section (sb_start_write/sb_end_write), so it waits while the filesystem is
// frozen; writes to the device itself (blkdev_rw) do not.
//
// Every function here may sleep and is for process context.
#pragma once

#include "kernel/blkdev.h"
#include "kernel/super.h"
#include "kernel/types.h"

struct machine_mount;

// Mounts the device dev with block size blocksize (1024, 2048 or 4096, not below the device's
// logical block size). ops null: the raw filesystem (fs_info unused). Returns the mount, or
// null with *err (when given): -EINVAL (block size), -ENXIO (no such device), -EBUSY (frozen,
// already mounted, or held exclusively), -ENOMEM, or the open's error.
struct machine_mount *mount_dev(dev_t dev, unsigned int blocksize, const struct super_operations *ops,
				void *fs_info, int *err = nullptr);
// Syncs the filesystem, calls put_super, detaches and closes the device. 0, or -EBUSY while the
// filesystem is frozen (nothing changes then).
int umount_dev(struct machine_mount *m);

struct super_block *mount_super(struct machine_mount *m);
struct block_device *mount_bdev(struct machine_mount *m);

// Byte access through the mounted filesystem: write sections around bios to the device.
// Results as blkdev_rw.
ssize_t mount_write(struct machine_mount *m, loff_t offset, const void *buf, size_t len);
ssize_t mount_read(struct machine_mount *m, loff_t offset, void *buf, size_t len);
// sync_filesystem.
int mount_sync(struct machine_mount *m);

// The raw filesystem's operations (sync_fs flushes the device), for filesystems that extend it.
extern const struct super_operations raw_fs_super_ops;
