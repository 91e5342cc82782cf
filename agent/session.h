// A snapshot session from start to stop, as one object.
//
// session::start() starts the session on its own control handle, opens the backing file (the
// name the driver derived, or the one given), maps the lent buffer, lends a new thread of the
// calling process as the session's IO thread (it sits in IOCTL_RUN_IO_THREAD for the life of the
// session), waits until the driver has it, and makes the block node of the snapshot device.
// When any step after the start fails, the session is shut down again before start() returns
// the error: no session is left behind that the caller does not know of.
//
// stop() (and the destructor) stops the session, waits for the lent thread to come back, closes
// and removes the backing file and removes the node the session made. Close every descriptor of
// the snapshot device first: the driver refuses to stop a session whose device is in use (after
// retrying for about five seconds); stop() then reports the refusal and the session keeps
// running, so that it can be stopped later. The destructor tries stop_attempts times and then
// leaves the session running with everything it needs (thread, buffer, backing file), which the
// process gives back when the driver finally stops the session (at unload, say).
//
// The whole process ignores every signal once its thread is lent (the driver sets that up).
// Start, stop and destroy a session from a thread of the process that started it; only that
// process and its descendants may open the snapshot device. Calls may sleep; process context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/control.h"
#include "agent/error.h"

struct task_struct;

namespace agent {

struct session_options {
	start_params request;
	std::string control_path = default_control_path;
	std::string backing_path;        // empty: the name the driver derived (IOCTL_GET_BACKING_FILE)
	unsigned int buffer_blocks = 64; // the lent buffer, in blocks of the session (at least 2)
	std::string node_dir = "/dev";   // the snapshot device's node is <node_dir>/tav<id>
	int thread_index = 0;            // zu_thread_info.id: names the thread in the driver's log
	int stop_attempts = 3;           // stops the destructor tries before it leaves the session
};

struct lent_thread_state;

class session {
public:
	static result<std::unique_ptr<session>> start(const session_options &opt);
	~session();
	session(const session &) = delete;
	session &operator=(const session &) = delete;

	// Stops the session and releases what it holds. Does nothing once stopped.
	status stop();
	bool running() const { return running_; }

	int id() const { return reply_.id; }
	// The snapshot device's block node, "<node_dir>/tav<id>".
	const std::string &device_node() const { return node_; }
	const start_reply &reply() const { return reply_; }
	std::chrono::nanoseconds freeze_duration() const { return reply_.freeze; }
	std::chrono::nanoseconds frozen_duration() const { return reply_.frozen; }
	uint64_t snapshot_time() const { return reply_.time; }
	const std::string &backing_path() const { return backing_path_; }
	uint32_t block_size() const { return block_size_; }
	size_t buffer_bytes() const { return buffer_bytes_; }
	// The session's own control handle, for queries (session_error(id()), say).
	control &ctl();
	// After a successful stop: the driver's reply, and how the lent thread's request ended.
	const std::optional<stop_reply> &stopped() const { return stopped_; }
	const status &io_thread_result() const { return io_result_; }

private:
	session() = default;
	status attach(const session_options &opt);
	void release();

	std::shared_ptr<lent_thread_state> state_;
	struct task_struct *thread_ = nullptr;
	start_reply reply_;
	std::string node_;
	std::string backing_path_;
	uint32_t block_size_ = 0;
	size_t buffer_bytes_ = 0;
	bool running_ = false;
	bool attached_ = false; // the driver confirmed that the lent thread joined
	int stop_attempts_ = 3;
	std::optional<stop_reply> stopped_;
	status io_result_;
};

} // namespace agent
