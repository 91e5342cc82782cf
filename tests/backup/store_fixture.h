// A scratch chunk store in a temporary directory and devices in memory for the backup tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/repository.h"
#include "tests/support/files.h"

namespace store_test {

// Owns a fresh directory under /tmp for as long as the object lives; the destructor removes the
// whole tree and ignores errors. Declare it before the stores and files that live in it, so that
// it is destroyed after them.
struct scratch {
	std::string dir;
	scratch()
	{
		// mkdtemp overwrites the X's in place, so the template has to be a writable array.
		char t[] = "/tmp/tav-store-XXXXXX";
		dir = mkdtemp(t);
	}
	~scratch()
	{
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
};

// A device in memory; reads are counted.
struct device {
	std::vector<uint8_t> bytes;
	std::atomic<uint64_t> read_bytes{0};
	// Same size and seed give the same bytes, which is how a test gets two devices with equal
	// content.
	explicit device(size_t n, uint64_t seed = 1) : bytes(n)
	{
		std::mt19937_64 r(seed);
		for (auto &b : bytes)
			b = (uint8_t)r();
	}
	// The returned function holds a pointer to this device, so the device must outlive every
	// request made from it. Only reads that succeed are counted.
	backup::read_fn reader()
	{
		return [this](uint64_t off, void *buf, size_t len) {
			if (off + len > bytes.size())
				return -EIO;
			memcpy(buf, bytes.data() + off, len);
			read_bytes += len;
			return 0;
		};
	}
	// Scribbles count writes of up to max bytes; returns their ranges.
	std::vector<backup::range> scribble(std::mt19937_64 &r, int count, uint64_t max)
	{
		std::vector<backup::range> w;
		for (int i = 0; i < count; i++) {
			// The length is capped by what is left after off: with 1000 bytes, off 990 and max
			// 3000 it is 1 to 10. Ranges may overlap and come back in the order drawn, not sorted.
			uint64_t off = r() % bytes.size(), len = 1 + r() % std::min<uint64_t>(max, bytes.size() - off);
			for (uint64_t k = 0; k < len; k++)
				bytes[off + k] = (uint8_t)r();
			w.push_back({off, len});
		}
		return w;
	}
};

inline std::shared_ptr<backup::object_store> local(const std::string &dir, bool locks = true)
{
	backup::local_store_options o;
	o.create = true;
	o.sync = false;
	o.locks = locks;
	auto s = backup::open_local_store(dir, o);
	EXPECT_TRUE(s.ok()) << s.message();
	return *s;
}

inline std::unique_ptr<backup::repository> make_repo(std::shared_ptr<backup::object_store> s, uint32_t chunk,
						     const backup::repo_options &o = {}, bool encrypted = false)
{
	backup::create_options c;
	c.chunk_bytes = chunk;
	c.encrypted = encrypted;
	auto r = backup::repository::create(s, c, o);
	EXPECT_TRUE(r.ok()) << r.message();
	return r.ok() ? std::move(*r) : nullptr;
}

// The size is taken now and the bytes are read later through d, so changes made before the take
// are seen.
inline backup::point_request full_of(const std::string &dev, device &d, uint64_t time_ns)
{
	backup::point_request q;
	q.device = dev;
	q.device_bytes = d.bytes.size();
	q.time_ns = time_ns;
	q.kind = backup::point_kind::full;
	q.whole = true;
	q.reason = "no earlier point";
	q.read = d.reader();
	return q;
}

// Starts from full_of and must clear whole, because the ranges now say what to read. Tests turn
// the result into a compared point by changing kind.
inline backup::point_request incremental_of(const std::string &dev, device &d, uint64_t time_ns,
					    const std::string &parent, std::vector<backup::range> changed)
{
	backup::point_request q = full_of(dev, d, time_ns);
	q.kind = backup::point_kind::incremental;
	q.whole = false;
	q.parent = parent;
	q.ranges = std::move(changed);
	q.reason = "changed blocks since " + parent;
	return q;
}

// The point's bytes as restore writes them.
inline std::vector<uint8_t> restored(backup::repository &r, const backup::point_index &p, const std::string &dir)
{
	// The point's id keeps the outputs of several points in one directory apart.
	const std::string out = dir + "/out-" + p.id;
	auto s = r.restore_file(p, out, nullptr, {});
	EXPECT_TRUE(s.ok()) << s.message();
	auto b = test_files::read_file(out);
	unlink(out.c_str());
	return b;
}

// Every regular file under dir, with its path relative to dir.
inline std::vector<std::string> files_under(const std::string &dir)
{
	std::vector<std::string> out;
	for (auto &e : std::filesystem::recursive_directory_iterator(dir))
		if (e.is_regular_file())
			out.push_back(std::filesystem::relative(e.path(), dir).string());
	return out;
}

inline size_t chunk_objects(const std::string &dir)
{
	size_t n = 0;
	// rfind from position 0 can match only at the start, so "chunks/ab" counts and "x/chunks/ab"
	// does not.
	for (auto &f : files_under(dir))
		n += f.rfind("chunks/", 0) == 0;
	return n;
}

} // namespace store_test
