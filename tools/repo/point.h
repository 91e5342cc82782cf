// The records of a backup repository as the program sees them: a byte range of a device, the
// source of a point's data, what is known of a point when it is taken and the entry the index
// keeps for it. The on-disk encodings are in tools/repo/format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace repo {

// A byte range of a device.
struct range {
	uint64_t offset = 0, length = 0;
};

// Fills buf with exactly len bytes of the device at offset; 0, or -errno (nothing is stored then).
using read_fn = std::function<int(uint64_t offset, void *buf, size_t len)>;

// What the caller knows of a point when it takes it.
struct point_info {
	std::string device;       // "sda1": 1..255 printable ASCII characters, no space
	uint64_t device_bytes = 0; // > 0
	uint32_t block_size = 0;  // a power of two
	uint64_t time_ns = 0;     // CLOCK_REALTIME at the freeze
	bool tracking = true;     // the tracking verdict of the interval the point closes
	std::string reason;       // why full / why incremental, as printed (UTF-8, at most 4096 bytes)
};

// An entry of the index.
struct point {
	uint32_t number = 0;         // 1, 2, ... in the order taken
	std::string kind;            // "full" | "incremental"
	uint32_t parent = 0;         // 0 for full
	std::string parent_identity; // identity of the parent, "" for full
	std::string file;            // the image (full) or the incremental, a name inside the repository
	std::string sums;            // full: the file of the image's chunk checksums; "" otherwise
	std::string identity;        // 32 lowercase hex digits: a digest of this entry and its data
	point_info info;
	uint64_t bytes_read = 0, bytes_stored = 0;
};

} // namespace repo
