// The host's view of the files tavd serves: which host loop devices are backed by them, where
// the host mounted those loop devices, the super block that represents such a host mount inside
// the machine, and the clean-up after a service that died.
//
// Everything here is host system calls (sysfs, /proc/self/mountinfo, ioctl on the host mount
// point); nothing waits for the machine. The machine-side functions (mount_host_fs) are for a
// task in process context.
#pragma once

#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct machine_mount;

namespace tavd {

struct host_loop {
	std::string name;         // "loop3"
	unsigned int major = 0, minor = 0;
	std::string backing_file; // as the host kernel names it
};

// One attachment of a loop device: its name and the disk sequence number the host kernel gives
// every new attachment (/sys/block/<name>/diskseq), which no later attachment of the same device
// repeats. It still reads after the backing file's FUSE filesystem is gone, when the backing path
// no longer names the file and the file cannot be asked for its inode.
struct loop_identity {
	uint64_t diskseq = 0;
	bool operator==(const loop_identity &) const = default;
};
// The identity of loop device name; false when the kernel has no disk sequence numbers.
bool loop_identity_of(const std::string &name, loop_identity *id);

struct host_mount {
	std::string loop;         // "loop3"
	unsigned int loop_major = 0, loop_minor = 0;
	std::string mount_point;  // unescaped
	std::string fstype;       // "ext4", "xfs", ...
	unsigned int block_size = 0; // the filesystem's block size (statvfs)
};

// The host's loop devices that have a backing file.
std::vector<host_loop> host_loops();
// The loop devices whose backing file is path (compared after resolving both).
std::vector<host_loop> loops_backed_by(const std::string &path);
// The first host mount of a loop device backed by path, if any.
std::optional<host_mount> find_host_mount(const std::string &path);
// The mount points of the host device major:minor, as /proc/self/mountinfo lists them.
std::vector<std::string> host_mount_points(unsigned int major, unsigned int minor);
// True when dir is the mount point of a FUSE filesystem on the host.
bool is_fuse_mount(const std::string &dir);

// Called with the device's name once the host filesystem is frozen and before it is thawed
// (tests copy the backing image there: what a snapshot must equal).
using frozen_hook = std::function<void()>;

// machine/hostfs.h for hm: mounts, on the machine's device dev (the kernel's MKDEV number), a super block whose freeze
// and thaw are the host's FIFREEZE and FITHAW on hm's mount point and whose sync is the host's
// syncfs, so that the driver's mounted-device check and its freeze see the host's filesystem.
// The host mount point is held open only from a freeze to its thaw (the host can unmount it at
// any other time); each freeze and sync first checks that the path still is the mount of hm's
// loop device, and fails with -ENODEV when it is not, so that nothing else is ever frozen.
// Null with *err (-errno).
struct machine_mount *mount_host_fs(uint32_t dev, const host_mount &hm, frozen_hook on_frozen, int *err);
// True when m was made by mount_host_fs for the same mount point and loop device as hm.
bool host_fs_matches(struct machine_mount *m, const host_mount &hm);
// The errno of the last freeze of m's host filesystem that failed (0: none since the mount).
// EBUSY: it was frozen already, by someone else (fsfreeze -f).
int host_fs_freeze_error(struct machine_mount *m);
// machine/hostfs.h: the host filesystem frozen for a group until the release, the super block's
// own freezes (a session's start) nested inside.
int hold_host_fs_frozen(struct machine_mount *m);
int release_host_fs_frozen(struct machine_mount *m);

// Takes the host's use of loop device l away: each host mount of it is thawed (if frozen),
// synced and unmounted (lazily when busy), then the loop device is detached. One line per step
// to *report. *forced is set when anything was there to take away; returns 0 when nothing is
// left, otherwise -errno of the first step that failed.
int take_down_loop(const host_loop &l, std::string *report, bool *forced);

// The file in a service's state directory that lists the host loop devices found attached to
// the files it serves, kept while the service runs, so that `tavd --cleanup` finds them once the
// FUSE filesystem is gone (their backing paths then no longer name the files).
constexpr const char *host_loops_record = "host-loops.json";

// What that file holds.
struct loops_record {
	std::string fuse_dir;   // resolved
	bool own_state_dir = false; // the state directory is the service's own temporary one
	int pid = 0;            // the service's
	struct entry {
		std::string name; // "loop3"
		std::string file; // the served file it was attached to
		loop_identity id;
	};
	std::vector<entry> loops;
};
// Written under a temporary name and renamed into place. 0 or -errno.
int write_loops_record(const std::string &path, const loops_record &r);
// False when path holds no readable record.
bool read_loops_record(const std::string &path, loops_record *r);

// What a service that died left behind under fuse_dir: host mounts of loop devices backed by
// files there are unmounted (lazily when busy), those loop devices detached, and the FUSE
// filesystem at fuse_dir unmounted. Loop devices are found by their backing path and by the
// record of the service's state directory: state_dir's when given, else that of every
// $TMPDIR/tavd-state.* (a service's own temporary state directory) whose record names fuse_dir.
// A record whose service still runs is left alone. Once nothing is left, the record is removed,
// and so is a state directory that was the service's own. Each step is logged to *report.
// Returns 0 when nothing is left, otherwise -errno of the first step that failed.
int cleanup_fuse_dir(const std::string &fuse_dir, const std::string &state_dir, std::string *report);

} // namespace tavd
