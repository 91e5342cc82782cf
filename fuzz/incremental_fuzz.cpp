// The header of an incremental on any bytes: incremental_header_size and parse_incremental_header
// return 0 or -EBADMSG, and what they accept holds what a restore relies on before it reads or
// writes a byte: a range table inside the file, ranges non-empty, ascending, disjoint and inside
// the device, their lengths adding up to the data that fills the rest of the file. The header
// alone parses as the whole file does; cut short it is refused.
//
// Each input is tried as it is (a whole file), resealed, and with data_bytes made the sum of the
// table's lengths and the file size given as header + data_bytes, so that mutations of single
// fields get past the checksum and the sums to the checks behind them.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/records.h"
#include "tools/repo/format.h"

namespace {

typedef unsigned long long ull;

void check_accepted(const repo::incremental_header &h, const std::vector<uint8_t> &b, uint64_t file_bytes,
		    uint64_t hsize)
{
	FUZZ_CHECK(h.header_bytes() == hsize && hsize <= b.size() && hsize <= file_bytes,
		   "header %llu (said %llu) in %zu bytes of a file of %llu", (ull)h.header_bytes(), (ull)hsize, b.size(),
		   (ull)file_bytes);
	FUZZ_CHECK(h.header_bytes() + h.data_bytes == file_bytes, "header %llu + data %llu != file %llu",
		   (ull)h.header_bytes(), (ull)h.data_bytes, (ull)file_bytes);
	FUZZ_CHECK(h.number > 0 && h.parent > 0 && h.parent < h.number, "point %u, parent %u", h.number, h.parent);
	FUZZ_CHECK(h.device_bytes > 0, "device size 0");
	uint64_t end = 0, sum = 0;
	for (size_t i = 0; i < h.ranges.size(); i++) {
		const repo::incremental_range &r = h.ranges[i];
		FUZZ_CHECK(r.length > 0, "range %zu is empty", i);
		FUZZ_CHECK(i == 0 || r.offset >= end, "range %zu at %llu overlaps or precedes the one before", i,
			   (ull)r.offset);
		FUZZ_CHECK(r.offset <= h.device_bytes && r.length <= h.device_bytes - r.offset,
			   "range %zu (%llu, %llu) is outside the device of %llu", i, (ull)r.offset, (ull)r.length,
			   (ull)h.device_bytes);
		end = r.offset + r.length;
		sum += r.length;
	}
	FUZZ_CHECK(sum == h.data_bytes, "ranges sum to %llu, data is %llu", (ull)sum, (ull)h.data_bytes);
	const std::vector<uint8_t> back = repo::encode_incremental_header(h);
	FUZZ_CHECK(back.size() == hsize && memcmp(back.data(), b.data(), hsize) == 0, "the header does not encode back");

	// A reader holds only the header in memory; what follows it makes no difference.
	const std::vector<uint8_t> header(b.begin(), b.begin() + (long)hsize);
	repo::incremental_header x;
	std::string err;
	FUZZ_CHECK(repo::parse_incremental_header(header, file_bytes, &x, &err) == 0, "the header alone: %s",
		   err.c_str());
	FUZZ_CHECK(repo::encode_incremental_header(x) == header, "the header alone parses otherwise");
}

void try_file(const std::vector<uint8_t> &b, uint64_t file_bytes)
{
	std::string err;
	// The fixed part alone, as a reader has it after its first read (exactly that many bytes, so a
	// read past them is seen).
	const std::vector<uint8_t> fixed(b.begin(), b.begin() + (long)std::min(b.size(), repo::incremental_fixed_bytes));
	uint64_t hsize = 0;
	int rc = repo::incremental_header_size(fixed, file_bytes, &hsize, &err);
	FUZZ_CHECK(rc == 0 || rc == -EBADMSG, "rc %d", rc);
	if (rc == 0)
		FUZZ_CHECK(hsize >= repo::incremental_fixed_bytes + 8 && hsize <= file_bytes && (hsize - 72) % 24 == 0,
			   "header size %llu in a file of %llu", (ull)hsize, (ull)file_bytes);

	repo::incremental_header h;
	const int prc = repo::parse_incremental_header(b, file_bytes, &h, &err);
	FUZZ_CHECK(prc == 0 || prc == -EBADMSG, "rc %d", prc);
	FUZZ_CHECK(prc != 0 || rc == 0, "a header accepted whose size was refused");
	if (prc == 0)
		check_accepted(h, b, file_bytes, hsize);

	// The header read short (the file changed under the reader): always refused.
	if (rc == 0 && hsize > 1 && !b.empty()) {
		const size_t n = std::min<uint64_t>(hsize - 1, b.size());
		const std::vector<uint8_t> cut(b.begin(), b.begin() + (long)(n - b.back() % (n + 1)));
		repo::incremental_header x;
		FUZZ_CHECK(repo::parse_incremental_header(cut, file_bytes, &x, &err) == -EBADMSG,
			   "a cut header of %zu bytes", cut.size());
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> b(data, data + size);
	try_file(b, size);
	fuzz_records::reseal_incremental(b);
	try_file(b, size);
	uint64_t sum = 0;
	const int64_t n = fuzz_records::derive_incremental(b, &sum);
	if (n >= 0) {
		const uint64_t hsize = repo::incremental_fixed_bytes + 24 * (uint64_t)n + 8;
		try_file(b, hsize + sum); // may wrap: that is a file size the parser must refuse
	}
	return 0;
}
