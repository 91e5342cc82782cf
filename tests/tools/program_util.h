// Helpers of the tests that run the built tavctl program: where it is, starting it with chosen
// standard streams and environment, and its exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// The tavctl of the same build: <build>/tools/tavctl beside <build>/tests/<this program>; empty
// when it is not there.
inline std::string tavctl_binary()
{
	std::error_code ec;
	auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return {};
	auto bin = self.parent_path().parent_path() / "tools" / "tavctl";
	return std::filesystem::exists(bin, ec) ? bin.string() : std::string();
}

inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// The exit code of a waited-for process, or 1000 + the signal that ended it.
inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

struct program_io {
	std::string cwd;
	std::string out_path; // stdout into this file, or
	int out_fd = -1;      // onto this descriptor (a pipe's write end)
	std::string err_path; // stderr into this file
	// Variables to set (a value) or to remove (nullopt); the rest of the environment is kept.
	std::map<std::string, std::optional<std::string>> env;
};

// Starts bin with args and standard input from /dev/null: its pid, or -1.
inline pid_t spawn_program(const std::string &bin, const std::vector<std::string> &args, const program_io &io)
{
	std::vector<std::string> env_strings;
	for (char **e = environ; *e; e++) {
		const char *eq = strchr(*e, '=');
		if (!eq || !io.env.count(std::string(*e, (size_t)(eq - *e))))
			env_strings.push_back(*e);
	}
	for (auto &[name, value] : io.env)
		if (value)
			env_strings.push_back(name + "=" + *value);
	std::vector<char *> env, argv;
	for (auto &e : env_strings)
		env.push_back(e.data());
	env.push_back(nullptr);
	std::vector<std::string> all = {bin};
	all.insert(all.end(), args.begin(), args.end());
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (io.out_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
	else
		posix_spawn_file_actions_addopen(&fa, 1, io.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, io.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (!io.cwd.empty())
		posix_spawn_file_actions_addchdir_np(&fa, io.cwd.c_str());
	pid_t pid = -1;
	int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), env.data());
	posix_spawn_file_actions_destroy(&fa);
	return rc == 0 ? pid : -1;
}
