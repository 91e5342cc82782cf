// Errors of the agent library.
#include <string.h>

#include <string>

#include "agent/error.h"

namespace agent {

namespace {

std::string errno_text(int err)
{
	char buf[128];
	// The GNU strerror_r returns its text, which need not be buf.
	const char *s = strerror_r(err, buf, sizeof(buf));
	return std::string(s);
}

} // namespace

std::string error::message() const
{
	std::string m = op + ": ";
	std::string num = "errno " + std::to_string(err);
	if (detail.empty())
		return m + (err ? errno_text(err) + " (" + num + ")" : std::string("failed"));
	m += detail;
	if (err)
		m += " (" + errno_text(err) + ", " + num + ")";
	return m;
}

error system_error(std::string op, int err, std::string detail)
{
	return error{error_kind::system, std::move(op), err, std::move(detail)};
}

error invalid_input(std::string op, std::string detail)
{
	return error{error_kind::invalid, std::move(op), 0, std::move(detail)};
}

error data_error(std::string op, std::string detail)
{
	return error{error_kind::data, std::move(op), 0, std::move(detail)};
}

} // namespace agent
