// The control device's commands.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "agent/control.h"
#include "machine/syscalls.h"

namespace agent {

namespace {

// One row of the lookup table behind command_name(). Error texts take their command names from it,
// so a row affects messages and not what is sent to the driver.
struct command_entry {
	unsigned int code;
	const char *name;
};

// The # operator takes the argument's spelling before macro expansion, so each row pairs the
// command's number with its name as written here.
#define ENTRY(c) {c, #c}
// A command without a row still works, but its errors then show the hexadecimal form that
// command_name() falls back to.
constexpr command_entry commands[] = {
	ENTRY(IOCTL_START_TAV),
	ENTRY(IOCTL_STOP_TAV),
	ENTRY(IOCTL_GET_TAV_LIST),
	ENTRY(IOCTL_GET_TAV_DEV),
	ENTRY(IOCTL_GET_DEV_PATH),
	ENTRY(IOCTL_GET_BACKING_FILE),
	ENTRY(IOCTL_GET_SESSION_ERROR),
	ENTRY(IOCTL_GET_CHANGED_RECORDS),
	ENTRY(IOCTL_UNBLOCK_CHANGE_RECORDS),
	ENTRY(IOCTL_LIST_LOCKS),
	ENTRY(IOCTL_GET_VERSION),
	ENTRY(IOCTL_GET_TAV_LIST2),
	ENTRY(IOCTL_GET_TAV_LIST_COUNT),
	ENTRY(IOCTL_UNLOAD),
	ENTRY(IOCTL_ERROR_CTS),
	ENTRY(IOCTL_SET_COW_FILE),
	ENTRY(IOCTL_START_TAV2),
	ENTRY(IOCTL_RUN_IO_THREAD),
	ENTRY(IOCTL_THREAD_WAIT_TIMEOUT),
	ENTRY(IOCTL_NO_THREAD_SHUTDOWN),
	ENTRY(IOCTL_GET_CHANGED_RECORDS_V2),
	ENTRY(IOCTL_SET_DEFAULT_REQUEST_FN_ABS),
};
#undef ENTRY

// Numbers of the kernel's device numbers (12-bit major, 20-bit minor).
constexpr uint32_t max_major = (1u << 12) - 1;
// The limits come to 4095 and 1048575. Both are themselves valid numbers, and both fit int32_t, so
// the casts in build_start_request() keep the value.
constexpr uint32_t max_minor = (1u << 20) - 1;

// The longest suffix the driver appends to the backing base: ".cow_tav" and up to 3 digits.
constexpr size_t backing_suffix_max = sizeof(".cow_tav255") - 1;

// A start record's active_sessions before the call. The driver writes the count back whenever
// it has handled a start or stop, whatever the outcome, so finding it unchanged after a failure
// means that the driver did not carry the command out.
constexpr int32_t not_answered = -1;

// Keeps the result of an ioctl together with its errno, so that later calls cannot overwrite the
// error before it is judged.
struct answer {
	int rc;
	int err; // errno when rc is -1
};

answer call(int fd, unsigned int cmd, unsigned long arg)
{
	// errno is read straight after the call and only for -1. For other results it may hold a
	// leftover from an earlier call, so err is 0 then.
	int rc = sys_ioctl(fd, cmd, arg);
	return {rc, rc == -1 ? errno : 0};
}

// Stands in when the caller of failed() has no better explanation for an EPERM answer.
const char refused_text[] = "refused by the driver (its kernel log gives the reason)";

// The error of a failed answer: the driver's own failure answer (-1, arriving as EPERM) is a
// refusal explained by detail; anything else failed on the way to the driver.
error failed(unsigned int cmd, const answer &a, std::string detail = {}, std::string context = {})
{
	// context follows the command name directly, so callers pass it with its own leading space, as
	// for_session() does.
	std::string op = command_name(cmd) + context;
	if (a.rc == -1 && a.err == EPERM)
		return error{error_kind::refused, op, a.err, detail.empty() ? refused_text : std::move(detail)};
	// detail is dropped here: it explains a refusal by the driver and would mislead for an error
	// such as EBADF, where errno alone tells the cause.
	return error{error_kind::system, op, a.err, {}};
}

std::string for_session(int id) { return " (session " + std::to_string(id) + ")"; }

// The strict comparison reserves a byte for the terminator: a field of 4 bytes takes "abc" but not
// "abcd". An embedded NUL is rejected because a reader of the C string would stop there and see a
// shorter text.
bool fits(const std::string &s, size_t field) { return s.size() < field && s.find('\0') == std::string::npos; }

// Writes no terminator and checks no length. The caller must have tested s with fits() and zeroed
// the record, so that the byte after the text is already NUL.
void copy_text(char *field, const std::string &s) { std::memcpy(field, s.data(), s.size()); }

// Copies the entries out, because the callers' mapping is released when they return. A zero entry
// is skipped rather than taken as the end, so used entries after a gap are still found.
std::vector<session_list> used_entries(const session_list *sl, size_t n)
{
	std::vector<session_list> out;
	// Entries the driver did not fill stay as the agent sent them: zero, and no session has id 0.
	for (size_t i = 0; i < n; i++)
		if (sl[i].id != 0)
			out.push_back(sl[i]);
	return out;
}

// Shared by both record layouts. The overload of decode_record() chosen by Rec does the
// conversion, so the bounds checks are the same for v1 and v2.
template <typename Req, typename Rec>
result<record_batch> decode_any(const std::string &op, int taken, const Req &reply, std::span<const Rec> array)
{
	// taken comes from the driver and is checked before it is used as an index. The negative test
	// comes first, since the cast to size_t would turn -1 into a huge number. With an array of 4
	// records, 4 is accepted and 5 is a data error.
	if (taken < 0 || (size_t)taken > array.size() || taken > reply.size)
		return data_error(op, "the driver answered " + std::to_string(taken) + " records for an array of " +
					      std::to_string(array.size()));
	record_batch b;
	b.tracking = reply.tracking != 0;
	b.inqueue = reply.inqueue;
	b.records.reserve((size_t)taken);
	// Reads just the first taken entries. The rest of the array may hold records of an earlier
	// call when the memory is reused.
	for (int i = 0; i < taken; i++)
		b.records.push_back(decode_record(array[(size_t)i]));
	return b;
}

} // namespace

std::string command_name(unsigned int cmd)
{
	for (const command_entry &c : commands)
		if (c.code == cmd)
			return c.name;
	char buf[32];
	// The text takes 18 characters and a NUL, well within buf; code 0x12 gives "command
	// 0x00000012".
	std::snprintf(buf, sizeof(buf), "command 0x%08X", cmd);
	return buf;
}

// ---------------------------------------------------------------- records

result<snap_shot_request> build_start_request(const start_params &p)
{
	// Both start commands use this builder, so an input error names IOCTL_START_TAV2 even when it
	// comes from start_v1().
	const std::string op = command_name(IOCTL_START_TAV2);
	// Checked before the casts to int32_t below, which could otherwise turn a large unsigned value
	// into a negative one.
	if (p.major > max_major || p.minor > max_minor)
		return invalid_input(op, "device " + std::to_string(p.major) + ":" + std::to_string(p.minor) +
						 " is not a device number");
	if (p.major == TAV_CLONE_MAJOR)
		return invalid_input(op, "device " + std::to_string(p.major) + ":" + std::to_string(p.minor) +
						 " is a snapshot device itself");
	if (!fits(p.device_name, TAV_NAME_LEN))
		return invalid_input(op, "the device name must be shorter than " + std::to_string(TAV_NAME_LEN) +
						 " bytes, without NUL");
	if (!fits(p.device_path, TAV_PATH_LEN) || !fits(p.backing_dev, TAV_PATH_LEN))
		return invalid_input(op, "device paths must be shorter than " + std::to_string(TAV_PATH_LEN) +
						 " bytes, without NUL");
	if (p.backing_base.empty())
		return invalid_input(op, "no backing-file base path given");
	// The suffix takes up to 11 bytes, so the longest accepted base has TAV_PATH_LEN - 12 bytes.
	// Base and suffix then fill TAV_PATH_LEN - 1 bytes and leave one for the NUL.
	if (!fits(p.backing_base, TAV_PATH_LEN - backing_suffix_max))
		return invalid_input(op, "the backing-file base path must be shorter than " +
						 std::to_string(TAV_PATH_LEN - backing_suffix_max) +
						 " bytes, without NUL, to leave room for the driver's suffix");

	snap_shot_request r;
	// Zeroing the whole record, padding included, terminates the texts that copy_text() writes and
	// keeps stray stack bytes from reaching the driver. It must come before any field is set.
	std::memset(&r, 0, sizeof(r));
	r.major = (int32_t)p.major;
	r.minor = (int32_t)p.minor;
	r.mode = (p.change_tracking ? CHANGE_TRACKING : 0) | USER_SPACE_FILE;
	// start() compares this field after a failure to tell a refused start from a command that was
	// not carried out.
	r.active_sessions = not_answered;
	copy_text(r.device_name, p.device_name);
	copy_text(r.device_path, p.device_path);
	copy_text(r.backing_file, p.backing_base);
	copy_text(r.backing_dev, p.backing_dev);
	r.bfree = p.bfree;
	return r;
}

start_reply decode_start_reply(const snap_shot_request &r)
{
	using std::chrono::nanoseconds;
	using std::chrono::seconds;
	start_reply s;
	s.id = r.id;
	s.mode = r.mode;
	s.active_sessions = r.active_sessions;
	s.time = r.time;
	// Each duration arrives as whole seconds plus a nanosecond part: 1 and 500000000 add up to 1.5
	// seconds.
	s.freeze = seconds(r.sec_get_freez) + nanoseconds(r.nsec_get_freez);
	s.frozen = seconds(r.sec_froze) + nanoseconds(r.nsec_froze);
	return s;
}

// The values are matched to change_record by position. All four fields there have the same type,
// so a swapped pair would compile without complaint.
change_record decode_record(const change_record_usr &r) { return {r.major, r.minor, r.start_sector, r.num_sectors}; }

change_record decode_record(const change_record_usr_v2 &r) { return {r.major, r.minor, r.start_sector, r.num_sectors}; }

result<record_batch> decode_records(const std::string &op, int taken, const change_recrod_request &reply,
				    std::span<const change_record_usr> array)
{
	return decode_any(op, taken, reply, array);
}

result<record_batch> decode_records(const std::string &op, int taken, const change_recrod_request_v2 &reply,
				    std::span<const change_record_usr_v2> array)
{
	return decode_any(op, taken, reply, array);
}

// strnlen bounds the search, so a field filled to its last byte without a NUL is returned whole
// and nothing after it is read.
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// ---------------------------------------------------------------- the handle

result<control> control::open(const control_options &opt)
{
	// EEXIST counts as success, so an existing node is used as it is and repeated opens work. With
	// create_node false the node must already be there.
	if (opt.create_node &&
	    sys_mknod(opt.path.c_str(), S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, opt.minor)) != 0 && errno != EEXIST)
		return system_error("mknod " + opt.path, errno);
	int fd = sys_open(opt.path.c_str(), O_RDWR);
	if (fd < 0) {
		// Saved first because building the message allocates memory, which may change errno.
		int e = errno;
		return system_error("open " + opt.path, e,
				    e == ENXIO ? "no driver serves the control device (is it loaded?)" : "");
	}
	return control(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
control::control(control &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

control &control::operator=(control &&o) noexcept
{
	// Without this test a self-assignment would close the descriptor and then keep -1.
	if (this != &o) {
		close();
		fd_ = std::exchange(o.fd_, -1);
	}
	return *this;
}

control::~control() { close(); }

void control::close()
{
	if (fd_ >= 0)
		sys_close(fd_);
	// Makes a second close() do nothing. Otherwise the destructor could close a number that the
	// process has since reused for another file.
	fd_ = -1;
}

result<version_info> control::version()
{
	auto rec = user_record<version_info>::make();
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_GET_VERSION, rec->addr());
	if (a.rc != 0)
		return failed(IOCTL_GET_VERSION, a, "the driver could not answer its version");
	return *rec->get();
}

status control::start_v1(const start_params &p)
{
	auto req = build_start_request(p);
	if (!req)
		return req.err();
	auto rec = user_record<snap_shot_request>::make(&*req);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_START_TAV, rec->addr());
	if (a.rc == 0)
		return {};
	// The driver's -255 arrives as errno 255 and not as EPERM, so failed() would report it as a
	// system error. It is turned into a refusal here.
	if (a.rc == -1 && a.err == 255)
		return error{error_kind::refused, command_name(IOCTL_START_TAV), a.err,
			     "the driver no longer takes the old start command; use IOCTL_START_TAV2"};
	return failed(IOCTL_START_TAV, a);
}

result<start_reply> control::start(const start_params &p)
{
	auto req = build_start_request(p);
	if (!req)
		return req.err();
	auto rec = user_record<snap_shot_request>::make(&*req);
	if (!rec)
		return rec.err();
	const std::string dev = " (device " + std::to_string(p.major) + ":" + std::to_string(p.minor) + ")";
	answer a = call(fd_, IOCTL_START_TAV2, rec->addr());
	// Refers to the record the driver writes to, not to req, so the tests below see its answer. It
	// is valid only while rec lives.
	const snap_shot_request &r = *rec->get();
	if (a.rc == 0)
		return decode_start_reply(r);
	// The order of the tests matters: while active_sessions still holds the sentinel, the other
	// fields are the agent's own and say nothing about the cause. The request was sent with id 0,
	// so an id of -2 can only come from the driver.
	if (a.rc == -1 && a.err == EPERM) {
		if (r.active_sessions == not_answered)
			return error{error_kind::unsupported, command_name(IOCTL_START_TAV2) + dev, a.err,
				     "the driver did not carry the command out (it does not know it)"};
		if (r.id == -2)
			return failed(IOCTL_START_TAV2, a,
				      "backing file " + p.backing_base + " is already in use by another session", dev);
		if (r.active_sessions >= TAV_MAX_SESSIONS)
			return failed(IOCTL_START_TAV2, a,
				      std::to_string(r.active_sessions) + " sessions are active, the most the driver allows",
				      dev);
		return failed(IOCTL_START_TAV2, a,
			      "refused by the driver (is a filesystem mounted on the device? its kernel log gives the "
			      "reason)",
			      dev);
	}
	return failed(IOCTL_START_TAV2, a, {}, dev);
}

result<stop_reply> control::stop(int id)
{
	snap_shot_request init;
	std::memset(&init, 0, sizeof(init));
	init.id = id;
	// Lets the failure path tell a stop that the driver tried from a command it did not handle, as
	// in start().
	init.active_sessions = not_answered;
	auto rec = user_record<snap_shot_request>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_STOP_TAV, rec->addr());
	const snap_shot_request &r = *rec->get();
	if (a.rc == 0)
		return stop_reply{r.active_sessions, field_text(r.backing_file, sizeof(r.backing_file))};
	if (a.rc == -1 && a.err == EPERM && r.active_sessions == not_answered)
		return error{error_kind::unsupported, command_name(IOCTL_STOP_TAV) + for_session(id), a.err,
			     "the driver did not carry the command out (it does not know it)"};
	return failed(IOCTL_STOP_TAV, a,
		      "the driver could not stop the session; its snapshot device tav" + std::to_string(id) +
			      " may still be mounted or open",
		      for_session(id));
}

status control::thread_wait(int id)
{
	snap_shot_request init;
	std::memset(&init, 0, sizeof(init));
	init.id = id;
	auto rec = user_record<snap_shot_request>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_THREAD_WAIT_TIMEOUT, rec->addr());
	if (a.rc == 0)
		return {};
	return failed(IOCTL_THREAD_WAIT_TIMEOUT, a, "no such session, or no IO thread joined it within 30 seconds",
		      for_session(id));
}

// Here EPERM is an answer and not an error, so it must be tested before failed(), which would
// report it as a refusal.
result<bool> control::no_thread_shutdown(int id)
{
	snap_shot_request init;
	std::memset(&init, 0, sizeof(init));
	init.id = id;
	auto rec = user_record<snap_shot_request>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_NO_THREAD_SHUTDOWN, rec->addr());
	if (a.rc == 0)
		return false;
	// The command's -1 says that the session had no thread and has been shut down.
	if (a.rc == -1 && a.err == EPERM)
		return true;
	return failed(IOCTL_NO_THREAD_SHUTDOWN, a, {}, for_session(id));
}

result<std::optional<int>> control::find_session(uint32_t major, uint32_t minor)
{
	snap_shot_request init;
	std::memset(&init, 0, sizeof(init));
	init.major = (int32_t)major;
	init.minor = (int32_t)minor;
	auto rec = user_record<snap_shot_request>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_GET_TAV_DEV, rec->addr());
	if (a.rc == 0)
		return std::optional<int>(rec->get()->id);
	// EPERM means that no session covers the device. It becomes an empty optional, so callers can
	// tell "none" from a call that failed.
	if (a.rc == -1 && a.err == EPERM)
		return std::optional<int>();
	return failed(IOCTL_GET_TAV_DEV, a);
}

result<std::vector<session_list>> control::list_sessions_fixed()
{
	auto m = user_mapping::map(TAV_LIST_ENTRIES * sizeof(session_list));
	if (!m)
		return m.err();
	answer a = call(fd_, IOCTL_GET_TAV_LIST, m->addr());
	if (a.rc != 0)
		return failed(IOCTL_GET_TAV_LIST, a);
	// The fixed form passes no capacity to the driver, so the mapping must hold all
	// TAV_LIST_ENTRIES entries.
	return used_entries(m->as<session_list>(), TAV_LIST_ENTRIES);
}

result<std::vector<session_list>> control::list_sessions(int capacity)
{
	const std::string op = command_name(IOCTL_GET_TAV_LIST2);
	// Must come before the cast to size_t, where a negative capacity would become an enormous
	// size.
	if (capacity < 0)
		return invalid_input(op, "a negative number of entries");
	// Request and array share one mapping: the request at offset 0 and the entries from offset 64.
	// The 64 here and the one passed to as() below must stay equal, or the array would run past
	// the end.
	auto m = user_mapping::map(64 + (size_t)capacity * sizeof(session_list));
	if (!m)
		return m.err();
	auto *req = m->as<session_list_request>();
	auto *sl = m->as<session_list>(64);
	req->size = capacity;
	req->sl = sl;
	answer a = call(fd_, IOCTL_GET_TAV_LIST2, m->addr());
	if (a.rc != 0)
		return failed(IOCTL_GET_TAV_LIST2, a);
	return used_entries(sl, (size_t)capacity);
}

result<int> control::session_count()
{
	auto rec = user_record<int32_t>::make();
	if (!rec)
		return rec.err();
	*rec->get() = not_answered;
	answer a = call(fd_, IOCTL_GET_TAV_LIST_COUNT, rec->addr());
	if (a.rc != 0)
		return failed(IOCTL_GET_TAV_LIST_COUNT, a);
	// The count was preset to not_answered, so -1 would mean that the call succeeded without
	// writing one, which a zero could not show.
	return (int)*rec->get();
}

namespace {

// The three text commands share one record and differ only in the code. what completes the refusal
// message, so it needs its article, as in "a backing file".
result<std::string> text_query(int fd, unsigned int cmd, int id, const char *what)
{
	get_string init;
	std::memset(&init, 0, sizeof(init));
	init.id = id;
	auto rec = user_record<get_string>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd, cmd, rec->addr());
	if (a.rc != 0)
		return failed(cmd, a, std::string("no session with this id has ") + what, for_session(id));
	return field_text(rec->get()->string, sizeof(rec->get()->string));
}

} // namespace

result<std::string> control::device_path(int id) { return text_query(fd_, IOCTL_GET_DEV_PATH, id, "a device path"); }

result<std::string> control::backing_file(int id)
{
	return text_query(fd_, IOCTL_GET_BACKING_FILE, id, "a backing file");
}

result<std::string> control::session_error(int id)
{
	return text_query(fd_, IOCTL_GET_SESSION_ERROR, id, "an error text");
}

// Sends one change-record request and decodes the reply. Defining the template in this source file
// is enough because its two users, changed_records() and changed_records_v2(), are here too.
template <typename Req, typename Rec>
result<record_batch> control::take_records(unsigned int cmd, int capacity, user_mapping *scratch)
{
	const std::string op = command_name(cmd);
	if (capacity < 0)
		return invalid_input(op, "a negative number of records");
	size_t need = 64 + (size_t)capacity * sizeof(Rec);
	// Declared outside the branch so that a mapping made here outlives the ioctl and the decoding.
	// It stays empty when the caller lends scratch.
	user_mapping own;
	if (!scratch) {
		auto m = user_mapping::map(need);
		if (!m)
			return m.err();
		own = std::move(*m);
		scratch = &own;
	} else if (scratch->size() < need) {
		// Checked before anything is written: the driver is told capacity, not the size of the
		// mapping, and could write past its end.
		return invalid_input(op, "the scratch memory holds " + std::to_string(scratch->size()) + " bytes, " +
						 std::to_string(need) + " are needed");
	}
	auto *req = scratch->as<Req>();
	auto *array = scratch->as<Rec>(64);
	// Reused scratch still holds the previous reply. Clearing it keeps an old tracking or inqueue
	// value from passing for a new one.
	std::memset(req, 0, sizeof(*req));
	req->size = capacity;
	req->cru = array;
	answer a = call(fd_, cmd, scratch->addr());
	// Unlike in most wrappers, a positive result is a success here: it is the number of records
	// taken, and 0 gives an empty batch that still carries the tracking verdict.
	if (a.rc < 0)
		return failed(cmd, a, "the driver could not deliver the records (tracking is broken if any were taken)");
	return decode_records(op, a.rc, *req, std::span<const Rec>(array, (size_t)capacity));
}

result<record_batch> control::changed_records(int capacity, user_mapping *scratch)
{
	return take_records<change_recrod_request, change_record_usr>(IOCTL_GET_CHANGED_RECORDS, capacity, scratch);
}

result<record_batch> control::changed_records_v2(int capacity, user_mapping *scratch)
{
	return take_records<change_recrod_request_v2, change_record_usr_v2>(IOCTL_GET_CHANGED_RECORDS_V2, capacity,
									     scratch);
}

namespace {

status simple(int fd, unsigned int cmd, const char *refusal = nullptr)
{
	answer a = call(fd, cmd, 0);
	if (a.rc == 0)
		return {};
	// An empty text makes failed() use its general refusal message. The null pointer itself must
	// not reach std::string.
	return failed(cmd, a, refusal ? refusal : "");
}

} // namespace

status control::unblock_change_records() { return simple(fd_, IOCTL_UNBLOCK_CHANGE_RECORDS); }

status control::list_locks() { return simple(fd_, IOCTL_LIST_LOCKS); }

status control::error_cts() { return simple(fd_, IOCTL_ERROR_CTS); }

status control::unload() { return simple(fd_, IOCTL_UNLOAD, "not every session could be stopped (one may be in use)"); }

status control::set_default_request_fn(uint64_t addr)
{
	auto rec = user_record<uint64_t>::make(&addr);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_SET_DEFAULT_REQUEST_FN_ABS, rec->addr());
	if (a.rc == 0)
		return {};
	char hex[32];
	std::snprintf(hex, sizeof(hex), "0x%llx", (unsigned long long)addr);
	// EINVAL is this command's own refusal of the address. failed() treats only EPERM as a
	// refusal, so this case is handled before it.
	if (a.rc == -1 && a.err == EINVAL)
		return error{error_kind::refused, command_name(IOCTL_SET_DEFAULT_REQUEST_FN_ABS), a.err,
			     std::string("the driver refused ") + hex +
				     ": it is not the first byte of the block layer's blk_mq_submit_bio"};
	return failed(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, a);
}

status control::set_cow_file(int id, int fd, const std::string &backing)
{
	const std::string op = command_name(IOCTL_SET_COW_FILE) + for_session(id);
	// The whole field is available here, less the NUL, since this path is sent complete and needs
	// no room for a suffix.
	if (!fits(backing, TAV_PATH_LEN))
		return invalid_input(op, "the backing-file path must be shorter than " + std::to_string(TAV_PATH_LEN) +
						 " bytes, without NUL");
	// The struct keyword is required: inside this method the plain name means the method itself.
	struct set_cow_file init;
	std::memset(&init, 0, sizeof(init));
	init.id = id;
	init.fd = fd;
	copy_text(init.backing_file, backing);
	auto rec = user_record<struct set_cow_file>::make(&init);
	if (!rec)
		return rec.err();
	answer a = call(fd_, IOCTL_SET_COW_FILE, rec->addr());
	if (a.rc == 0)
		return {};
	// A positive answer leaves no errno, and failed() would make it a system error with code 0. It
	// is reported as a refusal with the answer in the text.
	if (a.rc > 0)
		return error{error_kind::refused, op, 0,
			     "the driver does not change a session's backing file after its start (answer " +
				     std::to_string(a.rc) + ")"};
	return failed(IOCTL_SET_COW_FILE, a, {}, for_session(id));
}

status control::run_io_thread(const zu_thread_info &ti)
{
	auto rec = user_record<zu_thread_info>::make(&ti);
	if (!rec)
		return rec.err();
	// The calling thread stays inside this ioctl while it serves the session, and rec must live
	// until it returns.
	answer a = call(fd_, IOCTL_RUN_IO_THREAD, rec->addr());
	if (a.rc == 0)
		return {};
	if (a.rc > 0)
		return error{error_kind::refused, command_name(IOCTL_RUN_IO_THREAD) + for_session(ti.session_id), 0,
			     "the driver could not read the thread record (answer " + std::to_string(a.rc) + ")"};
	return failed(IOCTL_RUN_IO_THREAD, a, {}, for_session(ti.session_id));
}

} // namespace agent
