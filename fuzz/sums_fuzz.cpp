// parse_sums on any bytes, as they are and resealed (the count set to what the size holds and the
// checksum made right, so mutated fields reach the checks behind the checksum): what it accepts
// has one checksum per chunk of the device, fills the input exactly and encodes back to the same
// bytes (the record has one encoding).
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

void try_record(const std::vector<uint8_t> &b)
{
	repo::sums_record s;
	std::string err;
	const int rc = repo::parse_sums(b, &s, &err);
	FUZZ_CHECK(rc == 0 || rc == -EBADMSG, "rc %d", rc);
	if (rc) {
		FUZZ_CHECK(!err.empty(), "a refusal without a reason");
		return;
	}
	FUZZ_CHECK(s.chunk_bytes >= 4096 && s.chunk_bytes <= (1u << 30) && !(s.chunk_bytes & (s.chunk_bytes - 1)),
		   "chunk size %u", s.chunk_bytes);
	FUZZ_CHECK(s.number > 0 && s.device_bytes > 0, "number %u, device %llu", s.number,
		   (unsigned long long)s.device_bytes);
	const uint64_t chunks = (s.device_bytes - 1) / s.chunk_bytes + 1;
	FUZZ_CHECK(s.sums.size() == chunks, "%zu checksums for %llu chunks", s.sums.size(), (unsigned long long)chunks);
	FUZZ_CHECK(repo::sums_fixed_bytes + 8 * (uint64_t)s.sums.size() + 8 == b.size(), "%zu checksums in %zu bytes",
		   s.sums.size(), b.size());
	FUZZ_CHECK(repo::encode_sums(s) == b, "the record does not encode back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> b(data, data + size);
	try_record(b);
	fuzz_records::reseal_sums(b);
	try_record(b);
	return 0;
}
