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

inline bytes read_file(const std::string &path)
{
	bytes b;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return b;
	struct stat st;
	if (fstat(fd, &st) == 0) {
		b.resize((size_t)st.st_size);
		size_t got = 0;
		while (got < b.size()) {
			ssize_t r = pread(fd, b.data() + got, b.size() - got, (off_t)got);
			if (r <= 0)
				break;
			got += (size_t)r;
		}
		b.resize(got);
	}
	close(fd);
	return b;
}

inline void write_file(const std::string &path, const bytes &b)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), (ssize_t)b.size()) << path;
	close(fd);
}

inline void flip_byte(const std::string &path, uint64_t at)
{
	bytes b = read_file(path);
	ASSERT_LT(at, b.size()) << path;
	b[at] ^= 0x5a;
	write_file(path, b);
}

inline std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> s;
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(dir, ec))
		s.insert(e.path().filename().string());
	return s;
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
