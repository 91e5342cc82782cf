// The control device of the driver and its commands, with typed requests and answers.
//
// A control handle is an open descriptor of the control device (character major
// TAV_CONTROL_MAJOR); open() makes the device node when it is missing. Every command is an
// ioctl whose record lives in memory the calling process mapped (agent/user_memory.h).
//
// How the driver's answers reach the agent: a command that fails answers -1, which arrives as
// the result -1 with errno EPERM; other negative answers arrive as their errno (-22 as EINVAL,
// -255 as errno 255); non-negative answers are the call's result. Every wrapper turns that into
// a result whose error names the command and what the answer means for it. The kernel log holds
// the driver's own reason for a refusal; the error says where to look.
//
// Keep one handle open for as long as change tracking must stay valid: when the last handle on
// the control device closes, the driver marks the tracking of every active session broken and
// discards the queued change records.
//
// A handle may be used by several threads of its process at once (a change-record reader
// waiting in one, unblock_change_records() from another). Calls may sleep; process context.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/user_memory.h"
#include "driver/tavdriver.h"

namespace agent {

inline constexpr const char *default_control_path = "/dev/tavctl";

// The name of a command of the driver's table, or "command 0x<code>" for any other code.
std::string command_name(unsigned int cmd);

// ---------------------------------------------------------------- records, built and decoded

// What a start asks for. The driver snapshots only a device with a mounted filesystem and
// serves the backing file through a thread the agent lends (USER_SPACE_FILE is always set).
struct start_params {
	uint32_t major = 0;
	uint32_t minor = 0;
	bool change_tracking = true;  // CHANGE_TRACKING: keep tracking the device across sessions
	std::string device_name;      // kept with the session; shorter than TAV_NAME_LEN
	std::string device_path;      // kept with the session, answered by device_path()
	std::string backing_base;     // the driver names the backing file "<base>.cow_tav<n>"
	std::string backing_dev;      // the device that holds the backing file
	uint64_t bfree = 0;           // free-space figure kept with the session
};

// The start record for p; an invalid_input error when a field cannot be expressed (text too
// long for its field, empty backing base, device numbers out of range, a snapshot device).
result<snap_shot_request> build_start_request(const start_params &p);

struct start_reply {
	int id = 0;             // session id: the snapshot device is tav<id>, block minor id
	int mode = 0;           // SESSION_STARTED set by a successful start
	int active_sessions = 0;
	uint64_t time = 0;      // wall-clock seconds at the freeze
	std::chrono::nanoseconds freeze{0}; // the freeze itself
	std::chrono::nanoseconds frozen{0}; // from just before the freeze to just after the thaw
};
start_reply decode_start_reply(const snap_shot_request &r);

struct stop_reply {
	int active_sessions = 0;
	std::string backing_file; // the stopped session's backing-file name
};

// A change record with full device numbers (the v1 form widened).
struct change_record {
	uint64_t major = 0;
	uint64_t minor = 0;
	uint64_t start_sector = 0; // 512-byte sectors from the start of the device
	uint64_t num_sectors = 0;
	bool operator==(const change_record &) const = default;
};
change_record decode_record(const change_record_usr &r);
change_record decode_record(const change_record_usr_v2 &r);

struct record_batch {
	std::vector<change_record> records;
	bool tracking = true; // false: a change may have been lost
	int inqueue = 0;      // records left queued after the call
};
// The answer of a change-record command: taken is the command's result (records taken), reply
// the request record as the driver copied it back, array the records it wrote. A data error
// when taken does not fit the array.
result<record_batch> decode_records(const std::string &op, int taken, const change_recrod_request &reply,
				    std::span<const change_record_usr> array);
result<record_batch> decode_records(const std::string &op, int taken, const change_recrod_request_v2 &reply,
				    std::span<const change_record_usr_v2> array);

// The text of a fixed-size field: up to the first NUL, at most the field's size.
std::string field_text(const char *field, size_t size);

// ---------------------------------------------------------------- the handle

struct control_options {
	std::string path = default_control_path;
	unsigned int minor = 0;   // any minor reaches the same driver
	bool create_node = true;  // make the character node when path does not exist
};

class control {
public:
	control() = default;
	static result<control> open(const control_options &opt = {});
	control(control &&o) noexcept;
	control &operator=(control &&o) noexcept;
	control(const control &) = delete;
	control &operator=(const control &) = delete;
	~control();
	// Closes the descriptor now (see the note on the last handle above).
	void close();
	int fd() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }

	// IOCTL_GET_VERSION.
	result<version_info> version();
	// IOCTL_START_TAV, the old start command: this driver always refuses it.
	status start_v1(const start_params &p);
	// IOCTL_START_TAV2. An unsupported error when the driver did not handle the command.
	result<start_reply> start(const start_params &p);
	// IOCTL_STOP_TAV. Stopping an id without a session succeeds. Refused while the snapshot
	// device is in use (the driver retries for about five seconds first).
	result<stop_reply> stop(int id);
	// IOCTL_THREAD_WAIT_TIMEOUT: waits (up to 30 seconds) until a thread has joined the session.
	status thread_wait(int id);
	// IOCTL_NO_THREAD_SHUTDOWN: true when the session had no IO thread and was shut down,
	// false when there was nothing to do.
	result<bool> no_thread_shutdown(int id);
	// IOCTL_GET_TAV_DEV: the id of the session of the device, nullopt when there is none.
	result<std::optional<int>> find_session(uint32_t major, uint32_t minor);
	// IOCTL_GET_TAV_LIST: the sessions, at most TAV_LIST_ENTRIES, in the driver's order.
	result<std::vector<session_list>> list_sessions_fixed();
	// IOCTL_GET_TAV_LIST2: the sessions, at most capacity (>= 0).
	result<std::vector<session_list>> list_sessions(int capacity = TAV_MAX_SESSIONS);
	// IOCTL_GET_TAV_LIST_COUNT.
	result<int> session_count();
	// IOCTL_GET_DEV_PATH and IOCTL_GET_BACKING_FILE: refused when there is no session id.
	result<std::string> device_path(int id);
	result<std::string> backing_file(int id);
	// IOCTL_GET_SESSION_ERROR: empty while the session is sound, "NO ERROR" when there is no
	// session id.
	result<std::string> session_error(int id);
	// IOCTL_GET_CHANGED_RECORDS(_V2): waits until capacity records are queued or the reader is
	// released (unblock_change_records), then takes at most capacity. scratch, when given, is
	// reused for the request and the array (it must hold 64 + capacity * 32 bytes).
	result<record_batch> changed_records(int capacity, user_mapping *scratch = nullptr);
	result<record_batch> changed_records_v2(int capacity, user_mapping *scratch = nullptr);
	// IOCTL_UNBLOCK_CHANGE_RECORDS: releases a waiting reader, or the next one.
	status unblock_change_records();
	// IOCTL_LIST_LOCKS: the driver logs the IO-thread queue length of every session.
	status list_locks();
	// IOCTL_ERROR_CTS: marks all change tracking broken.
	status error_cts();
	// IOCTL_SET_DEFAULT_REQUEST_FN_ABS: addr must be the first byte of the platform's
	// blk_mq_submit_bio (the caller knows it; the agent does not).
	status set_default_request_fn(uint64_t addr);
	// IOCTL_SET_COW_FILE: the driver never changes a backing file after start and refuses.
	status set_cow_file(int id, int fd, const std::string &backing_file);
	// IOCTL_UNLOAD: stops every session and all tracking; refused when a session cannot stop.
	status unload();
	// IOCTL_RUN_IO_THREAD: the calling thread becomes the IO thread of ti.session_id and
	// returns only when the session has stopped or failed (or at once when the driver did not
	// need it). ti.user_addr must be memory of this process. A thread of the process, once
	// lent, makes the whole process ignore every signal.
	status run_io_thread(const zu_thread_info &ti);

private:
	explicit control(int fd) : fd_(fd) {}
	template <typename Req, typename Rec>
	result<record_batch> take_records(unsigned int cmd, int capacity, user_mapping *scratch);
	int fd_ = -1;
};

} // namespace agent
