// What the files of the ext4 filesystem share and nothing else uses: the mount's state, the
// bracket of one filesystem operation, and the io channel over the block layer
// (machine/ext4fs_io.cpp) that the mount opens the filesystem through.
#pragma once

#include <ext2fs/ext2fs.h>

#include <atomic>
#include <ctime>
#include <string>

#include "kernel/semaphore.h"
#include "kernel/super.h"
#include "kernel/types.h"
#include "machine/ext4fs.h"
#include "machine/ext4fs_lib.h"

struct ext4_fs {
	struct mutex lock;      // serialises every libext2fs call on efs and the io channel
	ext2_filsys efs;        // REQUIRES: lock; null before the open and after put_super
	struct machine_mount *m;
	struct super_block *sb;
	struct block_device *bdev;
	unsigned long io_id;    // the io target this mount's channel opens
	std::string io_name;
	// Set by freeze_fs, cleared by unfreeze_fs: the io channel refuses writes meanwhile.
	std::atomic<bool> frozen;
	__u16 mount_state;      // s_state found at mount, restored at unmount
	bool keep_super;        // EXT4_MOUNT_KEEP_SUPER: the mount itself writes nothing
	errcode_t close_err;    // of the close in put_super
};

namespace ext4fs_internal {

// The io manager whose channels turn the library's transfers into blkdev_rw() on a device that
// io_target_add() registered. REQUIRES: every call on a channel after its open is made under the
// lock of the mount that opened it (the library is only ever called under it).
extern struct struct_io_manager tav_io_manager;

// Registers bdev as an io target; the channel refuses writes while *frozen is set. Returns the
// id whose io_target_name() the library opens. frozen stays valid until io_target_del(id).
unsigned long io_target_add(struct block_device *bdev, std::atomic<bool> *frozen);
void io_target_del(unsigned long id);
// The device name ("tavbdev:<id>") that tav_io_manager opens for target id.
std::string io_target_name(unsigned long id);

// On-disk times are the host's wall clock, not the (possibly dilated) simulated one: e2fsck
// compares them with the host's clock and reports times in the future.
inline u32 now_seconds(void) { return (u32)time(nullptr); }

// Brackets of one operation: writers enter a write section (waiting while frozen) before the
// lock; readers only take the lock.
class fs_op {
public:
	fs_op(struct ext4_fs *fs, bool write) : fs_(fs), write_(write)
	{
		if (write_)
			sb_start_write(fs_->sb);
		mutex_lock(&fs_->lock);
	}
	~fs_op()
	{
		mutex_unlock(&fs_->lock);
		if (write_)
			sb_end_write(fs_->sb);
	}
	fs_op(const fs_op &) = delete;
	fs_op &operator=(const fs_op &) = delete;

private:
	struct ext4_fs *fs_;
	bool write_;
};

} // namespace ext4fs_internal
