// Host headers first: kernel/types.h redefines dev_t.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "machine/hostfs.h"

#include "kernel/super.h"
#include "machine/mount.h"

namespace {

// What the host mount stands for inside the machine.
struct host_fs {
	std::string mount_point;
	unsigned int loop_major = 0, loop_minor = 0;
	std::function<void()> on_frozen;
	host_fs_calls calls;
	// The freeze and thaw of the super block run under its s_umount, a hold and its release
	// under nothing of the machine's: m orders them.
	std::mutex m;
	int frozen_fd = -1;   // the mount point, held from a freeze to its thaw
	int freeze_error = 0; // errno of the last freeze that failed
	bool held = false;    // frozen on the host by hold_host_fs_frozen
	int nested = 0;       // freezes of the super block while held, not yet thawed
};

int do_ioctl(const host_fs *h, int fd, unsigned long req)
{
	if (h->calls.ioctl)
		return h->calls.ioctl(fd, req);
	return ioctl(fd, req, 0) == 0 ? 0 : -errno;
}

// The mount point, opened, when it still is the mount of the loop device; -ENODEV when the host
// unmounted it (the path then names another filesystem, which must not be frozen).
int open_mount_point(const host_fs *h)
{
	int fd = open(h->mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	struct stat st;
	if (fstat(fd, &st) != 0 || major(st.st_dev) != h->loop_major || minor(st.st_dev) != h->loop_minor) {
		close(fd);
		return -ENODEV;
	}
	return fd;
}

// The host filesystem frozen (FIFREEZE) and its mount point held open in h. REQUIRES: h->m.
int freeze_on_host(host_fs *h)
{
	int fd = open_mount_point(h);
	if (fd < 0)
		return fd;
	int e = do_ioctl(h, fd, FIFREEZE);
	if (e) {
		h->freeze_error = -e;
		close(fd);
		return e;
	}
	h->freeze_error = 0;
	h->frozen_fd = fd;
	return 0;
}

// FITHAW; the mount point is let go once thawed. REQUIRES: h->m.
int thaw_on_host(host_fs *h)
{
	int fd = h->frozen_fd >= 0 ? h->frozen_fd : open_mount_point(h);
	if (fd < 0)
		return fd;
	int e = do_ioctl(h, fd, FITHAW);
	if (e) {
		if (fd != h->frozen_fd)
			close(fd);
		return e;
	}
	close(fd);
	h->frozen_fd = -1;
	return 0;
}

// While a hold has the host filesystem frozen, the super block's freeze and thaw are counted and
// go no further: the host filesystem stays frozen until the hold's release, as a block device
// stays frozen until the last of its freezes is undone.
int host_freeze(struct super_block *sb)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	{
		std::lock_guard g(h->m);
		if (h->held) {
			h->nested++;
		} else {
			int e = freeze_on_host(h);
			if (e)
				return e;
		}
	}
	if (h->on_frozen)
		h->on_frozen();
	return 0;
}

int host_thaw(struct super_block *sb)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	std::lock_guard g(h->m);
	if (h->held) {
		if (h->nested > 0)
			h->nested--;
		return 0;
	}
	return thaw_on_host(h);
}

int host_sync(struct super_block *sb, int wait)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	if (!wait)
		return 0;
	{
		// Frozen on the host: the freeze synced it, and nothing can be dirty since.
		std::lock_guard g(h->m);
		if (h->held)
			return 0;
	}
	int fd = open_mount_point(h);
	if (fd < 0)
		return fd;
	int r = syncfs(fd) == 0 ? 0 : -errno;
	close(fd);
	return r;
}

void host_put_super(struct super_block *sb)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	{
		// Never leave the host's filesystem frozen behind a machine mount that went away.
		std::lock_guard g(h->m);
		if (h->held)
			(void)thaw_on_host(h);
	}
	if (h->frozen_fd >= 0)
		close(h->frozen_fd);
	delete h;
}

const struct super_operations host_fs_ops = {
	host_put_super, // put_super
	host_sync,      // sync_fs
	nullptr,        // freeze_super: the device's freeze is the filesystem's, below
	host_freeze,    // freeze_fs
	nullptr,        // thaw_super
	host_thaw,      // unfreeze_fs
};

} // namespace

struct machine_mount *mount_host_fs(uint32_t dev, const host_fs_place &hm, std::function<void()> on_frozen, int *err,
				    host_fs_calls calls)
{
	auto *h = new host_fs;
	h->calls = std::move(calls);
	h->mount_point = hm.mount_point;
	h->loop_major = hm.loop_major;
	h->loop_minor = hm.loop_minor;
	h->on_frozen = std::move(on_frozen);
	int fd = open_mount_point(h);
	if (fd < 0) {
		if (err)
			*err = fd;
		delete h;
		return nullptr;
	}
	close(fd);
	unsigned int bs = hm.block_size;
	if (bs != 1024 && bs != 2048 && bs != 4096)
		bs = 4096;
	int e = 0;
	struct machine_mount *m = mount_dev((dev_t)dev, bs, &host_fs_ops, h, &e);
	if (!m) {
		delete h;
		if (err)
			*err = e;
		return nullptr;
	}
	return m;
}

bool host_fs_matches(struct machine_mount *m, const host_fs_place &hm)
{
	struct super_block *sb = mount_super(m);
	if (!sb || sb->s_op != &host_fs_ops || !sb->s_fs_info)
		return false;
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	return h->mount_point == hm.mount_point && h->loop_major == hm.loop_major && h->loop_minor == hm.loop_minor;
}

int host_fs_freeze_error(struct machine_mount *m)
{
	struct super_block *sb = m ? mount_super(m) : nullptr;
	if (!sb || sb->s_op != &host_fs_ops || !sb->s_fs_info)
		return 0;
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	std::lock_guard g(h->m);
	return h->freeze_error;
}


namespace {
host_fs *host_of(struct machine_mount *m)
{
	struct super_block *sb = m ? mount_super(m) : nullptr;
	if (!sb || sb->s_op != &host_fs_ops || !sb->s_fs_info)
		return nullptr;
	return static_cast<host_fs *>(sb->s_fs_info);
}
} // namespace

int hold_host_fs_frozen(struct machine_mount *m)
{
	host_fs *h = host_of(m);
	if (!h)
		return -ENODEV;
	std::lock_guard g(h->m);
	if (h->held)
		return -EBUSY;
	// Frozen by the super block's own freeze (a session starting): the host filesystem is not
	// the hold's to thaw later.
	if (h->frozen_fd >= 0)
		return -EBUSY;
	int e = freeze_on_host(h);
	if (e)
		return e;
	h->held = true;
	h->nested = 0;
	return 0;
}

int release_host_fs_frozen(struct machine_mount *m)
{
	host_fs *h = host_of(m);
	if (!h)
		return -ENODEV;
	std::lock_guard g(h->m);
	if (!h->held)
		return -EINVAL;
	// A freeze of the super block not yet thawed keeps the host filesystem frozen for it.
	if (h->nested > 0)
		return -EBUSY;
	int e = thaw_on_host(h);
	if (e)
		return e;
	h->held = false;
	return 0;
}

int host_fs_nested_freezes(struct machine_mount *m)
{
	host_fs *h = host_of(m);
	if (!h)
		return -ENODEV;
	std::lock_guard g(h->m);
	return h->held ? h->nested : -EINVAL;
}
