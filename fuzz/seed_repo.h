// What the fuzz targets and the seed builder share: the small device whose full point every
// restore input is checked against, built the same way in both so that the incrementals the seed
// builder takes on top of it are valid inputs of the restore target (same identities).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/repo/repository.h"

namespace fuzz_seed {

// Not a multiple of the chunk or of a block: the short last chunk and block are used.
inline constexpr uint64_t small_device_bytes = (192u << 10) + 777;

inline repo::point_info small_info()
{
	repo::point_info i;
	i.device = "vda";
	i.device_bytes = small_device_bytes;
	i.block_size = 4096;
	i.time_ns = 1000;
	i.tracking = true;
	i.reason = "first backup";
	return i;
}

// Seeded bytes with runs of zeros that the full image keeps as holes.
inline std::vector<uint8_t> device_data(uint64_t bytes, uint64_t seed)
{
	std::vector<uint8_t> d(bytes, 0);
	std::mt19937_64 rng(seed);
	for (uint64_t off = 0; off < bytes; off += 4096) {
		if (rng() % 3 == 0)
			continue;
		for (uint64_t i = off; i < bytes && i < off + 4096; i++)
			d[i] = (uint8_t)rng();
	}
	return d;
}

inline std::vector<uint8_t> small_device_data() { return device_data(small_device_bytes, 1); }

inline repo::read_fn reader(const std::vector<uint8_t> &d)
{
	return [&d](uint64_t off, void *buf, size_t len) {
		if (off > d.size() || len > d.size() - off)
			return -EINVAL;
		memcpy(buf, d.data() + off, len);
		return 0;
	};
}

// A new directory under $TMPDIR (or /tmp); "" when it cannot be made.
inline std::string make_temp_dir(const char *name)
{
	const char *t = getenv("TMPDIR");
	std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + name + "-XXXXXX";
	std::vector<char> b(tmpl.begin(), tmpl.end());
	b.push_back(0);
	return mkdtemp(b.data()) ? std::string(b.data()) : std::string();
}

} // namespace fuzz_seed
