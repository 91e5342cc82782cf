// A filesystem of the host standing for a mounted filesystem of the machine: a host mount (of a
// loop device backed by a file the machine's disk is served as) becomes, on the machine's device,
// a mounted super block whose freeze and thaw are the host's FIFREEZE and FITHAW on the host
// mount point and whose sync is the host's syncfs. The driver's mounted-device check and its
// freeze then see the host's filesystem, and a snapshot is the host filesystem's point in time.
//
// The host mount point is held open only from a freeze to its thaw (the host can unmount it at
// any other time); each freeze and sync first checks that the path still is the mount of the
// loop device, and fails with -ENODEV when it is not, so that nothing else is ever frozen.
//
// Every function here may sleep and is for process context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct machine_mount;

struct host_fs_place {
	std::string mount_point;        // on the host, unescaped
	unsigned int loop_major = 0, loop_minor = 0; // the host device mounted there
	unsigned int block_size = 0;    // the filesystem's; anything but 1024, 2048 or 4096 is 4096
};

// What the host filesystem's freeze and thaw call: ioctl(fd, FIFREEZE or FITHAW), 0 or -errno.
// Empty: the host's ioctl; a test gives its own to count the calls without freezing anything.
struct host_fs_calls {
	std::function<int(int fd, unsigned long request)> ioctl;
};

// Mounts the host filesystem at where on the machine's device dev (the kernel's MKDEV number);
// on_frozen (may be empty) is called once the super block is frozen, before the thaw. Null
// with *err (-errno): the mount point is not the mount of the loop device, or mount_dev's error.
struct machine_mount *mount_host_fs(uint32_t dev, const host_fs_place &where, std::function<void()> on_frozen,
				    int *err, host_fs_calls calls = {});
// True when m was made by mount_host_fs for the same mount point and loop device as where.
bool host_fs_matches(struct machine_mount *m, const host_fs_place &where);
// The errno of the last freeze of m's host filesystem that failed (0: none since the mount, or m
// is no host filesystem). EBUSY: it was frozen already, by someone else (fsfreeze -f).
int host_fs_freeze_error(struct machine_mount *m);

// A hold: m's host filesystem frozen on the host (FIFREEZE) for a group of devices that must be
// taken at one instant. While held, the super block's freeze and thaw (a session's start) are
// counted and do not reach the host, so the host filesystem stays frozen until the release,
// which is the one FITHAW. 0; -ENODEV (no host filesystem, or its mount point is no longer the
// loop device's mount); -EBUSY (held already, or frozen by the super block's freeze); the
// FIFREEZE's error (EBUSY: frozen by someone else).
int hold_host_fs_frozen(struct machine_mount *m);
// Ends the hold: 0; -EINVAL (not held); -EBUSY (a freeze of the super block is not yet thawed;
// still held); FITHAW's error (still held: the caller tries again).
int release_host_fs_frozen(struct machine_mount *m);
// The super block's freezes not yet thawed under the hold; -EINVAL when not held.
int host_fs_nested_freezes(struct machine_mount *m);
