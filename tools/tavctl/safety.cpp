/*
 * Guards the files that commands read and write. Paths are reduced to a file identity, so that
 * clashes between inputs and outputs are found before anything is written. Outputs go to a
 * temporary file that commit flushes and renames, or discard unlinks, and an exclusive lock marks
 * an image in use. SIGINT and SIGTERM are taken by one waiting thread that stores the first in an
 * atomic, which other threads poll. A small reader of the ext4 superblock gives the size a
 * filesystem claims.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/tavctl/safety.h"

namespace tavctl {

namespace {

std::atomic<int> g_stop_signal{0};

std::string errtext(int e)
{
	// Takes errno values of either sign, since callers hold both e and -errno.
	return strerror(e < 0 ? -e : e);
}

std::string dir_of(const std::string &p)
{
	// "a.img" gives ".", "/a.img" gives "/" and "x/a.img" gives "x".
	const size_t s = p.rfind('/');
	if (s == std::string::npos)
		return ".";
	return s == 0 ? "/" : p.substr(0, s);
}

std::string name_of(const std::string &p)
{
	const size_t s = p.rfind('/');
	return s == std::string::npos ? p : p.substr(s + 1);
}

std::string real_path(const std::string &p)
{
	char buf[PATH_MAX];
	return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Identity of a file that may not exist yet: device and inode when it does, the resolved path
// otherwise.
struct file_key {
	bool exists = false;
	dev_t dev = 0;
	ino_t ino = 0;
	std::string where; // the resolved path; empty when it cannot be resolved
};

// A path that does not exist (yet): its resolved directory and its name. A dangling symbolic
// link resolves to where it points, since writing through it creates that file.
file_key key_of(const std::string &path)
{
	file_key k;
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		k.exists = true;
		k.dev = st.st_dev;
		k.ino = st.st_ino;
		k.where = real_path(path);
		return k;
	}
	std::string p = path;
	// Follows links by hand, as realpath fails when the final target is missing. The limit of 40
	// ends a loop of links. A relative target counts from the directory of its link: /d/l pointing
	// to ../x.img becomes /d/../x.img, and with /d a plain directory the key is /x.img.
	for (int hops = 0; hops < 40 && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode); hops++) {
		char target[PATH_MAX];
		ssize_t n = readlink(p.c_str(), target, sizeof(target) - 1);
		if (n <= 0)
			break;
		// readlink does not end the text with a zero, which is why one byte of the buffer was held
		// back.
		target[n] = 0;
		p = target[0] == '/' ? std::string(target) : dir_of(p) + "/" + target;
	}
	// The directory itself must exist; if it does not, where stays empty and the key matches
	// nothing by path.
	const std::string dir = real_path(dir_of(p));
	if (!dir.empty())
		k.where = (dir == "/" ? "" : dir) + "/" + name_of(p);
	return k;
}

bool same(const file_key &a, const file_key &b)
{
	// Device and inode see through hard links, which paths cannot. As soon as one side does not
	// exist, only the resolved paths can be compared.
	if (a.exists && b.exists)
		return a.dev == b.dev && a.ino == b.ino;
	return !a.where.empty() && a.where == b.where;
}

int fsync_path(const std::string &path, int flags)
{
	// A new descriptor is enough: fsync flushes the file's data whichever descriptor wrote it.
	int fd = open(path.c_str(), flags | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	int rc = fsync(fd) ? -errno : 0;
	close(fd);
	return rc;
}

} // namespace

// ------------------------------------------------------------ stop requests

void start_signal_watch()
{
	static std::once_flag once;
	std::call_once(once, [] {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGINT);
		sigaddset(&set, SIGTERM);
		// Must come before the thread starts, so that the thread inherits the mask. sigwait needs
		// the signals blocked, or their default action could end the process.
		pthread_sigmask(SIG_BLOCK, &set, nullptr);
		// The thread lives as long as the process: it holds nothing to clean up.
		std::thread([set] {
			for (;;) {
				int sig = 0;
				if (sigwait(&set, &sig) != 0)
					continue;
				// Set back to 0 on each turn, because a failed exchange writes the current value
				// into it. The exchange succeeds only while no signal is recorded, so a later one
				// does not replace the first.
				int none = 0;
				g_stop_signal.compare_exchange_strong(none, sig);
			}
		}).detach();
	});
}

int stop_signal()
{
	return g_stop_signal.load();
}

void set_stop_signal(int sig)
{
	g_stop_signal.store(sig);
}

// ------------------------------------------------------------ file identity

std::string same_file_conflict(const std::vector<named_path> &inputs, const std::vector<named_path> &outputs)
{
	std::vector<file_key> in, out;
	for (auto &p : inputs)
		in.push_back(key_of(p.path));
	for (auto &p : outputs)
		out.push_back(key_of(p.path));
	for (size_t o = 0; o < outputs.size(); o++) {
		for (size_t i = 0; i < inputs.size(); i++)
			if (same(out[o], in[i]))
				return outputs[o].what + " " + outputs[o].path + " is the same file as " + inputs[i].what +
				       " " + inputs[i].path + ": it would be destroyed";
		// Only earlier outputs are compared, so each pair is tested once and an output never meets
		// itself.
		for (size_t e = 0; e < o; e++)
			if (same(out[o], out[e]))
				return outputs[o].what + " " + outputs[o].path + " is the same file as " + outputs[e].what +
				       " " + outputs[e].path;
	}
	return {};
}

std::string existing_output(const std::vector<named_path> &outputs, bool force)
{
	for (auto &o : outputs) {
		struct stat st;
		// lstat counts a dangling link as existing. The stat below follows links, so with force a
		// link to a regular file is accepted and a dangling one is refused.
		if (lstat(o.path.c_str(), &st) != 0)
			continue;
		if (!force)
			return o.what + " " + o.path + " exists; give --force to replace it";
		struct stat t;
		if (stat(o.path.c_str(), &t) != 0 || !S_ISREG(t.st_mode))
			return o.what + " " + o.path + " exists and is not a regular file";
	}
	return {};
}

// ------------------------------------------------------------ staged files

staged_file::~staged_file()
{
	discard();
}

int staged_file::create(const std::string &final_path, std::string *err)
{
	// Reusing the object drops a temporary file that was not committed.
	discard();
	final_ = final_path;
	committed_ = false;
	// In the same directory as the final file, hence normally on the same filesystem, which rename
	// requires. "img/a" gives "img/.a.tmp-XXXXXX", and mkostemp fills in the X's in place.
	std::string tmpl = dir_of(final_path) + "/." + name_of(final_path) + ".tmp-XXXXXX";
	int fd = mkostemp(tmpl.data(), O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		*err = "creating a temporary file beside " + final_path + ": " + errtext(e);
		return -e;
	}
	close(fd);
	temp_ = tmpl;
	return 0;
}

int staged_file::commit(bool replace, std::string *err)
{
	if (temp_.empty()) {
		*err = "nothing to commit for " + final_;
		return -EINVAL;
	}
	// The data has to reach the disk before the rename; otherwise a crash could leave the final
	// name on a file with incomplete contents.
	int rc = fsync_path(temp_, O_RDONLY);
	if (rc) {
		*err = "fsync " + temp_ + ": " + errtext(rc);
		discard();
		return rc;
	}
	rc = 0;
	if (!replace) {
		// Fails with -EEXIST if the final name is taken, testing and renaming in one step.
		if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
			rc = -errno;
			// A filesystem without the flag: the name was checked free when the command began.
			if (rc == -EINVAL || rc == -ENOSYS)
				rc = rename(temp_.c_str(), final_.c_str()) ? -errno : 0;
		}
	} else if (rename(temp_.c_str(), final_.c_str()) != 0) {
		rc = -errno;
	}
	if (rc) {
		*err = "renaming " + temp_ + " to " + final_ + ": " + errtext(rc) +
		       (rc == -EEXIST ? " (it appeared while the backup ran)" : "");
		discard();
		return rc;
	}
	// From here the file is under its final name. The temporary name is cleared so that discard
	// has nothing to unlink, and a failure to flush the directory returns an error but leaves the
	// file in place, with committed_ true.
	temp_.clear();
	committed_ = true;
	rc = fsync_path(dir_of(final_), O_RDONLY | O_DIRECTORY);
	if (rc) {
		*err = "fsync of the directory of " + final_ + ": " + errtext(rc);
		return rc;
	}
	return 0;
}

void staged_file::discard()
{
	if (!temp_.empty())
		unlink(temp_.c_str());
	temp_.clear();
}

// ------------------------------------------------------------ the source image

int lock_image_exclusive(int fd)
{
	while (flock(fd, LOCK_EX | LOCK_NB) != 0)
		if (errno != EINTR)
			return -errno;
	return 0;
}

image_lock::~image_lock()
{
	if (fd_ >= 0)
		close(fd_);
}

int image_lock::take(const std::string &path, std::string *err)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		*err = "open " + path + ": " + errtext(e);
		return -e;
	}
	// The new file is locked before the old one is let go, so a failed take keeps the lock already
	// held. Taking the same file twice fails with -EWOULDBLOCK, because the second open conflicts
	// with the first.
	if (int rc = lock_image_exclusive(fd)) {
		close(fd);
		*err = rc == -EWOULDBLOCK ? "the image " + path + " is in use by a running service or backup (it is locked)"
					  : "locking " + path + ": " + errtext(rc);
		return rc;
	}
	if (fd_ >= 0)
		close(fd_);
	fd_ = fd;
	return 0;
}

int ext4_superblock_bytes(const std::string &image, uint64_t *bytes, std::string *err)
{
	int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		*err = "open " + image + ": " + errtext(e);
		return -e;
	}
	unsigned char sb[1024];
	ssize_t n = pread(fd, sb, sizeof(sb), 1024);
	close(fd);
	auto le32 = [&](size_t off) {
		// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
		// by 24 would not fit a signed int.
		return (uint32_t)sb[off] | (uint32_t)sb[off + 1] << 8 | (uint32_t)sb[off + 2] << 16 |
		       (uint32_t)sb[off + 3] << 24;
	};
	// The magic is little-endian, 0x53 then 0xEF. A file too short to hold the whole superblock is
	// refused here too, before the other fields are used.
	if (n != (ssize_t)sizeof(sb) || (sb[0x38] | sb[0x39] << 8) != 0xEF53) {
		*err = image + " holds no ext4 superblock";
		return -EINVAL;
	}
	// The block size is 1024 shifted left by this value, so 2 means 4096 and the limit of 6 means
	// 65536. The check also keeps the shift below in range.
	const uint32_t log_block = le32(0x18);
	if (log_block > 6) {
		*err = image + ": a block size of 2^" + std::to_string(10 + log_block) + " is no ext4's";
		return -EINVAL;
	}
	// The low 32 bits of the block count; the high ones are added only when the feature bit says
	// they are in use. 16384 blocks with log_block 2 give 16384 << 12 = 67108864 bytes, or 64 MiB.
	uint64_t blocks = le32(0x04);
	const bool is64 = le32(0x60) & 0x80; // INCOMPAT_64BIT: the high half of the count is in use
	if (is64)
		blocks |= (uint64_t)le32(0x150) << 32;
	*bytes = blocks << (10 + log_block);
	return 0;
}

} // namespace tavctl
