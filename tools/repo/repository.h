// A backup repository: a directory of backup points of block devices. A full point is a sparse
// image of the device with a checksum per 1 MiB chunk; an incremental holds the ranges that
// changed since its parent, each with a checksum, and names its parent by the parent's identity.
// The index lists the points. docs/repository.md describes the files byte for byte.
//
// Writes are atomic at the level of a point: every file is written under a temporary name,
// fsynced, renamed into place and the directory fsynced, and the index is rewritten the same way
// last; an interruption at any step leaves the repository at its previous point. A repository
// object holds an exclusive lock on the directory for its whole life, so one backup or restore
// works on a repository at a time. An object is used from one thread at a time; read_fn is called
// from the thread that calls add_*.
//
// Results are 0 or -errno with *err (when given) saying what failed. -EBADMSG means the repository
// does not hold what it says: a checksum, an identity or a record does not match, or a file the
// index names is missing or has the wrong size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/repo/point.h"

namespace repo {

struct pending_files;

// How restore runs and reports.
struct restore_options {
	// Replace an existing out; only a regular file is ever replaced (see restore).
	bool force = false;
	// Called now and then, from the thread that restores, with the bytes of the chain's files
	// read so far and their total (done == total at the end).
	std::function<void(uint64_t done, uint64_t total)> progress;
	// Polled between reads: when it returns true the restore stops, its temporary file is
	// removed, out is left as it was and the result is -EINTR.
	std::function<bool()> stop;
};

class repository {
public:
	// Opens (and with create makes, with its parent directories) the repository at dir and takes
	// its lock (flock, exclusive, non-blocking). Null with *err: "repository DIR is in use by
	// another backup or restore" when held; other errors say what failed. With the lock held,
	// removes what an interrupted run left: temporary files, and point files the index does not
	// name. A damaged index fails the open and nothing is removed.
	static std::unique_ptr<repository> open(const std::string &dir, bool create, std::string *err);
	// The same, with the -errno of a failure in *code (-EBUSY when in use, -EBADMSG for a
	// damaged index, -ENOENT when dir is no repository and create is false).
	static std::unique_ptr<repository> open(const std::string &dir, bool create, std::string *err, int *code);
	~repository();
	repository(const repository &) = delete;
	repository &operator=(const repository &) = delete;

	const std::string &dir() const { return dir_; }
	// In ascending number order.
	const std::vector<point> &points() const { return points_; }
	const point *find(uint32_t number) const;
	const point *last_of(const std::string &device) const; // newest point of that device, or null
	const point *newest() const;                           // newest point of any device, or null
	// The numbers from the full base up to number (inclusive); empty when number is unknown.
	std::vector<uint32_t> chain(uint32_t number) const;

	// On failure nothing of the new point is left, but for one case: when the index was renamed into
	// place and the fsync of the directory then failed, the point is in (points() lists it, *out is
	// set) and the error is returned all the same.
	//
	// Stores a sparse full image of the device: the ranges of used (nullptr: the whole device) are
	// read, the rest is stored as zeros; blocks of zeros become holes. 0 with *out the new point.
	int add_full(const point_info &info, const read_fn &read, const std::vector<range> *used, point *out,
		     std::string *err);
	// Stores the changed ranges (any order, may overlap; merged before reading) as an incremental
	// on top of parent, a point of the same device and device size.
	int add_incremental(const point_info &info, uint32_t parent, const std::vector<range> &changed,
			    const read_fn &read, point *out, std::string *err);
	// Rebuilds the image of the point (device_bytes long) from its full base and the chain,
	// checking every checksum and parent identity, into a temporary file next to out that is
	// renamed to out when everything matched. Refused, also with force: an out that is a file of
	// the repository or lies in its directory (-EINVAL; compared by device and inode, so links
	// are seen through); an out that is a block or character device, a directory, a FIFO, a
	// socket or a symbolic link (-EINVAL: the rename would replace the node or the link itself,
	// not write into what it names). An existing regular out is refused without force (-EEXIST);
	// with force it is opened and locked for the whole restore with the lock a service or a
	// backup holds on a disk image it uses (flock, exclusive), and refused when another holds
	// it (-EBUSY, "in use by a running service or backup"). A name that appears, or changes to
	// another file, while the restore runs is not replaced (-EEXIST, -EAGAIN).
	int restore(uint32_t number, const std::string &out, bool force, std::string *err);
	int restore(uint32_t number, const std::string &out, const restore_options &opt, std::string *err);
	// The checks of restore, without writing an image.
	int verify(uint32_t number, std::string *err);

private:
	repository() = default;
	int write_index(const std::vector<point> &points, bool *renamed, std::string *err);
	int commit(point p, pending_files *pf, point *out, std::string *err);
	int check_chain(uint32_t number, int out_fd, const restore_options *opt, std::string *err);
	int refuse_out(const std::string &out, bool force, int *held_fd, std::string *err);

	std::string dir_;
	int dir_fd_ = -1;
	int lock_fd_ = -1;
	std::vector<point> points_;
};

// Why a restore must not rename an image onto out, whose lstat mode is mode: empty for a regular
// file; for every other kind of node (a device, a directory, a FIFO, a socket, a link) the
// sentence that says why it is refused.
std::string not_replaceable(const std::string &out, mode_t mode);

} // namespace repo
