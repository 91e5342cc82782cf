// The exit code of a failed command, from the kind of the error that ended it: damage in what was
// read (a chunk, an index, a backup file) is 1, the driver's refusal, an unsupported command, a
// refused input or a failed system call are the set-up's (2). The tools decide this here only, at
// the edge, so every command says the same thing for the same failure.
#pragma once

#include "agent/error.h"

namespace tavctl {

constexpr int exit_code_damage = 1, exit_code_setup = 2;

inline int exit_code_of(const agent::error &e)
{
	return e.kind == agent::error_kind::data ? exit_code_damage : exit_code_setup;
}

} // namespace tavctl
