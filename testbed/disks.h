// Disks for the test bed: RAM disks that start out holding given bytes, with partitions.
//
// Every function here may sleep and is for process context.
#pragma once

#include <string>
#include <vector>

#include "kernel/types.h"
#include "machine/disks.h"

namespace testbed {

struct partition_spec {
	int partno;
	sector_t start;
	sector_t sectors;
};

// A RAM disk of bytes whose first content.size() bytes are content (the rest reads as zeros),
// with the partitions given. Null on failure, with *why (when given) saying which step failed;
// a disk made before the failure is destroyed again.
struct machine_disk *ramdisk(const char *name, u64 bytes, const std::vector<unsigned char> &content = {},
			     const std::vector<partition_spec> &parts = {}, std::string *why = nullptr);

} // namespace testbed
