// Session queries and the two module-wide settings: device lookup, listings, count, the three
// text queries, the lock listing, the default submit function and the refused set-cow-file.
//
// Every query copies what it needs out of the sessions while it holds session_list_lock and
// talks to user memory only after releasing it, so a stop (which unlinks under the same lock)
// never frees a session a query is reading.

#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "kernel/kallsyms.h"
#include "kernel/printk.h"
#include "kernel/string.h"
#include "kernel/uaccess.h"

// Capacity the text queries assume for gs->string: copy_session_text writes up to this many bytes
// and the unknown-id branch of ioctl_get_session_error clears exactly this many. It must not
// exceed the array in struct get_string, since nothing here checks that.
#define TAV_STRING_LEN 4096

// REQUIRES: session_list_lock held.
static void fill_session_list_entry(struct session_list *e, struct cow_session *cs)
{
	e->id = cs->clone_id;
	e->time = cs->snap_info->snap_time;
	e->block_size = (u64)cs->blk_size;
	e->sec_get_freez = cs->snap_info->sec_get_freez;
	e->nsec_get_freez = cs->snap_info->nsec_get_freez;
	e->sec_froze = cs->snap_info->sec_froze;
	e->nsec_froze = cs->snap_info->nsec_froze;
	e->mode = cs->mode;
	e->error = atomic_read(&cs->error);
}

// Looks up a session by the major and minor in the caller's request and writes its clone_id back
// into the same structure. With no match the result is -1 and the caller's structure is left
// untouched.
int handle_ioctlGetTavDev(unsigned long arg)
{
	struct snap_shot_request *req = (struct snap_shot_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", TAV_NAME);
		return -1;
	}
	if (copy_from_user(req, (const void __user *)arg, sizeof(*req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", TAV_NAME);
		kfree(req);
		return -1;
	}
	bool found = false;
	int id = 0;
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		if ((int)MAJOR(cs->dev) == req->major && (int)MINOR(cs->dev) == req->minor) {
			found = true;
			// The id is copied to a local because cs may be freed once the lock is released.
			id = cs->clone_id;
			break;
		}
	}
	up(&session_list_lock);
	int ret = -1;
	if (found) {
		req->id = id;
		if (copy_to_user((void __user *)arg, req, sizeof(*req)))
			printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", TAV_NAME);
		else
			ret = 0;
	}
	kfree(req);
	return ret;
}

// Fixed-size listing: exactly TAV_LIST_ENTRIES entries travel in both directions and further
// sessions are dropped. The number filled is not reported.
int handle_ioctlGetTavList(unsigned long arg)
{
	const size_t len = sizeof(struct session_list) * TAV_LIST_ENTRIES;
	struct session_list *sl = (struct session_list *)kzalloc(len, GFP_KERNEL);
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", TAV_NAME);
		return -1;
	}
	// The caller's array is read first because all of it is written back: entries past the last
	// session return with the bytes the caller put there. With two sessions, entries 0 and 1 are
	// overwritten and entry 2 onwards is unchanged.
	if (copy_from_user(sl, (const void __user *)arg, len)) {
		kfree(sl);
		return -1;
	}
	int n = 0;
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (n >= TAV_LIST_ENTRIES)
			break;
		fill_session_list_entry(&sl[n++], cs);
	}
	up(&session_list_lock);
	int ret = 0;
	if (copy_to_user((void __user *)arg, sl, len)) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", TAV_NAME);
		ret = -1;
	}
	kfree(sl);
	return ret;
}

// Fills sl from the front in list order. The caller must provide room for size entries; a size of
// zero or less writes nothing. Takes session_list_lock itself, so it must not be called with that
// lock held.
int ioctl_get_session_list(struct session_list *sl, int size)
{
	int n = 0;
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		if (n >= size)
			break;
		fill_session_list_entry(&sl[n++], cs);
	}
	up(&session_list_lock);
	return 0;
}

// Listing with a caller-chosen length. Unlike handle_ioctlGetTavList, the caller's array is not
// read in: the buffer starts zeroed, so with size 5 and two sessions entries 2 to 4 come back as
// zeroes.
int handle_ioctlGetTavList2(unsigned long arg)
{
	struct session_list_request req;
	if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", TAV_NAME);
		return -1;
	}
	// A negative size turns into a length no single allocation can have, and fails like one.
	size_t len = (size_t)(long)req.size * sizeof(struct session_list);
	// The length comes from user space, so an oversized request is expected to fail here;
	// __GFP_NOWARN keeps the allocator from logging a warning for it. A size of 0 yields a
	// non-null zero-length pointer, so the call succeeds and copies nothing.
	struct session_list *sl = (struct session_list *)kzalloc(len, GFP_KERNEL | __GFP_NOWARN);
	if (!sl) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", TAV_NAME);
		return -1;
	}
	ioctl_get_session_list(sl, req.size);
	int ret = 0;
	if (copy_to_user((void __user *)req.sl, sl, len))
		ret = -1;
	kfree(sl);
	return ret;
}

// The count holds only until the lock is released. Sessions may come or go before a listing sized
// by it runs, so that listing can be cut short or end in zeroed entries.
int ioctl_get_session_list_count(void)
{
	down(&session_list_lock);
	int n = get_cow_session_count();
	up(&session_list_lock);
	return n;
}

int handle_ioctlGetTavListCount(unsigned long arg)
{
	s32 n = ioctl_get_session_list_count();
	if (copy_to_user((void __user *)arg, &n, sizeof(n)))
		return -1;
	return 0;
}

// Copies a session text up to and including its NUL; the caller's bytes past it stay.
static void copy_session_text(char *dst, const char *src)
{
	size_t len = strnlen(src, TAV_STRING_LEN);
	// A 9-character path copies 10 bytes, the NUL included. A text with no NUL in its first 4096
	// bytes fills dst completely and leaves it unterminated.
	memcpy(dst, src, len < TAV_STRING_LEN ? len + 1 : TAV_STRING_LEN);
}

int ioctl_get_real_device_path(struct get_string *gs)
{
	// 255 means that no session has this id; handle_string_query turns it into -1.
	int ret = 255;
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (cs) {
		copy_session_text(gs->string, cs->other_info->device_path);
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

int ioctl_get_backing_file(struct get_string *gs)
{
	int ret = 255;
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (cs) {
		copy_session_text(gs->string, cs->other_info->backing_file);
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

// An unknown id is not a failure here: it yields the text "NO ERROR" and 0, whereas the two path
// queries return 255. A session without a completed message yields an empty string.
int ioctl_get_session_error(struct get_string *gs)
{
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(gs->id);
	if (cs) {
		// Clearing the full message length and then copying at most one byte less keeps a
		// terminating NUL even for a message that fills its buffer.
		memset(gs->string, 0, TAV_ERROR_MSG_LEN);
		// The text is written outside every lock; it is complete once it is marked so.
		if (cs->errorMsg && atomic_read(&cs->error_msg_set))
			memcpy(gs->string, cs->errorMsg, strnlen(cs->errorMsg, TAV_ERROR_MSG_LEN - 1));
	} else {
		memset(gs->string, 0, TAV_STRING_LEN);
		strscpy(gs->string, "NO ERROR", TAV_STRING_LEN);
	}
	up(&session_list_lock);
	return 0;
}

// Common round trip of the three text queries: copy the request in, let query fill the string
// under the session lock, copy the whole structure back. The copy back also happens when no
// session was found, in which case the caller gets its own bytes again along with -1.
static int handle_string_query(unsigned long arg, int (*query)(struct get_string *))
{
	struct get_string *gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
	if (!gs) {
		printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", TAV_NAME);
		return -1;
	}
	if (copy_from_user(gs, (const void __user *)arg, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", TAV_NAME);
		kfree(gs);
		return -1;
	}
	int found = query(gs);
	int ret = found == 255 ? -1 : 0;
	if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", TAV_NAME);
		ret = -1;
	}
	kfree(gs);
	return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) { return handle_string_query(arg, ioctl_get_real_device_path); }
int handle_ioctlGetBackingFile(unsigned long arg) { return handle_string_query(arg, ioctl_get_backing_file); }
int handle_ioctlGetSessionError(unsigned long arg) { return handle_string_query(arg, ioctl_get_session_error); }

int ioctl_list_locks(void)
{
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
	{
		struct io_thread_info *ti = cs->thread_info;
		// A session can be on the list without thread_info; it is skipped.
		if (!ti)
			continue;
		// The started count is read again on each pass and capped at TAV_IO_THREADS, so the index
		// stays within that limit. A slot whose pointer is null is logged with a count of 0.
		for (int tid = 0; tid < atomic_read(&ti->io_threads_started) && tid < TAV_IO_THREADS; tid++) {
			struct io_thread *iot = ti->io_threads[tid];
			printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", TAV_NAME, cs->clone_id, tid,
			       iot ? atomic_read(&iot->bio_list_count) : 0);
		}
	}
	up(&session_list_lock);
	return 0;
}

// The interception calls the stored address as a submit function, so only the first byte of
// the block layer's own multi-queue submit function is accepted.
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg)
{
	u64 addr;
	if (copy_from_user(&addr, (const void __user *)arg, sizeof(addr))) {
		printk(KERN_ERR "%s: ERROR: could not copy default_request_fn_addr from user space.\n", TAV_NAME);
		return -ENOMEM;
	}
	if (!addr) {
		printk(KERN_ERR "%s: ERROR: invalid default request function address\n", TAV_NAME);
		return -EINVAL;
	}
	char name[KSYM_SYMBOL_LEN];
	// %ps prints the symbol containing the address without its offset, so the name alone cannot
	// tell the function's start from its middle. An address 16 bytes into the function gives the
	// same name but offset 16, and is refused by the offset test below.
	scnprintf(name, sizeof(name), "%ps", (void *)addr);
	unsigned long size = 0, offset = 0;
	bool found = kallsyms_lookup_size_offset((unsigned long)addr, &size, &offset);
	if (strstr(name, "blk_mq_submit_bio") && found && offset == 0) {
		default_request_fn = (submit_bio_fn)addr;
		printk(KERN_INFO "%s: INFO: setting default request function\n", TAV_NAME);
		return 0;
	}
	printk(KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n", TAV_NAME, name,
	       "blk_mq_submit_bio");
	return -EINVAL;
}

// Every path returns 1: the request is read, then dropped, and no session is looked up or changed.
int handle_SetCowFile(unsigned long arg)
{
	struct set_cow_file *req = (struct set_cow_file *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req) {
		printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", TAV_NAME);
		return 1;
	}
	if (copy_from_user(req, (const void __user *)arg, sizeof(*req)))
		printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", TAV_NAME);
	kfree(req);
	return 1;
}
