// What keeps tavctl's own commands from losing data by mistake: outputs checked against inputs
// and each other by file identity, written under temporary names and renamed into place, the
// source image locked while in use, and SIGINT and SIGTERM turned into a stop request that the
// job polls instead of a death in the middle of a write.
//
// Host files and host threads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavctl {

// ------------------------------------------------------------ stop requests

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// starts a thread that waits for them and records the first. Call once, first thing in main,
// before any other thread exists. Programs it runs later (e2fsck) inherit the mask: a stop
// request waits for them to end.
void start_signal_watch();
// 0, or the first of SIGINT and SIGTERM received since start_signal_watch. Any thread.
int stop_signal();
// For tests: as if signal sig had been received (0 clears).
void set_stop_signal(int sig);

// ------------------------------------------------------------ file identity

struct named_path {
	std::string what; // "the full backup", as messages name it
	std::string path;
};

// Empty when no output is the same file as an input or as another output; otherwise one line
// saying which two. Existing files are compared by device and inode (after following symbolic
// links, so links of every kind are seen through); an output that does not exist yet by its
// resolved directory and name, against the resolved paths of the others.
std::string same_file_conflict(const std::vector<named_path> &inputs, const std::vector<named_path> &outputs);
// Empty, or a line naming the first output that exists ("... exists; give --force to replace
// it"). With force, only outputs that exist and are not regular files are refused.
std::string existing_output(const std::vector<named_path> &outputs, bool force);

// ------------------------------------------------------------ outputs written whole or not at all

// A file written under a temporary name (".<name>.tmp-XXXXXX" beside the final one, mode 0600)
// and renamed into place by commit. Removed when destroyed uncommitted.
class staged_file {
public:
	staged_file() = default;
	~staged_file();
	staged_file(const staged_file &) = delete;
	staged_file &operator=(const staged_file &) = delete;

	// Makes the temporary file. 0, or -errno with *err.
	int create(const std::string &final_path, std::string *err);
	const std::string &temp() const { return temp_; }
	const std::string &final_path() const { return final_; }
	// fsync, rename over the final name (without replace: refused when the final name appeared
	// meanwhile) and fsync of the directory. 0, or -errno with *err (the temporary is removed).
	int commit(bool replace, std::string *err);
	void discard();
	bool committed() const { return committed_; }

private:
	std::string final_, temp_;
	bool committed_ = false;
};

// ------------------------------------------------------------ the source image

// The lock that marks a disk image in use, one for every program that serves, reads for a
// backup or replaces an image: flock(LOCK_EX | LOCK_NB) on an open descriptor of the image file.
// tavd holds it on every image it serves for as long as it serves it, an in-run `backup --image`
// on its source (image_lock below), and `restore --force` on the file it replaces until the
// rename (the repository library makes the same call). A rename or unlink does not drop it, so
// whoever holds it keeps the inode it locked. The lock belongs to the open file description: it
// lasts while fd or a dup of it is open, and it conflicts with the same lock through any other
// open of the same file (by another name or hard link too), in this process or another.
// 0, -EWOULDBLOCK when another open of the file holds it, or another -errno. Never waits.
int lock_image_exclusive(int fd);

// Holds lock_image_exclusive on a file for its life.
class image_lock {
public:
	image_lock() = default;
	~image_lock();
	image_lock(const image_lock &) = delete;
	image_lock &operator=(const image_lock &) = delete;
	// 0, -EWOULDBLOCK when another holds it, or -errno; *err says which.
	int take(const std::string &path, std::string *err);

private:
	int fd_ = -1;
};

// The size an ext4 image must have by its superblock (blocks_count * block size), read at offset
// 1024 of the file. 0, or -errno / -EINVAL (no ext4 superblock) with *err.
int ext4_superblock_bytes(const std::string &image, uint64_t *bytes, std::string *err);

} // namespace tavctl
