/*
 * Keeps a locked directory of backup points, each either a full image with chunk checksums or an
 * incremental on top of a parent, and checks them or rebuilds an image from them. Adding a point
 * writes temporary files, syncs them, renames them, and last replaces the index; until that rename
 * the point does not exist, and pending_files removes what was written. Opening takes the lock,
 * loads the index into points_ and clears leftovers of interrupted runs. Verify and restore share
 * check_chain, which walks from the full base through the incrementals; restore adds the checks on
 * the output name and the final rename.
 */
#include "tools/repo/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "tools/repo/format.h"

namespace repo {

namespace {

// Blocks of zeros this large are left as holes in the files written.
constexpr size_t hole_granule = 4096;

// Owns one descriptor and closes it when it goes out of scope, which is what lets the functions
// below return early on an error. It cannot be copied, since two owners would close the same
// number twice.
struct unique_fd {
	int fd = -1;
	unique_fd() = default;
	explicit unique_fd(int f) : fd(f) {}
	~unique_fd() { reset(); }
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	void reset(int f = -1)
	{
		if (fd >= 0)
			::close(fd);
		fd = f;
	}
	// Gives the descriptor up without closing it. Used where the caller must see the result of
	// close itself, or where the descriptor outlives the scope.
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};

// Returns rc unchanged so that a failing path can be written as one return statement. err may be
// null when the caller wants just the code.
int set_err(std::string *err, int rc, const std::string &what)
{
	if (err)
		*err = what;
	return rc;
}

// For failed system calls. The default for e is evaluated at each call, so it picks up errno
// there; callers holding a -errno result from a helper pass the positive code instead.
int sys_err(std::string *err, const std::string &what, int e = errno)
{
	return set_err(err, -e, what + ": " + strerror(e));
}

// For repository contents that are wrong, as opposed to a call that failed: the code is -EBADMSG,
// the one the parsers in format.h use too.
int damaged(std::string *err, const std::string &what)
{
	return set_err(err, -EBADMSG, what);
}

// Writes all n bytes at off or fails. pwrite may store fewer bytes than asked, so the pointer, the
// remaining count and the offset move on together; the descriptor's own file position is neither
// used nor changed.
int write_all(int fd, const void *buf, size_t n, uint64_t off)
{
	const auto *p = (const uint8_t *)buf;
	while (n) {
		ssize_t w = pwrite(fd, p, n, (off_t)off);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		p += w, n -= (size_t)w, off += (uint64_t)w;
	}
	return 0;
}

// The bytes read (fewer only at the end of the file), or -errno.
ssize_t read_all(int fd, void *buf, size_t n, uint64_t off)
{
	auto *p = (uint8_t *)buf;
	size_t got = 0;
	while (got < n) {
		ssize_t r = pread(fd, p + got, n - got, (off_t)(off + got));
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		// End of file is not an error here: the short count goes back, and callers that need all n
		// bytes compare it themselves.
		if (r == 0)
			break;
		got += (size_t)r;
	}
	return (ssize_t)got;
}

bool all_zero(const uint8_t *p, size_t n)
{
	// If the first byte is zero and each byte equals the one after it, all are zero; comparing the
	// buffer with itself shifted by one tests exactly that. The n == 0 case comes first because
	// p[0] may not be read then.
	return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Writes buf (the bytes of the file at off) leaving the all-zero granules out, so a file that was
// truncated to its size beforehand keeps holes there. The bytes written, or -errno.
int64_t write_sparse(int fd, const uint8_t *buf, size_t n, uint64_t off)
{
	int64_t written = 0;
	size_t i = 0;
	while (i < n) {
		// The last granule may be short: n = 10000 is looked at as 4096, 4096 and 1808 bytes.
		size_t g = std::min(hole_granule, n - i);
		if (all_zero(buf + i, g)) {
			i += g;
			continue;
		}
		// Extends the run over all following granules that hold data, so neighbours go out in one
		// write. With data, zeros, data in 12288 bytes there are two writes of 4096 and the result
		// is 8192.
		size_t j = i + g;
		while (j < n) {
			size_t h = std::min(hole_granule, n - j);
			if (all_zero(buf + j, h))
				break;
			j += h;
		}
		int rc = write_all(fd, buf + i, j - i, off + i);
		if (rc)
			return rc;
		written += (int64_t)(j - i);
		i = j;
	}
	return written;
}

// Sorted, merged, inside the device; false when a range reaches past its end.
bool normalise(std::vector<range> in, uint64_t device_bytes, std::vector<range> *out)
{
	out->clear();
	// Comparing the length with the space left after offset avoids the sum offset + length, which
	// could wrap around for huge values and pass the check.
	for (const range &r : in)
		if (r.offset > device_bytes || r.length > device_bytes - r.offset)
			return false;
	std::sort(in.begin(), in.end(), [](const range &a, const range &b) { return a.offset < b.offset; });
	for (const range &r : in) {
		if (r.length == 0)
			continue;
		// Ranges that merely touch are merged too: {0, 4096} and {4096, 4096} become {0, 8192}.
		// The max keeps a range that lies inside the previous one from shortening it: {0, 10} then
		// {4, 2} stays {0, 10}.
		if (!out->empty() && r.offset <= out->back().offset + out->back().length) {
			range &b = out->back();
			b.length = std::max(b.offset + b.length, r.offset + r.length) - b.offset;
		} else {
			out->push_back(r);
		}
	}
	return true;
}

int call_read(const read_fn &read, uint64_t off, void *buf, size_t len, std::string *err)
{
	int rc = read(off, buf, len);
	if (rc == 0)
		return 0;
	// A read_fn reports failure as -errno; a positive result is turned into -EIO so that callers
	// get a negative code for every failure.
	if (rc > 0)
		rc = -EIO;
	return set_err(err, rc,
		       "reading the device at " + std::to_string(off) + " (" + std::to_string(len) +
			       " bytes): " + strerror(-rc));
}

} // namespace

// The files a point is being written as: removed again, under their temporary or their final
// names, unless the point was published.
struct pending_files {
	int dir_fd;
	std::vector<std::string> temps, finals;
	bool published = false;
	~pending_files()
	{
		if (published)
			return;
		// Temporary names first, then names already renamed. The unlink results are ignored: this
		// runs on a path that already reports an error, and opening the repository again clears
		// whatever is left.
		for (const std::string &n : temps)
			unlinkat(dir_fd, n.c_str(), 0);
		for (const std::string &n : finals)
			unlinkat(dir_fd, n.c_str(), 0);
		// Makes the removal of final names durable. Temporary names need no sync, as the next open
		// deletes them by their prefix.
		if (!finals.empty())
			fsync(dir_fd);
	}
};

namespace {

// Returns the open descriptor, or a negative code. O_TRUNC empties a file left under the same
// temporary name, and O_NOFOLLOW refuses a symbolic link there. The name is registered with pf
// once the file exists, so a failed create leaves nothing to remove.
int create_temp(int dir_fd, const std::string &final_name, pending_files *pf, std::string *err)
{
	const std::string name = std::string(temp_prefix) + final_name;
	int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return sys_err(err, "creating " + name);
	pf->temps.push_back(name);
	return fd;
}

// fsyncs and closes fd, renames the temporary file to its final name.
int publish(int dir_fd, unique_fd &fd, const std::string &final_name, pending_files *pf, std::string *err)
{
	const std::string name = std::string(temp_prefix) + final_name;
	// The data must be on disk before the rename: otherwise a crash could leave the final name on
	// a file whose contents were lost.
	if (fsync(fd.fd) < 0)
		return sys_err(err, "fsync of " + name);
	// Released before closing, so the destructor does not close the number a second time, and a
	// late write error reported by close is still seen.
	if (::close(fd.release()) < 0)
		return sys_err(err, "closing " + name);
	if (renameat(dir_fd, name.c_str(), dir_fd, final_name.c_str()) < 0)
		return sys_err(err, "renaming " + name + " to " + final_name);
	// From here the file has to be removed under its final name, so it moves from one list to the
	// other. The name must have been registered by create_temp with the same final_name and pf.
	pf->temps.erase(std::find(pf->temps.begin(), pf->temps.end(), name));
	pf->finals.push_back(final_name);
	return 0;
}

// Reads a regular file of the repository whole; sizes above max are refused unread.
int read_small_file(int dir_fd, const std::string &name, uint64_t max, std::vector<uint8_t> *out, std::string *err)
{
	unique_fd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (fd.fd < 0) {
		// A missing file counts as damage, because callers ask for names that the repository
		// should hold. ELOOP is what O_NOFOLLOW gives for a symbolic link.
		if (errno == ENOENT)
			return damaged(err, name + " is missing");
		if (errno == ELOOP)
			return damaged(err, name + " is not a regular file");
		return sys_err(err, "opening " + name);
	}
	struct stat st;
	if (fstat(fd.fd, &st) < 0)
		return sys_err(err, "stat of " + name);
	if (!S_ISREG(st.st_mode))
		return damaged(err, name + " is not a regular file");
	// Checked before the buffer is sized, so an oversized file cannot cause a huge allocation.
	if ((uint64_t)st.st_size > max)
		return damaged(err, name + " is too large (" + std::to_string(st.st_size) + " bytes)");
	out->resize((size_t)st.st_size);
	ssize_t got = read_all(fd.fd, out->data(), out->size(), 0);
	if (got < 0)
		return sys_err(err, "reading " + name, (int)-got);
	// Shrinks the buffer to what was read, should the file have become shorter since fstat; the
	// parser then sees the real length.
	out->resize((size_t)got);
	return 0;
}

// Opens a data file of the repository: a regular file, not followed through a link.
int open_data(int dir_fd, const std::string &name, unique_fd *fd, struct stat *st, std::string *err)
{
	fd->reset(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (fd->fd < 0) {
		if (errno == ENOENT)
			return damaged(err, name + " is missing");
		if (errno == ELOOP)
			return damaged(err, name + " is not a regular file");
		return sys_err(err, "opening " + name);
	}
	if (fstat(fd->fd, st) < 0)
		return sys_err(err, "stat of " + name);
	if (!S_ISREG(st->st_mode))
		return damaged(err, name + " is not a regular file");
	return 0;
}

// A name an earlier run gave a point's file ("000012.incr").
bool is_point_file_name(const char *n)
{
	size_t len = strlen(n), digits = 0;
	while (digits < len && n[digits] >= '0' && n[digits] <= '9')
		digits++;
	// Six digits or more, so "000012.incr" and "1234567.full" match while "12.full" does not. The
	// suffix must then match to the last character.
	if (digits < 6)
		return false;
	const char *suffix = n + digits;
	return !strcmp(suffix, ".full") || !strcmp(suffix, ".sums") || !strcmp(suffix, ".incr");
}

std::string dirname_of(const std::string &path)
{
	// "disk.img" gives ".", "/disk.img" gives "/" and "images/disk.img" gives "images", so the
	// result can be opened as a directory in each case.
	size_t slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

std::string basename_of(const std::string &path)
{
	// A path ending in a slash gives an empty name, which restore refuses.
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::unique_ptr<repository> repository::open(const std::string &dir, bool create, std::string *err)
{
	int code = 0;
	return open(dir, create, err, &code);
}

// Returns null on failure, with the message in err and the negative code in code (0 on success).
// The order matters: the lock is held before the index is read and before leftovers are deleted,
// so neither can meet the half-done work of another process.
std::unique_ptr<repository> repository::open(const std::string &dir, bool create, std::string *err, int *code)
{
	auto fail = [&](int rc) -> std::unique_ptr<repository> {
		if (code)
			*code = rc;
		return nullptr;
	};
	if (code)
		*code = 0;
	if (create) {
		std::error_code ec;
		std::filesystem::create_directories(dir, ec);
		if (ec)
			return fail(set_err(err, -ec.value(), "creating repository " + dir + ": " + ec.message()));
	}
	// From here an early return destroys r, and its destructor closes the descriptors opened so
	// far, which also gives up the lock.
	std::unique_ptr<repository> r(new repository);
	r->dir_ = dir;
	r->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (r->dir_fd_ < 0)
		return fail(sys_err(err, "opening repository " + dir));
	struct stat st;
	// Tested before the lock file is made, so that naming the wrong directory without create
	// leaves no lock file in it.
	if (!create && fstatat(r->dir_fd_, index_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
		return fail(set_err(err, -ENOENT, dir + " is not a repository (it has no " + index_name + ")"));

	r->lock_fd_ = openat(r->dir_fd_, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (r->lock_fd_ < 0)
		return fail(sys_err(err, "opening the lock of repository " + dir));
	// LOCK_NB makes a second user fail at once with -EBUSY instead of waiting for a backup that
	// may run for hours.
	if (flock(r->lock_fd_, LOCK_EX | LOCK_NB) < 0) {
		if (errno == EWOULDBLOCK)
			return fail(set_err(err, -EBUSY, "repository " + dir + " is in use by another backup or restore"));
		return fail(sys_err(err, "locking repository " + dir));
	}

	std::string why;
	int rc;
	if (fstatat(r->dir_fd_, index_name, &st, AT_SYMLINK_NOFOLLOW) < 0 && errno == ENOENT) {
		// Only with create: without it the index was there before the lock was taken, and
		// nobody removes an index.
		bool renamed = false;
		if ((rc = r->write_index({}, &renamed, &why)))
			return fail(set_err(err, rc, "creating the index of " + dir + ": " + why));
	} else {
		std::vector<uint8_t> text;
		if ((rc = read_small_file(r->dir_fd_, index_name, max_index_bytes, &text, &why)))
			return fail(set_err(err, rc, "repository " + dir + ": " + why));
		if ((rc = parse_index(text, &r->points_, &why)))
			return fail(set_err(err, rc, "repository " + dir + ": " + why));
	}

	// What an interrupted run left: temporary files, and files renamed into place whose index
	// was never written. Neither is part of any point.
	std::set<std::string> named;
	// Everything the index refers to. A file with a point-like name outside this set belongs to a
	// point that was not committed.
	for (const point &p : r->points_) {
		named.insert(p.file);
		if (!p.sums.empty())
			named.insert(p.sums);
	}
	// closedir closes the descriptor it was given, so the scan works on a duplicate and dir_fd_
	// stays open.
	int scan_fd = dup(r->dir_fd_);
	DIR *d = scan_fd >= 0 ? fdopendir(scan_fd) : nullptr;
	if (!d) {
		if (scan_fd >= 0)
			::close(scan_fd);
		return fail(sys_err(err, "listing repository " + dir));
	}
	// A duplicate shares its read position with dir_fd_, so without the rewind the listing could
	// start where an earlier one ended.
	rewinddir(d);
	std::vector<std::string> leftovers;
	// Names are collected first and removed after the scan, since deleting entries during readdir
	// may affect what it returns.
	while (struct dirent *e = readdir(d)) {
		if (!strncmp(e->d_name, temp_prefix, strlen(temp_prefix)) ||
		    (is_point_file_name(e->d_name) && !named.count(e->d_name)))
			leftovers.push_back(e->d_name);
	}
	closedir(d);
	for (const std::string &n : leftovers)
		unlinkat(r->dir_fd_, n.c_str(), 0);
	if (!leftovers.empty())
		fsync(r->dir_fd_);
	return r;
}

repository::~repository()
{
	// Closing the lock's descriptor releases the lock.
	if (lock_fd_ >= 0)
		::close(lock_fd_);
	if (dir_fd_ >= 0)
		::close(dir_fd_);
}

// A binary search, which needs points_ in ascending order of number; new points keep that order by
// taking the last number plus one. The pointer leads into points_, so a successful add, which
// replaces the vector, invalidates it.
const point *repository::find(uint32_t number) const
{
	auto it = std::lower_bound(points_.begin(), points_.end(), number,
				   [](const point &p, uint32_t n) { return p.number < n; });
	return it != points_.end() && it->number == number ? &*it : nullptr;
}

const point *repository::last_of(const std::string &device) const
{
	// Searched from the back, so the first match is the device's latest point. Null when the
	// device has none.
	for (auto it = points_.rbegin(); it != points_.rend(); ++it)
		if (it->info.device == device)
			return &*it;
	return nullptr;
}

const point *repository::newest() const
{
	return points_.empty() ? nullptr : &points_.back();
}

// The points needed to rebuild number, base first. With 1 full, 2 on 1 and 3 on 2, chain(3)
// collects 3, 2, 1 and returns 1, 2, 3. An unknown number or a parent that is not found gives an
// empty vector.
std::vector<uint32_t> repository::chain(uint32_t number) const
{
	std::vector<uint32_t> c;
	// Parents are earlier points (the index parser sees to it), so the walk ends.
	for (const point *p = find(number); p; p = p->kind == "full" ? nullptr : find(p->parent)) {
		c.push_back(p->number);
		if (p->kind == "full") {
			std::reverse(c.begin(), c.end());
			return c;
		}
	}
	return {};
}

// Replaces the index as a whole with one holding points; points_ is not touched. *renamed tells
// the caller which side of the switch a failure lies on: when false the old index is still in
// force, when true the new one is, even if the result is an error.
int repository::write_index(const std::vector<point> &points, bool *renamed, std::string *err)
{
	*renamed = false;
	// Separate from the pending_files of the point being added, so a failure here removes the
	// temporary index and leaves the point's files to their own owner.
	pending_files pf{dir_fd_};
	const std::string text = encode_index(points);
	int fd0 = create_temp(dir_fd_, index_name, &pf, err);
	if (fd0 < 0)
		return fd0;
	unique_fd fd(fd0);
	int rc = write_all(fd.fd, text.data(), text.size(), 0);
	if (rc)
		return sys_err(err, std::string("writing the index"), -rc);
	if ((rc = publish(dir_fd_, fd, index_name, &pf, err)))
		return rc;
	// The index replaced the one before; nothing to remove on a later failure.
	pf.published = true;
	*renamed = true;
	if (fsync(dir_fd_) < 0)
		return sys_err(err, "fsync of repository " + dir_);
	return 0;
}

// Stores a whole image. Only the ranges in used are read from the device, everything else is
// stored as zeros; a null used means the whole device. Both files are published and synced before
// commit writes the index, and any earlier return lets pf remove them.
int repository::add_full(const point_info &info, const read_fn &read, const std::vector<range> *used, point *out,
			 std::string *err)
{
	int rc = check_point_info(info, err);
	if (rc)
		return rc;
	if (!points_.empty() && points_.back().number == UINT32_MAX)
		return set_err(err, -EOVERFLOW, "repository " + dir_ + " has no point number left");
	// Numbers follow the last point, whatever its device, so they rise through the whole
	// repository. The test above keeps this sum from wrapping to 0.
	const uint32_t number = points_.empty() ? 1 : points_.back().number + 1;
	const uint64_t dev = info.device_bytes;
	std::vector<range> want;
	if (!normalise(used ? *used : std::vector<range>{{0, dev}}, dev, &want))
		return set_err(err, -EINVAL, "a used range lies outside the device");

	point p;
	p.number = number;
	p.kind = "full";
	p.file = full_file_name(number);
	p.sums = sums_file_name(number);
	p.info = info;

	pending_files pf{dir_fd_};
	rc = create_temp(dir_fd_, p.file, &pf, err);
	if (rc < 0)
		return rc;
	unique_fd img(rc);
	// Gives the file its full size first, so the granules write_sparse leaves out read back as
	// zeros, including those at the very end.
	if (ftruncate(img.fd, (off_t)dev) < 0)
		return sys_err(err, "sizing " + p.file);

	sums_record s;
	s.number = number;
	s.chunk_bytes = chunk_bytes;
	s.device_bytes = dev;
	std::vector<uint8_t> buf(chunk_bytes);
	size_t next = 0; // the first range of want that may reach into the chunk
	for (uint64_t cs = 0; cs < dev; cs += chunk_bytes) {
		const uint64_t ce = std::min<uint64_t>(dev, cs + chunk_bytes);
		// Gaps between ranges must be zero in the buffer: the checksum covers the whole chunk, and
		// verification later reads those bytes back from the file as zeros.
		memset(buf.data(), 0, buf.size());
		for (size_t i = next; i < want.size() && want[i].offset < ce; i++) {
			// The part of the range inside this chunk. A range of 1048576 bytes at 524288 is read
			// as 524288..1048576 in chunk 0 and as 1048576..1572864 in chunk 1.
			const uint64_t a = std::max(cs, want[i].offset);
			const uint64_t b = std::min(ce, want[i].offset + want[i].length);
			if (a >= b)
				continue;
			if ((rc = call_read(read, a, buf.data() + (a - cs), (size_t)(b - a), err)))
				return rc;
			p.bytes_read += b - a;
		}
		// Passes over ranges that end within this chunk. One that reaches further, like the
		// example at chunk 0, stays for the next round, so the scan does not restart from the
		// first range each time.
		while (next < want.size() && want[next].offset + want[next].length <= ce)
			next++;
		// The last chunk is hashed at its real length, not padded to chunk_bytes.
		s.sums.push_back(XXH3_64bits(buf.data(), (size_t)(ce - cs)));
		int64_t w = write_sparse(img.fd, buf.data(), (size_t)(ce - cs), cs);
		if (w < 0)
			return sys_err(err, "writing " + p.file, (int)-w);
		// Counts what was really written, so zeros left as holes make this smaller than
		// bytes_read.
		p.bytes_stored += (uint64_t)w;
	}

	rc = create_temp(dir_fd_, p.sums, &pf, err);
	if (rc < 0)
		return rc;
	unique_fd sf(rc);
	const std::vector<uint8_t> sb = encode_sums(s);
	if ((rc = write_all(sf.fd, sb.data(), sb.size(), 0)))
		return sys_err(err, "writing " + p.sums, -rc);
	// Computed after bytes_read, bytes_stored and the other fields are final: the identity covers
	// them, and a later change would make check_chain report a mismatch.
	p.identity = full_identity(p, s.sums);

	if ((rc = publish(dir_fd_, img, p.file, &pf, err)) || (rc = publish(dir_fd_, sf, p.sums, &pf, err)))
		return rc;
	// The new names must be durable before an index that refers to them is, or a crash could leave
	// a point whose files are gone.
	if (fsync(dir_fd_) < 0)
		return sys_err(err, "fsync of repository " + dir_);
	return commit(std::move(p), &pf, out, err);
}

// Stores the changed ranges relative to parent, which may be any point of the same device and
// size, not just the newest. An empty changed list is accepted and gives a header without ranges
// or data.
int repository::add_incremental(const point_info &info, uint32_t parent, const std::vector<range> &changed,
				const read_fn &read, point *out, std::string *err)
{
	int rc = check_point_info(info, err);
	if (rc)
		return rc;
	const point *par = find(parent);
	if (!par)
		return set_err(err, -ENOENT, "repository " + dir_ + " has no point " + std::to_string(parent));
	if (par->info.device != info.device || par->info.device_bytes != info.device_bytes)
		return set_err(err, -EINVAL,
			       "point " + std::to_string(parent) + " is of " + par->info.device + " with " +
				       std::to_string(par->info.device_bytes) + " bytes, not of " + info.device + " with " +
				       std::to_string(info.device_bytes));
	// points_ cannot be empty here, since the parent was found in it.
	if (points_.back().number == UINT32_MAX)
		return set_err(err, -EOVERFLOW, "repository " + dir_ + " has no point number left");
	const uint32_t number = points_.back().number + 1;
	std::vector<range> want;
	// Sorting, merging and dropping empty ranges also gives the form the header asks for:
	// ascending, disjoint and non-empty.
	if (!normalise(changed, info.device_bytes, &want))
		return set_err(err, -EINVAL, "a changed range lies outside the device");
	if (want.size() > max_incremental_ranges)
		return set_err(err, -E2BIG, "too many changed ranges");

	point p;
	p.number = number;
	p.kind = "incremental";
	p.parent = parent;
	p.parent_identity = par->identity;
	p.file = incremental_file_name(number);
	p.info = info;

	incremental_header h;
	h.number = number;
	h.parent = parent;
	h.device_bytes = info.device_bytes;
	identity_bytes(par->identity, &h.parent_identity);
	// The checksums start as 0 and are filled in as the data is copied. The table must already
	// have its final number of entries, because the header's size depends on it.
	for (const range &r : want) {
		h.ranges.push_back({r.offset, r.length, 0});
		h.data_bytes += r.length;
	}

	pending_files pf{dir_fd_};
	rc = create_temp(dir_fd_, p.file, &pf, err);
	if (rc < 0)
		return rc;
	unique_fd f(rc);
	std::vector<uint8_t> buf(chunk_bytes);
	XXH3_state_t *st = XXH3_createState();
	std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> st_owner(st, XXH3_freeState);
	// Data goes behind the space the header will need: with 3 ranges that is 64 + 24 * 3 + 8 =
	// 144. The header itself can be written only after the loop, when the checksums are known.
	uint64_t at = h.header_bytes();
	for (incremental_range &r : h.ranges) {
		XXH3_64bits_reset(st);
		for (uint64_t done = 0; done < r.length;) {
			// Ranges may be longer than the buffer: 2.5 MiB is read as 1, 1 and 0.5 MiB, all fed
			// into the one checksum of the range.
			const size_t n = (size_t)std::min<uint64_t>(chunk_bytes, r.length - done);
			if ((rc = call_read(read, r.offset + done, buf.data(), n, err)))
				return rc;
			XXH3_64bits_update(st, buf.data(), n);
			if ((rc = write_all(f.fd, buf.data(), n, at)))
				return sys_err(err, "writing " + p.file, -rc);
			done += n, at += n;
		}
		r.checksum = XXH3_64bits_digest(st);
	}
	const std::vector<uint8_t> hb = encode_incremental_header(h);
	if ((rc = write_all(f.fd, hb.data(), hb.size(), 0)))
		return sys_err(err, "writing " + p.file, -rc);
	p.bytes_read = h.data_bytes;
	p.bytes_stored = h.data_bytes;
	p.identity = incremental_identity(p, h.ranges);

	if ((rc = publish(dir_fd_, f, p.file, &pf, err)))
		return rc;
	if (fsync(dir_fd_) < 0)
		return sys_err(err, "fsync of repository " + dir_);
	return commit(std::move(p), &pf, out, err);
}

// The last step of add_*: the index with p, written last. Once it is renamed into place the point
// is in, also when the directory's fsync then fails (that is still reported).
int repository::commit(point p, pending_files *pf, point *out, std::string *err)
{
	// Works on a copy, so points_ still matches the index on disk if writing the new one fails.
	std::vector<point> next_points = points_;
	next_points.push_back(p);
	bool renamed = false;
	int rc = write_index(next_points, &renamed, err);
	// The old index is still in force; pf stays unpublished and its destructor removes the point's
	// files.
	if (!renamed)
		return rc;
	pf->published = true;
	points_ = std::move(next_points);
	if (out)
		*out = std::move(p);
	return rc;
}

// Checks the chain of point number, base first, and with out_fd >= 0 writes the image into it.
// Every record is checked before the bytes it describes are used, and every range written lies
// inside the device size of the chain, which is the size out_fd is given.
int repository::check_chain(uint32_t number, int out_fd, const restore_options *opt, std::string *err)
{
	const std::vector<uint32_t> c = chain(number);
	if (c.empty())
		return set_err(err, -ENOENT, "repository " + dir_ + " has no point " + std::to_string(number));
	// Progress counts the bytes read of the chain's files against the sum of their sizes.
	uint64_t read_bytes = 0, total = 0;
	// A file that cannot be examined is left out of the total without an error; the check below
	// reports it when it opens the file.
	for (uint32_t n : c) {
		struct stat fst;
		if (fstatat(dir_fd_, find(n)->file.c_str(), &fst, 0) == 0)
			total += (uint64_t)fst.st_size;
	}
	// Called after each piece of at most chunk_bytes, so this is also how often a stop request is
	// noticed. A nonzero result ends the check with -EINTR.
	auto step = [&](uint64_t n) {
		read_bytes += n;
		if (opt && opt->progress)
			opt->progress(std::min(read_bytes, total), total);
		return opt && opt->stop && opt->stop() ? set_err(err, -EINTR, "interrupted") : 0;
	};
	std::vector<uint8_t> buf(chunk_bytes);
	XXH3_state_t *st = XXH3_createState();
	std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> st_owner(st, XXH3_freeState);
	std::string why;
	int rc;

	// The full base.
	const point &base = *find(c[0]);
	const std::string at = "point " + std::to_string(base.number) + ": ";
	const uint64_t dev = base.info.device_bytes;
	std::vector<uint8_t> sb;
	// The largest checksum file a device of this size can have (4 KiB chunks at the least).
	const uint64_t max_sums = sums_fixed_bytes + 8 + 8 * (dev / 4096 + 1);
	if ((rc = read_small_file(dir_fd_, base.sums, max_sums, &sb, &why)))
		return set_err(err, rc, at + why);
	sums_record s;
	if ((rc = parse_sums(sb, &s, &why)))
		return damaged(err, at + base.sums + ": " + why);
	// A well-formed checksum file could still be that of another point, so its number and device
	// size are compared with the index entry.
	if (s.number != base.number || s.device_bytes != dev)
		return damaged(err, at + base.sums + " is of another point or device size");
	// Ties the index entry and the checksum list together. The image is then checked against the
	// list, so the identity covers the image's bytes too.
	if (full_identity(base, s.sums) != base.identity)
		return damaged(err, at + "identity mismatch: the index entry or the checksums of " + base.file +
					    " changed");
	unique_fd img;
	struct stat ist;
	if ((rc = open_data(dir_fd_, base.file, &img, &ist, &why)))
		return set_err(err, rc, at + why);
	if ((uint64_t)ist.st_size != dev)
		return damaged(err, at + base.file + " is " + std::to_string(ist.st_size) + " bytes, not " +
					    std::to_string(dev));
	// Makes the output read as zeros up to its full size, which the sparse writes below rely on.
	// The output is expected to be empty, as restore passes a new file.
	if (out_fd >= 0 && ftruncate(out_fd, (off_t)dev) < 0)
		return sys_err(err, "sizing the image");
	for (uint64_t i = 0; i < s.sums.size(); i++) {
		// Uses the chunk size from the record rather than this program's constant, so chunks
		// larger than buf are read in several pieces.
		const uint64_t cs = i * s.chunk_bytes, ce = std::min<uint64_t>(dev, cs + s.chunk_bytes);
		XXH3_64bits_reset(st);
		for (uint64_t off = cs; off < ce;) {
			const size_t n = (size_t)std::min<uint64_t>(buf.size(), ce - off);
			ssize_t got = read_all(img.fd, buf.data(), n, off);
			if (got < 0)
				return sys_err(err, at + "reading " + base.file, (int)-got);
			if ((size_t)got != n)
				return damaged(err, at + base.file + " is truncated");
			XXH3_64bits_update(st, buf.data(), n);
			// Written before the chunk's checksum is known, to avoid reading twice. On a mismatch
			// the output is already partly filled, and restore discards it.
			if (out_fd >= 0) {
				int64_t w = write_sparse(out_fd, buf.data(), n, off);
				if (w < 0)
					return sys_err(err, "writing the image", (int)-w);
			}
			off += n;
			if ((rc = step(n)))
				return rc;
		}
		if (XXH3_64bits_digest(st) != s.sums[i])
			return damaged(err, at + base.file + ": checksum mismatch in the chunk at byte " +
						    std::to_string(cs));
	}

	// The incrementals, in order.
	std::string parent_identity = base.identity;
	for (size_t k = 1; k < c.size(); k++) {
		const point &p = *find(c[k]);
		const std::string pat = "point " + std::to_string(p.number) + ": ";
		unique_fd f;
		struct stat fst;
		if ((rc = open_data(dir_fd_, p.file, &f, &fst, &why)))
			return set_err(err, rc, pat + why);
		const uint64_t file_bytes = (uint64_t)fst.st_size;
		uint8_t fixed[incremental_fixed_bytes] = {};
		ssize_t got = read_all(f.fd, fixed, sizeof(fixed), 0);
		if (got < 0)
			return sys_err(err, pat + "reading " + p.file, (int)-got);
		uint64_t hsize = 0;
		// The header is read in two steps: the fixed part tells how long the range table is, then
		// the whole is read and parsed. A file shorter than the fixed part is passed on with its
		// true length for this call to judge.
		if ((rc = incremental_header_size(std::span<const uint8_t>(fixed, (size_t)got), file_bytes, &hsize, &why)))
			return damaged(err, pat + p.file + ": " + why);
		std::vector<uint8_t> hb((size_t)hsize);
		got = read_all(f.fd, hb.data(), hb.size(), 0);
		if (got < 0)
			return sys_err(err, pat + "reading " + p.file, (int)-got);
		hb.resize((size_t)got);
		incremental_header h;
		if ((rc = parse_incremental_header(hb, file_bytes, &h, &why)))
			return damaged(err, pat + p.file + ": " + why);
		if (h.number != p.number || h.parent != p.parent || h.device_bytes != dev)
			return damaged(err, pat + p.file + " is of another point, parent or device size");
		// The parent is matched by identity and not just by number, so an incremental cannot be
		// applied to a different point that carries the same number.
		if (identity_hex(h.parent_identity) != parent_identity)
			return damaged(err, pat + p.file + " names parent identity " + identity_hex(h.parent_identity) +
						     ", but its parent (point " + std::to_string(p.parent) + ") is " +
						     parent_identity);
		if (incremental_identity(p, h.ranges) != p.identity)
			return damaged(err, pat + "identity mismatch: the index entry or the header of " + p.file +
						     " changed");
		uint64_t pos = h.header_bytes();
		for (const incremental_range &r : h.ranges) {
			XXH3_64bits_reset(st);
			for (uint64_t done = 0; done < r.length;) {
				const size_t n = (size_t)std::min<uint64_t>(buf.size(), r.length - done);
				got = read_all(f.fd, buf.data(), n, pos);
				if (got < 0)
					return sys_err(err, pat + "reading " + p.file, (int)-got);
				if ((size_t)got != n)
					return damaged(err, pat + p.file + " is truncated");
				XXH3_64bits_update(st, buf.data(), n);
				// Zeros are written out here, unlike for the base: the image already holds the
				// parent's data, and leaving a granule out would keep the old bytes in it.
				if (out_fd >= 0 && (rc = write_all(out_fd, buf.data(), n, r.offset + done)))
					return sys_err(err, "writing the image", -rc);
				done += n, pos += n;
				if ((rc = step(n)))
					return rc;
			}
			if (XXH3_64bits_digest(st) != r.checksum)
				return damaged(err, pat + p.file + ": checksum mismatch in the range at byte " +
							     std::to_string(r.offset));
		}
		// The next incremental has to name this point as its parent.
		parent_identity = p.identity;
	}
	// The headers were in the total but not counted while reading, so the last step can fall short
	// of it. With one range the gap is 64 + 24 + 8 = 96 bytes; this call closes it.
	if (opt && opt->progress)
		opt->progress(total, total);
	return 0;
}

int repository::verify(uint32_t number, std::string *err)
{
	// Without an output descriptor the chain is read and checked in full and nothing is written.
	return check_chain(number, -1, nullptr, err);
}

// What a rename onto out would destroy besides a regular file's contents: every other kind of
// node is replaced as a name (a device node, a link) or is no place for an image at all.
std::string not_replaceable(const std::string &out, mode_t mode)
{
	// Empty means the name may be replaced. The mode has to come from lstat, as stat would show a
	// link's target and S_ISLNK would not match.
	if (S_ISREG(mode))
		return {};
	if (S_ISBLK(mode))
		return out + " is a block device: restore writes an image file and never replaces a device node";
	if (S_ISCHR(mode))
		return out + " is a character device: restore writes an image file and never replaces a device node";
	if (S_ISDIR(mode))
		return out + " is a directory: name the image file to write";
	if (S_ISFIFO(mode))
		return out + " is a FIFO: restore writes an image file only";
	if (S_ISSOCK(mode))
		return out + " is a socket: restore writes an image file only";
	if (S_ISLNK(mode))
		return out + " is a symbolic link: restore replaces no link and writes through none (name the file "
			     "itself)";
	return out + " is not a regular file";
}

// Decides whether restore may write to out. The checks against the repository come before the one
// for force, so force cannot override them. On success *held_fd is -1 when nothing exists there,
// otherwise a locked descriptor of the file to be replaced, which the caller must close.
int repository::refuse_out(const std::string &out, bool force, int *held_fd, std::string *err)
{
	*held_fd = -1;
	struct stat ost, lst;
	// lstat also finds a link whose target is missing. For such a link the stat below fails and
	// the block is passed over, and not_replaceable refuses it later.
	const bool exists = lstat(out.c_str(), &lst) == 0;
	// Seen through links: stat follows a symbolic one, a hard one is the same inode.
	if (stat(out.c_str(), &ost) == 0) {
		struct stat dst;
		if (fstat(dir_fd_, &dst) == 0 && dst.st_dev == ost.st_dev && dst.st_ino == ost.st_ino)
			return set_err(err, -EINVAL, out + " is the repository directory");
		int scan_fd = dup(dir_fd_);
		DIR *d = scan_fd >= 0 ? fdopendir(scan_fd) : nullptr;
		if (!d) {
			if (scan_fd >= 0)
				::close(scan_fd);
			return sys_err(err, "listing repository " + dir_);
		}
		rewinddir(d);
		bool same = false;
		// Compares device and inode with each entry, so a link to the index, the lock or a point's
		// file is recognised under any name and from any directory.
		while (struct dirent *e = readdir(d)) {
			struct stat est;
			if (fstatat(dir_fd_, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && est.st_dev == ost.st_dev &&
			    est.st_ino == ost.st_ino)
				same = true;
		}
		closedir(d);
		if (same)
			return set_err(err, -EINVAL, out + " is a file of repository " + dir_);
	}
	struct stat pst, dst;
	// Also covers names that do not exist yet. An image written there as "000009.full", say, would
	// be deleted by the next open as a leftover.
	if (stat(dirname_of(out).c_str(), &pst) == 0 && fstat(dir_fd_, &dst) == 0 && pst.st_dev == dst.st_dev &&
	    pst.st_ino == dst.st_ino)
		return set_err(err, -EINVAL, out + " lies in the directory of repository " + dir_);
	if (!exists)
		return 0;
	const std::string kind = not_replaceable(out, lst.st_mode);
	if (!kind.empty())
		return set_err(err, -EINVAL, kind);
	if (!force)
		return set_err(err, -EEXIST, out + " already exists");
	// O_NONBLOCK: should the name turn into a FIFO meanwhile, the open must not wait for a writer.
	unique_fd fd(::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (fd.fd < 0)
		return sys_err(err, "opening " + out + " to replace it");
	struct stat fst;
	if (fstat(fd.fd, &fst) < 0)
		return sys_err(err, "fstat " + out);
	// The name may have been given to another file between lstat and open; the lock below must be
	// taken on the file that was checked.
	if (!S_ISREG(fst.st_mode) || fst.st_dev != lst.st_dev || fst.st_ino != lst.st_ino)
		return set_err(err, -EAGAIN, out + " changed while it was checked");
	// The lock a service or a backup holds on a disk image while it uses it: a file held so
	// would go on being written after the rename, to an inode nobody can reach any more.
	if (flock(fd.fd, LOCK_EX | LOCK_NB) < 0) {
		if (errno == EWOULDBLOCK)
			return set_err(err, -EBUSY, out + " is in use by a running service or backup (it is locked); "
							  "stop it or restore to another file");
		return sys_err(err, "locking " + out);
	}
	*held_fd = fd.release();
	return 0;
}

int repository::restore(uint32_t number, const std::string &out, bool force, std::string *err)
{
	restore_options opt;
	opt.force = force;
	return restore(number, out, opt, err);
}

// Builds the image in a temporary file beside out and moves it into place once the whole chain has
// been checked, so a failed or interrupted restore leaves an existing out as it was.
int repository::restore(uint32_t number, const std::string &out, const restore_options &opt, std::string *err)
{
	if (!find(number))
		return set_err(err, -ENOENT, "repository " + dir_ + " has no point " + std::to_string(number));
	if (out.empty() || basename_of(out).empty())
		return set_err(err, -EINVAL, "no output file named");
	int held = -1;
	int rc = refuse_out(out, opt.force, &held, err);
	if (rc)
		return rc;
	// The replaced file stays locked until its name is gone.
	unique_fd replaced(held);
	const std::string out_dir = dirname_of(out);
	// In the same directory because a rename works only within one filesystem. For
	// "images/disk.img" the template is "images/.disk.img.tmp-XXXXXX".
	std::string tmpl = out_dir + "/." + basename_of(out) + ".tmp-XXXXXX";
	// mkostemp writes the chosen name into its argument, so it needs a modifiable array that ends
	// in a null character.
	std::vector<char> name(tmpl.begin(), tmpl.end());
	name.push_back('\0');
	unique_fd fd(mkostemp(name.data(), O_CLOEXEC));
	if (fd.fd < 0)
		return sys_err(err, "creating a temporary file next to " + out);
	const std::string tmp(name.data());
	rc = check_chain(number, fd.fd, &opt, err);
	// As in publish, the contents are made durable before the name points to them. Each step runs
	// only while rc is 0, so the first error is the one reported and control still reaches the
	// unlink.
	if (rc == 0 && fsync(fd.fd) < 0)
		rc = sys_err(err, "fsync of " + tmp);
	if (rc == 0 && ::close(fd.release()) < 0)
		rc = sys_err(err, "closing " + tmp);
	if (rc == 0 && replaced.fd >= 0) {
		// The name must still be the file that was checked and locked.
		struct stat now, was;
		// Compares the name as it is now with the descriptor held since refuse_out; a long restore
		// leaves time for someone to swap the file.
		if (lstat(out.c_str(), &now) < 0 || fstat(replaced.fd, &was) < 0 || now.st_dev != was.st_dev ||
		    now.st_ino != was.st_ino)
			rc = set_err(err, -EAGAIN, out + " changed while the point was restored; it is left as it is");
		else if (rename(tmp.c_str(), out.c_str()) < 0)
			rc = sys_err(err, "renaming " + tmp + " to " + out);
	} else if (rc == 0) {
		// Nothing was there: whatever appeared meanwhile is not replaced.
		if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) < 0) {
			if (errno == EINVAL || errno == ENOSYS) {
				// A filesystem without the flag: a hard link fails the same way on an existing name.
				if (link(tmp.c_str(), out.c_str()) < 0)
					rc = sys_err(err, "linking " + tmp + " to " + out);
			} else if (errno == EEXIST) {
				rc = set_err(err, -EEXIST, out + " appeared while the point was restored; it is left as it is");
			} else {
				rc = sys_err(err, "renaming " + tmp + " to " + out);
			}
		}
	}
	// After a rename this removes nothing; after a link, the temporary name.
	unlink(tmp.c_str());
	if (rc)
		return rc;
	// Makes the new name durable. An error from here on is reported although the restored image is
	// already in place under out.
	unique_fd dfd(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dfd.fd < 0 || fsync(dfd.fd) < 0)
		return sys_err(err, "fsync of " + out_dir);
	return 0;
}

} // namespace repo
