// The machine's block devices as files of a FUSE filesystem that the host kernel mounts.
//
// Each served device is a regular file of the filesystem's root, named as the device is, whose
// size is the device's. A read, write or fsync of such a file is a system call on the device's
// node (pread, pwrite, fsync) made by a task of the machine, so every byte goes through the
// block layer's submission loop and through whatever intercepts the device; an fsync is the
// device's flush. The files are served with direct I/O (the host keeps no page cache of them).
//
// The ordinary devices are served by the tasks of a machine process of the server's own
// ("tavd-fuse"). A snapshot device is opened, read and closed by tasks its owner provides
// (run_as_owner), so the driver's open policy decides, inside the machine, as for any other
// program; on the host such a file is read-only (mode 0400) and opening it for writing fails
// with EACCES. A read-only device is mode 0400 as well.
//
// Errors reach the host as the system call's error: a read at or past the device's end reads
// nothing, a write there fails with ENOSPC, a device that went away fails with ENODEV.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavd {

struct served_device {
	std::string name;     // the file's name
	std::string node;     // the machine's device node ("/dev/sda1")
	uint64_t bytes = 0;
	bool read_only = false;
	bool snapshot = false; // served by the owner's tasks
	// Names the owner for run_as_owner: unique for the life of the server, so that an open of
	// a snapshot that went away never reaches the owner of a later one of the same name.
	std::string owner_key;
};

// Runs fn on a task allowed to open the snapshot device of owner_key; returns at once (fn runs
// later, on another task), or false when that owner is gone (fn never runs).
using owner_runner = std::function<bool(const std::string &owner_key, std::function<void()>)>;

struct fuse_options {
	std::string mount_dir; // an existing, empty directory
	// The devices to serve now; called for every lookup and listing (it must be cheap and
	// thread-safe).
	std::function<std::vector<served_device>()> devices;
	owner_runner run_as_owner;
	unsigned int threads = 4; // serving tasks
};

class fuse_server {
public:
	// Mounts the filesystem at mount_dir and starts its serving tasks, in a new machine process
	// that is a child of the calling task. Null with *err.
	static std::unique_ptr<fuse_server> start(const fuse_options &opt, std::string *err);
	~fuse_server();
	fuse_server(const fuse_server &) = delete;
	fuse_server &operator=(const fuse_server &) = delete;

	// Ends the serving tasks, waits for the requests handed to the owner, and unmounts the
	// filesystem (lazily, when the host still holds a file: its later requests then fail).
	// Idempotent. For the task that started the server.
	void stop();
	const std::string &mount_dir() const;

	struct state;

private:
	fuse_server() = default;
	std::shared_ptr<state> s_;
};

} // namespace tavd
