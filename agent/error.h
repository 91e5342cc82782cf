// Results of the agent library: a value or an error that names what failed and why.
//
// Every call of the library that can fail returns result<T> (status for result<void>). An error
// carries the operation (a command name such as "IOCTL_START_TAV2", or a call such as
// "open /dev/tav3"), the errno of the failed system call when there is one, and what the agent
// knows beyond it. message() is the one line to show a user.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace agent {

enum class error_kind {
	system,      // a system call failed; err is its errno
	refused,     // the driver answered its failure result for the command
	unsupported, // the driver did not carry the command out at all (it does not know it)
	invalid,     // the agent refused the input before making any call
	data,        // the data moved is not what was expected (short transfer, malformed file)
};

struct error {
	error_kind kind = error_kind::system;
	std::string op;     // what failed
	int err = 0;        // errno of the failed call, 0 when none
	std::string detail; // the agent's explanation; empty: the errno text says it all

	// "op: detail (errno text, errno N)", "op: errno text (errno N)" or "op: detail".
	std::string message() const;
};

// An error of a failed system call: errno is read by the caller and passed in.
error system_error(std::string op, int err, std::string detail = {});
error invalid_input(std::string op, std::string detail);
error data_error(std::string op, std::string detail);

namespace detail {
[[noreturn]] inline void bad_access(const error *e)
{
	std::fprintf(stderr, "agent: value of a failed result taken: %s\n", e ? e->message().c_str() : "(no error)");
	std::abort();
}
} // namespace detail

template <typename T>
class [[nodiscard]] result {
public:
	result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
	result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

	bool ok() const { return v_.index() == 0; }
	explicit operator bool() const { return ok(); }

	// REQUIRES: ok() (a failed result aborts with its message).
	T &value() &
	{
		check();
		return std::get<0>(v_);
	}
	const T &value() const &
	{
		check();
		return std::get<0>(v_);
	}
	T &&value() &&
	{
		check();
		return std::get<0>(std::move(v_));
	}
	T &operator*() & { return value(); }
	const T &operator*() const & { return value(); }
	T *operator->() { return &value(); }
	const T *operator->() const { return &value(); }

	// REQUIRES: !ok().
	const error &err() const
	{
		if (ok())
			detail::bad_access(nullptr);
		return std::get<1>(v_);
	}
	// The error's message, empty when the result holds a value.
	std::string message() const { return ok() ? std::string() : err().message(); }

private:
	void check() const
	{
		if (!ok())
			detail::bad_access(&std::get<1>(v_));
	}
	std::variant<T, error> v_;
};

template <>
class [[nodiscard]] result<void> {
public:
	result() = default;
	result(error e) : e_(std::move(e)) {}

	bool ok() const { return !e_.has_value(); }
	explicit operator bool() const { return ok(); }
	const error &err() const
	{
		if (ok())
			detail::bad_access(nullptr);
		return *e_;
	}
	std::string message() const { return ok() ? std::string() : e_->message(); }

private:
	std::optional<error> e_;
};

using status = result<void>;

} // namespace agent
