// The platform's assertions: what BUG and WARN log, that they name the function that hit them,
// and that only BUG ends the process.
#include <gtest/gtest.h>

#include <string>

#include "kernel/bug.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"

// Sites with external linkage, so that the test program's exported symbol table gives their
// sizes to kallsyms_add and the log can name them.
__attribute__((noinline)) bool bug_test_warn_site(int x) { return WARN_ON(x > 2); }
__attribute__((noinline)) bool bug_test_warn_once_site(int x) { return WARN_ON_ONCE(x > 2); }
__attribute__((noinline)) bool bug_test_warn_msg_site(int x) { return WARN(x > 2, KERN_ERR "x is %d\n", x); }
__attribute__((noinline)) void bug_test_bug_site(int x)
{
	if (x > 2)
		printk(KERN_ERR "BUG: x is %d\n", x);
	BUG_ON(x > 2);
}

namespace {

void register_sites()
{
	kallsyms_add("bug_test_warn_site", (const void *)&bug_test_warn_site, 0);
	kallsyms_add("bug_test_warn_once_site", (const void *)&bug_test_warn_once_site, 0);
	kallsyms_add("bug_test_warn_msg_site", (const void *)&bug_test_warn_msg_site, 0);
	kallsyms_add("bug_test_bug_site", (const void *)&bug_test_bug_site, 0);
}

// The warning record of a site: file and line, then the site's symbol as %pS prints it.
bool is_warning_of(const std::string &text, const char *symbol)
{
	return text.rfind("WARNING: at ", 0) == 0 && text.find("bug_test.cpp:") != std::string::npos &&
	       text.find(std::string(" ") + symbol + "+0x") != std::string::npos;
}

TEST(Warn, LogsTheSiteOnlyWhenTheConditionHoldsAndGivesTheConditionBack)
{
	register_sites();
	struct row {
		const char *symbol;
		bool (*site)(int);
		size_t warnings; // records for the calls below (3, 5 and 7 hold)
		size_t messages; // "x is N" records
	} rows[] = {
		{"bug_test_warn_site", bug_test_warn_site, 3, 0},
		{"bug_test_warn_once_site", bug_test_warn_once_site, 1, 0},
		{"bug_test_warn_msg_site", bug_test_warn_msg_site, 3, 3},
	};
	for (const row &r : rows) {
		printk_capture cap;
		size_t hits = 0;
		for (int x : {1, 3, 2, 5, 7})
			hits += r.site(x);
		EXPECT_EQ(3u, hits) << r.symbol << ": the condition is given back on every call";
		size_t warnings = 0, messages = 0;
		for (const printk_record &rec : cap.records()) {
			if (is_warning_of(rec.text, r.symbol)) {
				warnings++;
				EXPECT_EQ(4, rec.level) << rec.text;
			}
			messages += rec.text.rfind("x is ", 0) == 0;
		}
		EXPECT_EQ(r.warnings, warnings) << r.symbol;
		EXPECT_EQ(r.messages, messages) << r.symbol;
		if (r.messages) {
			EXPECT_TRUE(cap.contains("x is 3\n") && cap.contains("x is 7\n")) << r.symbol;
		}
	}
}

TEST(Bug, AFalseConditionGoesOnAndATrueOneAbortsWithTheLogOnStderr)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	register_sites();
	printk_capture cap;
	bug_test_bug_site(2);
	EXPECT_EQ(0u, cap.count_containing("BUG")) << "nothing logged while the condition is false";
	// Whatever the console level, stderr shows the site's own record, then the BUG record with
	// the file, the line and the function that hit it.
	printk_set_console_level(-1);
	EXPECT_DEATH(bug_test_bug_site(3),
		     "<3>BUG: x is 3\n<2>kernel BUG at [^\n]*bug_test\\.cpp:[0-9]+! in bug_test_bug_site\\+0x");
}

} // namespace
