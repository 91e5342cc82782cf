// Multiplicative (Fibonacci) hashing into a table of 2^bits buckets.
//
// The key is multiplied by 2^w / phi (rounded to an odd constant) modulo 2^w and the top bits of
// the product are kept: the high bits mix every bit of the key, so keys that differ only in
// their high bits (sector numbers of aligned blocks) or that are consecutive spread evenly.
// Pure functions: safe in every context.
// REQUIRES: 1 <= bits <= 32 (a shift by the full width is undefined).
#pragma once

#include "kernel/types.h"

#define GOLDEN_RATIO_32 0x61C88647u
#define GOLDEN_RATIO_64 0x61C8864680B583EBull

static inline u32 hash_32(u32 val, unsigned int bits)
{
	return (u32)(val * GOLDEN_RATIO_32) >> (32 - bits);
}

static inline u32 hash_64(u64 val, unsigned int bits)
{
	return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}
