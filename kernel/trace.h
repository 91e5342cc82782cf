// Measurement hooks: figures the platform layer records about itself so that benchmarks and
// tests can read what a run cost (freeze windows, host calls, memory held for reuse).
//
// These are not kernel interfaces and the driver never calls them: nothing here exists in the
// kernel the module is built for, and no kernel behaviour depends on them. Recording them adds
// no lock to an I/O path (the per-file counts are relaxed atomics kept beside the file). The
// readers below may take the layer's internal locks: call them from the measuring thread in
// process context, not under a spin lock.
#pragma once

#include "kernel/types.h"

struct file;

// --- Freezes ---

// The host-clock instants (ktime_get_ns) of the last freeze_bdev call that froze a device (its
// entry) and of the thaw_bdev call that then thawed it (its return).
struct freeze_trace {
	u64 freeze_start_ns;
	u64 thaw_end_ns;
};
// The trace of dev: zeros for a device never frozen; thaw_end_ns is 0 while it is frozen. A
// nested freeze or thaw does not change it.
struct freeze_trace freeze_trace_of(dev_t dev);

// --- Memory ---

// Host memory the layer keeps for reuse (freed blocks and pages not yet given back to the host);
// subtract it from host heap figures to see what live objects cost.
long mem_pooled_bytes(void);

// --- Host calls of regular files ---

// Host calls made for a regular file: by this struct file (0 for a file that is not a regular
// file), and by every file opened on path since the last regular_file_reset_path_state (these
// outlive the files). Counts are of pread/pwrite system calls made (one call per contiguous
// run), not of bytes; a call an injected fault stood in for is not counted.
unsigned long file_write_calls(const struct file *f);
unsigned long file_read_calls(const struct file *f);
unsigned long file_fallocate_calls(const struct file *f);
unsigned long path_write_calls(const char *path);
unsigned long path_read_calls(const char *path);
unsigned long path_fallocate_calls(const char *path);
