// Calls into the host on behalf of the platform: the one place where a host system call's
// failure becomes a kernel error number, where an interrupted call is made again, and where a
// fault rule can stand in for the host.
//
// A call is given as a callable with no arguments that makes the host call (or a short fixed
// sequence of them) and returns its result as the host does: a non-negative value on success,
// a negative value (normally -1) on failure with errno set. Calls that report failure another
// way (mmap's MAP_FAILED, posix_spawn's returned error) are wrapped by the caller into that
// shape.
//
//   host_call(call)
//       Makes the call; while it fails with EINTR it is made again, unchanged (the callable must
//       be safe to repeat: positional transfers, open, fallocate, waitpid...). Returns the
//       call's own result on success, or the host errno as a negative kernel error number on
//       failure (errno_to_kernel below).
//   host_call(kind, site, call)
//       The same call made at a fault point: should_fail(kind, site) is asked once, before the
//       host is called, and a rule that fires gives its error while the host is not called at
//       all. kind is the fault kind of the operation the call performs (FAULT_FILE_IO for
//       regular-file reads, writes and fallocate); site is what rules filter on for that kind
//       (for file calls the file's path). An operation that makes several host calls asks its
//       fault point on one of them only, so that a rule's n counts operations.
//
// Context: process context; may sleep when the host call blocks. No lock of the platform is
// taken. Host header: include it before the kernel headers.
#pragma once

#include <cerrno>
#include <type_traits>

#include "kernel/fault.h"

// A host errno as a negative kernel error number. The host is Linux, so the numbers agree; 0 or
// a value outside the error range gives -EIO, so that a failure is never reported as success.
static inline int errno_to_kernel(int host_errno)
{
	if (host_errno <= 0 || host_errno >= MAX_ERRNO)
		return -EIO;
	return -host_errno;
}

template <typename Call> auto host_call(Call &&call) -> decltype(call())
{
	using result = decltype(call());
	static_assert(std::is_signed_v<result>, "a host call reports failure with a negative result");
	for (;;) {
		result r = call();
		if (r >= 0)
			return r;
		if (errno != EINTR)
			return (result)errno_to_kernel(errno);
	}
}

template <typename Call> auto host_call(enum fault_kind kind, const char *site, Call &&call) -> decltype(call())
{
	int err = should_fail(kind, site);
	if (err)
		return err;
	return host_call(call);
}
