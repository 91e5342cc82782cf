// The kernel log: printk with levels, a ring buffer readable like dmesg, and capture for tests.
//
// Formatting follows the kernel's printf: the C conversions (%d %u %ld %lu %lld %llu %x %lx %llx
// %zu %zd %s %c %p %%, flags, width, precision) plus %ps (the bare symbol name of an address,
// from the layer's symbol table, kernel/kallsyms.h) and %pS (name+0xoff/0xsize). An address that
// is in no symbol renders as 0x followed by its hex digits.
//
// Context: printk, vprintk and the formatting functions are safe in every context (interrupt,
// under a spin lock) and never sleep.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "kernel/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define LOGLEVEL_DEFAULT 4

// Logs one record. A leading KERN_<LEVEL> prefix gives the level (default: warning). The text
// is stored exactly as formatted, trailing line feed included. Returns the length of the text.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args);

// Kernel formatting into a buffer of size bytes, always NUL-terminated when size > 0. Returns the
// number of characters written, not counting the NUL (the kernel's scnprintf).
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);

// One record of the log.
struct printk_record {
	u64 seq;          // increasing from 1 over the life of the process
	int level;        // 0..7
	std::string text; // as formatted, without the level prefix
};

// The ring keeps the most recent records (at least 16384); older ones are dropped.
std::vector<printk_record> printk_records_since(u64 seq);
u64 printk_last_seq();
// The whole ring as dmesg prints it: one "<level>text" per record, a line feed added where the
// text does not end with one.
std::string dmesg_text();
void printk_ring_clear();

// Records printed to stderr as they are logged: all with level <= console_level. The default is
// -1 (silent) unless the environment variable TAV_CONSOLE_LOGLEVEL gives a number.
void printk_set_console_level(int level);

// Capture for tests: collects every record logged from its construction on, in every thread.
class printk_capture {
public:
	printk_capture();
	std::vector<printk_record> records() const;
	std::vector<std::string> texts() const;
	// Number of records whose text equals text exactly.
	size_t count(const std::string &text) const;
	// Number of records whose text contains needle.
	size_t count_containing(const std::string &needle) const;
	bool contains(const std::string &text) const { return count(text) > 0; }

private:
	u64 start_;
};
