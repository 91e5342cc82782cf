// What a writer derives when it makes a record, done to fuzz inputs: a checksum or a sum cannot
// be guessed by mutation, so without this every input that changes a field stops at the checksum
// and the checks behind it are never reached.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <vector>

#include "tools/repo/format.h"

namespace fuzz_records {

inline uint64_t get64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v |= (uint64_t)p[i] << (8 * i);
	return v;
}

inline void put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

// The range count of an incremental's header when its table fits in f, else -1.
inline int64_t table_ranges(const std::vector<uint8_t> &f)
{
	if (f.size() < repo::incremental_fixed_bytes + 8)
		return -1;
	const uint64_t n = get64(&f[32]);
	return n <= (f.size() - repo::incremental_fixed_bytes - 8) / 24 ? (int64_t)n : -1;
}

// Sets an incremental's header checksum, when its table fits in f.
inline void reseal_incremental(std::vector<uint8_t> &f)
{
	const int64_t n = table_ranges(f);
	if (n < 0)
		return;
	const size_t body = repo::incremental_fixed_bytes + 24 * (size_t)n;
	put64(&f[body], XXH3_64bits(f.data(), body));
}

// Sets data_bytes to the sum of the table's lengths (wrapping, as a careless writer's would) and
// reseals; the sum, or -1 when the table does not fit in f.
inline int64_t derive_incremental(std::vector<uint8_t> &f, uint64_t *sum)
{
	const int64_t n = table_ranges(f);
	if (n < 0)
		return -1;
	uint64_t s = 0;
	for (int64_t i = 0; i < n; i++)
		s += get64(&f[repo::incremental_fixed_bytes + 24 * (size_t)i + 8]);
	put64(&f[40], s);
	reseal_incremental(f);
	*sum = s;
	return n;
}

// Sets a checksum file's count to what its size holds and reseals it.
inline void reseal_sums(std::vector<uint8_t> &b)
{
	if (b.size() < repo::sums_fixed_bytes + 8 || (b.size() - repo::sums_fixed_bytes - 8) % 8)
		return;
	const size_t body = b.size() - 8;
	put64(&b[32], (body - repo::sums_fixed_bytes) / 8);
	put64(&b[body], XXH3_64bits(b.data(), body));
}

} // namespace fuzz_records
