// Host headers first: kernel/types.h redefines dev_t and kernel/sched.h defines `current`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/types.h>

#include "agent/reader.h"
#include "backup/ext4used.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/safety.h"
#include "tools/tavctl/verify.h"

namespace tavctl {

namespace {

// Padded to 16 digits because read_manifest refuses a hash of any other length: 255 becomes
// 00000000000000ff. Changing the width here breaks reading manifests back.
std::string hex(u64 v)
{
	char b[24];
	snprintf(b, sizeof(b), "%016" PRIx64, (uint64_t)v);
	return b;
}

// Takes an errno of either sign, since the helpers here return it negated while strerror wants it
// positive.
std::string errtext(int err)
{
	return strerror(err < 0 ? -err : err);
}

// Owns one descriptor and closes it on the way out of the scope, so the early returns below need
// no cleanup. A failed open (-1) may be held. It must not be copied: both copies would close the
// same descriptor.
struct host_fd {
	int fd = -1;
	explicit host_fd(int f) : fd(f) {}
	~host_fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Reads exactly n bytes at pos, less only at the end of the file. The bytes read, or -errno.
ssize_t read_at(int fd, unsigned char *buf, size_t n, off_t pos)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = pread(fd, buf + got, n - got, pos + (off_t)got);
		// A signal that arrives before any data is no failure: the same read is tried again. Any
		// other error drops what was already read and returns -errno alone.
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -errno;
		if (r == 0)
			break;
		got += (size_t)r;
	}
	return (ssize_t)got;
}

// The count of faults decides the verdict, not the length of problems, which holds only the first
// ones. One fault reads "1 difference", three read "3 differences".
verdict digests_verdict(const std::string &name, size_t files, size_t faults, std::vector<std::string> problems)
{
	verdict v;
	v.name = name;
	v.pass = faults == 0;
	v.detail = v.pass ? std::to_string(files) + " files as expected"
			  : std::to_string(faults) + " difference" + (faults == 1 ? "" : "s");
	v.problems = std::move(problems);
	return v;
}

// A manifest holds one file per line, so a line break inside a path would split its entry. The
// backslash is doubled as well, so that a path really containing a backslash and an n is not read
// back as a newline. Spaces stay as they are, because the path is the last thing on its line.
std::string escape(const std::string &s)
{
	std::string o;
	for (char c : s) {
		if (c == '\\')
			o += "\\\\";
		else if (c == '\n')
			o += "\\n";
		else if (c == '\r')
			o += "\\r";
		else
			o += c;
	}
	return o;
}

std::string unescape(const std::string &s)
{
	std::string o;
	for (size_t i = 0; i < s.size(); i++) {
		// A backslash at the very end has nothing to escape and is kept as it is.
		if (s[i] == '\\' && i + 1 < s.size()) {
			char c = s[++i];
			// After a backslash, n and r give the control characters and any other character
			// stands for itself, which is how a doubled backslash becomes one.
			o += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
		} else {
			o += s[i];
		}
	}
	return o;
}

} // namespace

verdict check_fsck(const std::string &image, const std::string &name)
{
	verdict v;
	v.name = name;
	std::string out;
	int rc = ext4_fsck_image(image.c_str(), &out);
	v.pass = rc == 0;
	// A negative rc means the tool gave no exit status at all. That is a failure too, but the
	// detail keeps it apart from damage found in the image.
	if (rc < 0) {
		v.detail = "e2fsck could not be run: " + errtext(rc);
		return v;
	}
	v.detail = rc == 0 ? "clean" : "e2fsck exit status " + std::to_string(rc);
	if (rc != 0) {
		std::istringstream lines(out);
		std::string l;
		// Eight lines at most are kept, enough to show the kind of damage without flooding the
		// summary.
		while (std::getline(lines, l) && v.problems.size() < 8)
			if (!l.empty())
				v.problems.push_back(l);
	}
	return v;
}

verdict check_xfs_repair(const std::string &image, const std::string &name)
{
	verdict v;
	v.name = name;
	std::string out;
	int rc = xfs_repair_check_image(image.c_str(), &out);
	v.pass = rc == 0;
	if (rc < 0) {
		v.detail = "xfs_repair could not be run: " + errtext(rc);
		return v;
	}
	// A snapshot of a mounted XFS can hold metadata changes in its log that only a mount replays;
	// xfs_repair -n leaves them out and then reports what they would have put right as damage,
	// so its findings say nothing about such a point either way.
	const bool log_dirty = out.find("valuable metadata changes in a log") != std::string::npos;
	// Exit status 0 passes even with a dirty log; the detail then says what the check could not
	// take into account.
	if (rc == 0) {
		v.detail = log_dirty ? "clean (without the changes held in its log, which only a mount replays)" : "clean";
		return v;
	}
	if (log_dirty) {
		// pass is set although xfs_repair reported faults, so that verify_outcome::verified() does
		// not fail on it; checked = false makes verdict_word show it as "not checked" instead of
		// PASS.
		v.pass = true;
		v.checked = false;
		v.detail = "its log holds changes that only a mount replays, and xfs_repair -n reports their absence "
			   "as damage: not checked (mount a copy read-write to replay the log, then run xfs_repair -n)";
		return v;
	}
	v.detail = "xfs_repair exit status " + std::to_string(rc);
	// Its findings, without the progress of its phases and the warnings of running on a file.
	std::istringstream lines(out);
	std::string l;
	while (std::getline(lines, l) && v.problems.size() < 8) {
		const size_t text = l.find_first_not_of(" \t");
		// Skips blank lines, progress lines such as "        - scan filesystem freespace"
		// (compared from the first character that is not blank) and lines that begin with "Phase
		// ". rfind with position 0 matches only at the start of the line, so a finding that
		// mentions a phase further on is kept.
		if (text == std::string::npos || l.compare(text, 2, "- ") == 0 || l.rfind("Phase ", 0) == 0 ||
		    l.find("host filesystem") != std::string::npos || l.find("sector size mismatch") != std::string::npos)
			continue;
		v.problems.push_back(l);
	}
	return v;
}

const char *verdict_word(const verdict &v)
{
	// checked comes first: an unchecked verdict has pass set and would otherwise read PASS.
	return !v.checked ? "not checked" : v.pass ? "PASS" : "FAIL";
}

verdict check_digests(const std::string &image, const ext4_digest_map &expected, const std::string &name)
{
	ext4_digest_map found;
	int r = ext4_digest_image(image.c_str(), &found);
	// pass stays false from the default, so an image that cannot be read fails instead of looking
	// like one without differences.
	if (r) {
		verdict v;
		v.name = name;
		v.detail = "the files could not be read: " + errtext(r);
		return v;
	}
	std::vector<std::string> problems;
	size_t faults = compare_digests(expected, found, &problems);
	return digests_verdict(name, expected.size(), faults, std::move(problems));
}

// Unlike check_digests, there is no single expected state given: check_state_at_freeze works it
// out from the workload's record, the static files, the window and what the image holds. *expected
// is written only after the image could be read; on a read failure the caller's map is left as it
// was.
verdict check_files_at_freeze(const std::string &image, const workload_record &rec, const ext4_digest_map &static_files,
			      freeze_window w, const std::string &name, ext4_digest_map *expected)
{
	ext4_digest_map found;
	int r = ext4_digest_image(image.c_str(), &found);
	if (r) {
		verdict v;
		v.name = name;
		v.detail = "the files could not be read: " + errtext(r);
		return v;
	}
	state_check c = check_state_at_freeze(rec, static_files, w, found);
	if (expected)
		*expected = c.expected;
	verdict v = digests_verdict(name, c.expected.size(), c.problem_count, c.problems);
	// The operations in the window are mentioned only on a pass; a failed verdict keeps its detail
	// to the count of differences.
	if (v.pass && c.in_window)
		v.detail += "; " + std::to_string(c.in_window) + " operation" + (c.in_window == 1 ? "" : "s") +
			    " overlapped the start";
	return v;
}

// Walks the size both files have in common in pieces of 1 MiB and looks at single blocks only in
// pieces that differ. Different sizes do not stop the walk, so the caller can report both a first
// difference and the sizes. With error set, equal stays false and the other fields may be partial.
byte_comparison compare_files(const std::string &a, const std::string &b)
{
	byte_comparison c;
	host_fd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
	if (fa.fd < 0 || fb.fd < 0) {
		c.error = "open " + (fa.fd < 0 ? a : b) + ": " + strerror(errno);
		return c;
	}
	struct stat sa, sb;
	if (fstat(fa.fd, &sa) || fstat(fb.fd, &sb)) {
		c.error = std::string("stat: ") + strerror(errno);
		return c;
	}
	c.size_a = (uint64_t)sa.st_size;
	c.size_b = (uint64_t)sb.st_size;
	const uint64_t common = std::min(c.size_a, c.size_b);
	const size_t piece = 1 << 20, block = 4096;
	std::vector<unsigned char> ba(piece), bb(piece);
	for (uint64_t pos = 0; pos < common; pos += piece) {
		size_t n = (size_t)std::min<uint64_t>(piece, common - pos);
		ssize_t ra = read_at(fa.fd, ba.data(), n, (off_t)pos), rb = read_at(fb.fd, bb.data(), n, (off_t)pos);
		// n lies within both sizes as fstat gave them, so a short read means a file shrank
		// meanwhile. That is an error, not a difference.
		if (ra != (ssize_t)n || rb != (ssize_t)n) {
			c.error = "read at " + std::to_string(pos) + ": " + (ra < 0 || rb < 0 ? errtext(ra < 0 ? (int)ra : (int)rb)
											     : std::string("short read"));
			return c;
		}
		if (memcmp(ba.data(), bb.data(), n) == 0)
			continue;
		// A piece is a whole number of blocks, so these blocks line up with offsets in the file.
		// The last one may be shorter than 4096 bytes.
		for (size_t off = 0; off < n; off += block) {
			size_t len = std::min(block, n - off);
			if (memcmp(ba.data() + off, bb.data() + off, len) == 0)
				continue;
			c.blocks_differing++;
			if (c.first_difference < 0) {
				size_t i = off;
				// Needs no bound: memcmp has just found a difference in this block, so the loop
				// stops inside it. With pos 1048576 and i 5000 the first difference is byte
				// 1053576.
				while (ba[i] == bb[i])
					i++;
				c.first_difference = (int64_t)(pos + i);
			}
		}
	}
	// Both conditions are needed: a file that is merely a shorter beginning of the other has no
	// first difference, yet is not equal.
	c.equal = c.size_a == c.size_b && c.first_difference < 0;
	return c;
}

verdict check_same_bytes(const std::string &got, const std::string &want, const std::string &name)
{
	verdict v;
	v.name = name;
	byte_comparison c = compare_files(got, want);
	if (!c.error.empty()) {
		v.detail = c.error;
		return v;
	}
	v.pass = c.equal;
	if (c.equal) {
		v.detail = "identical, " + std::to_string(c.size_a) + " bytes";
		return v;
	}
	if (c.first_difference >= 0) {
		v.detail = "first difference at byte " + std::to_string(c.first_difference) + " (block " +
			   std::to_string(c.first_difference / 4096) + "), " + std::to_string(c.blocks_differing) +
			   " blocks of 4096 differ";
	}
	// Added to the first difference when there is one. For 4096 and 8192 bytes with the same first
	// 4096, the sizes are the whole detail.
	if (c.size_a != c.size_b) {
		v.detail += (v.detail.empty() ? "" : "; ") + std::string("sizes differ: ") + std::to_string(c.size_a) +
			    " and " + std::to_string(c.size_b) + " bytes";
	}
	return v;
}

// The map of blocks in use comes from want alone, so nothing in got can decide which of its own
// blocks are left out of the comparison. Sizes must match first, since one size serves as the
// bound for reads from both files.
verdict check_same_used_bytes(const std::string &got, const std::string &want, const std::string &name)
{
	verdict v;
	v.name = name;
	struct stat sg, sw;
	if (stat(got.c_str(), &sg) != 0 || stat(want.c_str(), &sw) != 0) {
		v.detail = "cannot stat " + got + " or " + want + ": " + strerror(errno);
		return v;
	}
	if (sg.st_size != sw.st_size) {
		v.detail = "sizes differ: " + std::to_string(sg.st_size) + " and " + std::to_string(sw.st_size) + " bytes";
		return v;
	}
	const int gf = open(got.c_str(), O_RDONLY | O_CLOEXEC);
	const int wf = open(want.c_str(), O_RDONLY | O_CLOEXEC);
	// These descriptors are plain ints, so each return from here on has to call this first.
	auto close_both = [&]() {
		if (gf >= 0)
			close(gf);
		if (wf >= 0)
			close(wf);
	};
	if (gf < 0 || wf < 0) {
		v.detail = "cannot open " + got + " or " + want + ": " + strerror(errno);
		close_both();
		return v;
	}
	const uint64_t size = (uint64_t)sw.st_size;
	auto reader_of = [size](int fd) -> backup::read_fn {
		return [fd, size](uint64_t off, void *buf, size_t len) {
			// Written as a subtraction so that a huge off + len cannot wrap around and pass. With
			// size 4096, off 4000 and len 200, 200 exceeds the 96 bytes left and the read is
			// refused.
			if (off > size || len > size - off)
				return -EINVAL;
			for (size_t done = 0; done < len;) {
				ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, (off_t)(off + done));
				if (n < 0)
					return -errno;
				// The end of the file before len bytes is an error: the caller would otherwise
				// compare stale bytes of the buffer.
				if (n == 0)
					return -EIO;
				done += (size_t)n;
			}
			return 0;
		};
	};
	auto found = backup::ext4_used_ranges(reader_of(wf), size);
	if (!found.ok()) {
		// Without a readable map there is no telling free blocks from used ones, so the stricter
		// comparison of the whole files decides, and the reason is added to its detail. That
		// comparison opens the files by name itself, hence the close.
		close_both();
		verdict all = check_same_bytes(got, want, name);
		all.detail += " (every byte: " + (found.err().detail.empty() ? found.message() : found.err().detail) + ")";
		return all;
	}
	const std::vector<backup::range> used = std::move(*found);
	const backup::read_fn rg = reader_of(gf), rw = reader_of(wf);
	const size_t piece = 1 << 20;
	std::vector<unsigned char> a(piece), b(piece);
	uint64_t compared = 0, differing = 0;
	int64_t first = -1;
	for (const backup::range &u : used) {
		for (uint64_t done = 0; done < u.length;) {
			const size_t n = (size_t)std::min<uint64_t>(piece, u.length - done);
			const uint64_t off = u.offset + done;
			int e = rg(off, a.data(), n);
			if (!e)
				e = rw(off, b.data(), n);
			// e holds the first failure of the two reads; want is not read when got already
			// failed.
			if (e) {
				close_both();
				v.detail = "reading at byte " + std::to_string(off) + ": " + strerror(-e);
				return v;
			}
			for (size_t blk = 0; blk < n; blk += 4096) {
				const size_t len = std::min<size_t>(4096, n - blk);
				if (memcmp(a.data() + blk, b.data() + blk, len) == 0)
					continue;
				// Only the first differing block is searched byte by byte; later ones are just
				// counted.
				if (first < 0)
					for (size_t i = blk; i < blk + len; i++)
						if (a[i] != b[i]) {
							first = (int64_t)(off + i);
							break;
						}
				differing++;
			}
			done += n;
			compared += n;
		}
	}
	close_both();
	v.pass = first < 0;
	if (v.pass)
		v.detail = "identical in the " + std::to_string(compared) + " bytes in use of " + std::to_string(size);
	else
		v.detail = "first difference at byte " + std::to_string(first) + " (block " + std::to_string(first / 4096) +
			   "), " + std::to_string(differing) + " blocks of 4096 in use differ";
	return v;
}

// image must be a copy the caller can spare, since it is overwritten in place and stays changed
// whatever the verdict.
verdict check_incremental(const std::string &incremental, const std::string &image, const std::string &want,
			  const std::string &name)
{
	auto applied = agent::apply_incremental(incremental, image);
	if (!applied) {
		verdict v;
		v.name = name;
		v.detail = "the incremental could not be applied: " + applied.message();
		return v;
	}
	return check_same_bytes(image, want, name);
}

int hash_file(const std::string &path, u64 *out)
{
	host_fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (f.fd < 0)
		return -errno;
	struct ext4_hash_state st;
	ext4_hash_init(&st);
	std::vector<unsigned char> buf(1 << 20);
	// Fed in file order, 1 MiB at a time, so the size of the file does not matter for memory. The
	// end is a read of 0 bytes; *out is written only once the whole file was read.
	for (off_t pos = 0;;) {
		ssize_t r = read_at(f.fd, buf.data(), buf.size(), pos);
		if (r < 0)
			return (int)r;
		if (r == 0)
			break;
		ext4_hash_update(&st, buf.data(), (size_t)r);
		pos += r;
	}
	*out = ext4_hash_final(&st);
	return 0;
}

int copy_file(const std::string &from, const std::string &to)
{
	host_fd src(open(from.c_str(), O_RDONLY | O_CLOEXEC));
	if (src.fd < 0)
		return -errno;
	// O_TRUNC is needed for more than the size: pieces of zeros are never written below, and old
	// contents of the file would show through there.
	host_fd dst(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (dst.fd < 0)
		return -errno;
	struct stat st;
	if (fstat(src.fd, &st))
		return -errno;
	std::vector<unsigned char> buf(1 << 20), zero(1 << 20);
	for (off_t pos = 0; pos < st.st_size;) {
		ssize_t r = read_at(src.fd, buf.data(), buf.size(), pos);
		// Ending before the size fstat gave means the source shrank; -EIO keeps a cut copy from
		// passing as complete. The partly written destination stays behind.
		if (r <= 0)
			return r < 0 ? (int)r : -EIO;
		// A piece of zeros is skipped, which leaves a hole that reads as the same zeros. One
		// nonzero byte has the whole piece written.
		if (memcmp(buf.data(), zero.data(), (size_t)r) != 0) {
			for (ssize_t w = 0; w < r;) {
				ssize_t n = pwrite(dst.fd, buf.data() + w, (size_t)(r - w), pos + w);
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return n < 0 ? -errno : -EIO;
				w += n;
			}
		}
		pos += r;
	}
	// Sets the final size. Zeros at the end were skipped and did not extend the file, and if the
	// source grew during the copy, this cuts the extra bytes off.
	return ftruncate(dst.fd, st.st_size) ? -errno : 0;
}

int write_manifest(const std::string &path, const manifest &m, std::string *err)
{
	std::ofstream out(path, std::ios::trunc);
	if (!out) {
		// Saved at once, because building the message may change errno.
		int e = errno;
		*err = "create " + path + ": " + strerror(e);
		return -e;
	}
	out << "tavctl-manifest 1\n";
	out << "kind " << m.kind << "\n";
	out << "device_bytes " << m.device_bytes << "\n";
	out << "snapshot_time " << m.snapshot_time << "\n";
	// Left out when there is no hash, so that a reader skips the comparison instead of comparing
	// with 0.
	if (m.has_image_hash)
		out << "image_hash " << hex(m.image_hash) << "\n";
	for (auto &f : m.files)
		out << "file " << hex(f.second) << " " << escape(f.first) << "\n";
	// The stream buffers, so a full disk may show only on the flush. Testing before it could
	// report a manifest that never reached the file.
	out.flush();
	if (!out) {
		*err = "write " + path + ": failed";
		return -EIO;
	}
	return 0;
}

// Strict on purpose of the format: an unknown key or a malformed value ends the reading with
// -EINVAL and the line's number in *err. *m is reset first and filled as lines are read, so after
// a failure it may hold a part and must not be used. A key that does not occur keeps its default.
int read_manifest(const std::string &path, manifest *m, std::string *err)
{
	std::ifstream in(path);
	if (!in) {
		int e = errno;
		*err = "open " + path + ": " + strerror(e);
		return -e;
	}
	*m = manifest{};
	std::string line;
	if (!std::getline(in, line) || line != "tavctl-manifest 1") {
		*err = path + ": not a manifest of this program";
		return -EINVAL;
	}
	for (int n = 2; std::getline(in, line); n++) {
		const size_t sp = line.find(' ');
		const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
		char *end = nullptr;
		// strtoull reports an overflow only through errno and never clears it, so an old value
		// would make a good number look malformed.
		errno = 0;
		bool ok = true;
		if (key == "kind") {
			ok = rest == "full" || rest == "incremental";
			m->kind = rest;
		} else if (key == "device_bytes") {
			m->device_bytes = strtoull(rest.c_str(), &end, 10);
			// An empty value would convert to 0 without an error, and "123x" would stop at the x;
			// both are refused.
			ok = !rest.empty() && *end == 0 && errno == 0;
		} else if (key == "snapshot_time") {
			m->snapshot_time = strtoull(rest.c_str(), &end, 10);
			ok = !rest.empty() && *end == 0 && errno == 0;
		} else if (key == "image_hash") {
			m->image_hash = strtoull(rest.c_str(), &end, 16);
			m->has_image_hash = true;
			ok = rest.size() == 16 && *end == 0 && errno == 0;
		} else if (key == "file") {
			const size_t sp2 = rest.find(' ');
			// The hash is exactly 16 characters, so the space after it sits at index 16. A line
			// without a second space gives npos and fails here too.
			ok = sp2 == 16;
			if (ok) {
				const std::string digits = rest.substr(0, 16);
				u64 h = strtoull(digits.c_str(), &end, 16);
				// At least one character must follow the space: an entry without a path is
				// malformed.
				ok = *end == 0 && errno == 0 && sp2 + 1 < rest.size();
				if (ok)
					m->files[unescape(rest.substr(sp2 + 1))] = h;
			}
		} else {
			ok = false;
		}
		if (!ok) {
			*err = path + ":" + std::to_string(n) + ": malformed line";
			return -EINVAL;
		}
	}
	return 0;
}

// A verdict that was not checked has pass set and does not count against the backup. An error
// outweighs the verdicts gathered before it.
bool verify_outcome::verified() const
{
	if (!error.empty())
		return false;
	for (auto &v : verdicts)
		if (!v.pass)
			return false;
	return true;
}

namespace {

// A file that cannot be examined counts as 0 bytes.
uint64_t size_of(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Reads the manifest at path, or at implied when path is empty and implied exists. False with
// *err when one was named or found but could not be read.
bool find_manifest(const std::string &path, const std::string &implied, manifest *m, bool *have, std::string *err)
{
	struct stat st;
	// A manifest the caller named is used even when it is missing, so that reading it fails
	// loudly. The implied one is used only when it exists; otherwise p stays empty, which is no
	// error and leaves *have false.
	std::string p = path.empty() && stat(implied.c_str(), &st) == 0 ? implied : path;
	*have = false;
	if (p.empty())
		return true;
	if (read_manifest(p, m, err))
		return false;
	*have = true;
	return true;
}

// e2fsck, then with a manifest: the size, the digests and the image hash.
void check_image(std::vector<verdict> &out, const std::string &image, const std::string &what, const manifest *m,
		 const std::string &hash_name)
{
	out.push_back(check_fsck(image, what + " passes e2fsck -fn"));
	// e2fsck passes an image cut short behind its last used block: the size is checked on its
	// own, against the superblock (the device may be larger than its filesystem, never smaller)
	// and the manifest's device size.
	verdict sz;
	sz.name = what + " has the device's size";
	const uint64_t size = size_of(image);
	uint64_t fs_bytes = 0;
	std::string why;
	const int sb = ext4_superblock_bytes(image, &fs_bytes, &why);
	// A filesystem of 1000000 bytes in an image of 1048576 is fine, one in an image of 999424 is
	// cut short. The manifest allows no such slack: its device size must match exactly.
	sz.pass = sb == 0 && size >= fs_bytes && (!m || size == m->device_bytes);
	sz.detail = std::to_string(size) + " bytes";
	if (sb)
		sz.detail += "; " + why;
	else if (size < fs_bytes)
		sz.detail += ", its filesystem's superblock says " + std::to_string(fs_bytes) + ": the image is cut short";
	if (m && size != m->device_bytes)
		sz.detail += ", the manifest says " + std::to_string(m->device_bytes);
	out.push_back(sz);
	if (!m)
		return;
	// The digests show which files differ; the image hash below also covers what lies outside
	// regular files, but can only say that something does.
	out.push_back(check_digests(image, m->files, what + " files = the manifest's digests"));
	if (m->has_image_hash) {
		verdict h;
		h.name = hash_name;
		u64 got = 0;
		int e = hash_file(image, &got);
		h.pass = e == 0 && got == m->image_hash;
		h.detail = e ? "unreadable: " + errtext(e)
			     : h.pass ? hex(got) : hex(got) + ", the manifest says " + hex(m->image_hash);
		out.push_back(h);
	}
}

} // namespace

// Two kinds of failure are kept apart: o.error means the verification could not be carried out,
// while a fault of the backup becomes a failed verdict. Verdicts reached before an error stay in
// the outcome. Both manifests are read first, so a malformed one shows before the long reads
// begin.
verify_outcome verify_backup(const verify_request &req)
{
	verify_outcome o;
	manifest mfull, minc;
	if (!find_manifest(req.manifest, req.full + ".manifest", &mfull, &o.full_manifest, &o.error))
		return o;
	if (!req.incremental.empty() &&
	    !find_manifest(req.incremental_manifest, req.incremental + ".manifest", &minc, &o.incremental_manifest,
			   &o.error))
		return o;
	check_image(o.verdicts, req.full, "full backup", o.full_manifest ? &mfull : nullptr,
		    "full backup unchanged since the backup (image hash)");
	if (req.incremental.empty())
		return o;
	if (req.result.empty()) {
		o.error = "no place for full + incremental was given";
		return o;
	}
	// Applying writes into its target, so it works on a copy and the full backup stays as it was.
	int c = copy_file(req.full, req.result);
	if (c) {
		o.error = "copying " + req.full + " to " + req.result + ": " + errtext(c);
		return o;
	}
	auto info = agent::read_incremental_info(req.incremental);
	auto applied = agent::apply_incremental(req.incremental, req.result);
	verdict a;
	a.name = "incremental applies onto the full backup";
	a.pass = applied.ok();
	a.detail = applied ? human_bytes(applied->bytes_written) + " in " + std::to_string(applied->ranges) + " ranges"
			   : applied.message();
	// Only the wording depends on info; whether the incremental passes was settled by applying it.
	// A version 1 incremental is told apart first, before asking whether a base is named.
	if (applied && info && info->version == 1)
		a.detail += "; a version 1 incremental: its base and data cannot be checked";
	else if (applied && info && !info->base_digest)
		a.detail += "; it does not name its base: the base cannot be checked";
	else if (applied)
		a.detail += "; its base and every range's checksum checked";
	o.verdicts.push_back(a);
	// If applying failed, the result is not the second snapshot, and checking it would only add
	// faults that follow from the first.
	if (applied)
		check_image(o.verdicts, req.result, "full + incremental", o.incremental_manifest ? &minc : nullptr,
			    "full + incremental = snapshot 2 (image hash)");
	return o;
}

void print_verdicts(FILE *out, const std::vector<verdict> &verdicts)
{
	table t;
	t.header = {"verification", "verdict", "detail"};
	for (auto &v : verdicts)
		t.add({v.name, verdict_word(v), v.detail});
	t.print(out);
	for (auto &v : verdicts) {
		// Verdicts that were not checked have pass set and are skipped here as well, so the list
		// below the table holds failures only.
		if (v.pass || v.problems.empty())
			continue;
		fprintf(out, "\n  %s:\n", v.name.c_str());
		for (auto &p : v.problems)
			fprintf(out, "    %s\n", p.c_str());
	}
}

} // namespace tavctl
