// The workload of the main job: tasks of a simulated process that create, rewrite, overwrite,
// extend, truncate and delete files of an ext4 mount the whole time, and keep a record of every
// operation they completed, so that the state of the files at any instant can be told afterwards.
//
// Every operation is one filesystem operation (machine/ext4fs.h), so a freeze puts each one
// wholly before or wholly after it. Each task owns its files (no two tasks touch the same file)
// and names a file only once (a deleted name is never used again). Every write carries a stamp
// no other write has, so that a file's contents after a write differ from all its earlier
// contents.
//
// The record of an operation holds two host steady-clock stamps: one taken before the call and
// one after it returned. The operation itself ran somewhere in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/ext4fs.h"
#include "machine/process.h"
#include "tools/tavctl/ext4_tools.h"

namespace tavctl {

// Nanoseconds of the host's steady clock.
int64_t now_ns();

struct workload_options {
	// The directory of the workload's files (made by the workload; when it exists, ".2", ".3"
	// and so on are tried). Its files are "<root>/t<task>-<serial>".
	std::string root = "/data";
	int tasks = 4;
	uint64_t seed = 1;
	int files_per_task = 24;               // files each task keeps about, made before it starts changing them
	uint32_t max_file_bytes = 256 << 10;   // no file grows beyond this
	uint32_t pause_us = 4000;              // rest of a task between operations (with jitter)
};

// One operation on one file, as its task saw it.
struct file_op {
	int64_t begin = 0;    // taken before the call
	int64_t end = 0;      // taken after it returned
	bool present = false; // the file exists after the operation
	u64 hash = 0;         // ext4_hash of its contents after the operation (when present)
	bool operator==(const file_op &) const = default;
};

// A file's operations in the order its task did them. Before the first one the file is absent.
struct file_history {
	std::vector<file_op> ops;
};

struct workload_record {
	std::map<std::string, file_history> files; // path -> history
	uint64_t ops = 0;
	uint64_t bytes_written = 0;
};

class workload {
public:
	// Makes the root directory (in the calling task), starts a process "workload" with one
	// thread "writer-<k>" per task, and returns once every task has made its first files.
	// Null with *err (a readable reason) when anything fails.
	static std::unique_ptr<workload> start(struct ext4_fs *fs, const workload_options &opt, std::string *err);
	// Stops the tasks (see stop()).
	~workload();
	workload(const workload &) = delete;
	workload &operator=(const workload &) = delete;

	// Asks every task to finish its current operation, and waits for the process to end.
	// Returns true when no operation failed; failure() then is empty. Does nothing once stopped.
	bool stop();
	// The first failed operation ("ext4_write /data/t1-4: No space left on device"), or empty.
	std::string failure() const;
	// Operations completed so far, by all tasks.
	uint64_t ops() const { return ops_.load(); }
	const std::string &root() const { return root_; }
	// Everything the tasks did. REQUIRES: stopped.
	workload_record record() const;
	// Removes the files the workload left (the empty root stays: the filesystem layer has no
	// rmdir). 0 or the first error. REQUIRES: stopped.
	int remove_files();

private:
	struct task_state;
	workload() = default;
	int run_task(task_state &t);

	struct ext4_fs *fs_ = nullptr;
	workload_options opt_;
	std::string root_;
	std::vector<std::unique_ptr<task_state>> tasks_;
	sim_task process_;
	std::atomic<bool> stop_{false};
	std::atomic<int> ready_{0};
	std::atomic<uint64_t> ops_{0};
	std::atomic<uint64_t> next_stamp_{1};
	mutable std::mutex m_;
	std::string failure_; // REQUIRES: m_
	bool stopped_ = false;
};

// ------------------------------------------------------------ the state of the files at a freeze

// The host steady-clock stamps taken just before a snapshot's start call and just after it
// returned: the freeze happened in between.
struct freeze_window {
	int64_t begin = 0;
	int64_t end = 0;
};

struct state_check {
	bool ok = false;
	// The digests the filesystem had at the freeze, as far as the record and the snapshot tell:
	// for every file, the state the snapshot holds when that is one the file had around the
	// freeze, otherwise the state it had just before the window (what the snapshot should hold).
	ext4_digest_map expected;
	size_t in_window = 0;               // operations that overlapped the window
	std::vector<std::string> problems;  // one line per fault found (at most max_problems)
	size_t problem_count = 0;           // all faults found
};

// Checks the digests found in a snapshot against the state of the files at a freeze inside
// window w: files outside the workload must be exactly static_files; each workload file must
// be in a state it had around the freeze (the state after every operation completed before the
// window began, plus possibly some of the operations that overlapped the window); and the
// snapshot must be one instant: no operation may be missing whose task completed it before an
// operation that the snapshot holds was begun.
//
// Operations that overlapped the window ran either before the freeze or after the thaw; the
// snapshot tells which. Those are few (the window is the start call) and the check stays sound
// for them: a byte changed in a file matches no state the file ever had.
state_check check_state_at_freeze(const workload_record &rec, const ext4_digest_map &static_files, freeze_window w,
				  const ext4_digest_map &found, size_t max_problems = 8);

// The differences between two digest maps, one line each (at most max_problems), and their count.
size_t compare_digests(const ext4_digest_map &expected, const ext4_digest_map &found, std::vector<std::string> *problems,
		       size_t max_problems = 8);

} // namespace tavctl
