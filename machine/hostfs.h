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

struct host_fs_spec {
	std::string mount_point;        // on the host, unescaped
	unsigned int loop_major = 0, loop_minor = 0; // the host device mounted there
	unsigned int block_size = 0;    // the filesystem's; anything but 1024, 2048 or 4096 is 4096
};

// Mounts the host filesystem of spec on the machine's device dev (the kernel's MKDEV number);
// on_frozen (may be empty) is called once the host filesystem is frozen, before the thaw. Null
// with *err (-errno): the mount point is not the mount of the loop device, or mount_dev's error.
struct machine_mount *mount_host_fs(uint32_t dev, const host_fs_spec &spec, std::function<void()> on_frozen,
				    int *err);
// True when m was made by mount_host_fs for the same mount point and loop device as spec.
bool host_fs_matches(struct machine_mount *m, const host_fs_spec &spec);
// The errno of the last freeze of m's host filesystem that failed (0: none since the mount, or m
// is no host filesystem). EBUSY: it was frozen already, by someone else (fsfreeze -f).
int host_fs_freeze_error(struct machine_mount *m);
