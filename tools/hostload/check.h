// The log hostload writes, and the check of a restored snapshot's directory against it.
//
// Log format, one operation a line, every line complete:
//   # hostload seed=<seed> tasks=<tasks> max_bytes=<bytes>      (first line; comments start with #)
//   <op> <seq> <size> <hash> <begin_ns> <end_ns>
// op is w (file hl-<seq> written: temporary name, fsync, rename, directory fsync) or d (hl-<seq>
// removed: unlink, directory fsync); size in bytes and hash (16 hex digits, see content.h) are the
// file's; begin_ns is CLOCK_REALTIME before the operation's first system call, end_ns after its
// last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostload {

struct op {
	char kind = 0; // 'w' or 'd'
	uint64_t seq = 0, size = 0, hash = 0;
	uint64_t begin_ns = 0, end_ns = 0;
};

struct log_data {
	bool has_seed = false; // the header named the seed: damaged files report where they differ
	uint64_t seed = 0;
	std::vector<op> ops;
	std::vector<std::string> problems; // malformed or contradictory lines
};

// The final name of a file and the temporary name it is written under.
std::string final_name(uint64_t seq);
std::string temp_name(uint64_t seq);

// The log line of o, newline included.
std::string format_op(const op &o);

// Reads the log at path into *out. Returns 0, or -errno when it cannot be read; lines that do not
// parse are problems of *out, not errors.
int read_log(const std::string &path, log_data *out);

struct report {
	uint64_t checked = 0; // files of the log, and unlogged files found
	uint64_t present = 0; // final names found in the directory
	std::vector<std::string> problems;
};

// Checks the directory of a snapshot taken with the file system frozen between freeze_start_ns and
// freeze_end_ns:
//  - a write that ended before the freeze started must be there, unless a delete of it began
//    before the freeze ended; a delete that ended before the freeze started must have removed it;
//  - a write that began after the freeze ended must not be there;
//  - any file that is there has its logged size and contents (it was renamed into place only
//    after its data was synced), and every final name found is a logged write.
// Temporary names are ignored; any other entry is a problem.
report check_dir(const std::string &dir, const log_data &log, uint64_t freeze_start_ns, uint64_t freeze_end_ns);

} // namespace hostload
