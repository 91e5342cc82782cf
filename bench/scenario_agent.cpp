// What the agent-driven scenarios share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/scenario_agent.h"

#include "bench/bench_env.h"
#include "bench/harness.h"

#include "kernel/blkdev.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/syscalls.h"

namespace bench {

// A step that fails leaves the earlier ones in place for the destructor to undo, so a false return
// needs no cleanup by the caller.
bool agent_env::open(const char *tag)
{
	if (!env_module_loaded())
		return false;
	auto c = agent::control::open();
	if (!c) {
		progress("bench: %s: %s", tag, c.message().c_str());
		return false;
	}
	ctl = std::move(*c);
	// RAM disks have no submit function of their own: the interception needs the block layer's.
	agent::status s = ctl.set_default_request_fn((uint64_t)(uintptr_t)&blk_mq_submit_bio);
	if (!s) {
		progress("bench: %s: %s", tag, s.message().c_str());
		return false;
	}
	std::string tmpl = std::string("/tmp/tavbench.") + tag + ".XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. dir is set
	// only once the directory exists, and while it is empty the destructor removes nothing.
	std::vector<char> b(tmpl.begin(), tmpl.end());
	b.push_back(0);
	if (!mkdtemp(b.data())) {
		progress("bench: %s: mkdtemp: %s", tag, strerror(errno));
		return false;
	}
	dir = b.data();
	return true;
}

agent_env::~agent_env()
{
	ctl.close();
	std::error_code ec;
	if (!dir.empty())
		std::filesystem::remove_all(dir, ec);
}

bool agent_source::make(const char *disk_name, u64 size, bool hook)
{
	name = disk_name;
	disk = hook ? env_hookdisk(disk_name, size) : env_ramdisk(disk_name, size);
	if (!disk)
		return false;
	dev = disk_devt(disk);
	bytes = size;
	int err = 0;
	mnt = mount_dev(dev, 4096, nullptr, nullptr, &err);
	if (!mnt) {
		progress("bench: mount of %s failed: %d", disk_name, err);
		return false;
	}
	// node is set before the mknod, so the destructor unlinks that name even when the node already
	// existed.
	node = std::string("/dev/") + disk_name;
	if (sys_mknod(node.c_str(), S_IFBLK | 0600, dev) != 0 && errno != EEXIST) {
		progress("bench: mknod %s: %s", node.c_str(), strerror(errno));
		return false;
	}
	return true;
}

// Undoes make() from the last user of the disk to the disk itself. Each part is tested first,
// because make() may have stopped at any step.
agent_source::~agent_source()
{
	if (mnt && umount_dev(mnt) != 0)
		progress("bench: umount of %s failed", name.c_str());
	if (!node.empty())
		sys_unlink(node.c_str());
	if (disk)
		disk_destroy(disk);
}

// The pattern is built once and starts again at each piece, counted from pos and not from the
// start of the device. A short write counts as a failure.
bool agent_source::fill(u64 pos, u64 len, unsigned int tag)
{
	const size_t piece = 1 << 20;
	std::vector<unsigned char> buf(piece);
	// The remainder plus 1 is 1 to 251, never 0, so written data differs from zeroes. Byte 0 is
	// 132 for tag 1 and 12 for tag 2.
	for (size_t i = 0; i < piece; i++)
		buf[i] = (unsigned char)(1 + (tag * 131 + i * 7 + i / 4096) % 251);
	for (u64 at = pos; at < pos + len; at += piece) {
		// The last piece is cut to the range: 1.5 MiB is written as 1 MiB and then 512 KiB.
		size_t n = (size_t)std::min<u64>(piece, pos + len - at);
		if (mount_write(mnt, (loff_t)at, buf.data(), n) != (ssize_t)n) {
			progress("bench: write to %s at %llu failed", name.c_str(), (unsigned long long)at);
			return false;
		}
	}
	return true;
}

std::unique_ptr<agent::session> start_snapshot(agent_env &env, const agent_source &src, bool change_tracking,
					       unsigned int buffer_blocks, std::string *why)
{
	agent::session_options o;
	o.request.major = MAJOR(src.dev);
	o.request.minor = MINOR(src.dev);
	o.request.change_tracking = change_tracking;
	o.request.device_name = src.name;
	o.request.device_path = src.node;
	o.request.backing_base = env.dir + "/cow";
	o.request.backing_dev = "/dev/host";
	o.buffer_blocks = buffer_blocks;
	auto s = agent::session::start(o);
	if (!s) {
		*why = s.message();
		return nullptr;
	}
	return std::move(*s);
}

// The members are destroyed in reverse order of declaration, so the session goes before the source
// it snapshots and the directory of its backing file.
bool snapshot_scene::make(const char *tag, const char *disk_name, u64 half, const char *what)
{
	if (!env.open(tag))
		return false;
	if (!src.make(disk_name, 2 * half) || !src.fill(0, 2 * half, 1))
		return false;
	auto m = agent::user_mapping::map(1 << 20);
	if (!m) {
		progress("bench: %s: %s", what, m.message().c_str());
		return false;
	}
	buf = std::move(*m);
	std::string why;
	s = start_snapshot(env, src, false, 64, &why);
	if (!s) {
		progress("bench: %s: %s", what, why.c_str());
		return false;
	}
	// This must follow the session's start: only blocks overwritten while the snapshot exists have
	// old contents to preserve.
	if (!src.fill(half, half, 2))
		trouble = "overwrite failed";
	return true;
}

// piece must not be 0, or the loop would never advance. Every piece lands at the start of buf,
// replacing the one before. Opening and closing the node are not timed.
double timed_pread(const std::string &path, const agent::user_mapping &buf, u64 pos, u64 len, size_t piece)
{
	int fd = sys_open(path.c_str(), O_RDONLY);
	if (fd < 0) {
		progress("bench: open %s: %s", path.c_str(), strerror(errno));
		return -1;
	}
	double t0 = now_seconds();
	for (u64 at = pos; at < pos + len; at += piece) {
		size_t n = (size_t)std::min<u64>(piece, pos + len - at);
		if (sys_pread(fd, buf.data(), n, (loff_t)at) != (ssize_t)n) {
			progress("bench: pread %s at %llu: %s", path.c_str(), (unsigned long long)at, strerror(errno));
			sys_close(fd);
			return -1;
		}
	}
	double t = now_seconds() - t0;
	sys_close(fd);
	return t;
}

double wait_stored(agent::session &s, const agent::user_mapping &buf, u64 pos)
{
	// The read covers the whole block holding pos: with 4096-byte blocks, pos 10000 reads from
	// 8192. A reported block size of 0 counts as 4096.
	u64 blk = s.block_size() ? s.block_size() : 4096;
	if (timed_pread(s.device_node(), buf, pos / blk * blk, blk, blk) < 0)
		return -1;
	return now_seconds();
}

void remove_host_file(const std::string &path)
{
	std::error_code ec;
	// With ec passed in, a filesystem error is stored there and dropped instead of thrown.
	std::filesystem::remove(path, ec);
}

} // namespace bench
