// The module: control device, command table, write interception and the IO paths.

#include "driver/cow.h"
#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/sb.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"

// Sets up and takes down the driver, and runs its control device. A request enters through
// cow_ioctl_unlocked, and cow_ioctl picks the handler by command number; the handlers take the
// locks they need, since the dispatcher holds none. The count of open handles decides when change
// tracking is given up: the last release breaks it and empties the record queue. tav_init must
// finish before any request can arrive, and tav_exit first takes the system down through
// tav_unload, which a control request can also run while the device stays registered.
struct module tav_module = {"tavdriver", ATOMIC_INIT(0), false};
const char tav_module_version[] = "4.6.513 build 311";
const char tav_module_description[] = "Linux Tavimo Driver";

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
spinlock_t cow_thread_lock;
LIST_HEAD(cow_pids_list);

LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;

atomic_t users;
atomic_t shutdown_requested;

// Must equal the size of struct change_record, since record_cache hands out objects of this size:
// on a 64-bit kernel five 8-byte fields plus a 16-byte list head make 56. A field added there has
// to be added here too.
#define CHANGE_RECORD_SIZE 56

// ---------------------------------------------------------------- control device

static int cow_open(struct inode *inode, struct file *file)
{
	atomic_inc(&users);
	return 0;
}

// The kernel calls this once per open file, after the last descriptor sharing it is gone, so a
// descriptor inherited over fork keeps the count up. With two separate opens, the first release
// takes users from 2 to 1 and changes nothing else; the second reaches 0 and ends the tracking.
static int cow_release(struct inode *inode, struct file *file)
{
	// With no handle open nobody drains the records: the tracking of the active sessions
	// cannot be relied on any more, and the undelivered records are discarded.
	if (atomic_dec_and_test(&users)) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

// Reads report end of file at once; change records are fetched through the control requests
// instead.
static ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) { return 0; }

static ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) { return 0; }

static unsigned int cow_poll(struct file *file, struct poll_table_struct *wait) { return 0; }

static int cow_mmap(struct file *file, struct vm_area_struct *vma) { return 0; }

static long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
	return (long)cow_ioctl(nullptr, file, cmd, arg);
}

// No compat_ioctl: 32-bit callers cannot issue control requests. No llseek.
const struct file_operations cow_file_opts = {
	.owner = THIS_MODULE,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

// ---------------------------------------------------------------- small commands

static int handle_ioctlStartTav(unsigned long arg)
{
	printk(KERN_ERR "%s: ERROR: The tavimo or qel-agent making this snapshot request is out of date. "
			"Please update to the latest version.\n",
	       TAV_NAME);
	// Differs from the -1 other commands return, so a caller can tell an outdated request from an
	// ordinary failure.
	return -255;
}

static int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	// The count is raised before the wake-up because a woken reader tests its condition again; in
	// the other order it could find nothing changed and go back to sleep.
	atomic_inc(&record_list_unblock);
	wake_up_interruptible_all(&record_list_wait_queue);
	return 0;
}

static int handle_ioctlGetVersion(unsigned long arg)
{
	struct version_info vi;
	vi.major = TAV_VERSION_MAJOR;
	vi.minor = TAV_VERSION_MINOR;
	vi.maint = TAV_VERSION_MAINT;
	vi.build = TAV_VERSION_BUILD;
	// copy_to_user returns the number of bytes it could not copy, so a partly written reply also
	// counts as a failure.
	if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
		printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", TAV_NAME);
		return -1;
	}
	return 0;
}

static int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}

static int handle_ioctlListLokcs(unsigned long arg) { return ioctl_list_locks(); }

static int handle_ioctlUnload(unsigned long arg)
{
	return tav_unload() ? -1 : 0;
}

// The calling thread becomes the session's IO thread: the request does not return until
// runIOThread leaves its loop, so the caller needs a thread to spare. An unreadable argument gives
// 1, not a negative error.
static int handel_RunIOThread(unsigned long arg)
{
	struct zu_thread_info ti;
	if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
		printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", TAV_NAME);
		return 1;
	}
	runIOThread(ti);
	return 0;
}

// ---------------------------------------------------------------- dispatcher

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	// Results are passed on unchanged. Some are more than success or failure: the changed-records
	// commands return how many records were taken, so a positive value is no error there.
	switch (cmd) {
	case IOCTL_START_TAV:
		return handle_ioctlStartTav(arg);
	case IOCTL_STOP_TAV:
		return handle_ioctlStopTav(arg);
	case IOCTL_GET_TAV_LIST:
		return handle_ioctlGetTavList(arg);
	case IOCTL_GET_TAV_DEV:
		return handle_ioctlGetTavDev(arg);
	case IOCTL_GET_DEV_PATH:
		return handle_ioctlGetDevPath(arg);
	case IOCTL_GET_BACKING_FILE:
		return handle_ioctlGetBackingFile(arg);
	case IOCTL_GET_SESSION_ERROR:
		return handle_ioctlGetSessionError(arg);
	case IOCTL_GET_CHANGED_RECORDS:
		return handle_ioctlGetChangedRecords(arg);
	case IOCTL_UNBLOCK_CHANGE_RECORDS:
		return handle_ioctlUnblockChangeRecords(arg);
	case IOCTL_LIST_LOCKS:
		return handle_ioctlListLokcs(arg);
	case IOCTL_GET_VERSION:
		return handle_ioctlGetVersion(arg);
	case IOCTL_GET_TAV_LIST2:
		return handle_ioctlGetTavList2(arg);
	case IOCTL_GET_TAV_LIST_COUNT:
		return handle_ioctlGetTavListCount(arg);
	case IOCTL_UNLOAD:
		return handle_ioctlUnload(arg);
	case IOCTL_ERROR_CTS:
		return handle_ioctlErrorCTS(arg);
	case IOCTL_SET_COW_FILE:
		return handle_SetCowFile(arg);
	case IOCTL_START_TAV2:
		return handle_ioctlStartTav2(arg);
	case IOCTL_RUN_IO_THREAD:
		return handel_RunIOThread(arg);
	case IOCTL_THREAD_WAIT_TIMEOUT:
		return handle_ioctlThreadWaitTimeout(arg);
	case IOCTL_NO_THREAD_SHUTDOWN:
		return handle_ioctlNoThreadShutdown(arg);
	case IOCTL_GET_CHANGED_RECORDS_V2:
		return handle_ioctlGetChangedRecordsV2(arg);
	case IOCTL_SET_DEFAULT_REQUEST_FN_ABS:
		return handle_ioctlSetDefaultRequestFnAbs(arg);
	default:
		printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", TAV_NAME);
		return -1;
	}
}

// ---------------------------------------------------------------- load and unload

int tav_init(void)
{
	// Success is 1 here, whereas init_sb_hash below reports failure with a nonzero value. This
	// step returns directly because nothing else has been set up yet.
	if (extent_init_slabs() != 1) {
		printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", TAV_NAME);
		return -1;
	}

	// A count of 1 makes each semaphore a mutex that starts out free.
	sema_init(&workLock, 1);
	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	// Also clears the mark a previous unload left, which would otherwise keep refusing new
	// sessions.
	atomic_set(&shutdown_requested, 0);
	atomic_set(&users, 0);
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	spin_lock_init(&cow_thread_lock);
	spin_lock_init(&record_list_lock);
	INIT_LIST_HEAD(&cow_pids_list);
	INIT_LIST_HEAD(&record_list);
	INIT_LIST_HEAD(&session_list_head);
	INIT_LIST_HEAD(&ct_list_head);
	session_count = 0;
	init_waitqueue_head(&record_list_wait_queue);

	// Cleared only when the record cache fails, so that case logs its own message alone; the other
	// failures that reach the label log a second, general line.
	bool say_failed = true;
	if (init_sb_hash()) {
		printk(KERN_ERR "%s: ERROR: Could not initialize submit_bio hash!\n", TAV_NAME);
		goto fail;
	}

	record_cache = kmem_cache_create("qel_record_cache", CHANGE_RECORD_SIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!record_cache) {
		printk(KERN_ERR "%s: ERROR: Could not create qel record cache.\n", TAV_NAME);
		say_failed = false;
		goto fail;
	}

	// Comes last because an open or a control request may arrive as soon as the device is
	// registered, and by then the locks, lists and record cache must be ready.
	if (__register_chrdev(TAV_CONTROL_MAJOR, 0, TAV_CHRDEV_MINORS, TAV_CHRDEV_NAME, &cow_file_opts) < 0) {
		printk(KERN_ERR "%s: ERROR: could not register char device\n", TAV_NAME);
		goto fail;
	}

	printk(KERN_INFO "%s: INFO: tav driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", TAV_NAME, TAV_VERSION_MAJOR,
	       TAV_VERSION_MINOR, TAV_VERSION_MAINT, TAV_VERSION_BUILD, NR_CPUS);
	return 0;

// Shared by three failure points. record_cache is still null if the hash failed, hence the test;
// free_sb_hash runs even then, so it has to accept a hash that was not set up.
fail:
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = nullptr;
	}
	free_sb_hash();
	extent_destory_slabs();
	if (say_failed)
		printk(KERN_ERR "%s: ERROR: failed to initialize tav driver\n", TAV_NAME);
	return -1;
}

int tav_unload(void)
{
	// This wait cannot be interrupted by a signal. Holding workLock to the end keeps session
	// starts and stops out of the whole teardown.
	down(&workLock);
	// Set before the sessions are stopped, so that no new one can follow. It stays set when the
	// unload fails.
	atomic_set(&shutdown_requested, 1);
	// The snapshot sessions must all be stopped before their change tracking goes.
	if (stop_all_tav_sessions()) {
		// Sessions ahead of the busy one are already gone. With three sessions and the second
		// busy, the first is freed while the second and third run on, and tracking, hash and slabs
		// are left in place for them.
		printk(KERN_ERR "%s: ERROR: could not stop all tav sessions!\n", TAV_NAME);
		up(&workLock);
		return 1;
	}
	// With every snapshot device removed no open can be counted any more. Opens that outlive
	// their device (qel processes may keep one past the stop) find no record when they close.
	free_device_users();
	// Every disk's submit path is restored before the queue goes, and no record can be
	// queued for a released change-tracking record afterwards.
	stop_all_cts();
	// The discarded records are objects of record_cache, which is why the cache is destroyed only
	// later, in tav_exit.
	shutdown_flush_changed_recores();
	free_sb_hash();
	extent_destory_slabs();
	printk(KERN_INFO "%s: INFO: tav driver has been shutdown.\n", TAV_NAME);
	up(&workLock);
	return 0;
}

void tav_exit(void)
{
	tav_unload();
	// Major, first minor, count and name must match those given at registration.
	__unregister_chrdev(TAV_CONTROL_MAJOR, 0, TAV_CHRDEV_MINORS, TAV_CHRDEV_NAME);
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		// Nulled so that a failing later tav_init does not destroy the same cache again.
		record_cache = nullptr;
	}
	printk(KERN_INFO "%s: INFO: driver unloaded.\n", TAV_NAME);
}
