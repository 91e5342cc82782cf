// verify and restore of a point whose incremental is the fuzz input, on top of a real full point.
//
// Input: a mode byte, then the incremental file. A checksum cannot be guessed by mutation, so the
// mode says what to make consistent as a writer would before the file is stored: bit 0 the
// header checksum, bit 1 the ranges' checksums, bit 3 data_bytes (the sum of the table's lengths,
// with the header checksum) and the file's size (header + data_bytes: the data padded with zeros
// or cut); the index entry's identity is computed from the range table unless bit 2 is set. The entry is written for the number the header names (2 when
// it names none above 1), with parent the full point 1.
//
// Invariants: verify and restore agree; a success is only possible for a header that parses, and
// its image is exactly the base with the ranges' data laid over it, device_bytes long; a failure
// is -EBADMSG and leaves no file in the output directory; the repository's files and everything
// else under the temporary directory are untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/records.h"
#include "fuzz/seed_repo.h"
#include "tests/support/files.h"
#include "tools/repo/format.h"
#include "tools/repo/repository.h"

namespace fs = std::filesystem;
using fuzz_records::put64;

namespace {

typedef std::vector<uint8_t> bytes;

struct file_state {
	off_t size;
	struct timespec mtime;
	uint64_t checksum;
};

file_state state_of(const std::string &path)
{
	struct stat st;
	FUZZ_CHECK(stat(path.c_str(), &st) == 0, "%s is gone", path.c_str());
	const bytes b = test_files::read_file(path);
	return {st.st_size, st.st_mtim, XXH3_64bits(b.data(), b.size())};
}

bool operator==(const file_state &a, const file_state &b)
{
	return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
	       a.checksum == b.checksum;
}

uint32_t get32(const uint8_t *p)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= (uint32_t)p[i] << (8 * i);
	return v;
}

// The repository with its full point 1, made once per process; the root holds it, the output
// directory and a file that nothing may touch.
struct fixture {
	std::string root, dir, out_dir, sentinel;
	repo::point base;
	bytes image;
	file_state full_state, sums_state, sentinel_state;

	fixture()
	{
		root = fuzz_seed::make_temp_dir("tav-restore-fuzz");
		FUZZ_CHECK(!root.empty(), "no temporary directory");
		dir = root + "/repo";
		out_dir = root + "/out";
		sentinel = root + "/sentinel";
		FUZZ_CHECK(mkdir(out_dir.c_str(), 0700) == 0, "mkdir %s", out_dir.c_str());
		FUZZ_CHECK(test_files::write_whole(sentinel, "keep", 4), "writing %s", sentinel.c_str());
		image = fuzz_seed::small_device_data();
		std::string err;
		{
			auto r = repo::repository::open(dir, true, &err);
			FUZZ_CHECK(r, "%s", err.c_str());
			FUZZ_CHECK(r->add_full(fuzz_seed::small_info(), fuzz_seed::reader(image), nullptr, &base, &err) == 0,
				   "%s", err.c_str());
		}
		full_state = state_of(dir + "/" + base.file);
		sums_state = state_of(dir + "/" + base.sums);
		sentinel_state = state_of(sentinel);
	}
	~fixture()
	{
		std::error_code ec;
		fs::remove_all(root, ec);
	}
};

fixture &the_fixture()
{
	static fixture f;
	return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fixture &fx = the_fixture();
	if (size == 0)
		return 0;
	const uint8_t mode = data[0];
	bytes f(data + 1, data + size);
	uint64_t sum = 0;
	int64_t n;
	if ((mode & 8) && (n = fuzz_records::derive_incremental(f, &sum)) >= 0 && sum <= (4u << 20))
		f.resize(repo::incremental_fixed_bytes + 24 * (size_t)n + 8 + sum);
	if (mode & 1)
		fuzz_records::reseal_incremental(f);
	repo::incremental_header h;
	std::string err;
	bool parsed = repo::parse_incremental_header(f, f.size(), &h, &err) == 0;
	if (parsed && (mode & 2)) {
		uint64_t pos = h.header_bytes();
		for (size_t i = 0; i < h.ranges.size(); i++) {
			h.ranges[i].checksum = XXH3_64bits(&f[pos], h.ranges[i].length);
			put64(&f[repo::incremental_fixed_bytes + 24 * i + 16], h.ranges[i].checksum);
			pos += h.ranges[i].length;
		}
		fuzz_records::reseal_incremental(f);
	}

	repo::point p;
	p.number = f.size() >= 16 && get32(&f[12]) > 1 ? get32(&f[12]) : 2;
	p.kind = "incremental";
	p.parent = 1;
	p.parent_identity = fx.base.identity;
	p.file = repo::incremental_file_name(p.number);
	p.info = fuzz_seed::small_info();
	p.info.reason = "changed blocks since point 1";
	p.bytes_read = p.bytes_stored = parsed ? h.data_bytes : 0;
	p.identity = parsed && !(mode & 4) ? repo::incremental_identity(p, h.ranges) : std::string(32, '0');
	const std::string index = repo::encode_index({fx.base, p});
	FUZZ_CHECK(test_files::write_whole(fx.dir + "/" + repo::index_name, index.data(), index.size()), "writing the index");
	FUZZ_CHECK(test_files::write_whole(fx.dir + "/" + p.file, f.data(), f.size()), "writing %s", p.file.c_str());

	const std::string out = fx.out_dir + "/image";
	int vrc, rrc;
	{
		auto r = repo::repository::open(fx.dir, false, &err);
		FUZZ_CHECK(r, "the index written does not open: %s", err.c_str());
		vrc = r->verify(p.number, &err);
		rrc = r->restore(p.number, out, false, &err);
	}
	FUZZ_CHECK(vrc == rrc, "verify %d, restore %d", vrc, rrc);
	FUZZ_CHECK(rrc == 0 || rrc == -EBADMSG, "restore %d: %s", rrc, err.c_str());
	if (rrc == 0) {
		FUZZ_CHECK(parsed, "an incremental restored whose header does not parse");
		struct stat st;
		FUZZ_CHECK(stat(out.c_str(), &st) == 0 && (uint64_t)st.st_size == fuzz_seed::small_device_bytes,
			   "the image is not device_bytes long");
		bytes want = fx.image;
		uint64_t pos = h.header_bytes();
		for (const repo::incremental_range &x : h.ranges) {
			FUZZ_CHECK(x.offset <= want.size() && x.length <= want.size() - x.offset,
				   "a range outside the device was restored");
			memcpy(&want[x.offset], &f[pos], x.length);
			pos += x.length;
		}
		FUZZ_CHECK(test_files::read_file(out) == want, "the image is not the base with the ranges laid over it");
		FUZZ_CHECK(test_files::names_in(fx.out_dir) == std::set<std::string>{"image"}, "restore left other files");
	} else {
		FUZZ_CHECK(test_files::names_in(fx.out_dir).empty(), "a failed restore left files behind");
	}
	const std::set<std::string> repo_names = {repo::index_name, repo::lock_name, fx.base.file, fx.base.sums, p.file};
	FUZZ_CHECK(test_files::names_in(fx.dir) == repo_names, "the repository's files changed");
	FUZZ_CHECK(test_files::names_in(fx.root) == (std::set<std::string>{"out", "repo", "sentinel"}), "the root changed");
	FUZZ_CHECK(state_of(fx.dir + "/" + fx.base.file) == fx.full_state, "the full image changed");
	FUZZ_CHECK(state_of(fx.dir + "/" + fx.base.sums) == fx.sums_state, "the checksum file changed");
	FUZZ_CHECK(state_of(fx.sentinel) == fx.sentinel_state, "a file outside the repository changed");
	FUZZ_CHECK(state_of(fx.dir + "/" + p.file).checksum == XXH3_64bits(f.data(), f.size()),
		   "the incremental changed");

	unlink(out.c_str());
	unlink((fx.dir + "/" + p.file).c_str());
	return 0;
}
