// The user/kernel interface as a separately built program sees it: the command codes decode
// to the documented number, size and direction, and record fields set by name land at the
// documented byte offsets in little-endian order.
#include "driver/tavdriver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Checks the shared header against literal numbers from two sides. The command tests take each
// code apart by shifts and masks and compare it with a table. The layout tests zero a record, set
// its fields by name, copy it to raw bytes and read those back at fixed offsets. The expected
// numbers are written out and not derived from the header, so a changed type, order or code fails
// here.
static_assert(std::endian::native == std::endian::little, "offsets below are checked as little-endian");

namespace {

// One expected command: nr and arg_size are typed in by hand, while code comes from the header.
struct command_row {
	const char *name;
	unsigned int code;
	unsigned int nr;
	unsigned int arg_size;
};

// #name keeps the macro's spelling for failure messages, while the plain name expands to the
// command code.
#define ROW(name, nr, size) { #name, name, nr, size }
const command_row commands[] = {
	ROW(IOCTL_START_TAV, 21, 12616),
	ROW(IOCTL_STOP_TAV, 22, 12616),
	ROW(IOCTL_GET_TAV_LIST, 23, 72),
	ROW(IOCTL_GET_TAV_DEV, 25, 12616),
	ROW(IOCTL_GET_DEV_PATH, 26, 4100),
	ROW(IOCTL_GET_BACKING_FILE, 27, 4100),
	ROW(IOCTL_GET_SESSION_ERROR, 28, 4100),
	ROW(IOCTL_GET_CHANGED_RECORDS, 29, 24),
	ROW(IOCTL_UNBLOCK_CHANGE_RECORDS, 30, 4),
	ROW(IOCTL_LIST_LOCKS, 31, 4),
	ROW(IOCTL_GET_VERSION, 32, 8),
	ROW(IOCTL_GET_TAV_LIST2, 33, 16),
	ROW(IOCTL_GET_TAV_LIST_COUNT, 34, 4),
	ROW(IOCTL_UNLOAD, 35, 4),
	ROW(IOCTL_ERROR_CTS, 36, 4),
	ROW(IOCTL_SET_COW_FILE, 37, 4104),
	ROW(IOCTL_START_TAV2, 38, 12616),
	ROW(IOCTL_RUN_IO_THREAD, 39, 24),
	ROW(IOCTL_THREAD_WAIT_TIMEOUT, 40, 12616),
	ROW(IOCTL_NO_THREAD_SHUTDOWN, 41, 12616),
	ROW(IOCTL_GET_CHANGED_RECORDS_V2, 42, 24),
	ROW(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, 44, 8),
};
#undef ROW

// Bits 30-31 hold the direction, 16-29 the argument size, 8-15 the type and 0-7 the number.
// IOCTL_GET_VERSION, with number 32 and size 8, is therefore 0x40082A20. The size field has 14
// bits, so an argument must stay below 16384 bytes; the largest here is 12616.
TEST(CommandCodes, DecodeToDocumentedNumberSizeAndDirection)
{
	for (const command_row &c : commands) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.code >> 30, 1u) << "write direction only";
		EXPECT_EQ((c.code >> 16) & 0x3FFFu, c.arg_size);
		EXPECT_EQ((c.code >> 8) & 0xFFu, 0x2Au);
		EXPECT_EQ(c.code & 0xFFu, c.nr);

		// The decoding macros the dispatcher may use must agree with the raw layout.
		EXPECT_EQ(TAV_IOC_DIR(c.code), TAV_IOC_WRITE);
		EXPECT_EQ(TAV_IOC_SIZE(c.code), c.arg_size);
		EXPECT_EQ(TAV_IOC_TYPE_OF(c.code), (unsigned int)TAV_IOC_TYPE);
		EXPECT_EQ(TAV_IOC_NR(c.code), c.nr);
		// Building the code again from its number and size shows that encoding and decoding are
		// inverses.
		EXPECT_EQ(TAV_IOW(c.nr, c.arg_size), c.code);
	}
}

TEST(CommandCodes, AreDistinctAndCoverTwentyOneToFortyFourWithoutTheUnassigned)
{
	// Two sets are needed: codes of different argument size can differ and still share a number.
	std::set<unsigned int> codes, numbers;
	for (const command_row &c : commands) {
		EXPECT_TRUE(codes.insert(c.code).second) << c.name << " collides";
		EXPECT_TRUE(numbers.insert(c.code & 0xFFu).second) << c.name << " reuses a number";
	}
	// 21 to 44 is 24 numbers, less the unassigned 24 and 43. With the loop below this also rules
	// out a number outside the range.
	EXPECT_EQ(codes.size(), 22u);
	for (unsigned int nr = 21; nr <= 44; nr++) {
		bool unassigned = nr == 24 || nr == 43;
		EXPECT_EQ(numbers.count(nr), unassigned ? 0u : 1u) << "number " << nr;
	}
}

// Fields are given distinct values whose bytes are all non-zero, so a field that is too wide,
// too narrow or shifted changes what is read at its neighbour's offset too.
struct field_at {
	// Offset and width are in bytes, with a width of at most 8 to fit value.
	size_t off;
	size_t width;
	uint64_t value;
};

// Copies the object representation, padding included, so T has to be trivially copyable.
template <typename T>
std::vector<unsigned char> bytes_of(const T &rec)
{
	std::vector<unsigned char> b(sizeof(T));
	std::memcpy(b.data(), &rec, sizeof(T));
	return b;
}

// Assembles the value low byte first: 04 03 02 01 reads as 0x01020304. at() throws when a field
// would reach past the end of the record, so a record that is too short fails the test.
uint64_t le_at(const std::vector<unsigned char> &b, size_t off, size_t width)
{
	uint64_t v = 0;
	for (size_t i = 0; i < width; i++)
		v |= (uint64_t)b.at(off + i) << (8 * i);
	return v;
}

void expect_fields(const std::vector<unsigned char> &b, std::initializer_list<field_at> fields)
{
	for (const field_at &f : fields)
		EXPECT_EQ(le_at(b, f.off, f.width), f.value) << "field at offset " << f.off;
}

// Reads up to the first NUL, which the zeroed record provides after the copied text. This checks
// where a text starts; its room shows in the offset of the next field.
void expect_text(const std::vector<unsigned char> &b, size_t off, const char *text)
{
	std::string got(reinterpret_cast<const char *>(b.data()) + off);
	EXPECT_EQ(got, text) << "text at offset " << off;
}

// memset also clears padding, so the gaps that the tests expect to read as 0 start out that way.
template <typename T>
T zeroed()
{
	T rec;
	std::memset(&rec, 0, sizeof(rec));
	return rec;
}

TEST(RecordLayout, SessionRequestsPlaceFieldsAtDocumentedOffsets)
{
	snap_shot_request r = zeroed<snap_shot_request>();
	// A negative id is compared as its four raw bytes, 0xFFFFFFFE, with no sign extension to 64
	// bits.
	r.id = -2;
	r.major = 8;
	r.minor = 17;
	// The three flags together must give 7, the low three bits; which flag has which bit is not
	// checked here.
	r.mode = CHANGE_TRACKING | SESSION_STARTED | USER_SPACE_FILE;
	r.active_sessions = 0x01020304;
	std::strcpy(r.device_name, "sdb1");
	std::strcpy(r.device_path, "/dev/sdb1");
	std::strcpy(r.backing_file, "/var/cow/base");
	std::strcpy(r.backing_dev, "sdc");
	r.time = 0x1111111111111111ull;
	r.bfree = 0x2222222222222222ull;
	r.sec_get_freez = 0x3333333333333333ull;
	r.nsec_get_freez = 0x4444444444444444ull;
	r.sec_froze = 0x5555555555555555ull;
	r.nsec_froze = 0x6666666666666666ull;
	std::vector<unsigned char> b = bytes_of(r);
	// The four bytes at 12564 are set by no assignment; after them the 64-bit fields start at
	// 12568, a multiple of 8. The last one ends at 12608 + 8 = 12616, the argument size in the
	// command table.
	expect_fields(b, {
		{ 0, 4, 0xFFFFFFFEu }, { 4, 4, 8 }, { 8, 4, 17 }, { 12, 4, 7 }, { 16, 4, 0x01020304 },
		{ 12564, 4, 0 },
		{ 12568, 8, 0x1111111111111111ull }, { 12576, 8, 0x2222222222222222ull },
		{ 12584, 8, 0x3333333333333333ull }, { 12592, 8, 0x4444444444444444ull },
		{ 12600, 8, 0x5555555555555555ull }, { 12608, 8, 0x6666666666666666ull },
	});
	// The starts imply the room for each text: 276 - 20 = 256 bytes for device_name, and 4096 each
	// for device_path and backing_file.
	expect_text(b, 20, "sdb1");
	expect_text(b, 276, "/dev/sdb1");
	expect_text(b, 4372, "/var/cow/base");
	expect_text(b, 8468, "sdc");

	get_string g = zeroed<get_string>();
	g.id = 0x0A0B0C0D;
	std::strcpy(g.string, "COW_REQ COPYING SET BIT");
	b = bytes_of(g);
	expect_fields(b, { { 0, 4, 0x0A0B0C0D } });
	expect_text(b, 4, "COW_REQ COPYING SET BIT");

	set_cow_file s = zeroed<set_cow_file>();
	s.id = 0x11223344;
	s.fd = 0x55667788;
	std::strcpy(s.backing_file, "/var/cow/f");
	b = bytes_of(s);
	expect_fields(b, { { 0, 4, 0x11223344 }, { 4, 4, 0x55667788 } });
	expect_text(b, 8, "/var/cow/f");
}

TEST(RecordLayout, ListingAndChangeRecordsPlaceFieldsAtDocumentedOffsets)
{
	session_list e = zeroed<session_list>();
	e.id = 0x7A7B7C7D;
	e.time = 0x0101010101010101ull;
	e.changed_blocks = 0x0202020202020202ull;
	e.block_size = 4096;
	e.sec_get_freez = 0x0303030303030303ull;
	e.nsec_get_freez = 0x0404040404040404ull;
	e.sec_froze = 0x0505050505050505ull;
	e.nsec_froze = 0x0606060606060606ull;
	e.mode = 0x0F0E0D0C;
	e.error = -1;
	// The last field ends at 68 + 4 = 72, the size in the IOCTL_GET_TAV_LIST row.
	expect_fields(bytes_of(e), {
		{ 0, 4, 0x7A7B7C7D }, { 4, 4, 0 }, { 8, 8, 0x0101010101010101ull },
		{ 16, 8, 0x0202020202020202ull }, { 24, 8, 4096 }, { 32, 8, 0x0303030303030303ull },
		{ 40, 8, 0x0404040404040404ull }, { 48, 8, 0x0505050505050505ull },
		{ 56, 8, 0x0606060606060606ull }, { 64, 4, 0x0F0E0D0C }, { 68, 4, 0xFFFFFFFFu },
	});

	// Only the address of the array is used, so its entries can stay uninitialised; the same goes
	// for v1 and v2 below.
	session_list entries[TAV_LIST_ENTRIES];
	session_list_request lr = zeroed<session_list_request>();
	lr.size = TAV_LIST_ENTRIES;
	lr.sl = entries;
	// The literal 16 also pins TAV_LIST_ENTRIES. The pointer needs 8-byte alignment, which leaves
	// bytes 4 to 7 as a gap.
	expect_fields(bytes_of(lr), { { 0, 4, 16 }, { 4, 4, 0 }, { 8, 8, (uint64_t)(uintptr_t)entries } });

	change_record_usr v1[2];
	change_recrod_request q = zeroed<change_recrod_request>();
	q.size = 0x01020304;
	q.tracking = 1;
	q.inqueue = 0x0A0B0C0D;
	q.cru = v1;
	// Three 4-byte fields end at 12, so the pointer moves up to 16 and the record ends at 24.
	expect_fields(bytes_of(q), {
		{ 0, 4, 0x01020304 }, { 4, 4, 1 }, { 8, 4, 0x0A0B0C0D }, { 12, 4, 0 },
		{ 16, 8, (uint64_t)(uintptr_t)v1 },
	});

	change_record_usr_v2 v2[2];
	change_recrod_request_v2 q2 = zeroed<change_recrod_request_v2>();
	q2.size = 2;
	q2.cru = v2;
	expect_fields(bytes_of(q2), { { 0, 4, 2 }, { 16, 8, (uint64_t)(uintptr_t)v2 } });

	change_record_usr c = zeroed<change_record_usr>();
	c.major = 0xA1B2;
	c.minor = 0xC3D4;
	c.start_sector = 0x1122334455667788ull;
	c.num_sectors = 0x99AABBCCDDEEFF01ull;
	// Device numbers are 16 bits wide here, and a record ends at 24 bytes. The v2 form below
	// widens them to 64 bits and ends at 32, so the two arrays cannot stand in for each other.
	expect_fields(bytes_of(c), {
		{ 0, 2, 0xA1B2 }, { 2, 2, 0xC3D4 }, { 4, 4, 0 },
		{ 8, 8, 0x1122334455667788ull }, { 16, 8, 0x99AABBCCDDEEFF01ull },
	});

	change_record_usr_v2 c2 = zeroed<change_record_usr_v2>();
	c2.major = 0x0102030405060708ull;
	c2.minor = 0x1112131415161718ull;
	c2.start_sector = 0x2122232425262728ull;
	c2.num_sectors = 0x3132333435363738ull;
	expect_fields(bytes_of(c2), {
		{ 0, 8, 0x0102030405060708ull }, { 8, 8, 0x1112131415161718ull },
		{ 16, 8, 0x2122232425262728ull }, { 24, 8, 0x3132333435363738ull },
	});
}

TEST(RecordLayout, ThreadAndVersionRecordsPlaceFieldsAtDocumentedOffsets)
{
	zu_thread_info t = zeroed<zu_thread_info>();
	t.id = 0x01020304;
	t.session_id = 0x05060708;
	t.file_fd = 0x090A0B0C;
	t.buffer_size = 0x0D0E0F10;
	t.user_addr = 0x7F00112233445566ull;
	expect_fields(bytes_of(t), {
		{ 0, 4, 0x01020304 }, { 4, 4, 0x05060708 }, { 8, 4, 0x090A0B0C },
		{ 12, 4, 0x0D0E0F10 }, { 16, 8, 0x7F00112233445566ull },
	});

	version_info v = zeroed<version_info>();
	v.major = TAV_VERSION_MAJOR;
	v.minor = TAV_VERSION_MINOR;
	v.maint = TAV_VERSION_MAINT;
	v.build = TAV_VERSION_BUILD;
	// Literals stand here instead of the macros, so a version change in the header has to be
	// repeated in this line.
	expect_fields(bytes_of(v), { { 0, 8, 4 }, { 8, 8, 6 }, { 16, 8, 513 }, { 24, 8, 311 } });
}

} // namespace
