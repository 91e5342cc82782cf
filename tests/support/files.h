// Whole host files for tests and fuzz targets: no test framework, so the fuzz targets can use
// them as well.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace test_files {

// The file's bytes, as many as could be read (none when it cannot be opened).
inline std::vector<uint8_t> read_file(const std::string &path)
{
	std::vector<uint8_t> b;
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

// Creates or replaces the file with n bytes of data (mode 0600). True when all were written.
inline bool write_whole(const std::string &path, const void *data, size_t n)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	bool ok = write(fd, data, n) == (ssize_t)n;
	return close(fd) == 0 && ok;
}

// The names of the directory's entries (none when it cannot be read).
inline std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> s;
	std::error_code ec;
	for (auto &e : std::filesystem::directory_iterator(dir, ec))
		s.insert(e.path().filename().string());
	return s;
}

} // namespace test_files
