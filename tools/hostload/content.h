// The contents of the files hostload writes, and the hash the log records for them.
//
// A file's contents are a pure function of (seed, seq, size): a checker that knows the seed can
// tell where a damaged file first differs, and one that only has the log can still compare sizes
// and hashes. Nothing here touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostload {

// Fills buf with the bytes [offset, offset + len) of the file (seed, seq, size). Bytes at or past
// size are never asked for by the callers; they are filled like the others.
void fill_content(uint64_t seed, uint64_t seq, uint64_t size, uint64_t offset, void *buf, size_t len);

// A 64-bit FNV-1a hash, fed in pieces of any length: feeding a file in chunks gives the hash
// of the whole.
class hasher {
public:
	void feed(const void *data, size_t len);
	uint64_t value() const { return h_; }

private:
	uint64_t h_ = 0xcbf29ce484222325ull;
};

// The hash of the whole file (seed, seq, size), as the writer logs it.
uint64_t content_hash(uint64_t seed, uint64_t seq, uint64_t size);

// splitmix64's finaliser: the mixing step the contents and the writer's choices are drawn from.
uint64_t mix64(uint64_t x);

// A seeded stream of 64-bit numbers (splitmix64).
class rng {
public:
	explicit rng(uint64_t seed) : s_(seed) {}
	uint64_t next();
	// Uniform in [lo, hi], hi >= lo.
	uint64_t between(uint64_t lo, uint64_t hi);

private:
	uint64_t s_;
};

} // namespace hostload
