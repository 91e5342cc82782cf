// Seeds of randomised runs: taken from the environment to replay a run, else fresh (or a fixed
// default), and a note that names the seed and how to replay it, for the failure output.
#pragma once

#include <string>

#include "kernel/types.h"

namespace testbed {

inline constexpr const char *seed_variable = "TAV_SEED";

// TAV_SEED (decimal, or 0x-prefixed hexadecimal) when set, else a fresh random seed.
u64 seed_from_env();
// TAV_SEED when set, else fallback.
u64 seed_from_env(u64 fallback);
// "seed <n> (replay with TAV_SEED=<n>)".
std::string seed_note(u64 seed);

} // namespace testbed
