// Host headers first: kernel/types.h redefines dev_t.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/tavd/hostmount.h"

#include "machine/hostfs.h"

namespace tavd {

namespace {

// An unreadable or empty file gives an empty string, which the sysfs callers take as "not there".
std::string read_line(const std::string &path)
{
	std::ifstream in(path);
	std::string s;
	std::getline(in, s);
	return s;
}

// Falls back to the path as given when realpath fails, for instance when the file no longer
// exists, so callers still have something to compare.
std::string resolved(const std::string &path)
{
	char buf[PATH_MAX];
	if (realpath(path.c_str(), buf))
		return buf;
	return path;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// The bound needs three characters after the backslash, so a cut-off escape is copied as
		// it stands. For "\040", strtol in base 8 gives 32, a space, and i moves past the digits.
		if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
			out += (char)strtol(s.substr(i + 1, 3).c_str(), nullptr, 8);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

struct mountinfo_entry {
	unsigned int major = 0, minor = 0;
	std::string mount_point, fstype;
};

std::vector<mountinfo_entry> mountinfo()
{
	std::vector<mountinfo_entry> out;
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string id, parent, devno, root, mp, field;
		if (!(ls >> id >> parent >> devno >> root >> mp))
			continue;
		// The number of optional fields before the "-" separator varies from line to line, so they
		// are skipped by looking for it; the filesystem type is the field right after.
		while (ls >> field && field != "-") {
		}
		mountinfo_entry e;
		if (sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2)
			continue;
		ls >> e.fstype;
		e.mount_point = unescape(mp);
		out.push_back(std::move(e));
	}
	return out;
}

} // namespace

std::vector<host_loop> host_loops()
{
	std::vector<host_loop> out;
	DIR *d = opendir("/sys/block");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "loop", 4) != 0)
			continue;
		std::string base = std::string("/sys/block/") + e->d_name;
		std::string backing = read_line(base + "/loop/backing_file");
		// A loop device with nothing attached has no loop/backing_file in sysfs, so it reads as
		// empty and is left out.
		if (backing.empty())
			continue;
		host_loop l;
		l.name = e->d_name;
		l.backing_file = backing;
		if (sscanf(read_line(base + "/dev").c_str(), "%u:%u", &l.major, &l.minor) != 2)
			continue;
		out.push_back(std::move(l));
	}
	closedir(d);
	return out;
}

std::vector<host_loop> loops_backed_by(const std::string &path)
{
	std::vector<host_loop> out;
	const std::string want = resolved(path);
	// Both forms are compared because the kernel's name may match the path as passed even when it
	// cannot be resolved or resolves differently.
	for (auto &l : host_loops())
		if (l.backing_file == want || l.backing_file == path)
			out.push_back(l);
	return out;
}

std::vector<std::string> host_mount_points(unsigned int major, unsigned int minor)
{
	std::vector<std::string> out;
	for (auto &e : mountinfo())
		if (e.major == major && e.minor == minor)
			out.push_back(e.mount_point);
	return out;
}

std::optional<host_mount> find_host_mount(const std::string &path)
{
	for (auto &l : loops_backed_by(path)) {
		for (auto &e : mountinfo()) {
			if (e.major != l.major || e.minor != l.minor)
				continue;
			host_mount hm;
			hm.loop = l.name;
			hm.loop_major = l.major;
			hm.loop_minor = l.minor;
			hm.mount_point = e.mount_point;
			hm.fstype = e.fstype;
			struct statvfs sv;
			// When statvfs fails, block_size stays 0 and the mount is still returned.
			if (statvfs(e.mount_point.c_str(), &sv) == 0)
				hm.block_size = (unsigned int)sv.f_bsize;
			return hm;
		}
	}
	return std::nullopt;
}

bool is_fuse_mount(const std::string &dir)
{
	const std::string want = resolved(dir);
	// The type is matched as a prefix, since a FUSE mount can be listed as "fuse", "fuse.NAME" or
	// "fuseblk".
	for (auto &e : mountinfo())
		if ((e.mount_point == want || e.mount_point == dir) && e.fstype.rfind("fuse", 0) == 0)
			return true;
	return false;
}

namespace {

host_fs_place place_of(const host_mount &hm)
{
	return host_fs_place{hm.mount_point, hm.loop_major, hm.loop_minor, hm.block_size};
}

} // namespace

struct machine_mount *mount_host_fs(uint32_t dev, const host_mount &hm, frozen_hook on_frozen, int *err)
{
	// The leading :: selects the global function from machine/hostfs.h. In the wrappers below
	// whose signature is the same as the global one, leaving it out would make the function call
	// itself.
	return ::mount_host_fs(dev, place_of(hm), std::move(on_frozen), err);
}

bool host_fs_matches(struct machine_mount *m, const host_mount &hm) { return ::host_fs_matches(m, place_of(hm)); }

int host_fs_freeze_error(struct machine_mount *m) { return ::host_fs_freeze_error(m); }
int hold_host_fs_frozen(struct machine_mount *m) { return ::hold_host_fs_frozen(m); }
int release_host_fs_frozen(struct machine_mount *m) { return ::release_host_fs_frozen(m); }

bool loop_identity_of(const std::string &name, loop_identity *id)
{
	const std::string seq = read_line("/sys/block/" + name + "/diskseq");
	char *end = nullptr;
	unsigned long long v = strtoull(seq.c_str(), &end, 10);
	// Zero is refused along with unparsable text, because a diskseq of 0 in a record means that no
	// identity is known.
	if (seq.empty() || *end || v == 0)
		return false;
	id->diskseq = v;
	return true;
}

// A failed step does not stop the later ones: note keeps the first error for the return value, and
// the detach is tried even when an unmount failed. report may be null, forced may not.
int take_down_loop(const host_loop &l, std::string *report, bool *forced)
{
	int first = 0;
	auto note = [&](const std::string &line, int err) {
		if (report)
			*report += line + "\n";
		if (err && !first)
			first = err;
	};
	const std::string node = "/dev/" + l.name;
	for (auto &mp : host_mount_points(l.major, l.minor)) {
		*forced = true;
		int dfd = open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dfd >= 0) {
			// A filesystem someone froze would hold its unmount up and lose its last writes.
			if (ioctl(dfd, FITHAW, 0) == 0)
				note("thawed " + mp + " (" + node + "): it was frozen", 0);
			if (syncfs(dfd) == 0)
				note("synced " + mp + " (" + node + ")", 0);
			else
				note("could not sync " + mp + " (" + node + "): " + strerror(errno), 0);
			// The descriptor must be closed before umount2, as an open directory on the mount
			// would itself make the plain unmount fail with EBUSY.
			close(dfd);
		}
		if (umount2(mp.c_str(), 0) == 0) {
			note("unmounted " + mp + " (" + node + ")", 0);
		} else if (umount2(mp.c_str(), MNT_DETACH) == 0) {
			note("unmounted " + mp + " (" + node + ", lazily: it was busy)", 0);
		} else {
			// errno is saved before the message is built, since the string work may change it; it
			// is the lazy unmount's error, not the plain one's.
			int e = errno;
			note("could not unmount " + mp + ": " + strerror(e), -e);
		}
	}
	*forced = true;
	int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || ioctl(fd, LOOP_CLR_FD, 0) != 0) {
		int e = errno;
		// ENXIO means the loop device has no file attached any more, which is the wanted end
		// state, so it is reported but not counted as a failure.
		note("could not detach " + node + ": " + strerror(e), e == ENXIO ? 0 : -e);
	} else {
		note("detached " + node + " from " + l.backing_file, 0);
	}
	if (fd >= 0)
		close(fd);
	return first;
}

int write_loops_record(const std::string &path, const loops_record &r)
{
	nlohmann::json loops = nlohmann::json::array();
	for (auto &e : r.loops)
		loops.push_back({{"name", e.name}, {"file", e.file}, {"diskseq", e.id.diskseq}});
	nlohmann::json j = {{"fuse", r.fuse_dir}, {"own_state_dir", r.own_state_dir}, {"pid", r.pid}, {"loops", loops}};
	// The temporary file sits beside the record, on the same filesystem, so the rename replaces
	// the record in one step and a reader finds either the old or the new one whole.
	const std::string tmp = path + ".tmp";
	{
		std::ofstream out(tmp, std::ios::trunc);
		// With the replace handler, a path that is not valid UTF-8 is written with replacement
		// characters; the default handler would throw.
		out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
		// Flushing first brings a write error, such as a full disk, into the stream's state before
		// the rename can put a truncated record in place.
		out.flush();
		if (!out)
			return -EIO;
	}
	return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -errno;
}

bool read_loops_record(const std::string &path, loops_record *r)
{
	std::ifstream in(path);
	if (!in)
		return false;
	// With exceptions off, malformed JSON gives a discarded value, which fails the is_object test
	// below.
	nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
	if (!j.is_object() || !j.contains("fuse") || !j["fuse"].is_string() || !j.contains("loops") ||
	    !j["loops"].is_array())
		return false;
	r->fuse_dir = j["fuse"].get<std::string>();
	r->own_state_dir = j.value("own_state_dir", false);
	// A record without a pid reads as 0, which service_alive treats as not running.
	r->pid = j.value("pid", 0);
	r->loops.clear();
	for (auto &e : j["loops"]) {
		if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
			continue;
		loops_record::entry x;
		x.name = e["name"].get<std::string>();
		x.file = e.value("file", "");
		x.id.diskseq = e.value("diskseq", (uint64_t)0);
		r->loops.push_back(std::move(x));
	}
	return true;
}

namespace {

// The state directories whose records may speak for fuse_dir.
std::vector<std::string> record_dirs(const std::string &fuse_dir, const std::string &state_dir)
{
	if (!state_dir.empty())
		return {state_dir};
	std::vector<std::string> out;
	const char *t = getenv("TMPDIR");
	const std::string tmp = t && *t ? t : "/tmp";
	std::error_code ec;
	// The error_code forms make an unreadable or missing directory end the loop instead of
	// throwing.
	for (auto it = std::filesystem::directory_iterator(tmp, ec); !ec && it != std::filesystem::directory_iterator();
	     it.increment(ec)) {
		const std::string name = it->path().filename().string();
		if (name.rfind("tavd-state.", 0) != 0)
			continue;
		loops_record r;
		if (read_loops_record(it->path().string() + "/" + std::string(host_loops_record), &r) && r.fuse_dir == fuse_dir)
			out.push_back(it->path().string());
	}
	return out;
}

bool service_alive(int pid)
{
	if (pid <= 0 || kill(pid, 0) != 0)
		return false;
	// The pid may have been reused by another program since the record was written, so the process
	// name must also start with "tavd".
	return read_line("/proc/" + std::to_string(pid) + "/comm").rfind("tavd", 0) == 0;
}

} // namespace

// The order matters: records are read first, then loop devices are taken down while the records
// can still identify them, then the FUSE filesystem that held their backing files is unmounted,
// and the records go last.
int cleanup_fuse_dir(const std::string &fuse_dir, const std::string &state_dir, std::string *report)
{
	int first = 0;
	auto note = [&](const std::string &line, int err) {
		if (report)
			*report += line + "\n";
		if (err && !first)
			first = err;
	};
	std::string dir = resolved(fuse_dir);
	struct found_record {
		std::string state_dir;
		loops_record r;
	};
	std::vector<found_record> records;
	for (auto &sd : record_dirs(dir, state_dir)) {
		found_record f{sd, {}};
		if (!read_loops_record(sd + "/" + std::string(host_loops_record), &f.r))
			continue;
		if (service_alive(f.r.pid)) {
			// The -EBUSY also makes the function return before the removal step, so the records of
			// dead services found in the same run are kept too.
			note("the tavd of " + sd + " (pid " + std::to_string(f.r.pid) + ") still runs: its record is left alone",
			     -EBUSY);
			continue;
		}
		records.push_back(std::move(f));
	}
	// The trailing slash keeps the prefix test below from matching a sibling: "/mnt/t/" does not
	// match "/mnt/t2/sda".
	if (!dir.empty() && dir.back() != '/')
		dir += '/';
	bool forced = false;
	for (auto &l : host_loops()) {
		// A backing file of a dead FUSE server may carry " (deleted)"; once the FUSE
		// filesystem is gone it reads from that filesystem's root ("/sda"), and only the
		// recorded identity still tells it.
		bool ours = l.backing_file.rfind(dir, 0) == 0;
		loop_identity id;
		for (auto &f : records)
			for (auto &e : f.r.loops)
				if (!ours && e.name == l.name) {
					// Without sequence numbers, the path as it reads once FUSE is gone.
					const std::string rel = e.file.rfind(f.r.fuse_dir, 0) == 0
									? e.file.substr(f.r.fuse_dir.size())
									: std::string();
					// A recorded sequence number decides alone, so a loop3 since attached to
					// something else is not touched. Without one, fuse_dir "/mnt/t" and file
					// "/mnt/t/sda" give rel "/sda", which is compared with the backing path, with
					// or without " (deleted)".
					ours = e.id.diskseq ? loop_identity_of(l.name, &id) && id == e.id
							    : !rel.empty() && (l.backing_file == rel ||
									       l.backing_file == rel + " (deleted)");
				}
		if (!ours)
			continue;
		int e = take_down_loop(l, report, &forced);
		if (e && !first)
			first = e;
	}
	if (is_fuse_mount(fuse_dir)) {
		if (umount2(fuse_dir.c_str(), 0) == 0 || umount2(fuse_dir.c_str(), MNT_DETACH) == 0) {
			note("unmounted the FUSE filesystem at " + fuse_dir, 0);
		} else {
			int e = errno;
			note("could not unmount " + fuse_dir + ": " + strerror(e), -e);
		}
	}
	// After any failure the records stay, so that a later run can still identify the loop devices
	// that are left.
	if (first)
		return first;
	for (auto &f : records) {
		std::error_code ec;
		// Only a directory the service made for itself is deleted whole; from one the user
		// supplied just the record is removed, as it may hold files to be kept.
		if (f.r.own_state_dir) {
			std::filesystem::remove_all(f.state_dir, ec);
			note("removed the service's state directory " + f.state_dir, ec ? -ec.value() : 0);
		} else {
			std::filesystem::remove(f.state_dir + "/" + std::string(host_loops_record), ec);
		}
	}
	return first;
}

} // namespace tavd
