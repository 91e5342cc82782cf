// What the agent-driven scenarios share: the bench's main thread acting as an agent process
// (a control handle kept open, a scratch directory on the host filesystem for backing files and
// images), and source devices as the driver snapshots them: a sparse RAM disk mounted with the
// raw filesystem, with a block node for reading it as the agent would.
//
// Sessions are started with agent::session, so each has its lent IO thread writing a real
// backing file in the scratch directory, and its snapshot device node /dev/tav<N>.
//
// Everything here may sleep and is for the bench's main thread (process context).
#pragma once

#include <memory>
#include <string>

#include "agent/control.h"
#include "agent/session.h"
#include "agent/user_memory.h"
#include "kernel/types.h"

struct machine_disk;
struct machine_mount;

namespace bench {

// The agent's side of a scenario. open() loads the module, opens the control device, hands in
// the default submit function and makes the scratch directory; false (reported) on failure.
// The destructor closes the handle and removes the directory with everything in it.
struct agent_env {
	agent::control ctl;
	std::string dir;

	bool open(const char *tag);
	~agent_env();
};

// A sparse RAM disk of bytes (or, with hook, a disk that ends every bio at once and moves no
// data: env_hookdisk), mounted (raw filesystem, 4 KiB blocks), with the block node /dev/<name>.
// The destructor unmounts, removes the node and destroys the disk.
struct agent_source {
	struct machine_disk *disk = nullptr;
	struct machine_mount *mnt = nullptr;
	std::string name;
	std::string node;
	dev_t dev = 0;
	u64 bytes = 0;

	bool make(const char *disk_name, u64 size, bool hook = false);
	~agent_source();
	// Writes a pattern (tag varies it) over [pos, pos + len) through the mount in 1 MiB pieces.
	bool fill(u64 pos, u64 len, unsigned int tag);
};

// A session of src started by the agent library: change tracking when asked, a lent buffer of
// buffer_blocks blocks, the backing file in env.dir. Null on failure, with *why set.
std::unique_ptr<agent::session> start_snapshot(agent_env &env, const agent_source &src, bool change_tracking,
					       unsigned int buffer_blocks, std::string *why);

// Reads [pos, pos + len) of the block node path with pread in pieces of piece bytes into buf
// (memory of the process, at least piece bytes). The seconds it took, or a negative number.
double timed_pread(const std::string &path, const agent::user_mapping &buf, u64 pos, u64 len, size_t piece);

// Waits until the session's lent IO thread has taken every copy queued so far off its queue and
// written it: a read of the preserved block at pos through the snapshot device goes behind
// every queued copy (the queue is first in, first out). now_seconds() when the read returned,
// or a negative number when it failed. buf: memory of the process, at least one block.
double wait_stored(agent::session &s, const agent::user_mapping &buf, u64 pos);

// The scene of the snapshot-read figures: a source of 2 x half bytes written with pattern 1, a
// session of it (no change tracking, a lent buffer of 64 blocks), then the second half written
// again with pattern 2: the snapshot's blocks of [0, half) are untouched, those of [half, 2 x half)
// preserved. buf: 1 MiB of the process's memory for reads. make() is false (reported, each line
// starting with what) when the scene could not be set up; a failed overwrite only sets trouble,
// which the figures report.
struct snapshot_scene {
	agent_env env;
	agent_source src;
	agent::user_mapping buf;
	std::unique_ptr<agent::session> s;
	std::string trouble;

	bool make(const char *tag, const char *disk_name, u64 half, const char *what);
};

// Removes a host file, ignoring errors.
void remove_host_file(const std::string &path);

} // namespace bench
