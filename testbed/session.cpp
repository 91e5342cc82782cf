// Sessions for the test bed.
#include "testbed/session.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "driver/cow.h"
#include "driver/tavdriver.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "machine/mount.h"

namespace testbed {

namespace {

// The raw-filesystem mounts the test bed made, by device, with the number of its sessions on
// each. A device someone else mounted is not in here.
struct bed_mount {
	struct machine_mount *m = nullptr;
	unsigned int blk_size = 0;
	int sessions = 0;
};
std::mutex g_mounts_lock;
std::map<dev_t, bed_mount> g_mounts;

// A mount for a session of dev with blk_size: the test bed's (made now or shared; *held set),
// or whatever is mounted there already (*held false). False with *why when the mount or the
// block size failed.
bool mount_get(dev_t dev, unsigned int blk_size, bool *held, std::string *why)
{
	std::lock_guard<std::mutex> g(g_mounts_lock);
	*held = false;
	auto it = g_mounts.find(dev);
	if (it != g_mounts.end()) {
		// The raw filesystem has nothing laid out in blocks: a session of another block size
		// sets it anew. Earlier sessions keep theirs, which the driver read at their creation.
		if (it->second.blk_size != blk_size) {
			if (sb_set_blocksize(mount_super(it->second.m), (int)blk_size) != (int)blk_size) {
				if (why)
					*why = "block size " + std::to_string(blk_size) + " refused";
				return false;
			}
			it->second.blk_size = blk_size;
		}
		it->second.sessions++;
		*held = true;
		return true;
	}
	int err = 0;
	// The raw filesystem mounts with 1024 bytes and up; a 512-byte block size is set on its
	// superblock afterwards, as a filesystem of 512-byte blocks would have it.
	struct machine_mount *m = mount_dev(dev, blk_size < 1024 ? 1024 : blk_size, nullptr, nullptr, &err);
	if (!m) {
		// Mounted by someone else (or held): the driver reads the block size of that mount.
		if (err == -EBUSY)
			return true;
		if (why)
			*why = "mounting the raw filesystem failed (" + std::to_string(err) + ")";
		return false;
	}
	if (blk_size < 1024 && sb_set_blocksize(mount_super(m), (int)blk_size) != (int)blk_size) {
		umount_dev(m);
		if (why)
			*why = "block size " + std::to_string(blk_size) + " refused";
		return false;
	}
	g_mounts[dev] = bed_mount{m, blk_size, 1};
	*held = true;
	return true;
}

int mount_put(dev_t dev)
{
	std::lock_guard<std::mutex> g(g_mounts_lock);
	auto it = g_mounts.find(dev);
	if (it == g_mounts.end() || --it->second.sessions > 0)
		return 0;
	int ret = umount_dev(it->second.m);
	g_mounts.erase(it);
	return ret;
}

void copy_text(char *field, size_t size, const std::string &text) { snprintf(field, size, "%s", text.c_str()); }

} // namespace

struct session *session_start(dev_t dev, const session_options &opt, std::string *why)
{
	auto s = std::make_unique<session>();
	s->dev = dev;
	s->publish_only = opt.publish_only;
	if (!mount_get(dev, opt.blk_size, &s->mounted, why))
		return nullptr;

	auto req = std::make_unique<snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	req->major = (int32_t)MAJOR(dev);
	req->minor = (int32_t)MINOR(dev);
	req->mode = USER_SPACE_FILE | (opt.change_tracking ? CHANGE_TRACKING : 0);
	copy_text(req->device_name, sizeof(req->device_name),
		  "testbed" + std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev)));
	copy_text(req->backing_file, sizeof(req->backing_file), opt.backing);

	const char *failed = nullptr;
	down(&workLock);
	struct cow_session *cs = new_cow_session(req.get());
	if (!cs) {
		failed = "new_cow_session failed";
	} else if (opt.publish_only) {
		if (publish_cow_session(cs)) {
			failed = "publish_cow_session failed";
			// Nothing was published; a record made for the session goes with it.
			atomic_inc(&cs->sd);
			unpublish_cow_session(cs);
		} else {
			down(&session_list_lock);
			cs->clone_id = opt.id;
			up(&session_list_lock);
		}
	} else if (start_cow_session(cs)) {
		// As the start command does: a failed start has left the session off the list.
		failed = "start_cow_session failed";
		stop_cow_session(cs);
	}
	if (failed && cs) {
		put_cow_session(cs);
		cs = nullptr;
	}
	up(&workLock);
	if (failed) {
		if (why)
			*why = std::string(failed) + " (see the kernel log)";
		if (s->mounted)
			mount_put(dev);
		return nullptr;
	}
	s->cs = cs;
	if (opt.drainer)
		s->drainer = new copy_drainer(cs, opt.keep_copies);
	return s.release();
}

int session_stop(struct session *s)
{
	if (!s)
		return 0;
	struct cow_session *cs = s->cs;
	int ret;

	down(&workLock);
	if (s->publish_only) {
		atomic_inc(&cs->sd);
		ret = unpublish_cow_session(cs);
	} else {
		ret = stop_cow_session(cs);
	}
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
	// The session has no users any more and its queue was emptied: the drainer has nothing left.
	delete s->drainer;
	s->drainer = nullptr;
	put_cow_session(cs);
	up(&workLock);
	if (s->mounted)
		mount_put(s->dev);
	delete s;
	return ret;
}

struct ct_session *make_cts(dev_t dev, sector_t start, sector_t nr)
{
	struct ct_session *cts = alloc_cts_session();
	if (!cts)
		return nullptr;
	cts->dev = dev;
	cts->major = (int)MAJOR(dev);
	cts->first_minor = (int)MINOR(dev);
	cts->start_sect = start;
	cts->nr_sects = nr;
	down(&workLock);
	down(&session_list_lock);
	list_add_tail(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
	up(&session_list_lock);
	up(&workLock);
	return cts;
}

} // namespace testbed
