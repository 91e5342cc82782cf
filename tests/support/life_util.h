// Looks into the module's session state from a test, under the locks the module uses.
#pragma once

#include <string>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "kernel/printk.h"
#include "machine/disks.h"

namespace life {

inline std::vector<struct cow_session *> listed()
{
	std::vector<struct cow_session *> v;
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		v.push_back(cs);
	up(&session_list_lock);
	return v;
}

inline int counted()
{
	down(&session_list_lock);
	int n = session_count;
	up(&session_list_lock);
	return n;
}

inline std::vector<struct ct_session *> records()
{
	std::vector<struct ct_session *> v;
	struct ct_session *cts;
	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
		v.push_back(cts);
	up(&session_list_lock);
	return v;
}

inline struct cow_session *by_id(int id)
{
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(id);
	up(&session_list_lock);
	return cs;
}

// The disk's bios go to the copy-on-write handler.
inline bool intercepted(machine_disk *d) { return disk_gendisk(d)->fops->submit_bio == cow_request; }

inline std::string dev_text(dev_t dev)
{
	return "(" + std::to_string(MAJOR(dev)) + "," + std::to_string(MINOR(dev)) + ")";
}

// The module's error-level lines of a capture, in order.
inline std::vector<std::string> errors(const printk_capture &log)
{
	std::vector<std::string> v;
	for (const printk_record &r : log.records())
		if (r.level == 3 && r.text.rfind("tav: ", 0) == 0)
			v.push_back(r.text);
	return v;
}

// Position of the first record containing needle, or -1.
inline long position(const printk_capture &log, const std::string &needle)
{
	std::vector<std::string> t = log.texts();
	for (size_t i = 0; i < t.size(); i++)
		if (t[i].find(needle) != std::string::npos)
			return (long)i;
	return -1;
}

} // namespace life
