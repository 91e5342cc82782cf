// The chunk store's index parser on any bytes: it accepts or refuses with a reason, what it
// accepts holds the rules readers rely on, and its encoding parses back to the same bytes.
#include <cstdint>
#include <span>

#include "backup/format.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto p = backup::parse_index(std::span<const uint8_t>(data, size));
	if (!p.ok()) {
		FUZZ_CHECK(!p.err().detail.empty(), "a refusal without a reason");
		return 0;
	}
	FUZZ_CHECK(backup::valid_point_id(p->id) && backup::valid_device_name(p->device), "bad id or device");
	FUZZ_CHECK(p->chunks.size() == (p->device_bytes - 1) / p->chunk_bytes + 1, "chunk count");
	FUZZ_CHECK(p->kind == backup::point_kind::full ? p->parent.empty() : p->parent < p->id, "parent");
	for (size_t i = 0; i < p->chunks.size(); i++)
		FUZZ_CHECK(p->chunk_length(i) > 0 && p->chunk_length(i) <= p->chunk_bytes, "chunk %zu length", i);
	const auto again = backup::encode_index(*p);
	FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data), "the encoding differs");
	return 0;
}
