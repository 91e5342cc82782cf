// Host headers first: kernel/types.h redefines dev_t.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "machine/hostfs.h"

#include "kernel/super.h"
#include "machine/mount.h"

namespace {

// What the host mount stands for inside the machine.
struct host_fs {
	std::string mount_point;
	unsigned int loop_major = 0, loop_minor = 0;
	int frozen_fd = -1; // the mount point, held from a freeze to its thaw
	std::function<void()> on_frozen;
	int freeze_error = 0; // errno of the last freeze that failed
};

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

int host_freeze(struct super_block *sb)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	int fd = open_mount_point(h);
	if (fd < 0)
		return fd;
	if (ioctl(fd, FIFREEZE, 0) != 0) {
		int e = -errno;
		h->freeze_error = -e;
		close(fd);
		return e;
	}
	h->freeze_error = 0;
	h->frozen_fd = fd;
	if (h->on_frozen)
		h->on_frozen();
	return 0;
}

int host_thaw(struct super_block *sb)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	int fd = h->frozen_fd >= 0 ? h->frozen_fd : open_mount_point(h);
	if (fd < 0)
		return fd;
	if (ioctl(fd, FITHAW, 0) != 0) {
		int e = -errno;
		if (fd != h->frozen_fd)
			close(fd);
		return e;
	}
	close(fd);
	h->frozen_fd = -1;
	return 0;
}

int host_sync(struct super_block *sb, int wait)
{
	auto *h = static_cast<host_fs *>(sb->s_fs_info);
	if (!wait)
		return 0;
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

struct machine_mount *mount_host_fs(uint32_t dev, const host_fs_spec &hm, std::function<void()> on_frozen, int *err)
{
	auto *h = new host_fs;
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

bool host_fs_matches(struct machine_mount *m, const host_fs_spec &hm)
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
	return static_cast<host_fs *>(sb->s_fs_info)->freeze_error;
}

