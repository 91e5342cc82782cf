// The verifications of backups, on host image files: the filesystem check, the files' digests
// against the state they must have, byte-for-byte comparison, applying an incremental before
// comparing, and manifests (what a later `tavctl verify` checks a backup against).
//
// All of it works on host files with host I/O, except applying an incremental, which goes through
// the agent library's reader (system calls of the calling task). Process context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tavctl/ext4_tools.h"
#include "tools/tavctl/workload.h"

namespace tavctl {

struct verdict {
	std::string name;                  // what was verified, as the summary shows it
	bool pass = false;
	std::string detail;                // one line: what was found
	std::vector<std::string> problems; // the first faults, one line each
	// false: nothing was there to check (pass is true then, so it fails nothing, and it is shown
	// as "not checked", never as PASS).
	bool checked = true;
};

// e2fsck -fn on the image: passes when e2fsck found nothing wrong (exit status 0).
verdict check_fsck(const std::string &image, const std::string &name);
// xfs_repair -n -f on an XFS image: passes when it found nothing wrong (exit status 0); not
// checked when the log holds changes (xfs_repair -n cannot replay them, so what it finds then is
// no verdict).
verdict check_xfs_repair(const std::string &image, const std::string &name);
// "PASS", "FAIL" or "not checked".
const char *verdict_word(const verdict &v);
// The digests of every regular file of the image equal expected.
verdict check_digests(const std::string &image, const ext4_digest_map &expected, const std::string &name);
// The digests of the image are the state of the files at a freeze inside w (check_state_at_freeze).
// *expected, when given, receives the state at the freeze that the check settled on.
verdict check_files_at_freeze(const std::string &image, const workload_record &rec, const ext4_digest_map &static_files,
			      freeze_window w, const std::string &name, ext4_digest_map *expected = nullptr);

struct byte_comparison {
	bool equal = false;
	uint64_t size_a = 0, size_b = 0;
	int64_t first_difference = -1; // byte offset, -1 when none (sizes may still differ)
	uint64_t blocks_differing = 0; // 4096-byte blocks with any difference, within the common size
	std::string error;             // non-empty when a file could not be read
};
byte_comparison compare_files(const std::string &a, const std::string &b);
// got and want are the same bytes.
verdict check_same_bytes(const std::string &got, const std::string &want, const std::string &name);
// got and want have one size and the same bytes in every block the ext4 filesystem in want marks in
// use (a full point stores zeros in the free blocks); every byte when want holds no filesystem
// whose bitmaps can be read.
verdict check_same_used_bytes(const std::string &got, const std::string &want, const std::string &name);
// Applies the incremental onto image (changing it), then checks it against want byte for byte.
verdict check_incremental(const std::string &incremental, const std::string &image, const std::string &want,
			  const std::string &name);

// The 64-bit content hash (ext4_hash) of a whole file. 0 or a negative errno.
int hash_file(const std::string &path, u64 *out);
// Copies a host file (sparse where the source reads as zeros). 0 or a negative errno.
int copy_file(const std::string &from, const std::string &to);

// What a backup must hold: the size of the device, the hash of the snapshot image it stands for
// (for an incremental: of the second snapshot, which full + incremental must reproduce), and the
// digests of the files at the freeze.
struct manifest {
	std::string kind = "full"; // "full" or "incremental"
	uint64_t device_bytes = 0;
	uint64_t snapshot_time = 0; // wall-clock seconds at the freeze
	bool has_image_hash = false;
	u64 image_hash = 0;
	ext4_digest_map files;
};
// A text file: "tavctl-manifest 1", then "key value" lines, then one "file <hash> <path>" line
// per file (backslash, newline and carriage return in paths escaped as \\, \n, \r).
// 0 or a negative errno; *err says what went wrong.
int write_manifest(const std::string &path, const manifest &m, std::string *err);
int read_manifest(const std::string &path, manifest *m, std::string *err);

// ------------------------------------------------------------ a backup checked against its manifests

struct verify_request {
	std::string full;
	std::string manifest;    // empty: <full>.manifest when it exists (otherwise only e2fsck)
	std::string incremental; // empty: the full backup alone
	std::string incremental_manifest; // empty: <incremental>.manifest when it exists
	std::string result;      // where full + incremental is written (needed with an incremental)
};

struct verify_outcome {
	std::vector<verdict> verdicts;
	std::string error; // a manifest could not be read, or the result could not be made
	bool full_manifest = false, incremental_manifest = false; // found and read
	bool verified() const;
};

// The full backup: e2fsck -fn, and with a manifest its size, its files' digests and its image
// hash. With an incremental: applied onto a copy of the full backup at result, the same checks
// of that copy against the incremental's manifest (whose image hash is of snapshot 2).
verify_outcome verify_backup(const verify_request &req);

// Verdicts as a table (verification, verdict, detail), then the problems of those that failed.
void print_verdicts(FILE *out, const std::vector<verdict> &verdicts);

} // namespace tavctl
