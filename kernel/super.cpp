// Superblocks, write sections and freezing; the device-level sync, fsync and freeze on top.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "kernel/blkdev.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/trace.h"

namespace {

// Guards every bd_super pointer together with the get_super references, so that a lookup never
// waits behind a freeze (which holds bd_fsfreeze_mutex while it waits for writers).
std::mutex g_super_lock;

// Sleeps until no write section is open. frozen must already be other than SB_UNFROZEN: new
// sections then back out, and sb_end_write wakes this queue only while it sees a freeze.
void sb_wait_writers(struct super_block *sb)
{
	wait_event(sb->s_writers.wait_writers, sb->s_writers.writers.load() == 0);
}

// Ends a freeze that did not complete: writers waiting for the thaw go on.
void sb_freeze_undo(struct super_block *sb)
{
	// The store comes before the wake-up because woken tasks test frozen again; in the other order
	// they could go back to sleep with no further wake to come. thaw_super ends a completed freeze
	// through here too.
	sb->s_writers.frozen.store(SB_UNFROZEN);
	wake_up_all(&sb->s_writers.wait_unfrozen);
}

} // namespace

struct super_block *alloc_super_bdev(struct block_device *bdev, const struct super_operations *ops, void *fs_info)
{
	void *mem = kzalloc(sizeof(struct super_block), GFP_KERNEL);
	if (!mem)
		return nullptr;
	// Placement new starts the lifetime of the atomics and guards inside the raw block;
	// destroy_super therefore runs the destructor by hand before kfree.
	auto *sb = new (mem) super_block();
	char name[BDEVNAME_SIZE];
	sb->s_dev = bdev->bd_dev;
	sb->s_bdev = bdev;
	sb->s_op = ops;
	sb->s_fs_info = fs_info;
	// Sectors are 512 bytes, so 2048 sectors give a limit of 1048576 bytes.
	sb->s_maxbytes = (loff_t)(bdev_nr_sectors(bdev) << 9);
	sb->s_flags = SB_BORN | SB_ACTIVE;
	init_rwsem(&sb->s_umount);
	init_waitqueue_head(&sb->s_writers.wait_unfrozen);
	init_waitqueue_head(&sb->s_writers.wait_writers);
	snprintf(sb->s_id, sizeof(sb->s_id), "%s", bdevname(bdev, name));
	if (!sb_set_blocksize(sb, (int)bdev_logical_block_size(bdev)))
		sb_set_blocksize(sb, 512);
	return sb;
}

void destroy_super(struct super_block *sb)
{
	if (!sb)
		return;
	sb->~super_block();
	kfree(sb);
}

int sb_set_blocksize(struct super_block *sb, int size)
{
	// size & (size - 1) is zero just for powers of two: 4096 & 4095 is 0, while 1536 & 1535 is
	// 1024 and is refused.
	if (size < 512 || size > (int)PAGE_SIZE || (size & (size - 1)))
		return 0;
	if (sb->s_bdev && (unsigned int)size < bdev_logical_block_size(sb->s_bdev))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	unsigned char bits = 0;
	// Finds the shift that matches the size: 512 gives 9, 4096 gives 12.
	while ((1 << bits) < size)
		bits++;
	sb->s_blocksize_bits = bits;
	return size;
}

int set_bdev_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	int ret = 0;
	// bd_fsfreeze_mutex keeps the freeze count still during the check, so no filesystem gets
	// attached halfway through a device freeze. It is taken before g_super_lock here and in
	// clear_bdev_super and freeze_bdev; keep that order.
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	{
		std::lock_guard<std::mutex> g(g_super_lock);
		if (bdev->bd_fsfreeze_count > 0 || bdev->bd_super)
			ret = -EBUSY;
		else
			bdev->bd_super = sb;
	}
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return ret;
}

int clear_bdev_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	int ret = 0;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Refusing while the device is frozen also keeps bd_fsfreeze_sb valid, as freeze_bdev stores
	// that pointer without keeping a reference.
	if (bdev->bd_fsfreeze_count > 0 || sb->s_writers.frozen.load() != SB_UNFROZEN) {
		ret = -EBUSY;
	} else {
		std::lock_guard<std::mutex> g(g_super_lock);
		if (bdev->bd_super == sb)
			bdev->bd_super = nullptr;
	}
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (ret)
		return ret;
	// Once bd_super is cleared, get_super can't hand out new references to sb, so the count can
	// only fall. drop_super wakes nobody, hence the poll, one jiffy at a time. The mutex is
	// already released, so holders that need it can finish.
	while (sb->s_count.load() != 0)
		schedule_timeout_uninterruptible(1);
	return 0;
}

struct super_block *get_super(struct block_device *bdev)
{
	std::lock_guard<std::mutex> g(g_super_lock);
	struct super_block *sb = bdev->bd_super;
	// The reference is taken under the same lock as the lookup; otherwise clear_bdev_super could
	// detach sb and see a zero count between the two steps.
	if (sb)
		sb->s_count.fetch_add(1);
	return sb;
}

void drop_super(struct super_block *sb)
{
	if (sb)
		sb->s_count.fetch_sub(1);
}

// ---------------------------------------------------------------- write sections

void sb_start_write(struct super_block *sb)
{
	struct sb_writers *w = &sb->s_writers;
	might_sleep();
	for (;;) {
		// Raise the count, then look: a freeze sets frozen, then looks at the count, so one
		// of the two always sees the other.
		w->writers.fetch_add(1);
		if (w->frozen.load() == SB_UNFROZEN)
			return;
		// The raised count may already have been seen by a freeze waiting for zero, so backing out
		// goes through sb_end_write, which wakes it. After the thaw the loop starts over, as
		// another freeze may have begun by then.
		sb_end_write(sb);
		w->waiting.fetch_add(1);
		wait_event(w->wait_unfrozen, w->frozen.load() == SB_UNFROZEN);
		w->waiting.fetch_sub(1);
	}
}

bool sb_start_write_trylock(struct super_block *sb)
{
	struct sb_writers *w = &sb->s_writers;
	w->writers.fetch_add(1);
	if (w->frozen.load() == SB_UNFROZEN)
		return true;
	sb_end_write(sb);
	return false;
}

void sb_end_write(struct super_block *sb)
{
	struct sb_writers *w = &sb->s_writers;
	// fetch_sub returns the old value, so 1 means this was the last section. Lowering the count
	// before reading frozen pairs with freeze_super, which sets frozen before it reads the count:
	// either this side sees the freeze and wakes it, or the freeze sees zero.
	if (w->writers.fetch_sub(1) == 1 && w->frozen.load() != SB_UNFROZEN)
		wake_up_all(&w->wait_writers);
}

// ---------------------------------------------------------------- freezing

int sync_filesystem(struct super_block *sb)
{
	int ret = 0;
	might_sleep();
	if (sb->s_flags & SB_RDONLY)
		return 0;
	if (sb->s_op && sb->s_op->sync_fs) {
		// The first pass can start the writing without waiting, so that the second has less left
		// to wait for.
		ret = sb->s_op->sync_fs(sb, 0);
		if (ret)
			return ret;
		ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	return sync_blockdev(sb->s_bdev);
}

int freeze_super(struct super_block *sb)
{
	int ret;
	might_sleep();
	down_write(&sb->s_umount);
	// frozen leaves SB_UNFROZEN under s_umount, so of two concurrent freezes one gets -EBUSY, even
	// while the other has let go of s_umount to wait for writers.
	if (sb->s_writers.frozen.load() != SB_UNFROZEN) {
		up_write(&sb->s_umount);
		return -EBUSY;
	}
	// A read-only filesystem has nothing to sync, so it skips the intermediate states and
	// freeze_fs; thaw_super skips unfreeze_fs to match.
	if (sb->s_flags & SB_RDONLY) {
		sb->s_writers.frozen.store(SB_FREEZE_COMPLETE);
		up_write(&sb->s_umount);
		return 0;
	}
	sb->s_writers.frozen.store(SB_FREEZE_WRITE);
	// Writers are waited for without s_umount, as they may need it to finish.
	up_write(&sb->s_umount);
	sb_wait_writers(sb);
	down_write(&sb->s_umount);

	sb->s_writers.frozen.store(SB_FREEZE_PAGEFAULT);
	ret = sync_filesystem(sb);
	if (ret) {
		sb_freeze_undo(sb);
		up_write(&sb->s_umount);
		return ret;
	}
	sb->s_writers.frozen.store(SB_FREEZE_FS);
	if (sb->s_op && sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb_freeze_undo(sb);
			up_write(&sb->s_umount);
			return ret;
		}
	}
	sb->s_writers.frozen.store(SB_FREEZE_COMPLETE);
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	might_sleep();
	down_write(&sb->s_umount);
	// Intermediate states are refused as well, so a thaw can't cut into a freeze that is still
	// waiting for writers.
	if (sb->s_writers.frozen.load() != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & SB_RDONLY) && sb->s_op && sb->s_op->unfreeze_fs) {
		int ret = sb->s_op->unfreeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return ret;
		}
	}
	sb_freeze_undo(sb);
	up_write(&sb->s_umount);
	return 0;
}

// ---------------------------------------------------------------- devices

int sync_blockdev(struct block_device *bdev) { return 0; }

int fsync_bdev(struct block_device *bdev)
{
	might_sleep();
	struct super_block *sb = get_super(bdev);
	int ret = 0;
	if (sb) {
		ret = sync_filesystem(sb);
		drop_super(sb);
	} else {
		ret = sync_blockdev(bdev);
	}
	int flush = blkdev_issue_flush(bdev);
	if (flush == -EOPNOTSUPP)
		flush = 0;
	// The flush is issued even after a failed sync, but the sync's error takes precedence.
	return ret ? ret : flush;
}

namespace {
std::mutex g_freeze_trace_lock;
std::unordered_map<dev_t, struct freeze_trace> &freeze_traces()
{
	// Never deleted, so the map outlives static destruction. Callers hold g_freeze_trace_lock for
	// as long as they use the reference.
	static auto *m = new std::unordered_map<dev_t, struct freeze_trace>();
	return *m;
}
} // namespace

struct freeze_trace freeze_trace_of(dev_t dev)
{
	std::lock_guard<std::mutex> g(g_freeze_trace_lock);
	auto it = freeze_traces().find(dev);
	return it == freeze_traces().end() ? freeze_trace{0, 0} : it->second;
}

int freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int error = 0;
	u64 entered = ktime_get_ns();

	might_sleep();
	error = should_fail(FAULT_FREEZE, "freeze_bdev");
	if (error)
		return error;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Freezes nest: only the step from 0 to 1 freezes the filesystem, and only the step from 1 to
	// 0 in thaw_bdev thaws it.
	if (++bdev->bd_fsfreeze_count > 1)
		goto done;
	{
		std::lock_guard<std::mutex> g(g_freeze_trace_lock);
		freeze_traces()[bdev->bd_dev] = freeze_trace{entered, 0};
	}
	sb = get_super(bdev);
	if (!sb)
		goto sync;
	if (sb->s_op && sb->s_op->freeze_super)
		error = sb->s_op->freeze_super(sb);
	else
		error = freeze_super(sb);
	drop_super(sb);
	if (error) {
		bdev->bd_fsfreeze_count--;
		goto done;
	}
	bdev->bd_fsfreeze_sb = sb;
sync:
	sync_blockdev(bdev);
done:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

int thaw_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int error = -EINVAL;

	might_sleep();
	// An injected failure leaves the device as frozen as it was, as a failing thaw_super does.
	error = should_fail(FAULT_FREEZE, "thaw_bdev");
	if (error)
		return error;
	error = -EINVAL;
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count)
		goto out;
	error = 0;
	if (--bdev->bd_fsfreeze_count > 0)
		goto out;
	sb = bdev->bd_fsfreeze_sb;
	// Null when the device was frozen with no filesystem attached; dropping the count is then the
	// whole thaw.
	if (!sb)
		goto out;
	if (sb->s_op && sb->s_op->thaw_super)
		error = sb->s_op->thaw_super(sb);
	else
		error = thaw_super(sb);
	// A failed thaw leaves the filesystem frozen, so the count goes back to 1 and the caller can
	// try again.
	if (error)
		bdev->bd_fsfreeze_count++;
	else
		bdev->bd_fsfreeze_sb = nullptr;
out:
	bool thawed = !error && !bdev->bd_fsfreeze_count;
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (thawed) {
		std::lock_guard<std::mutex> g(g_freeze_trace_lock);
		auto it = freeze_traces().find(bdev->bd_dev);
		if (it != freeze_traces().end() && !it->second.thaw_end_ns)
			it->second.thaw_end_ns = ktime_get_ns();
	}
	return error;
}
