/*
 * Reads a write log into operations and judges a directory against them. read_log gathers the
 * parsed lines and the complaints about bad ones in a log_data. check_dir starts its report from
 * those complaints, pairs the write and delete of a sequence number, lists the directory, and then
 * weighs each pair's times against the freeze window. A file whose presence the times allow is
 * read by compare_file, which hashes it and, when the log named a seed, regenerates the expected
 * bytes to find the first difference. Problems are collected as text and do not end the check.
 */
#include "tools/hostload/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "tools/hostload/content.h"

namespace hostload {

namespace {

// The final name's sequence number, or false for any other name.
bool parse_final(const char *name, uint64_t *seq)
{
	if (strncmp(name, "hl-", 3) != 0 || !name[3])
		return false;
	uint64_t v = 0;
	for (const char *p = name + 3; *p; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
	}
	*seq = v;
	return true;
}

bool is_temp(const std::string &name)
{
	uint64_t seq = 0;
	const std::string tail = ".tmp";
	// A name of 5 characters or fewer is refused first, so something is left between the dot and
	// the tail: .hl-12.tmp leaves hl-12 for parse_final.
	if (name.size() <= 1 + tail.size() || name[0] != '.' ||
	    name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
		return false;
	return parse_final(name.substr(1, name.size() - 1 - tail.size()).c_str(), &seq);
}

// The logged write and delete of one sequence number, null while not seen. Both point into
// log_data::ops, so that vector must not change while a history is in use.
struct history {
	const op *write = nullptr;
	const op *del = nullptr;
};

std::string hex(uint64_t v)
{
	char b[24];
	snprintf(b, sizeof(b), "%016" PRIx64, v);
	return b;
}

// Compares the file at path with the logged write; an empty result when it matches.
std::string compare_file(const std::string &path, const op &w, const log_data &log)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::string("cannot open: ") + strerror(errno);
	struct stat st {};
	if (fstat(fd, &st) != 0) {
		// close may overwrite errno, so it is kept before the descriptor is closed.
		const int e = errno;
		close(fd);
		return std::string("cannot stat: ") + strerror(e);
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		return "not a regular file";
	}
	const uint64_t size = static_cast<uint64_t>(st.st_size);
	std::vector<unsigned char> buf(64 << 10), want(buf.size());
	hasher h;
	bool differs = false;
	uint64_t first_diff = 0;
	std::string err;
	// Ends at the size fstat gave, or earlier when a read returns 0 bytes; the hash then covers
	// only what was read.
	for (uint64_t off = 0; off < size;) {
		const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			err = std::string("read at ") + std::to_string(off) + ": " + strerror(errno);
			break;
		}
		if (n == 0)
			break;
		h.feed(buf.data(), static_cast<size_t>(n));
		// Expected bytes exist only up to the logged size, and want is as large as buf, so m
		// always fits. After the first difference only the hashing goes on.
		if (log.has_seed && !differs && off < w.size) {
			const size_t m = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), w.size - off));
			fill_content(log.seed, w.seq, w.size, off, want.data(), m);
			for (size_t i = 0; i < m; i++)
				if (buf[i] != want[i]) {
					differs = true;
					first_diff = off + i;
					break;
				}
		}
		off += static_cast<uint64_t>(n);
	}
	close(fd);
	if (!err.empty())
		return err;
	std::ostringstream out;
	if (size != w.size)
		out << "size " << size << ", logged " << w.size;
	else if (h.value() != w.hash) {
		out << "contents differ";
		if (differs)
			out << " from offset " << first_diff;
		out << " (hash " << hex(h.value()) << ", logged " << hex(w.hash) << ")";
	}
	return out.str();
}

} // namespace

std::string final_name(uint64_t seq)
{
	return "hl-" + std::to_string(seq);
}

std::string temp_name(uint64_t seq)
{
	std::string name = ".";
	name += final_name(seq);
	name += ".tmp";
	return name;
}

std::string format_op(const op &o)
{
	char b[160];
	// The longest line has 1 letter, 5 spaces, four numbers of 20 digits, 16 hex digits and the
	// newline, 103 characters, so nothing is cut off.
	snprintf(b, sizeof(b), "%c %" PRIu64 " %" PRIu64 " %016" PRIx64 " %" PRIu64 " %" PRIu64 "\n", o.kind, o.seq,
		 o.size, o.hash, o.begin_ns, o.end_ns);
	return b;
}

int read_log(const std::string &path, log_data *out)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return -errno;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t len;
	unsigned long lineno = 0;
	while ((len = getline(&line, &cap, f)) >= 0) {
		lineno++;
		if (line[0] == '#') {
			unsigned long long seed = 0;
			// A comment line without a seed is skipped; if several name one, the last wins.
			if (sscanf(line, "# hostload seed=%llu", &seed) == 1) {
				out->has_seed = true;
				out->seed = seed;
			}
			continue;
		}
		op o;
		unsigned long long seq, size, hash, begin, end;
		char kind = 0;
		// Set by %n to the number of characters consumed, so line[used] is the one right after the
		// last number. %n does not count among the 6 conversions.
		int used = 0;
		// A line without its newline was torn: its last number may be cut short.
		if (sscanf(line, "%c %llu %llu %llx %llu %llu%n", &kind, &seq, &size, &hash, &begin, &end, &used) != 6 ||
		    (kind != 'w' && kind != 'd') || line[used] != '\n' || end < begin) {
			out->problems.push_back("log line " + std::to_string(lineno) + ": malformed");
			continue;
		}
		o.kind = kind;
		o.seq = seq;
		o.size = size;
		o.hash = hash;
		o.begin_ns = begin;
		o.end_ns = end;
		out->ops.push_back(o);
	}
	// getline returns -1 at the end of the file and on an error alike; ferror tells them apart and
	// has to be asked before fclose.
	const bool failed = ferror(f);
	free(line);
	fclose(f);
	return failed ? -EIO : 0;
}

report check_dir(const std::string &dir, const log_data &log, uint64_t freeze_start_ns, uint64_t freeze_end_ns)
{
	report r;
	r.problems = log.problems;
	std::map<uint64_t, history> files;
	for (const op &o : log.ops) {
		// Operations are taken in log order, so a delete line that comes before its write line is
		// reported and not kept.
		history &h = files[o.seq];
		const std::string who = final_name(o.seq);
		if (o.kind == 'w') {
			if (h.write)
				r.problems.push_back(who + ": written twice in the log");
			else
				h.write = &o;
		} else if (!h.write) {
			r.problems.push_back(who + ": deleted in the log before it was written");
		} else if (h.del) {
			r.problems.push_back(who + ": deleted twice in the log");
		} else {
			h.del = &o;
		}
	}

	std::set<uint64_t> found;
	DIR *d = opendir(dir.c_str());
	// A directory that does not exist counts as empty: the files that had to be there are then
	// reported missing one by one.
	if (!d && errno != ENOENT)
		r.problems.push_back(dir + ": cannot open: " + strerror(errno));
	while (d) {
		// readdir returns null both at the end and on an error, and only errno tells which, so it
		// is cleared before each call.
		errno = 0;
		const dirent *e = readdir(d);
		if (!e) {
			if (errno)
				r.problems.push_back(dir + ": cannot read: " + strerror(errno));
			break;
		}
		const std::string name = e->d_name;
		uint64_t seq = 0;
		if (name == "." || name == ".." || is_temp(name))
			continue;
		// parse_final accepts leading zeros and wraps on a number past 64 bits. Formatting the
		// result again catches both: hl-007 parses as 7, which gives hl-7, so it is an unexpected
		// entry.
		if (parse_final(e->d_name, &seq) && final_name(seq) == name)
			found.insert(seq);
		else
			r.problems.push_back(name + ": unexpected entry");
	}
	if (d)
		closedir(d);
	r.present = found.size();

	for (uint64_t seq : found) {
		const auto it = files.find(seq);
		if (it == files.end() || !it->second.write) {
			r.checked++;
			r.problems.push_back(final_name(seq) + ": present, but not written in the log");
		}
	}
	// With a freeze from 100 to 200, a file written over 50..80 must be there; if its delete began
	// at 150, it may be there or not. One written over 90..120 may also be either, and one written
	// from 200 on must be absent.
	for (const auto &[seq, h] : files) {
		// A sequence number seen only in delete lines has an entry too; it was reported above.
		if (!h.write)
			continue;
		r.checked++;
		const op &w = *h.write;
		const std::string who = final_name(seq);
		const bool present = found.count(seq) != 0;
		// Durable before the freeze, and no delete could have reached the disk before the snapshot.
		const bool must_exist = w.end_ns < freeze_start_ns && !(h.del && h.del->begin_ns < freeze_end_ns);
		if (!present) {
			if (must_exist)
				r.problems.push_back(who + ": missing, written " + std::to_string(w.begin_ns) + ".." +
						     std::to_string(w.end_ns) + " before the freeze");
			continue;
		}
		if (w.begin_ns >= freeze_end_ns) {
			r.problems.push_back(who + ": present, but written from " + std::to_string(w.begin_ns) +
					     ", after the freeze");
			continue;
		}
		if (h.del && h.del->end_ns < freeze_start_ns) {
			r.problems.push_back(who + ": present, but deleted by " + std::to_string(h.del->end_ns) +
					     ", before the freeze");
			continue;
		}
		// Reached also by files that were free to be missing: once present, they must be complete.
		const std::string bad = compare_file(dir + "/" + who, w, log);
		if (!bad.empty())
			r.problems.push_back(who + ": " + bad);
	}
	return r;
}

} // namespace hostload
