// Fault injection: one mechanism for every kind of fault the layer can simulate.
//
// Each fault point of the layer asks should_fail() with its kind, its call site (the function
// that called the layer), and for allocations the GFP flags and cache name. Armed rules decide;
// the first matching rule that fires gives the error. Tests reset the rules between cases and
// read how many faults fired, so a scenario that was meant to hit a fault cannot pass unnoticed.
//
// Context: every function here is safe in every context.
#pragma once

#include <string>

#include "kernel/types.h"

enum fault_kind {
	FAULT_ALLOC,       // kmalloc, kmem_cache_alloc, alloc_pages, bio allocation
	FAULT_USER_COPY,   // copy_to_user / copy_from_user: the copy reports every byte uncopied
	FAULT_FILE_IO,     // regular-file read, write and fallocate: returns the rule's error
	FAULT_BIO,         // a disk completes a bio with an error status instead of doing it
	FAULT_DEVICE_OPEN, // blkdev_get_by_dev fails before opening anything (site = the disk's name)
	FAULT_FREEZE,      // freeze_bdev or thaw_bdev (the site) fails and changes nothing
	FAULT_FGET,        // fget finds no file in the table (site = the file's path)
	FAULT_SHORT_IO,    // a regular-file read or write (site = the path) moves only part of what
			   // was asked, as a host may; asked once per operation, only when it asks
			   // for more than one byte
	FAULT_KIND_COUNT
};

struct fault_rule {
	enum fault_kind kind = FAULT_ALLOC;
	unsigned long nth = 1;        // fire on the nth matching call (1 = the first)
	bool persistent = false;      // and on every matching call after it
	gfp_t gfp_any = 0;            // only allocations whose flags have one of these bits (0 = any)
	gfp_t gfp_none = 0;           // only allocations whose flags have none of these bits
	std::string cache;            // only this cache (kmem_cache name), empty = any
	std::string site;             // only calls from this function (or file-name substring for files)
	int op = -1;                  // only calls of this operation: for a bio its REQ_OP_* (an empty
				      // write with a preflush counts as REQ_OP_FLUSH); -1 = any
	unsigned int delay_us = 0;    // when the rule fires, the fault point waits this long and goes
				      // on instead of failing; counted by fault_fired_rule and
				      // fault_delayed, never by fault_fired or fault_fired_total
	int error = 0;                // error to report (0: the kind's default: -ENOMEM, -EFAULT, -EIO,
				      // -ENXIO for a device open, -EBUSY for a freeze or thaw, -EBADF
				      // for fget; a short transfer's fault point only asks whether)
};

// Arms a rule; returns its id (>= 1).
int fault_arm(const struct fault_rule &rule);
void fault_disarm(int id);
// Forgets every rule and every count.
void fault_reset(void);
// Times one rule fired (failures and delays); failures of one kind, and in all; delays in all.
unsigned long fault_fired_rule(int id);
unsigned long fault_fired(enum fault_kind kind);
unsigned long fault_fired_total(void);
unsigned long fault_delayed(void);
// Calls one rule matched (fired or not): armed with nth beyond reach, a rule counts the calls a
// sweep of its filters would go over.
unsigned long fault_seen_rule(int id);
// Calls of a kind seen by should_fail since the last reset (armed or not).
unsigned long fault_calls(enum fault_kind kind);
// The site of the first fault a rule fired, empty while it fired none: where a sweep's fault
// landed, for its report.
std::string fault_fired_site(int id);

// A section in which no fault point fires and no call is counted, on any thread: for work of a
// test's own that runs inside the code under test and must not be failed (an oracle copy taken
// in a filesystem's freeze callback). Sections nest; a reset does not end them.
void fault_pause(void);
void fault_resume(void);
struct fault_pause_scope {
	fault_pause_scope() { fault_pause(); }
	~fault_pause_scope() { fault_resume(); }
	fault_pause_scope(const fault_pause_scope &) = delete;
	fault_pause_scope &operator=(const fault_pause_scope &) = delete;
};

// Asked by each fault point. Returns 0 (go on) or the negative error to simulate. op is the
// operation for rules that filter on it (a bio's REQ_OP_*), -1 where there is none. A rule that
// delays sleeps here, with no lock held, before 0 is returned: the point must be one where the
// caller may sleep.
int should_fail(enum fault_kind kind, const char *site, gfp_t gfp = 0, const char *cache = nullptr, int op = -1);
