// tavd's service: the machine booted with the driver for as long as the service runs, host
// image files attached as its disks, every block device of the machine served as a file of a
// FUSE filesystem the host can attach and mount, and a backup agent inside the machine that keeps
// its control handle open and drains change records the whole time, so that change tracking
// survives from one backup to the next.
//
// The agent is one machine process ("tavd-agent"). Its tasks start and stop the sessions, copy
// the snapshot devices into repositories, and serve the FUSE requests on snapshot files (so the
// driver's open policy decides who may read them). A host mount of one of the FUSE files (found
// through the loop device backed by it) is represented inside the machine, before a backup, as a
// mounted filesystem whose freeze and thaw are the host's: the snapshot is the host
// filesystem's point in time.
//
// start() and shutdown() are for the thread that runs the service (it becomes the machine's
// first task); handle() and the verbs may be called from any host thread, several at once.
// Backups run one at a time; status does not wait for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavd {

struct disk_spec {
	std::string name;   // "sda"
	std::string path;   // the host image file
	bool read_only = false;
};

struct partition_spec {
	std::string disk;
	int partno = 1;
	uint64_t start = 0;   // 512-byte sectors
	uint64_t sectors = 0;
};

struct service_options {
	std::vector<disk_spec> disks;
	std::vector<partition_spec> partitions;
	std::string fuse_dir;    // an existing directory
	// Backing files of the sessions, the record of host loop devices attached to the served
	// files (host_loops_record) and the change records a clean stop keeps for the next start
	// (backup/tracking_state.h); an existing directory, or empty: a fresh one under $TMPDIR,
	// and then nothing is kept across a restart.
	std::string state_dir;
	unsigned int fuse_threads = 4;
	unsigned int owner_threads = 4;
	// Called once a device's host filesystem is frozen for a snapshot, before it is thawed.
	std::function<void(const std::string &device)> on_frozen;
	FILE *log = nullptr; // one line per event when given
};

// What a request's client offers while a backup copies: both may be empty.
struct request_hooks {
	// Polled while the snapshot is read; true: stop, write no point, reply "cancelled".
	std::function<bool()> cancelled;
	// Called now and then while the snapshot is read: bytes read so far, and the bytes the copy
	// is expected to read in all (it can grow once the used blocks are known).
	std::function<void(uint64_t done, uint64_t total)> progress;
};

class service {
public:
	static std::unique_ptr<service> start(const service_options &opt, std::string *err);
	~service();
	service(const service &) = delete;
	service &operator=(const service &) = delete;

	// One request of the control protocol (README): {"verb": ...} -> a reply object with "ok".
	// A refusal that is the caller's set-up to mend (no such device, a repository in use, a
	// device without a mounted or with a frozen filesystem, a shutdown while files are attached)
	// carries "setup_error": true.
	nlohmann::json handle(const nlohmann::json &request, const request_hooks &hooks = {});

	nlohmann::json status();
	// A backup point of device into the chunk store at repo (an absolute directory, made when
	// missing, or s3://BUCKET/PREFIX), sealed with the key in key_file when given (a new
	// repository is then encrypted): full the first time; content-compared with the repository's
	// last point of the device (only differing chunks stored) when the change records since it
	// are not all known to this service (nor continued across a restart) or broke; incremental
	// otherwise. raw_copy: also a plain copy of the whole snapshot there. A directory
	// of the old format is refused (README: moving an old repository).
	nlohmann::json backup(const std::string &device, const std::string &repo, const std::string &raw_copy = "",
			      const request_hooks &hooks = {}, const std::string &key_file = "");
	// A group backup: one point of each device, all of one instant. Every device's host
	// filesystem is frozen (in the service's order of devices), every session started while all
	// are frozen, all thawed (in reverse), then each copied into its point, which carries the
	// group's id and its window (first freeze to last thaw). At most 16 devices, each with a
	// mounted filesystem. Any failure (a freeze, a start, a copy) leaves nothing of the group: all
	// thawed, its sessions stopped, no point stored; the error names the device. Reply: "group",
	// "devices", "window_ms", "points" (each as a backup's reply).
	nlohmann::json group_backup(const std::vector<std::string> &devices, const std::string &repo,
				    const request_hooks &hooks = {}, const std::string &key_file = "");
	// A session of device kept running (its tav<N> file served) until release(id).
	nlohmann::json snapshot(const std::string &device);
	// Sessions of every device started at one instant as group_backup's are, each kept running
	// until its release. Reply: "snapshots" (device, id, node, file each), "window_ms".
	nlohmann::json group_snapshot(const std::vector<std::string> &devices);
	nlohmann::json release(int id);

	// Runs fn as the first task of a new machine process that is not the agent (for tests of
	// the open policy); returns fn's result.
	int run_in_process(std::function<int()> fn, const char *comm);
	int agent_pid() const;

	// Blocks until a shutdown verb or request_shutdown().
	void wait_for_shutdown();
	void request_shutdown();
	bool shutdown_requested() const;
	// First, while the files are still served, every host mount of a served file is synced and
	// unmounted (lazily when busy) and its loop devices are detached; then stops every session,
	// the agent, the FUSE filesystem, the disks and unloads the module. 0 when everything stopped,
	// no kernel memory leaked and the host had nothing of the service attached; 1 when something
	// had to be forced (an attachment taken away, a lazy unmount, a step that failed). *report
	// says what was found and done, one line per step.
	int shutdown(std::string *report);

	struct impl;

private:
	service() = default;
	std::unique_ptr<impl> p_;
};

} // namespace tavd
