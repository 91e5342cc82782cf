// The kernel's printf, the log ring with its capture, and the symbol table behind %ps.
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kallsyms.h"
#include "kernel/printk.h"

// A null %s is a case under test here.
#pragma GCC diagnostic ignored "-Wformat-overflow"

// Exported from the test program (it is linked with its symbols exported), so the host's
// dynamic symbol table knows its size.
__attribute__((noinline)) int kernel_log_exported_fn(int x)
{
	int acc = 0;
	for (int i = 0; i < x; i++)
		acc = acc * 31 + i;
	return acc;
}

namespace {

// It sits in an unnamed namespace, so it has internal linkage and stays out of the dynamic symbol
// table even though the program exports its symbols. The host-size test at the end depends on
// that.
__attribute__((noinline)) int local_fn(int x) { return kernel_log_exported_fn(x) + 1; }

// Addresses for table entries; only their values matter.
char area[64];

// Runs one formatter on a 256-byte buffer. The returned count must equal strlen, so a miscount or
// a stray NUL inside the text fails here, before the caller compares the content.
std::string fmt(int (*f)(char *, size_t))
{
	char buf[256];
	int n = f(buf, sizeof(buf));
	EXPECT_EQ((size_t)n, strlen(buf));
	return std::string(buf, n);
}

struct format_case {
	const char *expected;
	const char *call;
	int (*f)(char *, size_t);
};

// The arguments are used twice: stringized as the label of a failure, and expanded inside a
// lambda. The lambda captures nothing, which lets it convert to the plain function pointer in
// format_case, so arguments cannot use automatic local variables.
#define CASE(expected, ...) \
	{ expected, #__VA_ARGS__, [](char *b, size_t n) { return scnprintf(b, n, __VA_ARGS__); } }

TEST(vscnprintf, conversions)
{
	// The size is given as 64 whatever the real length of the code, so the lookup at local_fn + 63
	// below hits the last byte of the range.
	kallsyms_add("local_fn", (const void *)&local_fn, 64);
	kallsyms_add("sym16", area, 16);
	// Static, because the captureless lambdas made by CASE could not read an automatic variable.
	static const char *const no_string = nullptr;

	// Some expected values come from narrowing or flags: 257 cut to 8 bits is 1, 65535 as a signed
	// 16-bit value is -1, the sign counts towards the width in -0042, and a * width of -4 means
	// left-aligned in four columns.
	const format_case cases[] = {
		CASE("plain text", "plain text"),
		CASE("-5|7", "%d|%i", -5, 7),
		CASE("18446744073709551615", "%llu", ULLONG_MAX),
		CASE("-9223372036854775808", "%lld", LLONG_MIN),
		CASE("-1|-9223372036854775808", "%ld|%ld", -1L, LONG_MIN),
		CASE("18446744073709551615", "%lu", (unsigned long)-1L),
		CASE("4294967295", "%u", -1),
		CASE("1|-1", "%hhu|%hd", 257, 65535),
		CASE("   42|42   |-0042|+5", "%5d|%-5d|%05d|%+d", 42, 42, -42, 5),
		CASE("ab   |", "%-5s|", "ab"),
		CASE("abc", "%.3s", "abcdef"),
		CASE("    42|7   |ab", "%*d|%*d|%.*s", 6, 42, -4, 7, 2, "abcdef"),
		CASE("100% %", "100%% %%"),
		CASE("ok", "%c%c", 'o', 'k'),
		CASE("123456789012|-3", "%zu|%zd", (size_t)123456789012ULL, (ssize_t)-3),
		CASE("-7|-8", "%jd|%td", (intmax_t)-7, (ptrdiff_t)-8),
		CASE("ff FF 0xff 0000beef 17", "%x %X %#x %08lx %o", 255u, 255u, 255u, 0xbeefUL, 15u),
		CASE("[(null)]", "[%s]", no_string),
		CASE("0x1234", "%p", (void *)0x1234),
		CASE("local_fn", "%ps", (void *)&local_fn),
		CASE("local_fn", "%ps", (void *)((char *)&local_fn + 63)),
		CASE("[0x1234]", "[%ps]", (void *)0x1234),
		CASE("sym16+0x1/0x10", "%pS", (void *)(area + 1)),
		CASE("0x1234", "%pS", (void *)0x1234),
		// The 's' after %p belongs to the conversion; the arguments after it stay in step.
		CASE("local_fn5 sym16", "%ps%d %ps", (void *)&local_fn, 5, (void *)area),
		CASE("dev=sda1 sectors=8 at=0x10", "dev=%s sectors=%llu at=%#llx", "sda1", 8ULL, 16ULL),
	};
	for (const format_case &c : cases)
		EXPECT_EQ(fmt(c.f), c.expected) << c.call;
}

// The buffer after size is never touched, the result always ends in a NUL, and the count is
// of the characters actually written.
TEST(vscnprintf, truncation)
{
	kallsyms_add("local_fn", (const void *)&local_fn, 64);
	// The size includes the NUL: 8 leaves room for the 7 characters of "hello 1", 17 loses just
	// the final d, and 18 is the first size that holds all 17 characters.
	struct {
		size_t size;
		bool sym;
		const char *expected;
	} cases[] = {
		{1, false, ""},
		{8, false, "hello 1"}, // cut inside a conversion
		{17, false, "hello 12345 worl"},
		{18, false, "hello 12345 world"},
		{64, false, "hello 12345 world"},
		{5, true, "<loc"},
		{64, true, "<local_fn+0x2/0x40>"},
	};
	for (const auto &c : cases) {
		char buf[80];
		// The largest size in the table is 64, so at least 16 filler bytes stay behind the limit
		// to reveal an overrun.
		memset(buf, 'Z', sizeof(buf));
		int n = c.sym ? scnprintf(buf, c.size, "<%pS>", (void *)((char *)&local_fn + 2))
			      : scnprintf(buf, c.size, "hello %d world", 12345);
		EXPECT_EQ(std::string(buf), c.expected) << "size " << c.size;
		EXPECT_EQ((size_t)n, strlen(c.expected)) << "size " << c.size;
		for (size_t i = c.size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], 'Z') << "size " << c.size << " wrote byte " << i;
	}

	// With size 0 there is no room even for the NUL, so the one byte must stay as it was and the
	// count is 0.
	char untouched = 'Z';
	EXPECT_EQ(scnprintf(&untouched, 0, "hello"), 0);
	EXPECT_EQ(untouched, 'Z');
}

// The text is what the record must hold once the level prefix has been stripped.
struct printk_case {
	const char *call;
	int (*f)();
	int level;
	const char *text;
};

#define PCASE(level, text, ...) \
	{ #__VA_ARGS__, []() { return printk(__VA_ARGS__); }, level, text }

TEST(printk, level_prefix_and_exact_text)
{
	// In "\0013x" the octal escape ends after three digits, so the string is byte 1, the digit 3,
	// then x. A prefix with nothing after it still makes a record, with empty text.
	const printk_case cases[] = {
		PCASE(3, "disk 3\n", KERN_ERR "disk %d\n", 3),
		PCASE(3, "x", "\0013x"),
		PCASE(4, "no prefix\n", "no prefix\n"),
		PCASE(7, "", KERN_DEBUG),
		PCASE(0, "emerg", KERN_EMERG "emerg"),
		// The level is read from the formatted text, so a prefix may come from an argument.
		PCASE(6, "via arg\n", "%s", KERN_INFO "via arg\n"),
	};
	for (const printk_case &c : cases) {
		// A fresh capture for each case, so the record count below is exactly one whatever earlier
		// cases logged.
		printk_capture cap;
		int n = c.f();
		std::vector<printk_record> recs = cap.records();
		ASSERT_EQ(recs.size(), 1u) << c.call;
		EXPECT_EQ(recs[0].level, c.level) << c.call;
		EXPECT_EQ(recs[0].text, c.text) << c.call;
		// The count leaves out the prefix, just as the stored text does.
		EXPECT_EQ(n, (int)strlen(c.text)) << c.call;
		EXPECT_EQ(recs[0].seq, printk_last_seq()) << c.call;
	}
}

TEST(printk, long_line_is_cut_at_the_kernel_limit)
{
	printk_capture cap;
	std::string big(3000, 'a');
	int n = printk(KERN_INFO "%s", big.c_str());
	std::vector<printk_record> recs = cap.records();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].text, std::string(1021, 'a')); // 1024 less the prefix and the NUL
	// Unlike snprintf, the result is the length kept, not the 3000 characters asked for.
	EXPECT_EQ(n, 1021);
}

TEST(printk, capture_sees_every_thread_and_nothing_before_it)
{
	printk("before capture\n");
	printk_capture cap;
	// 800 records in all, well below the 16384 that the wraparound test expects the ring to hold,
	// so none is overwritten before it is read.
	constexpr int threads = 4, per_thread = 200;
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([t] {
			for (int i = 0; i < per_thread; i++)
				printk(KERN_INFO "t%d n%d\n", t, i);
		});
	for (std::thread &t : ts)
		t.join();

	std::vector<printk_record> recs = cap.records();
	ASSERT_EQ(recs.size(), (size_t)threads * per_thread);
	EXPECT_EQ(cap.count("before capture\n"), 0u);
	// The next number expected from each thread. Threads may interleave freely, but the lines of
	// one thread must appear in the order it logged them.
	int next[threads] = {};
	for (size_t k = 0; k < recs.size(); k++) {
		if (k) {
			ASSERT_GT(recs[k].seq, recs[k - 1].seq);
		}
		int t, i;
		ASSERT_EQ(sscanf(recs[k].text.c_str(), "t%d n%d", &t, &i), 2) << recs[k].text;
		// Must stop the test on failure, since t indexes next on the following line.
		ASSERT_TRUE(t >= 0 && t < threads);
		EXPECT_EQ(i, next[t]++) << "thread " << t << " records out of order";
		EXPECT_EQ(recs[k].level, 6);
	}
	EXPECT_EQ(cap.count("t2 n7\n"), 1u);
	EXPECT_TRUE(cap.contains("t3 n199\n"));
	EXPECT_EQ(cap.count_containing("t1 "), (size_t)per_thread);
	EXPECT_EQ(cap.texts().size(), recs.size());
}

TEST(printk, ring_keeps_the_newest_records_in_order_across_wraparound)
{
	printk_capture cap;
	constexpr int total = 16384 + 500;
	for (int i = 0; i < total; i++)
		printk("r%d", i);
	std::vector<printk_record> recs = cap.records();
	ASSERT_GE(recs.size(), 16384u);
	ASSERT_LE(recs.size(), (size_t)total);
	// The ring may keep more than 16384 records, so the oldest survivor is worked out from the
	// count: with exactly 16384 kept, first is 500 and the oldest text is "r500".
	size_t first = total - recs.size();
	for (size_t k = 0; k < recs.size(); k++) {
		ASSERT_EQ(recs[k].text, "r" + std::to_string(first + k)) << "record " << k;
		if (k) {
			ASSERT_EQ(recs[k].seq, recs[k - 1].seq + 1);
		}
	}
}

TEST(printk, dmesg_text_and_clear)
{
	printk("old\n");
	printk_capture before_clear;
	printk_ring_clear();
	EXPECT_EQ(dmesg_text(), "");
	printk(KERN_ERR "a\n");
	printk("b");
	printk(KERN_INFO "");
	// Each record gets its level in angle brackets, and a line feed only where the text lacks one:
	// "a\n" gains none, while "b" and the empty record do.
	EXPECT_EQ(dmesg_text(), "<3>a\n<4>b\n<6>\n");
	// Sequence numbers go on across the clear, so an older capture sees just the new records.
	EXPECT_EQ(before_clear.texts(), (std::vector<std::string>{"a\n", "b", ""}));
}

TEST(printk, console_echo_by_level)
{
	// The threshold is inclusive: levels 3 and 4 are echoed, 6 is not.
	printk_set_console_level(4);
	testing::internal::CaptureStderr();
	printk(KERN_ERR "shown\n");
	printk(KERN_INFO "hidden\n");
	printk("default level, no line feed");
	// -1 lies below the most urgent level, 0, so even KERN_EMERG is no longer echoed.
	printk_set_console_level(-1);
	printk(KERN_EMERG "silenced\n");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "<3>shown\n<4>default level, no line feed\n");
}

TEST(kallsyms, lookup_boundaries_replace_and_remove)
{
	kallsyms_add("first", area, 16);
	kallsyms_add("second", area + 32, 8);
	// The ranges are half open: first covers 0 to 15 and second 32 to 39, so 16, the gap up to 31,
	// and 40 must all miss.
	struct {
		int at;
		const char *name; // nullptr: no symbol holds it
		unsigned long size, offset;
	} cases[] = {
		{0, "first", 16, 0}, {15, "first", 16, 15}, {16, nullptr, 0, 0},   {31, nullptr, 0, 0},
		{32, "second", 8, 0}, {39, "second", 8, 7},  {40, nullptr, 0, 0},
	};
	for (const auto &c : cases) {
		unsigned long addr = (unsigned long)(area + c.at), size = 0, offset = 0;
		char name[KSYM_NAME_LEN] = "";
		bool found = kallsyms_lookup_size_offset(addr, &size, &offset);
		EXPECT_EQ(found, c.name != nullptr) << "at " << c.at;
		EXPECT_EQ(kallsyms_lookup_name_of(addr, name), c.name != nullptr) << "at " << c.at;
		if (!c.name)
			continue;
		EXPECT_STREQ(name, c.name) << "at " << c.at;
		EXPECT_EQ(size, c.size) << "at " << c.at;
		EXPECT_EQ(offset, c.offset) << "at " << c.at;
	}

	// Adding at a start address already in the table replaces that entry. The new size is 4, so
	// area + 5, which the old 16-byte entry covered, is no longer found.
	kallsyms_add("first_again", area, 4);
	unsigned long size, offset;
	char name[KSYM_NAME_LEN];
	EXPECT_FALSE(kallsyms_lookup_size_offset((unsigned long)(area + 5), &size, &offset));
	ASSERT_TRUE(kallsyms_lookup_name_of((unsigned long)(area + 3), name));
	EXPECT_STREQ(name, "first_again");

	// Removal goes by start address and leaves the neighbour at area + 32 in place.
	kallsyms_remove(area);
	EXPECT_FALSE(kallsyms_lookup_size_offset((unsigned long)area, &size, &offset));
	EXPECT_TRUE(kallsyms_lookup_size_offset((unsigned long)(area + 32), &size, &offset));
}

TEST(kallsyms, size_from_the_host_symbol_table)
{
	const void *fn = (const void *)&kernel_log_exported_fn;
	Dl_info info;
	const ElfW(Sym) *sym = nullptr;
	// RTLD_DL_SYMENT makes dladdr1 hand back the ELF symbol entry, whose st_size is the
	// independent reference for the size the table must find.
	ASSERT_NE(dladdr1(fn, &info, (void **)&sym, RTLD_DL_SYMENT), 0);
	ASSERT_NE(sym, nullptr) << "the test program does not export its symbols";
	unsigned long expected = sym->st_size ? sym->st_size : 1;

	// Size 0 asks the table to find the size itself. Where the host has none either, one byte is
	// expected.
	kallsyms_add("kernel_log_exported_fn", fn, 0);
	unsigned long start = (unsigned long)fn, size = 0, offset = 0;
	ASSERT_TRUE(kallsyms_lookup_size_offset(start, &size, &offset));
	EXPECT_EQ(size, expected);
	EXPECT_EQ(offset, 0u);
	if (size > 1) {
		ASSERT_TRUE(kallsyms_lookup_size_offset(start + 1, &size, &offset));
		EXPECT_EQ(offset, 1u);
	}
	char name[KSYM_NAME_LEN];
	// Another entry, such as local_fn, may begin right behind the function, so a hit is allowed
	// here as long as it carries a different name.
	if (kallsyms_lookup_name_of(start + expected, name)) {
		EXPECT_STRNE(name, "kernel_log_exported_fn");
	}

	// A function the host table does not export: dladdr names the nearest exported symbol
	// below it, whose size must not be taken for this one.
	kallsyms_add("local_fn", (const void *)&local_fn, 0);
	ASSERT_TRUE(kallsyms_lookup_size_offset((unsigned long)&local_fn, &size, &offset));
	EXPECT_EQ(size, 1u);
	// With the one-byte fallback only the start address resolves. This also shows that the 64-byte
	// entry other tests add for local_fn has been replaced.
	EXPECT_FALSE(kallsyms_lookup_size_offset((unsigned long)&local_fn + 1, &size, &offset));
}

TEST(kallsyms, long_names_are_cut_to_the_buffers)
{
	std::string longname(300, 'n');
	kallsyms_add(longname.c_str(), area, 8);
	// The lookup takes no buffer size and relies on KSYM_NAME_LEN bytes being there. The 16 extra
	// bytes show whether it writes past them.
	char name[KSYM_NAME_LEN + 16];
	memset(name, 'Z', sizeof(name));
	ASSERT_TRUE(kallsyms_lookup_name_of((unsigned long)area, name));
	EXPECT_EQ(std::string(name), std::string(KSYM_NAME_LEN - 1, 'n'));
	for (size_t i = KSYM_NAME_LEN; i < sizeof(name); i++)
		ASSERT_EQ(name[i], 'Z');

	char sym[KSYM_SYMBOL_LEN + 16];
	memset(sym, 'Z', sizeof(sym));
	int n = sprint_symbol(sym, (unsigned long)area + 1);
	// Only the name is shortened; the offset and size still follow it in full.
	EXPECT_EQ(std::string(sym), std::string(KSYM_NAME_LEN - 1, 'n') + "+0x1/0x8");
	EXPECT_EQ(n, (int)strlen(sym));
	for (size_t i = KSYM_SYMBOL_LEN; i < sizeof(sym); i++)
		ASSERT_EQ(sym[i], 'Z');
}

} // namespace
