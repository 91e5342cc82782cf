// Session control commands: start, stop, the wait for a session's IO thread, the shutdown of a
// session that never got one, and the stop of all sessions of the unload sequence.
//
// workLock serialises all of them; session_list_lock is taken inside it whenever the session
// list changes. Each command works on a kernel copy of the caller's snap_shot_request.

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"

#define TAV_STOP_ATTEMPTS 5
#define TAV_STOP_RETRY_MS 1000
#define TAV_THREAD_WAIT_MS 30000

// The common steps: a zeroed kernel copy of the caller's request, or null (logged).
static struct snap_shot_request *get_request(unsigned long arg)
{
	struct snap_shot_request *ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);
	if (!ssr) {
		printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", TAV_NAME);
		return nullptr;
	}
	if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", TAV_NAME);
		kfree(ssr);
		return nullptr;
	}
	return ssr;
}

// session_count may be changed only under both list locks, so it can be read under this one
// alone, also by a command that did not get workLock.
static int active_sessions(void)
{
	down(&session_list_lock);
	int n = session_count;
	up(&session_list_lock);
	return n;
}

// The largest major a device number can carry above its minor bits.
#define TAV_MAJOR_MAX MAJOR((dev_t)~0U)

// True when (major, minor) is exactly one device number. Anything else would be composed into
// a different device: a minor above the minor bits spills into the major, a major above its bits
// falls off the top, and a negative number sets them all. Such a number may even name a
// snapshot device, which would then be opened as a source.
static bool dev_numbers_fit(s32 major, s32 minor)
{
	return major >= 0 && minor >= 0 && (u32)major <= TAV_MAJOR_MAX && (u32)minor <= MINORMASK;
}

// ---------------------------------------------------------------- start

// ioctl_start_tav_session with the command's result in *err when no session results: -EINVAL
// for a device number that does not fit, -1 for every other refusal.
static struct cow_session *start_tav_session(struct snap_shot_request *ssr, int *err)
{
	struct cow_session *cs;

	*err = -1;
	// Before anything else, and above all before anything is opened by this number.
	if (!dev_numbers_fit(ssr->major, ssr->minor)) {
		printk(KERN_ERR "%s: ERROR: Invalid device number (%d,%d), can not take snapshot!\n", TAV_NAME,
		       ssr->major, ssr->minor);
		*err = -EINVAL;
		return nullptr;
	}

	if (down_interruptible(&workLock))
		return nullptr;

	if (session_count > TAV_MAX_SESSIONS - 1) {
		printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
		       TAV_NAME);
		goto fail;
	}
	// The number the device is opened by, not its parts.
	if (MAJOR(MKDEV((u32)ssr->major, (u32)ssr->minor)) == TAV_CLONE_MAJOR) {
		printk(KERN_ERR "%s: ERROR: Can not take snapshot of Tavimo Device!\n", TAV_NAME);
		goto fail;
	}
	if (atomic_read(&shutdown_requested) == 1) {
		printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Tavimo sessions request.\n",
		       TAV_NAME);
		goto fail;
	}
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (strncmp(ssr->backing_file, cs->other_info->backing_file, TAV_PATH_LEN) == 0) {
			ssr->id = -2;
			// The caller's text need not be terminated.
			printk(KERN_ERR "%s: ERROR: Backing file `%.*s' is already in use by another active session.\n",
			       TAV_NAME, TAV_PATH_LEN, ssr->backing_file);
			goto fail;
		}
	}

	cs = new_cow_session(ssr);
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", TAV_NAME, ssr->major,
		       ssr->minor);
		goto fail;
	}

	printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", TAV_NAME, (int)MAJOR(cs->dev),
	       (int)MINOR(cs->dev));
	if (start_cow_session(cs)) {
		printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", TAV_NAME,
		       (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
		// A failed start has left the session off the list.
		stop_cow_session(cs);
		put_cow_session(cs);
		goto fail;
	}

	printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: tav%d\n", TAV_NAME,
	       (int)MAJOR(cs->dev), (int)MINOR(cs->dev), cs->clone_id);
	ssr->id = cs->clone_id;
	ssr->time = cs->snap_info->snap_time;
	ssr->sec_get_freez = cs->snap_info->sec_get_freez;
	ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
	ssr->sec_froze = cs->snap_info->sec_froze;
	ssr->nsec_froze = cs->snap_info->nsec_froze;
	ssr->mode |= SESSION_STARTED;
	up(&workLock);
	return cs;

fail:
	up(&workLock);
	return nullptr;
}

struct cow_session *ioctl_start_tav_session(struct snap_shot_request *ssr)
{
	int err;

	return start_tav_session(ssr, &err);
}

int handle_ioctlStartTav2(unsigned long arg)
{
	struct snap_shot_request *ssr = get_request(arg);
	if (!ssr)
		return -1;

	int err;
	bool started = start_tav_session(ssr, &err) != nullptr;
	ssr->active_sessions = active_sessions();
	if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", TAV_NAME);
		if (started) {
			// The caller cannot know of this session: nothing of it may stay. It is found
			// again by its id, since a stop may have come in while workLock was free.
			down(&workLock);
			down(&session_list_lock);
			struct cow_session *cs = get_cow_session_by_id(ssr->id);
			if (cs)
				list_del_init(&cs->list);
			up(&session_list_lock);
			if (cs) {
				stop_cow_session(cs);
				put_cow_session(cs);
			}
			up(&workLock);
		}
		kfree(ssr);
		return -1;
	}
	kfree(ssr);
	return started ? 0 : err;
}

// ---------------------------------------------------------------- stop

int bdev_stop_wait_flush(int major, int minor)
{
	dev_t dev = MKDEV((unsigned int)major, (unsigned int)minor);
	// The minor is the caller's session id: one that does not fit would compose the number of
	// some other device, which must not be opened. No snapshot device has such a number.
	bool fits = dev_numbers_fit(major, minor);

	for (int attempt = 1;; attempt++) {
		struct block_device *bdev = fits ? blkdev_get_by_dev(dev, FMODE_READ, nullptr)
						 : (struct block_device *)ERR_PTR(-ENXIO);
		if (IS_ERR(bdev)) {
			printk(KERN_WARNING "%s: INFO: failed to get (%d, %d) block device: %ld\n", TAV_NAME, major,
			       minor, PTR_ERR(bdev));
		} else {
			int err = fsync_bdev(bdev);
			if (err)
				printk(KERN_ERR "%s: ERROR: could not flush device (%d,%d): %d\n", TAV_NAME, major, minor,
				       err);
			blkdev_put(bdev, FMODE_READ);
		}
		if (blkdev_shutdown(minor) == 0)
			return 0;
		msleep(TAV_STOP_RETRY_MS);
		if (attempt == TAV_STOP_ATTEMPTS)
			return 1;
	}
}

int ioctl_stop_tav_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;

	if (down_interruptible(&workLock))
		return 1;

	if (bdev_stop_wait_flush(TAV_CLONE_MAJOR, ssr->id)) {
		printk(KERN_ERR "%s: ERROR: Can not stop mounted tav session tav%d, please unmount and try again.\n",
		       TAV_NAME, ssr->id);
		up(&workLock);
		return 1;
	}

	down(&session_list_lock);
	cs = get_cow_session_by_id(ssr->id);
	if (!cs) {
		up(&session_list_lock);
		up(&workLock);
		return 0;
	}
	printk(KERN_INFO "%s: INFO: stopping tav session tav%d.\n", TAV_NAME, ssr->id);
	list_del_init(&cs->list);
	up(&session_list_lock);

	memcpy(ssr->backing_file, cs->other_info->backing_file, sizeof(ssr->backing_file));
	stop_cow_session(cs);
	put_cow_session(cs);
	printk(KERN_INFO "%s: INFO: tav session tav%d stopped.\n", TAV_NAME, ssr->id);
	up(&workLock);
	return 0;
}

int handle_ioctlStopTav(unsigned long arg)
{
	struct snap_shot_request *ssr = get_request(arg);
	if (!ssr)
		return -1;

	int stopped = ioctl_stop_tav_session(ssr);
	ssr->active_sessions = active_sessions();
	int ret = stopped ? -1 : 0;
	if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr)))
		ret = -1;
	kfree(ssr);
	return ret;
}

int stop_all_tav_sessions(void)
{
	struct cow_session *cs, *next;

	list_for_each_entry_safe(cs, next, &session_list_head, list)
	{
		int id = cs->clone_id;
		if (bdev_stop_wait_flush(TAV_CLONE_MAJOR, id)) {
			printk(KERN_ERR "%s: ERROR: Can not stop mounted tav session tav%d, please unmount and try again.\n",
			       TAV_NAME, id);
			return 1;
		}
		printk(KERN_INFO "%s: INFO: stopping tav session tav%d.\n", TAV_NAME, id);
		stop_cow_session(cs);
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
		printk(KERN_INFO "%s: INFO: tav session tav%d stopped.\n", TAV_NAME, id);
	}
	return 0;
}

// ---------------------------------------------------------------- IO thread wait and no-thread shutdown

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	struct snap_shot_request *ssr = get_request(arg);
	if (!ssr)
		return -1;

	down(&workLock);
	struct cow_session *cs = get_cow_session_by_id(ssr->id);
	if (!cs) {
		up(&workLock);
		kfree(ssr);
		return -1;
	}
	// Held instead of workLock while waiting: a stop of this session waits for the wait.
	inc_users(cs);
	up(&workLock);

	int ret = 0;
	if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, msecs_to_jiffies(TAV_THREAD_WAIT_MS))) {
		printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", TAV_NAME,
		       ssr->id, TAV_THREAD_WAIT_MS);
		ret = -1;
	}
	dec_users(cs);
	kfree(ssr);
	return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	struct snap_shot_request *ssr = get_request(arg);
	if (!ssr)
		return -1;

	down(&workLock);
	struct cow_session *cs = get_cow_session_by_id(ssr->id);
	if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
		invalidate_session(cs, "NO THREADS");
		printk(KERN_ERR "%s: ERROR: tavimo session tav%d had no threads running, shutting down!\n", TAV_NAME,
		       cs->clone_id);
		up(&workLock);
		// Other commands may run in between; the stop finds whatever they left.
		ioctl_stop_tav_session(ssr);
		kfree(ssr);
		return -1;
	}
	up(&workLock);
	kfree(ssr);
	return 0;
}
