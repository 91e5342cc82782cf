// Seeds of randomised runs.
#include "testbed/seed.h"

#include <cstdlib>
#include <random>

namespace testbed {

// Takes the seed from the environment or a fallback, and formats it for replay.
u64 seed_from_env(u64 fallback)
{
	// Base 0 lets the prefix choose: 0x10 is 16, and 010 is octal 8.
	if (const char *s = std::getenv(seed_variable))
		return std::strtoull(s, nullptr, 0);
	return fallback;
}

u64 seed_from_env()
{
	if (std::getenv(seed_variable))
		return seed_from_env(0);
	return std::random_device{}();
}

std::string seed_note(u64 seed)
{
	return "seed " + std::to_string(seed) + " (replay with " + seed_variable + "=" + std::to_string(seed) + ")";
}

} // namespace testbed
