// The chunk store's object envelope on any bytes: the header parser and the opener (plain and
// with a key) accept or refuse with a reason, never read outside the input, and what opens has
// the length its header says. The first input byte picks plain (even) or sealed (odd).
#include <cstdint>
#include <span>

#include "backup/format.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const bool sealed = data[0] & 1;
	std::span<const uint8_t> b(data + 1, size - 1);
	backup::key k;
	k.bytes.fill(0x42);
	const std::array<uint8_t, 16> id{};
	const backup::repo_keys keys = backup::derive_keys(k, id);
	auto h = backup::parse_object_header(b);
	if (!h.ok()) {
		FUZZ_CHECK(!h.err().detail.empty(), "a refusal without a reason");
		return 0;
	}
	FUZZ_CHECK(h->stored_bytes == b.size() - backup::object_header_bytes, "stored length");
	for (auto kind : {backup::object_kind::chunk, backup::object_kind::index}) {
		auto o = backup::open_object(b, kind, "chunks/00/seed", sealed ? &keys : nullptr);
		if (o.ok())
			FUZZ_CHECK(o->size() == h->plain_bytes && kind == h->kind, "opened %zu bytes of %llu", o->size(),
				   (unsigned long long)h->plain_bytes);
		else
			FUZZ_CHECK(!o.err().detail.empty(), "a refusal without a reason");
	}
	return 0;
}
