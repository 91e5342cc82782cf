// Helpers of the repository tests: a temporary directory, an in-memory device with seeded writes,
// and reads, writes and damage of host files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tools/repo/repository.h"

namespace repo_test {

typedef std::vector<uint8_t> bytes;

class temp_dir {
public:
	temp_dir()
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/repo-test-XXXXXX";
		std::vector<char> b(tmpl.begin(), tmpl.end());
		b.push_back(0);
		if (mkdtemp(b.data()))
			path_ = b.data();
	}
	~temp_dir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// The device a backup reads: its bytes in memory.
struct model_device {
	bytes data;

	explicit model_device(uint64_t n) : data(n, 0) {}
	repo::read_fn reader() const
	{
		return [this](uint64_t off, void *buf, size_t len) {
			if (off > data.size() || len > data.size() - off)
				return -EINVAL;
			memcpy(buf, data.data() + off, len);
			return 0;
		};
	}
	// Random bytes over [off, off + len).
	void scribble(std::mt19937_64 &rng, uint64_t off, uint64_t len)
	{
		for (uint64_t i = 0; i < len; i++)
			data[off + i] = (uint8_t)rng();
	}
	// count random writes of up to max_len bytes; their ranges.
	std::vector<repo::range> random_writes(std::mt19937_64 &rng, int count, uint64_t max_len)
	{
		std::vector<repo::range> w;
		for (int i = 0; i < count; i++) {
			uint64_t off = rng() % data.size();
			uint64_t len = 1 + rng() % std::min<uint64_t>(max_len, data.size() - off);
			// Some writes put zeros back, which an incremental must carry too.
			if (rng() % 4 == 0)
				memset(data.data() + off, 0, len);
			else
				scribble(rng, off, len);
			w.push_back({off, len});
		}
		return w;
	}
};

using test_files::names_in;
using test_files::read_file;

inline void write_file(const std::string &path, const bytes &b)
{
	ASSERT_TRUE(test_files::write_whole(path, b.data(), b.size())) << path;
}

inline void flip_byte(const std::string &path, uint64_t at)
{
	bytes b = read_file(path);
	ASSERT_LT(at, b.size()) << path;
	b[at] ^= 0x5a;
	write_file(path, b);
}

inline repo::point_info info_of(const std::string &device, uint64_t bytes, uint64_t time_ns,
				const std::string &reason)
{
	repo::point_info i;
	i.device = device;
	i.device_bytes = bytes;
	i.block_size = 4096;
	i.time_ns = time_ns;
	i.tracking = true;
	i.reason = reason;
	return i;
}

} // namespace repo_test
