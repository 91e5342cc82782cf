// The key file and the repository config parsers on any bytes: each accepts or refuses with a
// reason, and what they accept encodes back to the input. The first byte picks the parser.
#include <cstdint>
#include <span>

#include "backup/crypto.h"
#include "backup/format.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::span<const uint8_t> b(data + 1, size - 1);
	if (data[0] & 1) {
		auto c = backup::parse_config(b);
		if (!c.ok()) {
			FUZZ_CHECK(!c.err().detail.empty(), "a refusal without a reason");
			return 0;
		}
		const auto again = backup::encode_config(*c);
		FUZZ_CHECK(again.size() == b.size() && std::equal(again.begin(), again.end(), b.begin()), "config re-encodes differently");
		return 0;
	}
	auto k = backup::parse_key_file(b);
	if (!k.ok()) {
		FUZZ_CHECK(!k.err().detail.empty(), "a refusal without a reason");
		return 0;
	}
	const std::string again = backup::encode_key_file(*k);
	FUZZ_CHECK(again.size() == b.size() && std::equal(again.begin(), again.end(), (const char *)b.data()), "key re-encodes differently");
	return 0;
}
