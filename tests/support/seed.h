// The seed of a randomised test: declares `const u64 name` from testbed::seed_from_env (TAV_SEED
// replays a run; the optional argument is the seed without it, else a fresh one) and names it,
// with how to replay it, in every failure of the enclosing scope.
#pragma once

#include <gtest/gtest.h>

#include "testbed/seed.h"

#define TAV_TEST_SEED(name, ...)                                                                  \
	const u64 name = testbed::seed_from_env(__VA_ARGS__);                                      \
	SCOPED_TRACE(testbed::seed_note(name))
