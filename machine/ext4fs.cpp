// The ext4 mount: libext2fs's errors as errno values, the super_operations that sync, freeze
// and close the filesystem, and mounting and unmounting.
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/super.h"
#include "machine/ext4fs.h"
#include "machine/ext4fs_internal.h"
#include "machine/ext4fs_lib.h"
#include "machine/mount.h"

using namespace ext4fs_internal;

namespace {

std::once_flag g_error_table_once;

// ---------------------------------------------------------------- super_operations

inline struct ext4_fs *sb_fs(struct super_block *sb) { return (struct ext4_fs *)sb->s_fs_info; }

bool fs_dirty(ext2_filsys efs) { return efs->flags & (EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY); }

int ext4_sync_fs(struct super_block *sb, int wait)
{
	struct ext4_fs *fs = sb_fs(sb);
	errcode_t e = 0;
	mutex_lock(&fs->lock);
	if (fs->efs) {
		if (fs_dirty(fs->efs))
			e = ext2fs_flush2(fs->efs, wait ? 0 : EXT2_FLAG_FLUSH_NO_SYNC);
		else if (wait)
			e = io_channel_flush(fs->efs->io);
	}
	mutex_unlock(&fs->lock);
	return e ? ext4_fs_error(fs, "sync", e) : 0;
}

// Writers are drained and the filesystem synced before this runs; what is left is to make
// sure nothing is held back, and to refuse every write from here to the thaw.
int ext4_freeze_fs(struct super_block *sb)
{
	struct ext4_fs *fs = sb_fs(sb);
	errcode_t e = 0;
	mutex_lock(&fs->lock);
	if (fs->efs && fs_dirty(fs->efs))
		e = ext2fs_flush2(fs->efs, 0);
	if (!e)
		fs->frozen.store(true);
	mutex_unlock(&fs->lock);
	return e ? ext4_fs_error(fs, "freeze", e) : 0;
}

int ext4_unfreeze_fs(struct super_block *sb)
{
	sb_fs(sb)->frozen.store(false);
	return 0;
}

void ext4_put_super(struct super_block *sb)
{
	struct ext4_fs *fs = sb_fs(sb);
	mutex_lock(&fs->lock);
	if (fs->efs) {
		ext2_filsys efs = fs->efs;
		if (!fs->keep_super) {
			efs->super->s_state = fs->mount_state;
			ext2fs_mark_super_dirty(efs);
		}
		errcode_t e = ext2fs_close2(efs, 0);
		if (e) {
			// The close frees the handle only when its writes succeeded.
			fs->close_err = e;
			ext2fs_free(efs);
		}
		fs->efs = nullptr;
	}
	mutex_unlock(&fs->lock);
}

const struct super_operations ext4_sops = {
	ext4_put_super,   // put_super
	ext4_sync_fs,     // sync_fs
	nullptr,          // freeze_super
	ext4_freeze_fs,   // freeze_fs
	nullptr,          // thaw_super
	ext4_unfreeze_fs, // unfreeze_fs
};

} // namespace

// ---------------------------------------------------------------- errors

void ext4_lib_init(void) { std::call_once(g_error_table_once, initialize_ext2_error_table); }

int ext4_errno(errcode_t e)
{
	if (!e)
		return 0;
	// The io channel passes the block layer's errno values through.
	if (e > 0 && e < 4096)
		return -(int)e;
	switch (e) {
	case EXT2_ET_NO_MEMORY:
		return -ENOMEM;
	case EXT2_ET_FILE_NOT_FOUND:
		return -ENOENT;
	case EXT2_ET_NO_DIRECTORY:
		return -ENOTDIR;
	case EXT2_ET_DIR_EXISTS:
	case EXT2_ET_FILE_EXISTS:
		return -EEXIST;
	case EXT2_ET_BLOCK_ALLOC_FAIL:
	case EXT2_ET_INODE_ALLOC_FAIL:
	case EXT2_ET_DIR_NO_SPACE:
	case EXT2_ET_DIR_NO_SPACE_FOR_CSUM:
	case EXT2_ET_EA_NO_SPACE:
		return -ENOSPC;
	case EXT2_ET_FILE_TOO_BIG:
		return -EFBIG;
	case EXT2_ET_RO_FILSYS:
	case EXT2_ET_FILE_RO:
		return -EROFS;
	case EXT2_ET_INVALID_ARGUMENT:
		return -EINVAL;
	default:
		return -EIO;
	}
}

// An error of the library (not the device's, not an expected answer) is logged with its name.
int ext4_fs_error(struct ext4_fs *fs, const char *what, errcode_t e)
{
	int ret = ext4_errno(e);
	if (ret == -EIO && (e <= 0 || e >= 4096))
		printk(KERN_ERR "EXT4-fs (%s): %s: %s\n", fs ? fs->sb->s_id : "image", what, error_message(e));
	return ret;
}

// ---------------------------------------------------------------- mounting

struct ext4_fs *ext4_mount(dev_t dev, int *err, unsigned int flags)
{
	int ret = 0;
	ext4_lib_init();
	auto *fs = new (std::nothrow) ext4_fs();
	if (!fs) {
		if (err)
			*err = -ENOMEM;
		return nullptr;
	}
	mutex_init(&fs->lock);
	fs->keep_super = flags & EXT4_MOUNT_KEEP_SUPER;
	// The block size is the filesystem's, known once its superblock is read; the mount starts
	// with the largest one every device allows.
	fs->m = mount_dev(dev, PAGE_SIZE, &ext4_sops, fs, &ret);
	if (!fs->m) {
		delete fs;
		if (err)
			*err = ret;
		return nullptr;
	}
	fs->sb = mount_super(fs->m);
	fs->bdev = mount_bdev(fs->m);
	fs->sb->s_magic = EXT2_SUPER_MAGIC;
	fs->io_id = io_target_add(fs->bdev, &fs->frozen);
	fs->io_name = io_target_name(fs->io_id);

	{
		// Marking the filesystem in use writes: a write section like any other.
		fs_op op(fs, true);
		ext2_filsys efs = nullptr;
		errcode_t e = ext2fs_open2(fs->io_name.c_str(), nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0,
					   &tav_io_manager, &efs);
		if (e) {
			ret = ext4_errno(e);
			if (ret == -EIO && (e <= 0 || e >= 4096))
				ret = -EINVAL;
		} else if (ext2fs_has_feature_journal_needs_recovery(efs->super) ||
			   !sb_set_blocksize(fs->sb, (int)efs->blocksize)) {
			ret = -EINVAL;
		} else if ((e = ext2fs_read_bitmaps(efs))) {
			ret = ext4_fs_error(fs, "read bitmaps", e);
		} else if (!fs->keep_super) {
			fs->mount_state = efs->super->s_state;
			efs->super->s_state &= (__u16)~EXT2_VALID_FS;
			efs->super->s_mnt_count++;
			efs->super->s_mtime = now_seconds();
			ext2fs_mark_super_dirty(efs);
			e = ext2fs_flush2(efs, 0);
			if (e)
				ret = ext4_fs_error(fs, "mount", e);
		}
		if (ret && efs)
			ext2fs_free(efs);
		else
			fs->efs = efs;
	}
	if (ret) {
		umount_dev(fs->m);
		io_target_del(fs->io_id);
		delete fs;
		if (err)
			*err = ret;
		return nullptr;
	}
	if (err)
		*err = 0;
	return fs;
}

int ext4_umount(struct ext4_fs *fs)
{
	int ret = umount_dev(fs->m);
	if (ret)
		return ret;
	io_target_del(fs->io_id);
	ret = fs->close_err ? ext4_fs_error(nullptr, "unmount", fs->close_err) : 0;
	delete fs;
	return ret;
}

struct machine_mount *ext4_machine_mount(struct ext4_fs *fs) { return fs->m; }
struct super_block *ext4_super(struct ext4_fs *fs) { return fs->sb; }
struct block_device *ext4_bdev(struct ext4_fs *fs) { return fs->bdev; }
unsigned int ext4_blocksize(struct ext4_fs *fs) { return (unsigned int)fs->sb->s_blocksize; }
int ext4_sync(struct ext4_fs *fs) { return sync_filesystem(fs->sb); }

// ---------------------------------------------------------------- the library level

int ext4_read_op(struct ext4_fs *fs, const char *what, errcode_t (*fn)(ext2_filsys efs, void *arg), void *arg)
{
	might_sleep();
	fs_op op(fs, false);
	errcode_t e = fn(fs->efs, arg);
	return e ? ext4_fs_error(fs, what, e) : 0;
}
