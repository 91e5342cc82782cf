// The result type of the backup layer: the agent library's result<T> and error, so that the agent,
// this layer and the tools built on both pass one kind of failure up to the user. A failure carries
// the operation, the errno of a failed system call (0 when none) and the explanation; message() is
// the one line a tool prints.
//
// How the backup layer uses the kinds:
//   system   a system call or a store operation failed; err is its errno (ENOENT: the object is
//            absent, EWOULDBLOCK: the repository is locked, ECANCELED: the caller cancelled)
//   invalid  the caller's input or options are refused (a wrong or missing key is one)
//   data     what the store holds is damaged or not what it says
#pragma once

#include <cerrno>

#include "agent/error.h"

namespace backup {

using agent::data_error;
using agent::error;
using agent::error_kind;
using agent::invalid_input;
using agent::result;
using agent::status;
using agent::system_error;

// True when r failed because the object or file it names does not exist.
template <typename T>
bool is_absent(const result<T> &r)
{
	return !r.ok() && r.err().kind == error_kind::system && r.err().err == ENOENT;
}

} // namespace backup
