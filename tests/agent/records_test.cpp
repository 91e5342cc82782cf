// The records the agent hands to the driver and reads back: start requests built field by field
// (and the inputs refused before any call), replies and change records decoded, command names
// and error messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/control.h"
#include "agent/error.h"

namespace {

using namespace agent;

// An empty range counts as all zero, but expect_field never asks for one: its length check leaves
// at least the NUL to look at.
bool all_zero(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// A text field holds the text, its NUL, and zeros to its end.
void expect_field(const char *field, size_t size, const std::string &text)
{
	// Strictly less, so one byte stays for the NUL. A fatal check, because the subtraction below
	// is unsigned and would wrap for a text longer than the field; it leaves only this helper, and
	// the calling test goes on.
	ASSERT_LT(text.size(), size);
	EXPECT_EQ(std::string(field, text.size()), text);
	// The range starts at the terminator itself: for "sdb1" byte 4 must already be zero, and so
	// must the rest up to the field's size.
	EXPECT_TRUE(all_zero(field + text.size(), size - text.size())) << "after " << text;
}

TEST(StartRequest, IsBuiltFieldByField)
{
	start_params p;
	p.major = 8;
	p.minor = 17;
	p.device_name = "sdb1";
	p.device_path = "/dev/sdb1";
	p.backing_base = "/var/tmp/backing";
	p.backing_dev = "/dev/sda2";
	// Every byte differs, so a value cut to 32 bits or with its halves swapped would not compare
	// equal.
	p.bfree = 0x1122334455667788ull;

	for (bool tracking : {true, false}) {
		SCOPED_TRACE(tracking ? "with tracking" : "without tracking");
		p.change_tracking = tracking;
		auto r = build_start_request(p);
		// Fatal, since the next line dereferences the result; q refers into r and lives no longer
		// than this pass of the loop.
		ASSERT_TRUE(r) << r.message();
		const snap_shot_request &q = *r;
		EXPECT_EQ(q.id, 0);
		EXPECT_EQ(q.major, 8);
		EXPECT_EQ(q.minor, 17);
		EXPECT_EQ(q.mode, tracking ? (CHANGE_TRACKING | USER_SPACE_FILE) : USER_SPACE_FILE);
		// A value the driver always overwrites when it handles the command.
		EXPECT_EQ(q.active_sessions, -1);
		expect_field(q.device_name, sizeof(q.device_name), "sdb1");
		expect_field(q.device_path, sizeof(q.device_path), "/dev/sdb1");
		expect_field(q.backing_file, sizeof(q.backing_file), "/var/tmp/backing");
		expect_field(q.backing_dev, sizeof(q.backing_dev), "/dev/sda2");
		// The padding and the fields that carry the driver's timings must go out as zeros, not as
		// whatever the memory held before.
		EXPECT_EQ(q.__pad0, 0u);
		EXPECT_EQ(q.bfree, 0x1122334455667788ull);
		EXPECT_EQ(q.time, 0u);
		EXPECT_EQ(q.sec_get_freez, 0u);
		EXPECT_EQ(q.nsec_get_freez, 0u);
		EXPECT_EQ(q.sec_froze, 0u);
		EXPECT_EQ(q.nsec_froze, 0u);
	}
}

TEST(StartRequest, InputsThatCannotBeExpressedAreRefusedBeforeAnyCall)
{
	// The smallest input that is accepted. Each row changes one thing in it, so a refusal can only
	// come from that change.
	auto base = [] {
		start_params p;
		p.major = 8;
		p.backing_base = "/tmp/b";
		return p;
	};
	// The limits are tested from both sides: a name of TAV_NAME_LEN - 1 characters plus its NUL
	// just fills the field and one more is refused; minor 1048575 passes and 1048576 does not. The
	// row with an inner NUL passes the length 8 explicitly, as a std::string made from the bare
	// literal would stop after "/dev/a".
	struct {
		const char *name;
		// A plain function pointer, so the lambdas in the rows cannot capture anything.
		void (*change)(start_params &);
		bool accepted;
		// A fragment expected in the message of a refusal; rows that are accepted leave it empty
		// and it is not looked at.
		const char *says;
	} cases[] = {
		{"the longest device name", [](start_params &p) { p.device_name.assign(TAV_NAME_LEN - 1, 'n'); }, true, ""},
		{"a device name without room for its NUL", [](start_params &p) { p.device_name.assign(TAV_NAME_LEN, 'n'); },
		 false, "device name"},
		{"a device path too long", [](start_params &p) { p.device_path.assign(TAV_PATH_LEN, 'p'); }, false,
		 "device paths"},
		{"a backing device too long", [](start_params &p) { p.backing_dev.assign(TAV_PATH_LEN, 'p'); }, false,
		 "device paths"},
		{"no backing base", [](start_params &p) { p.backing_base.clear(); }, false, "no backing-file base"},
		{"a base that leaves no room for the driver's suffix",
		 [](start_params &p) { p.backing_base.assign(TAV_PATH_LEN - 5, 'b'); }, false, "suffix"},
		{"a NUL inside a text", [](start_params &p) { p.device_path = std::string("/dev/a\0b", 8); }, false,
		 "without NUL"},
		{"a snapshot device", [](start_params &p) { p.major = TAV_CLONE_MAJOR; }, false, "snapshot device itself"},
		{"a major beyond 12 bits", [](start_params &p) { p.major = 4096; }, false, "not a device number"},
		{"a minor beyond 20 bits", [](start_params &p) { p.minor = 1u << 20; }, false, "not a device number"},
		{"the largest minor", [](start_params &p) { p.minor = (1u << 20) - 1; }, true, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh copy for each row, so that changes do not add up.
		start_params p = base();
		c.change(p);
		auto r = build_start_request(p);
		EXPECT_EQ(r.ok(), c.accepted) << r.message();
		// The error is read only when there is one; a row wrongly accepted has already failed on
		// the line above.
		if (!r) {
			EXPECT_EQ(r.err().kind, error_kind::invalid);
			EXPECT_EQ(r.err().op, "IOCTL_START_TAV2");
			EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
		}
	}
}

TEST(StartReply, TimingsAndIdentityAreDecoded)
{
	snap_shot_request r;
	// The fields not set below would otherwise be indeterminate.
	std::memset(&r, 0, sizeof(r));
	r.id = 7;
	r.mode = CHANGE_TRACKING | SESSION_STARTED | USER_SPACE_FILE;
	r.active_sessions = 3;
	r.time = 1700000000;
	r.sec_get_freez = 0;
	r.nsec_get_freez = 250000;
	r.sec_froze = 2;
	r.nsec_froze = 999999999;
	start_reply s = decode_start_reply(r);
	EXPECT_EQ(s.id, 7);
	EXPECT_EQ(s.mode & SESSION_STARTED, SESSION_STARTED);
	EXPECT_EQ(s.active_sessions, 3);
	EXPECT_EQ(s.time, 1700000000u);
	EXPECT_EQ(s.freeze.count(), 250000);
	// Seconds and nanoseconds become one count: 2 * 1000000000 + 999999999 = 2999999999, which no
	// longer fits a signed 32-bit integer.
	EXPECT_EQ(s.frozen.count(), 2999999999);
}

TEST(ChangeRecords, BothFormsDecodeWithTheVerdictAndQueueLength)
{
	// The third value of each record has no counterpart in the decoded form. The last record is
	// filled with nines so that it would stand out if decoding went past the count of 2 passed
	// below.
	change_record_usr v1[3] = {{0xFFFF, 0x1234, 0, 100, 8}, {8, 1, 0, 1ull << 40, 0}, {9, 9, 0, 9, 9}};
	// The leading 3 is the size of the array, 12 the queue length expected back.
	change_recrod_request req1 = {3, 0, 12, 0, v1};
	auto b1 = decode_records("IOCTL_GET_CHANGED_RECORDS", 2, req1, v1);
	ASSERT_TRUE(b1) << b1.message();
	EXPECT_EQ(b1->records, (std::vector<change_record>{{0xFFFF, 0x1234, 100, 8}, {8, 1, 1ull << 40, 0}}))
		<< "only the records taken";
	EXPECT_FALSE(b1->tracking);
	EXPECT_EQ(b1->inqueue, 12);

	// 1 << 33 needs more than 32 bits, so narrowing on the way would show.
	change_record_usr_v2 v2[2] = {{1ull << 33, (1ull << 20) - 1, 5, 6}, {}};
	change_recrod_request_v2 req2 = {2, 1, 0, 0, v2};
	auto b2 = decode_records("IOCTL_GET_CHANGED_RECORDS_V2", 1, req2, v2);
	ASSERT_TRUE(b2) << b2.message();
	EXPECT_EQ(b2->records, (std::vector<change_record>{{1ull << 33, (1ull << 20) - 1, 5, 6}}));
	EXPECT_TRUE(b2->tracking);
	EXPECT_EQ(b2->inqueue, 0);

	// A count that does not fit the array is the driver's fault, not an overrun.
	auto bad = decode_records("IOCTL_GET_CHANGED_RECORDS_V2", 3, req2, v2);
	// The count of 3 is held against the 2 in req2. The kind is data, which sets a bad answer
	// apart from the invalid used for refused input.
	ASSERT_FALSE(bad);
	EXPECT_EQ(bad.err().kind, error_kind::data);
	EXPECT_NE(bad.message().find("3 records for an array of 2"), std::string::npos) << bad.message();
}

TEST(ChangeRecords, TextFieldsStopAtTheirNulOrTheirSize)
{
	char full[8];
	// No NUL anywhere, so only the size passed in can end the text.
	std::memset(full, 'x', sizeof(full));
	EXPECT_EQ(field_text(full, sizeof(full)), "xxxxxxxx");
	// The bytes after the first NUL are leftovers and must not reach the result.
	char part[8] = "ab\0cd";
	EXPECT_EQ(field_text(part, sizeof(part)), "ab");
}

TEST(Commands, EveryCodeOfTheTableHasItsName)
{
	// The codes are spelled out as numbers, so the expectations do not move along with the
	// header's macros.
	struct {
		unsigned int code;
		const char *name;
	} table[] = {
		{0x71482A15u, "IOCTL_START_TAV"},
		{0x71482A16u, "IOCTL_STOP_TAV"},
		{0x40482A17u, "IOCTL_GET_TAV_LIST"},
		{0x71482A19u, "IOCTL_GET_TAV_DEV"},
		{0x50042A1Au, "IOCTL_GET_DEV_PATH"},
		{0x50042A1Bu, "IOCTL_GET_BACKING_FILE"},
		{0x50042A1Cu, "IOCTL_GET_SESSION_ERROR"},
		{0x40182A1Du, "IOCTL_GET_CHANGED_RECORDS"},
		{0x40042A1Eu, "IOCTL_UNBLOCK_CHANGE_RECORDS"},
		{0x40042A1Fu, "IOCTL_LIST_LOCKS"},
		{0x40082A20u, "IOCTL_GET_VERSION"},
		{0x40102A21u, "IOCTL_GET_TAV_LIST2"},
		{0x40042A22u, "IOCTL_GET_TAV_LIST_COUNT"},
		{0x40042A23u, "IOCTL_UNLOAD"},
		{0x40042A24u, "IOCTL_ERROR_CTS"},
		{0x50082A25u, "IOCTL_SET_COW_FILE"},
		{0x71482A26u, "IOCTL_START_TAV2"},
		{0x40182A27u, "IOCTL_RUN_IO_THREAD"},
		{0x71482A28u, "IOCTL_THREAD_WAIT_TIMEOUT"},
		{0x71482A29u, "IOCTL_NO_THREAD_SHUTDOWN"},
		{0x40182A2Au, "IOCTL_GET_CHANGED_RECORDS_V2"},
		{0x40082A2Cu, "IOCTL_SET_DEFAULT_REQUEST_FN_ABS"},
	};
	for (const auto &row : table)
		EXPECT_EQ(command_name(row.code), row.name);
	// Number 24 (0x18 in the low byte) has no row in the table, so the name falls back to the code
	// in hex.
	EXPECT_EQ(command_name(TAV_IOW(24, sizeof(int32_t))), "command 0x40042A18");
	// The hex form is padded to eight digits, even for zero.
	EXPECT_EQ(command_name(0), "command 0x00000000");
}

TEST(Errors, MessagesNameTheOperationTheReasonAndTheErrno)
{
	// The rows cover the shapes of a message: with an errno and no detail, the system's text is
	// the reason; with both, it moves into the parentheses; with a detail and no errno, the
	// parentheses vanish; with neither, only "failed" remains.
	struct {
		error e;
		const char *message;
	} cases[] = {
		{system_error("open /dev/tavctl", 2), "open /dev/tavctl: No such file or directory (errno 2)"},
		{system_error("open /dev/tavctl", 6, "no driver serves the control device (is it loaded?)"),
		 "open /dev/tavctl: no driver serves the control device (is it loaded?) (No such device or address, "
		 "errno 6)"},
		{error{error_kind::refused, "IOCTL_STOP_TAV (session 3)", 1, "the snapshot device is in use"},
		 "IOCTL_STOP_TAV (session 3): the snapshot device is in use (Operation not permitted, errno 1)"},
		{invalid_input("IOCTL_START_TAV2", "no backing-file base path given"),
		 "IOCTL_START_TAV2: no backing-file base path given"},
		{data_error("read /dev/tav1", "it ends at 4096, 512 bytes short"),
		 "read /dev/tav1: it ends at 4096, 512 bytes short"},
		{error{error_kind::system, "lend", 0, ""}, "lend: failed"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.e.message(), c.message);

	// An error and a plain value both convert to a result implicitly, which lets a function return
	// either one directly.
	result<int> bad = invalid_input("x", "y");
	EXPECT_FALSE(bad);
	EXPECT_EQ(bad.message(), "x: y");
	result<int> good = 5;
	EXPECT_TRUE(good);
	// Empty on success rather than an error to ask for, so the checks above can stream message()
	// without testing the result first.
	EXPECT_EQ(good.message(), "");
	EXPECT_EQ(*good, 5);
}

} // namespace
