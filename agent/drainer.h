// The change-record drainer: a thread of the calling process that takes change records from the
// driver (IOCTL_GET_CHANGED_RECORDS_V2) for as long as it runs, and coalesces them into sorted,
// merged sector extents per device, with the tracking verdict of everything it took.
//
// It keeps a control handle of its own open from start to stop, so that tracking stays valid
// while no session runs (the driver breaks all tracking when the last handle closes). Start it
// before the first snapshot and keep it for as long as incremental backups are to follow.
//
// The records of a backup interval: the driver records a write before it reaches the device, so
// every write done before a snapshot's freeze is queued when the start returns. After a start,
// checkpoint() then take() gives a set that holds every change made before that freeze (and
// possibly some made just after it, which only costs copying). To begin an interval, take() and
// drop what was gathered before starting the snapshot that the next incremental builds on.
//
// The verdict: the driver owes every break of a device's tracking to the next delivery, also
// across a session start, and a record it has just made (a device tracked for the first time
// since the module was loaded) owes the lack of any history. So the first delivery after a start
// speaks for the time before the start: it belongs to the interval that the start ends. A break
// after the start stays reported until the device's next start. Call begin_interval() just after
// starting the snapshot that the next incremental builds on; judge an interval by the verdict of
// everything taken up to the checkpoint after the start that ends it.
//
// Thread-safe: any thread of the process may call checkpoint(), take() and peek(). stop() and
// the destructor end the thread; they are for the thread that started the drainer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control.h"
#include "agent/error.h"
#include "agent/extent_set.h"

struct task_struct;

namespace agent {

struct drainer_options {
	std::string control_path = default_control_path;
	int batch = 4096; // records per request
};

// What the drainer gathered since the last take.
struct change_set {
	std::map<device_id, extent_set> devices; // sectors of each device written
	bool tracking = true; // false: some delivery said that a change may have been lost
	uint64_t records = 0; // records taken

	// The extents of a device (empty when none was written).
	const extent_set &of(device_id d) const;
	// Adds one record (a record of no sectors only counts).
	void add(const change_record &r);
};

class change_drainer {
public:
	static result<std::unique_ptr<change_drainer>> start(const drainer_options &opt = {});
	~change_drainer();
	change_drainer(const change_drainer &) = delete;
	change_drainer &operator=(const change_drainer &) = delete;

	// Returns once every record queued before the call has been taken, or with the error that
	// ended the drainer.
	status checkpoint();
	// A checkpoint after which the set's verdict starts intact again: the verdicts of the
	// deliveries up to it are dropped, the records gathered are kept. Call it just after the
	// start of the snapshot that begins an interval (not with a second session of the same
	// device starting meanwhile, whose start could clear a break before it is delivered).
	status begin_interval();
	// What was gathered since the last take, and a fresh set (tracking intact) from now on.
	change_set take();
	change_set peek() const;
	// Takes what is queued (a final checkpoint), ends the thread and closes the handle. The
	// gathered set stays for take(). Does nothing once stopped. A release the driver cannot be
	// reached for (its control file cannot be looked up) is retried until the thread has ended;
	// the result is then the last release's.
	status stop();
	// The error that ended the drainer's thread, if any.
	std::optional<error> failure() const;

private:
	change_drainer() = default;
	int loop();
	// A checkpoint; with begin, the one of begin_interval().
	status wait_pass(bool begin);

	drainer_options opt_;
	control ctl_;
	user_mapping scratch_;
	struct task_struct *thread_ = nullptr;

	mutable std::mutex m_;
	std::condition_variable cv_;
	change_set set_;               // REQUIRES: m_
	uint64_t requested_ = 0;       // checkpoints asked for; REQUIRES: m_
	uint64_t satisfied_ = 0;       // checkpoints done; REQUIRES: m_
	uint64_t begin_at_ = 0;        // the checkpoint of begin_interval() (0: none); REQUIRES: m_
	uint64_t stop_at_ = 0;         // the checkpoint after which the thread ends (0: none); REQUIRES: m_
	bool ended_ = false;           // the thread has left its loop; REQUIRES: m_
	std::optional<error> failure_; // REQUIRES: m_
};

} // namespace agent
