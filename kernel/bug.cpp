#include <cstdio>
#include <cstdlib>

#include "kernel/bug.h"
#include "kernel/printk.h"

namespace {

// How many of the log's last records a BUG writes to stderr: the BUG record and the records the
// site and its callers logged just before it, with some room for other threads' records between.
constexpr size_t BUG_TAIL_RECORDS = 16;

void write_log_tail(void)
{
	u64 last = printk_last_seq();
	for (const printk_record &r : printk_records_since(last > BUG_TAIL_RECORDS ? last - BUG_TAIL_RECORDS : 0)) {
		const char *nl = !r.text.empty() && r.text.back() == '\n' ? "" : "\n";
		fprintf(stderr, "<%d>%s%s", r.level, r.text.c_str(), nl);
	}
	fflush(stderr);
}

} // namespace

// The function that made the call: the byte before the return address is in the call itself.
// The return address alone can lie past the caller's end when the call was the caller's last
// instruction, as a call of __bug, which never returns, often is.
#define CALLER_ADDRESS() ((const char *)__builtin_return_address(0) - 1)

// Neither is inlined, so that the return address lies in the function that hit the assertion.
__attribute__((noinline)) void __bug(const char *file, int line)
{
	printk(KERN_CRIT "kernel BUG at %s:%d! in %pS\n", file, line, CALLER_ADDRESS());
	write_log_tail();
	abort();
}

__attribute__((noinline)) void __warn(const char *file, int line)
{
	printk(KERN_WARNING "WARNING: at %s:%d %pS\n", file, line, CALLER_ADDRESS());
}
