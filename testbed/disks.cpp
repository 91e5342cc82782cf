// Disks for the test bed.
#include "testbed/disks.h"

#include "kernel/blkdev.h"

namespace testbed {

// Creates the RAM disk, writes the content from offset 0 through its block device, then adds the
// partitions in the order given. Each failing step leaves through one lambda that fills *why and
// destroys the disk.
struct machine_disk *ramdisk(const char *name, u64 bytes, const std::vector<unsigned char> &content,
			     const std::vector<partition_spec> &parts, std::string *why)
{
	auto fail = [&](struct machine_disk *d, const std::string &what, long err) -> struct machine_disk * {
		// The number is the step's error, except that a short fill gives the bytes written:
		// "ramdisk rd0: fill (512)".
		if (why)
			*why = std::string("ramdisk ") + name + ": " + what + " (" + std::to_string(err) + ")";
		disk_destroy(d);
		return nullptr;
	};
	int err = 0;
	struct machine_disk *d = ramdisk_create(name, 0, 0, bytes, {}, &err);
	if (!d)
		return fail(nullptr, "create", err);
	if (!content.empty()) {
		const fmode_t mode = FMODE_READ | FMODE_WRITE;
		struct block_device *b = blkdev_get_by_dev(disk_devt(d, 0), mode, nullptr);
		if (IS_ERR(b))
			return fail(d, "open", PTR_ERR(b));
		ssize_t n = blkdev_rw(b, true, const_cast<unsigned char *>(content.data()), content.size(), 0);
		// Put before the count is checked, so a failed fill has released the device before the
		// disk is destroyed.
		blkdev_put(b, mode);
		if (n != (ssize_t)content.size())
			return fail(d, "fill", (long)n);
	}
	for (const partition_spec &p : parts) {
		err = disk_add_partition(d, p.partno, p.start, p.sectors);
		if (err)
			return fail(d, "partition " + std::to_string(p.partno), err);
	}
	return d;
}

} // namespace testbed
