// Shell commands for tests that drive the host's own tools (mkfs, fsck, mount, losetup).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_shell {

// Runs cmd with sh: its exit status (-1 when it did not exit normally or could not start) and,
// when out is given, what it printed on stdout and stderr.
inline int sh(const std::string &cmd, std::string *out = nullptr)
{
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	if (!p)
		return -1;
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		text.append(buf, n);
	int st = pclose(p);
	if (out)
		*out = text;
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace test_shell
