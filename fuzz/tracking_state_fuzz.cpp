// The tracking state's parsers on any bytes: the state file and the run record accept or refuse
// with a reason; a disk whose part is refused says which disk; what is accepted holds the rules a
// start relies on, and its encoding parses back to the same bytes.
//
// The first byte picks the input: even, the rest as it is; odd, the rest with its checksums made
// to fit (where its lengths let them be found), so that the rules behind the checksums are
// reached, which random bytes almost never are.
#include <cstdint>
#include <span>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "backup/format.h"
#include "backup/tracking_state.h"
#include "fuzz/check.h"

namespace {

void put64(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[at + i] = (uint8_t)(v >> (8 * i));
}

// Recomputes the checksums of a state file and of a run record laid out as docs/tracking-state.md
// says, as far as the bytes hold the fields.
void reseal(std::vector<uint8_t> &b)
{
	if (b.size() == backup::run_record_bytes)
		put64(b, 24, XXH3_64bits(b.data(), 24));
	if (b.size() < 56)
		return;
	const uint64_t n = backup::get_le(b.data() + 12, 4), table = backup::get_le(b.data() + 32, 8);
	if (table > b.size() - 56)
		return;
	uint64_t t = 56, pos = 56 + table;
	for (uint64_t i = 0; i < n && t + 18 <= 56 + table; i++) {
		const uint64_t len = backup::get_le(b.data() + t, 8);
		if (len > b.size() - pos)
			break;
		put64(b, t + 8, XXH3_64bits(b.data() + pos, len));
		pos += len;
		t += 18 + backup::get_le(b.data() + t + 16, 2);
	}
	XXH3_state_t st;
	XXH3_64bits_reset(&st);
	XXH3_64bits_update(&st, b.data(), 48);
	XXH3_64bits_update(&st, b.data() + 56, table);
	put64(b, 48, XXH3_64bits_digest(&st));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size)
{
	if (raw_size == 0)
		return 0;
	std::vector<uint8_t> bytes(raw + 1, raw + raw_size);
	if (raw[0] & 1)
		reseal(bytes);
	const uint8_t *data = bytes.data();
	const size_t size = bytes.size();
	const std::span<const uint8_t> in(data, size);
	auto g = backup::parse_run_record(in);
	if (g.ok()) {
		FUZZ_CHECK(*g != 0, "generation 0 accepted");
		const auto again = backup::encode_run_record(*g);
		FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data), "the run record's encoding differs");
	} else {
		FUZZ_CHECK(!g.err().detail.empty(), "a refusal without a reason");
	}

	auto p = backup::parse_tracking_state(in);
	if (!p.ok()) {
		FUZZ_CHECK(!p.err().detail.empty(), "a refusal without a reason");
		return 0;
	}
	FUZZ_CHECK(p->generation != 0, "generation 0 accepted");
	backup::tracking_state s{p->generation, p->saved_ns, {}};
	bool all = true;
	for (const backup::saved_disk &d : p->disks) {
		if (!d.state) {
			FUZZ_CHECK(d.refused.rfind("state of " + d.name + ": ", 0) == 0, "refusal \"%s\" names no disk", d.refused.c_str());
			all = false;
			continue;
		}
		FUZZ_CHECK(d.refused.empty() && d.state->name == d.name, "disk %s", d.name.c_str());
		const uint64_t end = d.state->identity.size / 512 + (d.state->identity.size % 512 != 0);
		for (const backup::tracking_chain &c : d.state->chains) {
			for (size_t i = 0; i < c.sectors.size(); i++) {
				FUZZ_CHECK(c.sectors[i].count > 0 && c.sectors[i].end() <= end && c.sectors[i].end() > c.sectors[i].start,
					   "extent %zu of %s", i, d.name.c_str());
				FUZZ_CHECK(i == 0 || c.sectors[i].start > c.sectors[i - 1].end(), "extent %zu order", i);
			}
		}
		s.disks.push_back(*d.state);
	}
	// The accepted disks are a state the encoder takes, and it reads back as they are.
	auto b = backup::encode_tracking_state(s);
	FUZZ_CHECK(b.ok(), "an accepted state is refused by the encoder: %s", b.message().c_str());
	if (all)
		FUZZ_CHECK(b->size() == size && std::equal(b->begin(), b->end(), data), "the encoding differs");
	auto q = backup::parse_tracking_state(*b);
	FUZZ_CHECK(q.ok() && q->disks.size() == s.disks.size(), "the encoding does not parse back");
	for (size_t i = 0; i < s.disks.size(); i++)
		FUZZ_CHECK(q->disks[i].state && *q->disks[i].state == s.disks[i], "disk %zu reads back otherwise", i);
	return 0;
}
