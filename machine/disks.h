// Simulated disks: RAM disks, disks backed by a host image file, a linear disk stacked on
// another device, and a hook disk whose submit_bio is a function the test provides.
//
// RAM and image disks are request-queue disks (their operations table has no submit_bio):
// their bios go through blk_mq_submit_bio to one of the disk's hardware queues and are
// completed later, in interrupt context, with blk_mq_end_bio: by the queue's own completion
// thread(s), or, on a disk with a queue per CPU (hw_queues 0), by that CPU's completion context,
// one thread per CPU shared by every such disk (as a processor's interrupts serve the queues of
// every device mapped to it). A bio goes to the queue of the host CPU its submitter runs on: the n-th CPU
// (in number order) the process may run on at creation maps to queue n mod hw_queues, any
// other CPU c to queue c mod hw_queues, and queue 0 takes the bio when the CPU is unknown.
// Each queue keeps its bios in the order they came; bios of different queues complete in no
// set order relative to each other. As a real queue does, a queue lets a bio join the request
// waiting last on it when the bio continues that request (back merge; see
// machine_disk_stats::merged for the rules): the device still does each bio of a request on its
// own (a FAULT_BIO rule counts and fails single bios), then ends them in order in one
// completion and tells their submitter once. The disks handle reads, writes, flushes (REQ_OP_FLUSH,
// REQ_PREFLUSH before and REQ_FUA after the data), discards and write-zeroes (both read back as
// zeros). An armed FAULT_BIO rule whose site matches the disk's name makes a bio complete with
// BLK_STS_IOERR without being done. A host I/O error of an image file becomes BLK_STS_IOERR.
//
// The linear and hook disks are bio-based (their table has submit_bio). The linear disk remaps
// each bio to its lower device (bio_set_dev and a sector offset) and resubmits it with
// submit_bio_noacct. The hook disk hands each bio to the test's function, in the submitting
// task, inside the submission loop.
//
// Device numbers: the caller gives major and first minor (major 0: sd-like major 8 and the
// next free multiple of 16 for RAM and image disks; a free dynamic major for the others), and
// minors (default 16, so partitions 1..15). Majors 120 and 121 are never used here. Disks are
// registered by name; names are unique.
//
// Every function here may sleep and is for process context (a test's thread or a task).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/types.h"

struct machine_disk;

struct machine_disk_options {
	unsigned int major = 0;
	unsigned int first_minor = 0;
	unsigned int minors = 16;
	unsigned int logical_block_size = 512;
	unsigned int physical_block_size = 4096;
	unsigned int completion_threads = 1; // request-queue disks: threads of each hardware queue
	// Request-queue disks: hardware queues, each with its own lock, list and completion_threads
	// threads. 0: one per host CPU the process may run on, at most 16, served by the CPUs'
	// shared completion contexts (completion_threads does not apply). At most 64 (else -EINVAL).
	unsigned int hw_queues = 1;
	bool write_cache = true;             // flushes reach the device
	bool image_read_only = false;        // image disks: open the file read-only (writes then fail)
	bool image_sync_on_flush = true;     // image disks: a flush is a host fdatasync
	// Called from the disk's open/release operations, in the opening/closing task. open's
	// result is the open's result.
	std::function<int(struct block_device *, fmode_t)> on_open;
	std::function<void(struct gendisk *, fmode_t)> on_release;
};

// A RAM disk of bytes (rounded down to 512), sparse: memory is taken per 4 KiB page on its first
// write; untouched sectors read as zeros. A bio's part of each 4 KiB page is copied at once: two
// overlapping bios in flight together may interleave by page, never within one. Null on failure
// (*err, when given, says why: -EEXIST name taken, -EBUSY numbers taken, -ENOMEM, -EINVAL).
struct machine_disk *ramdisk_create(const char *name, unsigned int major, unsigned int first_minor, u64 bytes,
				    const machine_disk_options &opt = {}, int *err = nullptr);
// A disk backed by the host file at path (created when missing); bytes 0: the file's size.
// Reads past the file's end return zeros; writes extend the file.
struct machine_disk *imagedisk_create(const char *name, const char *path, u64 bytes,
				      const machine_disk_options &opt = {}, int *err = nullptr);
// A disk of nr_sectors mapping its sector s to sector start + s of the device lower, which it
// keeps open (read and write) until destroyed.
struct machine_disk *lineardisk_create(const char *name, dev_t lower, sector_t start, sector_t nr_sectors,
				       const machine_disk_options &opt = {}, int *err = nullptr);
// A bio-based disk of nr_sectors whose submit_bio calls fn.
struct machine_disk *hookdisk_create(const char *name, sector_t nr_sectors, std::function<blk_qc_t(struct bio *)> fn,
				     const machine_disk_options &opt = {}, int *err = nullptr);

// Adds partition partno (1 .. minors - 1) at [start, start + nr_sectors): bdev_add_partition's
// result.
int disk_add_partition(struct machine_disk *d, int partno, sector_t start, sector_t nr_sectors);
int disk_del_partition(struct machine_disk *d, int partno);

// Removes the disk (del_gendisk: later opens fail, later bios fail), waits for its bios,
// stops its threads and frees it. Openers may still blkdev_put. Null-safe.
void disk_destroy(struct machine_disk *d);
// Destroys every disk still registered (for the end of a test).
void disk_destroy_all(void);

// The disk registered under name, or null.
struct machine_disk *disk_find(const char *name);
struct gendisk *disk_gendisk(struct machine_disk *d);
const char *disk_name(struct machine_disk *d);
// The device number of partition partno (0: the whole disk).
dev_t disk_devt(struct machine_disk *d, int partno = 0);

// --- Test knobs for request-queue disks ---

// Each hardware queue draws its random numbers from a generator of its own, seeded from seed
// (queue 0 with seed itself), so that a single-queue disk repeats a seeded run exactly.
//
// Each completion waits a random time in [min_us, max_us] microseconds (real time), drawn from
// its queue's generator, before the bio is done.
void disk_set_completion_delay(struct machine_disk *d, unsigned int min_us, unsigned int max_us, u64 seed);
// On: a completion thread takes every bio queued on its queue at that moment and completes them
// in a shuffled order (seeded).
void disk_set_reorder(struct machine_disk *d, bool on, u64 seed);
// Paused: bios are queued on every hardware queue but not done or completed until disk_resume.
void disk_pause(struct machine_disk *d);
void disk_resume(struct machine_disk *d);

struct machine_disk_stats {
	u64 queued;      // bios taken into the queue (request-queue disks) or submit_bio calls
	// The rest counts what a request-queue disk did with its bios.
	u64 completed;   // bios completed by the device
	u64 reads, writes, flushes, discards, write_zeroes; // flushes: preflush and FUA included
	u64 errors;      // bios completed with an error status
	u64 pending;     // queued and not yet completed
	// Request-queue disks: bios that joined a request still waiting in the queue, the one
	// before them on the disk from the same task (same operation, read or write, no flush,
	// within the queue's max sectors and segments), and completed together with it. A queue
	// merges only while it neither reorders nor delays completions and has one thread.
	u64 merged;
	// Request-queue disks: bios taken by each hardware queue, in queue order (one entry per
	// queue); empty for the others.
	std::vector<u64> queued_by_queue;
};
struct machine_disk_stats disk_stats(struct machine_disk *d);
// RAM disks: 4 KiB pages of memory in use.
u64 ramdisk_pages_used(struct machine_disk *d);
