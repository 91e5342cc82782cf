/*
 * Derives file contents and random numbers from mix64, and hashes bytes. fill_content turns seed,
 * seq and size into a key, and the key with the index of an 8-byte word into that word, so any
 * range can be produced alone and in any order. content_hash feeds the same bytes to a hasher in
 * 64 KiB pieces.
 */
#include "tools/hostload/content.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hostload {

namespace {

constexpr uint64_t golden = 0x9e3779b97f4a7c15ull;

// Every file gets its own key, so two files never share a word at the same offset: a block
// that landed in the wrong file is seen as a difference.
uint64_t file_key(uint64_t seed, uint64_t seq, uint64_t size)
{
	return mix64(mix64(mix64(seed) ^ seq) + size * golden);
}

uint64_t word_at(uint64_t key, uint64_t index)
{
	return mix64(key + (index + 1) * golden);
}

} // namespace

uint64_t mix64(uint64_t x)
{
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

uint64_t rng::next()
{
	s_ += golden;
	return mix64(s_);
}

uint64_t rng::between(uint64_t lo, uint64_t hi)
{
	// The full 64-bit range wraps span to 0, which must not reach the modulo; every value of
	// next() is in range then.
	const uint64_t span = hi - lo + 1;
	return span == 0 ? next() : lo + next() % span;
}

void fill_content(uint64_t seed, uint64_t seq, uint64_t size, uint64_t offset, void *buf, size_t len)
{
	const uint64_t key = file_key(seed, seq, size);
	auto *out = static_cast<unsigned char *>(buf);
	size_t done = 0;
	while (done < len) {
		const uint64_t at = offset + done;
		// Offset 13 lies in word 1 at byte 5, so the first pass copies 3 bytes and the next ones
		// start on a word.
		const uint64_t w = word_at(key, at / 8);
		unsigned char bytes[8];
		for (int i = 0; i < 8; i++)
			bytes[i] = static_cast<unsigned char>(w >> (8 * i));
		const size_t from = at % 8;
		const size_t n = std::min<size_t>(8 - from, len - done);
		memcpy(out + done, bytes + from, n);
		done += n;
	}
}

void hasher::feed(const void *data, size_t len)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < len; i++) {
		h_ ^= p[i];
		h_ *= 0x100000001b3ull;
	}
}

uint64_t content_hash(uint64_t seed, uint64_t seq, uint64_t size)
{
	std::vector<unsigned char> buf(64 << 10);
	hasher h;
	for (uint64_t off = 0; off < size; off += buf.size()) {
		const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
		fill_content(seed, seq, size, off, buf.data(), n);
		h.feed(buf.data(), n);
	}
	return h.value();
}

} // namespace hostload
