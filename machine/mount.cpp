// Mounts.
#include <new>

#include "kernel/blkdev.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "machine/mount.h"

// Binds a superblock to an exclusively opened block device for the life of a mount. Mounting opens
// the device, builds the superblock and attaches it to the device last; unmounting detaches first,
// then syncs, and closes the device after the superblock is gone. Byte reads and writes go
// straight to the device, with only writes inside a write section.
struct machine_mount {
	struct super_block *sb;
	struct block_device *bdev;
};

namespace {

// The holder of every mount's exclusive claim, as a filesystem type is in the kernel.
int g_mount_holder;

const fmode_t mount_mode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;

int raw_sync_fs(struct super_block *sb, int wait)
{
	// Nothing is started for a pass that does not wait; the flush is left to the waiting one.
	if (!wait)
		return 0;
	int ret = blkdev_issue_flush(sb->s_bdev);
	// A device that has no flush does not fail the sync, while an error such as -EIO is passed on.
	return ret == -EOPNOTSUPP ? 0 : ret;
}

} // namespace

const struct super_operations raw_fs_super_ops = {
	nullptr,     // put_super
	raw_sync_fs, // sync_fs
	nullptr,     // freeze_super
	nullptr,     // freeze_fs
	nullptr,     // thaw_super
	nullptr,     // unfreeze_fs
};

struct machine_mount *mount_dev(dev_t dev, unsigned int blocksize, const struct super_operations *ops,
				void *fs_info, int *err)
{
	// All four are set before the first goto, since C++ forbids jumping over an initialisation and
	// the fail path reads them.
	int ret = 0;
	struct block_device *bdev = nullptr;
	struct super_block *sb = nullptr;
	struct machine_mount *m = nullptr;

	might_sleep();
	if (blocksize != 1024 && blocksize != 2048 && blocksize != 4096) {
		ret = -EINVAL;
		goto fail;
	}
	bdev = blkdev_get_by_dev(dev, mount_mode, &g_mount_holder);
	if (IS_ERR(bdev)) {
		ret = (int)PTR_ERR(bdev);
		// The pointer holds an encoded error here, so it is cleared to keep the fail path from
		// putting it.
		bdev = nullptr;
		goto fail;
	}
	sb = alloc_super_bdev(bdev, ops ? ops : &raw_fs_super_ops, fs_info);
	if (!sb) {
		ret = -ENOMEM;
		goto fail;
	}
	if (!sb_set_blocksize(sb, (int)blocksize)) {
		ret = -EINVAL;
		goto fail;
	}
	m = new (std::nothrow) machine_mount{sb, bdev};
	if (!m) {
		ret = -ENOMEM;
		goto fail;
	}
	// Nothing after this can fail, so the fail path never has to detach the superblock.
	ret = set_bdev_super(sb);
	if (ret)
		goto fail;
	if (err)
		*err = 0;
	return m;

fail:
	delete m;
	destroy_super(sb);
	if (bdev)
		blkdev_put(bdev, mount_mode);
	if (err)
		*err = ret;
	return nullptr;
}

int umount_dev(struct machine_mount *m)
{
	might_sleep();
	struct super_block *sb = m->sb;
	struct block_device *bdev = m->bdev;

	// A frozen filesystem stays mounted: the freezer owns it until the thaw. Once detached,
	// no freeze can find it any more.
	int ret = clear_bdev_super(sb);
	// Nothing has been synced or freed yet, so m stays valid and the unmount can be tried again
	// after the thaw.
	if (ret)
		return ret;
	sync_filesystem(sb);
	if (sb->s_op && sb->s_op->put_super)
		sb->s_op->put_super(sb);
	destroy_super(sb);
	blkdev_put(bdev, mount_mode);
	delete m;
	return 0;
}

struct super_block *mount_super(struct machine_mount *m) { return m->sb; }
struct block_device *mount_bdev(struct machine_mount *m) { return m->bdev; }

ssize_t mount_write(struct machine_mount *m, loff_t offset, const void *buf, size_t len)
{
	sb_start_write(m->sb);
	ssize_t ret = blkdev_rw(m->bdev, true, const_cast<void *>(buf), len, offset);
	// The section ends whatever the write returned; left open, it would hold up a later freeze.
	sb_end_write(m->sb);
	return ret;
}

ssize_t mount_read(struct machine_mount *m, loff_t offset, void *buf, size_t len)
{
	return blkdev_rw(m->bdev, false, buf, len, offset);
}

int mount_sync(struct machine_mount *m) { return sync_filesystem(m->sb); }
