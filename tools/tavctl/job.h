// The main job: live full and incremental backups of an ext4 filesystem in the simulated
// machine, and their verification.
//
// The machine is set up as a real system would be: an image disk (major 8) over the ext4 image,
// the filesystem mounted, the driver loaded, a workload process whose tasks change files through
// the mount the whole time, and the backup agent as a process of its own ("qel-agent") that does
// everything through the agent library: it hands the driver the block layer's submit function (an
// address it is given as a number, as an agent reads it from /proc/kallsyms), runs the
// change-record drainer, takes snapshot 1 with change tracking and copies /dev/tav<N> to the full
// backup while the workload goes on, stops, lets the workload go on, takes snapshot 2 and copies
// only the extents the change records name into an incremental (the whole device when the
// tracking verdict is broken), and makes a full copy of snapshot 2 for the byte check.
//
// What the files held at a freeze comes from the workload's own record: every operation with a
// stamp before its call and one after its return, and the stamps around each start call. An
// operation that completed before the call began is in the snapshot, one begun after the call
// returned is not, and the few in between are placed by the snapshot itself, under the checks
// of check_state_at_freeze (a state the file really had; one instant for all files). Files the
// workload never touches have the digests taken before it started.
//
// Then the verifications, on host files: the full backup passes e2fsck -fn and holds the files
// as they were at snapshot 1; the incremental applied onto it (or onto a copy) reproduces snapshot
// 2 byte for byte; the result passes e2fsck -fn and holds the files as they were at snapshot 2.
//
// Without a workload nothing writes to the filesystem: it is mounted without touching its superblock
// (no mount count, no times), and the image is left byte for byte as it was.
//
// The incremental names the full backup it applies to by its image_digest, taken when the full
// copy is done.
//
// Into a chunk store instead (job_options::repo): every point is taken by the backup layer's point
// writer (backup/point_writer.h), as the service takes its points: snapshot 1 becomes a full point
// that reads only the blocks the snapshot's own block bitmaps mark in use (the whole device when
// they cannot be read or trusted, with the reason logged), and each later snapshot an incremental
// point of the chunks the change records of its interval touch, or a full point when that interval
// broke. Every point is restored from the repository and checked as the file backups are (every
// chunk's checksum, e2fsck -fn, the files at the freeze, and with the check copies the restored
// image against the snapshot on every block the snapshot uses). A stop request ends the copy
// between two pieces: the point being written is dropped, the points already added stay.
//
// run_job runs in the calling host thread (the machine's first task). It may take seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/error.h"
#include "tools/tavctl/verify.h"
#include "tools/tavctl/workload.h"

namespace backup {
class repository;
}

namespace tavctl {

struct job_options {
	// An existing ext4 image, or empty for a fresh one of fresh_bytes in work_dir.
	std::string image;
	uint64_t fresh_bytes = 256ull << 20;
	unsigned int fresh_block_size = 4096;
	std::string work_dir;         // an existing directory for the job's own files
	std::string full_path;        // the full backup
	std::string incremental_path; // empty: snapshot 1 only
	// Apply the incremental onto the full backup itself; otherwise onto a copy in work_dir (the
	// full backup then stays the first snapshot).
	bool apply_in_place = true;
	bool check_bytes = true;          // a full copy of snapshot 2 to compare with, in work_dir
	std::string full_manifest;        // written when non-empty
	std::string incremental_manifest; // written when non-empty (with an incremental)
	bool run_workload = true;
	workload_options load;
	bool remove_workload_files = false; // at the end, before the unmount
	std::chrono::milliseconds between{1000}; // workload time between the two sessions
	bool break_tracking = false;             // mark tracking broken before snapshot 2
	bool progress = false;                   // progress bars on stderr (when a terminal)
	FILE *log = nullptr;                     // one line per step, when given
	// How the log names the outputs (default: the files' names); the paths may be temporary.
	std::string full_label, incremental_label;
	// Polled between the steps, between the pieces of every copy and through the wait between
	// the snapshots. True: the workload is stopped and its files removed, the sessions end, the
	// filesystem is unmounted and the job returns with interrupted set and no verification.
	std::function<bool()> stop_requested;

	// Points of this chunk store instead of the backup files (full_path and incremental_path are
	// then unused): a full point of snapshot 1 and `incrementals` points of the snapshots after
	// it. The caller opens it (and holds its shared lock) and keeps it for the job's whole run.
	backup::repository *repo = nullptr;
	std::string repo_where; // how messages name it
	std::string repo_device = "sda"; // the device name of the points
	unsigned int incrementals = 0;
	// At most this many bytes a second read from the snapshots into the repository; 0: no limit.
	uint64_t read_limit = 0;
};

// A point the job added to the repository.
struct point_figures {
	std::string id;
	std::string parent;   // an incremental: the point it was taken against
	std::string kind;     // "full" | "incremental"
	std::string reason;   // why full or incremental
	std::string copied;   // "used blocks", "whole device (why)", "changed ranges"
	int snapshot = 0;     // index into job_result::snap
	bool tracking = true; // the verdict of the interval the point closes
	uint64_t bytes_read = 0;   // from the snapshot, the filesystem's metadata included
	uint64_t bytes_stored = 0; // device data written into the repository
	uint64_t used_bytes = 0;   // full points: the blocks in use, by the bitmaps (0: not known)
	std::chrono::nanoseconds took{0};
};

struct snapshot_figures {
	bool taken = false;
	int id = 0;
	std::string node;
	std::chrono::nanoseconds freeze{0};  // the freeze itself
	std::chrono::nanoseconds frozen{0};  // from just before the freeze to just after the thaw
	uint64_t time = 0;                   // wall-clock seconds at the freeze
	std::chrono::nanoseconds start_call{0}; // the whole start, as the agent saw it
	uint64_t backing_bytes = 0;          // the backing file's size just before the stop
	uint32_t block_size = 0;
};

struct copy_figures {
	bool done = false;
	uint64_t bytes_read = 0;
	uint64_t bytes_written = 0;
	uint64_t ranges = 0;
	std::chrono::nanoseconds took{0};
};

struct job_result {
	std::string error;                 // non-empty: setup or driver failure
	std::optional<agent::error> cause; // the failure behind error, when one was returned
	bool interrupted = false;          // stopped on request (error says so)
	bool sessions_unsupported = false; // the driver does not start sessions (error says so)
	std::string device;                // "sda (8:0)"
	uint64_t device_bytes = 0;
	unsigned int fs_block_size = 0;
	std::string driver_version;
	int agent_pid = 0, workload_pid = 0;
	// At least two entries (the demo's and the file backups' two snapshots); one per snapshot.
	std::vector<snapshot_figures> snap = std::vector<snapshot_figures>(2);
	copy_figures full, incremental, check;
	uint64_t change_records = 0;
	uint64_t change_extents = 0;
	uint64_t changed_bytes = 0; // sectors the records name, in bytes
	bool tracking = true;       // the verdict of the change records of the interval
	bool fell_back = false;     // the incremental is the whole device
	uint64_t workload_ops = 0;
	uint64_t ops_during_full_copy = 0;
	uint64_t workload_bytes = 0;
	std::string workload_root;
	std::vector<size_t> files_at = std::vector<size_t>(2); // files at each freeze
	std::vector<point_figures> points; // repository points added, in order
	std::string restored_path;   // full + incremental
	std::vector<verdict> verdicts;

	bool verified() const; // every verdict passed
	// 0 everything verified, 1 a verification failed or data damaged (cause), 2 setup or driver
	// failure (exit_code_of(cause) when known).
	int exit_code() const;
};

job_result run_job(const job_options &opt);

// The figures and verdicts as a table, and the problems of failed verdicts below it.
void print_summary(FILE *out, const job_result &r);

} // namespace tavctl
