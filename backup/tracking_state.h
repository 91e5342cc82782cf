// The change tracking a clean stop of the service keeps for its next start: per disk, the change
// records held since each repository's last point of it, the points they are relative to, and
// what identified the image file's contents at the stop. docs/tracking-state.md has the files
// byte for byte, the order of the steps and what a check does and does not catch.
//
// Two files in the service's state directory:
//   tracking.state  written by a clean stop (save_tracking_state), after every session is
//                   stopped and the host has nothing attached;
//   tracking.run    the generation of the run that started last, written by begin_run before
//                   any image is served.
// A state is used only when its generation is that of the run record, so a state is continued
// at most once, and only by the start that follows the clean stop of the run that wrote it: a
// run that ends in a crash leaves a run record that no state on disk matches.
//
// Both parsers take bytes and refuse with a data error that says what is wrong, so a fuzz target
// can call them; every encoder's output parses back to what it was given.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/extent_set.h"
#include "backup/result.h"

namespace backup {

inline constexpr const char *tracking_state_file = "tracking.state";
inline constexpr const char *tracking_run_file = "tracking.run";

// The reason a continued interval's next point gives.
inline constexpr const char *continued_reason = "continued across a restart of the service";

// What identifies an image file's contents: any write to the file, by any program, changes its
// ctime, and no program can set a ctime (only the clock the kernel stamps it with).
struct image_identity {
	uint64_t dev = 0, ino = 0; // st_dev, st_ino
	uint64_t size = 0;
	int64_t mtime_ns = 0, ctime_ns = 0; // since the epoch
	bool operator==(const image_identity &) const = default;
};

image_identity identity_of(const struct stat &st);
// The identity of the regular file at path now. Errors: ENOENT when it is missing; invalid when
// it is not a regular file (a device node's times do not follow writes to the device).
result<image_identity> identity_of(const std::string &path);
// The identity to save at a stop: the file is fsynced first, so that what is recorded is what a
// crash of the host afterwards leaves on disk, and it is taken only once the kernel's file clock
// has moved past the file's ctime, so that a later write cannot be stamped with an equal ctime.
// Refuses (invalid) a ctime that stays ahead of the clock (the clock was set back).
result<image_identity> settled_identity_of(const std::string &path);

// The change records one disk holds since one repository's last point of it.
struct tracking_chain {
	std::string repo;  // the repository as the service names it: 1..4096 bytes, no NUL
	std::string point; // the id of that point: 1..255 printable ASCII characters, no space
	bool intact = true; // the tracking verdict: no delivery said a change may have been lost
	// The sectors (512 bytes) written since the point: sorted, each non-empty, none overlapping or
	// touching the next (what agent::extent_set::extents() gives), none past the image's end.
	std::vector<agent::extent> sectors;
	bool operator==(const tracking_chain &) const = default;
};

struct disk_state {
	std::string name;  // the disk's name in the service (a valid device name)
	std::string image; // its image's path at the stop: 1..4096 bytes, no NUL; shown, not compared
	image_identity identity;
	std::vector<tracking_chain> chains; // at most 256, each of another repository
	bool operator==(const disk_state &) const = default;
};

struct tracking_state {
	uint64_t generation = 0; // of the run that saved it; never 0
	uint64_t saved_ns = 0;   // CLOCK_REALTIME of the save
	std::vector<disk_state> disks; // at most 4096, each of another name
};

// One disk of a parsed state: its state, or why it is refused ("state of sda: checksum
// mismatch"). A disk's damage refuses that disk only.
struct saved_disk {
	std::string name;
	std::optional<disk_state> state;
	std::string refused; // empty when state is set
};

struct parsed_tracking_state {
	uint64_t generation = 0;
	uint64_t saved_ns = 0;
	std::vector<saved_disk> disks; // in the file's order
};

// Why d breaks a rule above (its name, path, chains or extents), empty when it keeps them all: a
// stop can leave out such a disk, with that reason, rather than fail the whole save.
std::string disk_state_problem(const disk_state &d);
// invalid when s breaks a rule above.
result<std::vector<uint8_t>> encode_tracking_state(const tracking_state &s);
// A data error for damage of the file as a whole ("tracking state: truncated (...)"); damage of
// one disk's part is reported in that disk's entry.
result<parsed_tracking_state> parse_tracking_state(std::span<const uint8_t> bytes);

inline constexpr size_t run_record_bytes = 32;
std::vector<uint8_t> encode_run_record(uint64_t generation); // REQUIRES: generation != 0
result<uint64_t> parse_run_record(std::span<const uint8_t> bytes);

// Writes dir/tracking.state: a temporary file of dir, mode 0600, fsynced, renamed into place,
// dir fsynced.
status save_tracking_state(const std::string &dir, const tracking_state &s);

// What a start found in the state directory.
struct restart {
	uint64_t generation = 0; // this run's, new; the one its clean stop saves with
	// Why no saved disk may be continued (no state, a state of another run, a damaged file);
	// empty when the disks' entries decide.
	std::string refused;
	std::vector<saved_disk> disks; // empty when refused is set
};

// At the start of a run, before any image is served: reads dir's state and run record, records
// a new random generation as the run record (temporary file, fsync, rename, directory fsync) and
// removes the state file (directory fsynced again). A failure means the run record could not be
// made durable: no saved records may be continued then, since a crash of this run could not be
// told from its clean stop.
result<restart> begin_run(const std::string &dir);

// Whether a saved disk's records may go on.
struct resume_decision {
	const disk_state *state = nullptr; // set exactly when the records may be continued
	std::string reason;                // continued_reason, or why they are discarded
};

// Compares the saved identity with the image at image_path now: every field must be equal.
resume_decision check_image(const disk_state &saved, const std::string &image_path);
// The decision for the service's disk name whose image is at image_path: the file-wide refusal,
// that disk's own refusal, "not saved at the stop", or check_image.
resume_decision resume_disk(const restart &r, const std::string &name, const std::string &image_path);

} // namespace backup
