// The in-run commands of tavctl cannot lose data by mistake: an output that is an input or another
// output is refused (through links too), an existing output needs --force, a backup without a
// workload leaves the source image as it was, a second backup of an image in use is refused, a
// full image cut short fails verification, and SIGINT or SIGTERM at any step ends the run with
// the source clean, no workload files, no temporary files and no partial output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/image_util.h"
#include "tests/tools/program_util.h"
#include "tools/tavctl/safety.h"
#include "tools/tavctl/verify.h"

// Checks the path rules, the staged output file and the size verdict by calling their functions
// directly, then runs the built tavctl binary as a child process. The fixture gives each program
// case its own directory with a small ext4 source image, a directory for outputs and one for
// TMPDIR. Commands that end by themselves go through run(), which collects exit code, stdout and
// stderr. Cases that must act in the middle of a run drive tavctl_run by hand: start, read_until a
// progress line, send a signal, finish. Afterwards hashes, a filesystem check and directory
// listings show what the command changed or left.
extern char **environ;

namespace {

using namespace tavctl;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- file identity

TEST(OutputIdentity, AnOutputThatIsAnInputOrAnotherOutputIsRefused)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path().empty());
	std::ofstream(dir / "image") << "image";
	ASSERT_EQ(link((dir / "image").c_str(), (dir / "hard").c_str()), 0);
	ASSERT_EQ(symlink("image", (dir / "soft").c_str()), 0);
	// The target does not exist yet, so there is no inode to compare: the check has to work out
	// which name a write through the link would create.
	ASSERT_EQ(symlink("new-target", (dir / "dangling").c_str()), 0);
	// A real directory is needed here, because "sub/.." resolves only when sub exists.
	ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
	const std::string in = dir / "image";
	struct {
		const char *name;
		std::vector<std::string> outs;
		bool refused;
	} cases[] = {
		{"the input itself", {in}, true},
		{"a hard link of the input", {dir / "hard"}, true},
		{"a symbolic link to the input", {dir / "soft"}, true},
		{"the input through another path", {dir / "sub/../image"}, true},
		{"two new outputs by one name", {dir / "new", dir / "sub/../new"}, true},
		{"a new output and a dangling link to it", {dir / "dangling", dir / "new-target"}, true},
		{"distinct new outputs", {dir / "a", dir / "b"}, false},
		{"a new output beside the input", {dir / "image2"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<named_path> outs;
		// All outputs get the same label, since the cases turn on the paths alone.
		for (auto &o : c.outs)
			outs.push_back({"output", o});
		const std::string why = same_file_conflict({{"the image", in}}, outs);
		// An empty string means no conflict, so a non-empty answer has to coincide with a row
		// marked as refused.
		EXPECT_EQ(!why.empty(), c.refused) << why;
		if (c.refused) {
			EXPECT_NE(why.find("is the same file as"), std::string::npos) << why;
		}
	}
	// The answer is the text of the refusal, or empty when the output may be written. Force lifts
	// it for a regular file.
	EXPECT_NE(existing_output({{"the full backup", in}}, false).find("give --force"), std::string::npos);
	EXPECT_EQ(existing_output({{"the full backup", in}}, true), "");
	EXPECT_NE(existing_output({{"the full backup", dir / "sub"}}, true), "") << "a directory is never replaced";
}

TEST(StagedFile, NothingAppearsUnderTheFinalNameUntilTheCommit)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path().empty());
	std::string err;
	{
		// This inner scope ends without a commit, so the destructor has to take the temporary file
		// away.
		staged_file f;
		ASSERT_EQ(f.create(dir / "out", &err), 0) << err;
		std::ofstream(f.temp()) << "partial";
		EXPECT_FALSE(fs::exists(dir / "out"));
	}
	EXPECT_TRUE(fs::is_empty(dir.path())) << "an uncommitted file is removed";
	staged_file f;
	ASSERT_EQ(f.create(dir / "out", &err), 0) << err;
	std::ofstream(f.temp()) << "whole";
	// Another writer takes the final name between create and commit. Without force the commit must
	// notice this itself with -EEXIST, as a check made at create time would have passed.
	std::ofstream(dir / "out") << "appeared meanwhile";
	EXPECT_EQ(f.commit(false, &err), -EEXIST) << err;
	EXPECT_TRUE(fs::exists(dir / "out"));
	// The same object is used again after its refused commit, so create has to work on an object
	// that has already been through one round.
	ASSERT_EQ(f.create(dir / "out", &err), 0) << err;
	std::ofstream(f.temp()) << "whole";
	ASSERT_EQ(f.commit(true, &err), 0) << err;
	// The content tells the two writers apart: "whole" came through the staged file, "appeared
	// meanwhile" was written straight to the name.
	EXPECT_EQ(read_host(dir / "out"), (std::vector<unsigned char>{'w', 'h', 'o', 'l', 'e'}));
	// One entry means that the temporary file of the refused commit is gone as well as that of the
	// successful one.
	EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// e2fsck passes an image cut behind its last used block; the size check does not.
TEST(VerifyFull, AFullImageCutShortFailsWithoutAManifest)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path().empty());
	const std::string full = dir / "full.img";
	// A 5000-byte file in a 32 MiB image leaves the tail of the device unused, which is what lets
	// the cut go unnoticed by a filesystem check.
	make_image(full, 32 << 20, {{"/a", bytes_of(1, 5000)}});
	verify_outcome whole = verify_backup({full});
	EXPECT_TRUE(whole.verified());
	// Takes the last 8 of the 32 MiB away.
	ASSERT_EQ(truncate(full.c_str(), 24 << 20), 0);
	verify_outcome cut = verify_backup({full});
	EXPECT_FALSE(cut.verified());
	// Starts as false so that a verdict that is missing or has been renamed fails the case too,
	// instead of being skipped by the loop.
	bool size_failed = false;
	for (auto &v : cut.verdicts)
		if (v.name == "full backup has the device's size") {
			size_failed = !v.pass;
			EXPECT_NE(v.detail.find("cut short"), std::string::npos) << v.detail;
		}
	EXPECT_TRUE(size_failed);
}

// ---------------------------------------------------------------- the tavctl program



// A tavctl process with its stdout on a pipe and its stderr in a file, TMPDIR set.
struct tavctl_run {
	// Above zero only while there is a child still to be reaped; the destructor relies on this.
	pid_t pid = -1;
	FILE *out = nullptr;
	std::string out_text, err_path;
	int code = -1;

	// Returns false with pid at -1 when the pipe or the program cannot be started. On success the
	// caller owns a running child and should end it with finish(), or leave that to the
	// destructor.
	bool start(const std::string &bin, const std::vector<std::string> &args, const std::string &cwd,
		   const std::string &tmpdir, const std::string &err_file)
	{
		err_path = err_file;
		int p[2];
		// Close-on-exec keeps the raw pipe ends out of the child, whose stdout is set up through
		// out_fd.
		if (pipe2(p, O_CLOEXEC))
			return false;
		pid = spawn_program(bin, args, {.cwd = cwd, .out_fd = p[1], .err_path = err_file, .env = {{"TMPDIR", tmpdir}}});
		// The parent must drop its write end, or reading would never reach the end of the stream
		// after the child exits.
		close(p[1]);
		if (pid <= 0) {
			close(p[0]);
			pid = -1;
			return false;
		}
		out = fdopen(p[0], "r");
		return true;
	}
	// Reads stdout until a line starting with prefix (true) or its end (false).
	bool read_until(const std::string &prefix)
	{
		// getline allocates this buffer and enlarges it as needed, so one free after the loop is
		// enough, also when no line was read.
		char *line = nullptr;
		size_t cap = 0;
		bool found = false;
		// Stops right after the matching line. What follows stays in the stream for the next call,
		// while out_text gathers the lines of all calls.
		while (!found && getline(&line, &cap, out) > 0) {
			out_text += line;
			found = strncmp(line, prefix.c_str(), prefix.size()) == 0;
		}
		free(line);
		return found;
	}
	// Reads stdout to its end before waiting, because a child blocked on a full pipe would never
	// exit. The code stays -1 if waitpid fails.
	int finish()
	{
		// A prefix that starts with a control character matches no line tavctl is expected to
		// print, so this reads up to the end.
		read_until("\x01never");
		fclose(out);
		out = nullptr;
		int status = 0;
		if (waitpid(pid, &status, 0) == pid)
			code = exit_code_of(status);
		// Cleared so that the destructor does not signal or wait for a process id that has already
		// been reaped.
		pid = -1;
		return code;
	}
	// Complete only after finish(); before that it holds what the child has written so far, which
	// is good enough for failure messages.
	std::string err() const { return slurp(err_path); }
	// Covers a case left early by a failed ASSERT: a backup told to wait ten minutes would
	// otherwise outlive the test. SIGKILL comes first, since finish() waits for the end of stdout.
	~tavctl_run()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			finish();
		}
	}
};

// Returns the hash as text, so that the hashes of several files can be joined and compared in one
// go. A read failure fails the test but does not stop it.
std::string file_hash(const std::string &path)
{
	u64 h = 0;
	EXPECT_EQ(hash_file(path, &h), 0) << path;
	return std::to_string(h);
}

// Fixture for the cases that run the real binary. Each test gets a new directory and image, so
// changes to the source never reach another test.
class TavctlInRun : public ::testing::Test {
protected:
	void SetUp() override
	{
		bin = tavctl_binary();
		if (bin.empty())
			GTEST_SKIP() << "tavctl is not built beside this test program";
		ASSERT_FALSE(dir.path().empty());
		// TMPDIR and the outputs have separate directories, so that a leftover can be traced to
		// the kind of file it is.
		ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
		ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
		// The file /keep is looked for again by expect_source_clean(), to show that the source
		// still holds its own data.
		make_image(image, 32 << 20, {{"/keep", bytes_of(7, 30000)}});
	}
	struct done {
		int code;
		std::string out, err;
	};
	// Runs one command to its end, with the test directory as working directory and TMPDIR inside
	// it.
	done run(const std::vector<std::string> &args)
	{
		tavctl_run r;
		EXPECT_TRUE(r.start(bin, args, dir.path(), dir / "tmp", dir / "err"));
		r.finish();
		return {r.code, r.out_text, r.err()};
	}
	// The files in the output directory and the temporary directory.
	std::vector<std::string> left_in(const std::string &d)
	{
		std::vector<std::string> names;
		for (auto &e : fs::directory_iterator(d))
			names.push_back(e.path().filename().string());
		return names;
	}
	// Checks the source in two ways: fsck for its structure, then a listing of its files for
	// workload leftovers and for /keep. It needs the image to be out of use, so call it after
	// finish().
	void expect_source_clean()
	{
		std::string out;
		EXPECT_EQ(ext4_fsck_image(image.c_str(), &out), 0) << out;
		ext4_digest_map files;
		ASSERT_EQ(ext4_digest_image(image.c_str(), &files), 0);
		for (auto &f : files)
			EXPECT_EQ(f.first.rfind("/tavctl-workload", 0), std::string::npos) << "left behind: " << f.first;
		EXPECT_EQ(files.count("/keep"), 1u);
	}

	std::string bin;
	temp_dir dir;
	// Has to stay below dir, because members are initialized in the order of their declaration and
	// this one uses dir.
	std::string image = dir / "source.img";
};

TEST_F(TavctlInRun, OutputsThatAreInputsOrEachOtherAreRefusedAndNothingChanges)
{
	const std::string full = dir / "out/full.img", inc = dir / "out/inc";
	ASSERT_EQ(run({"backup", "--image", image, "--out", full, "--incremental", inc, "--between-ms", "0"}).code, 0);
	ASSERT_EQ(link(image.c_str(), (dir / "image-link").c_str()), 0);
	ASSERT_EQ(symlink(full.c_str(), (dir / "full-link").c_str()), 0);
	// One string for all three files, compared after each row: a change to any of them shows, and
	// names the row that caused it.
	const std::string hashes = file_hash(image) + file_hash(full) + file_hash(inc);
	// The rows with --force show that force allows replacing an older output but never one of the
	// command's own inputs.
	struct {
		const char *name;
		std::vector<std::string> args;
	} cases[] = {
		{"--out is the image", {"backup", "--image", image, "--out", image}},
		{"--out is a hard link of the image", {"backup", "--image", image, "--out", dir / "image-link"}},
		{"--out is the image by another path", {"backup", "--image", image, "--out", dir / "out/../source.img"}},
		{"--incremental is --out", {"backup", "--image", image, "--out", dir / "n", "--incremental", dir / "./n"}},
		{"--incremental is the image", {"backup", "--image", image, "--out", dir / "n", "--incremental", image}},
		{"--incremental is --out's manifest",
		 {"backup", "--image", image, "--out", dir / "n", "--incremental", dir / "n.manifest"}},
		{"--result is the full backup", {"verify", "--full", full, "--incremental", inc, "--result", full}},
		{"--result is the incremental", {"verify", "--full", full, "--incremental", inc, "--result", inc}},
		{"--result links to the full backup",
		 {"verify", "--full", full, "--incremental", inc, "--result", dir / "full-link", "--force"}},
		{"--result is the incremental's manifest",
		 {"verify", "--full", full, "--incremental", inc, "--result", inc + ".manifest", "--force"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		done d = run(c.args);
		EXPECT_EQ(d.code, 2);
		EXPECT_NE(d.err.find("is the same file as"), std::string::npos) << d.err;
		EXPECT_EQ(file_hash(image) + file_hash(full) + file_hash(inc), hashes);
		// In the --incremental rows this is a valid --out by itself. It must not appear either, so
		// the refusal has to come before any output is created.
		EXPECT_FALSE(fs::exists(dir / "n"));
	}
	EXPECT_TRUE(left_in(dir / "tmp").empty());
}

TEST_F(TavctlInRun, AnExistingOutputNeedsForceAndABackupWithoutWorkloadLeavesTheImageAsItWas)
{
	const std::string full = dir / "out/full.img";
	const std::string before = file_hash(image);
	done d = run({"backup", "--image", image, "--out", full});
	ASSERT_EQ(d.code, 0) << d.err;
	EXPECT_EQ(file_hash(image), before) << "mounted, frozen, snapshotted and unmounted: not one byte changed";
	EXPECT_EQ(d.out.find("ERROR"), std::string::npos);

	// Shrinks the earlier backup to five bytes, so that a refused run that touched it and a forced
	// run that replaced it can both be told from the file.
	std::ofstream(full, std::ios::trunc) << "older";
	d = run({"backup", "--image", image, "--out", full});
	EXPECT_EQ(d.code, 2);
	EXPECT_NE(d.err.find("exists; give --force"), std::string::npos) << d.err;
	EXPECT_EQ(slurp(full), "older");
	d = run({"backup", "--image", image, "--out", full, "--force", "--json"});
	ASSERT_EQ(d.code, 0) << d.err;
	// The whole device size again, 33554432 bytes, where the file held five before.
	EXPECT_EQ(std::filesystem::file_size(full), 32u << 20);
	// One JSON object, one line, nothing else on stdout.
	ASSERT_FALSE(d.out.empty());
	// The first newline being the last character proves a single line. The check for empty output
	// above keeps size() - 1 from wrapping around.
	EXPECT_EQ(d.out.find('\n'), d.out.size() - 1) << d.out;
	// With exceptions turned off a parse error gives a discarded value, which is_object() then
	// reports as a plain test failure.
	nlohmann::json j = nlohmann::json::parse(d.out, nullptr, false);
	ASSERT_TRUE(j.is_object()) << d.out;
	EXPECT_EQ(j["result"], "verified");
	EXPECT_EQ(j["exit_code"], 0);
	EXPECT_EQ(j["written"], (nlohmann::json{full, full + ".manifest"}));
	EXPECT_EQ(file_hash(image), before);
	EXPECT_EQ(left_in(dir / "out").size(), 2u) << "the backup and its manifest, no temporary file";
	EXPECT_TRUE(left_in(dir / "tmp").empty());
}

TEST_F(TavctlInRun, UsageErrorsExit64AndErrorsGoToStderr)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		int code;
	} cases[] = {
		{"an empty --incremental", {"backup", "--image", image, "--out", dir / "x", "--incremental", ""}, 64},
		{"an empty --result", {"verify", "--full", image, "--incremental", image, "--result", ""}, 64},
		{"--result without --incremental", {"verify", "--full", image, "--result", dir / "r"}, 64},
		{"an image that is no ext4", {"backup", "--image", dir / "zeros", "--out", dir / "x"}, 2},
	};
	// Written before the loop, as the last row names it: 1 MiB of zeros has no ext4 superblock.
	// That is a fault of the input and not of the usage, hence 2 and not 64.
	std::ofstream(dir / "zeros") << std::string(1 << 20, '\0');
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		done d = run(c.args);
		EXPECT_EQ(d.code, c.code) << d.err;
		EXPECT_EQ(d.out.find("ERROR"), std::string::npos) << d.out;
		EXPECT_FALSE(d.err.empty());
		EXPECT_FALSE(fs::exists(dir / "x"));
	}
}

TEST_F(TavctlInRun, ASecondBackupOfAnImageInUseIsRefused)
{
	tavctl_run first;
	// Ten minutes between the two backups keep the first process alive, and the image in use, for
	// as long as the second one needs.
	ASSERT_TRUE(first.start(bin,
				{"backup", "--image", image, "--out", dir / "out/a", "--incremental", dir / "out/ai",
				 "--workload", "--between-ms", "600000"},
				dir.path(), dir / "tmp", dir / "err-first"));
	// Waiting for this line rather than sleeping makes sure the first backup has reached its pause
	// before the second starts.
	ASSERT_TRUE(first.read_until("[between]")) << first.out_text << first.err();
	done second = run({"backup", "--image", image, "--out", dir / "out/b", "--workload"});
	EXPECT_EQ(second.code, 2);
	EXPECT_NE(second.err.find("is in use by a running service or backup"), std::string::npos) << second.err;
	kill(first.pid, SIGTERM);
	// 143 is 128 + 15, the shell's form of an end by SIGTERM.
	EXPECT_EQ(first.finish(), 143) << first.err();
	expect_source_clean();
	EXPECT_TRUE(left_in(dir / "out").empty());
	EXPECT_TRUE(left_in(dir / "tmp").empty());
}

// SIGINT and SIGTERM at several steps of a backup with a workload, and of the demo.
TEST_F(TavctlInRun, AnInterruptionLeavesTheSourceCleanAndNoPartialOutput)
{
	struct {
		const char *name;
		int sig;
		const char *after; // the line of the step after which the signal is sent
		bool demo;
	} cases[] = {
		{"SIGINT during the workload's time", SIGINT, "[between]", false},
		{"SIGTERM during the workload's time", SIGTERM, "[between]", false},
		{"SIGINT during the full copy", SIGINT, "[snapshot]  1", false},
		{"SIGTERM during the full copy", SIGTERM, "[snapshot]  1", false},
		{"SIGINT as the workload starts", SIGINT, "[workload]", false},
		{"SIGTERM during the demo's workload time", SIGTERM, "[between]", true},
	};
	// The rows share one source image and the same output names without --force, so leftovers of
	// one row would also disturb the next.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tavctl_run r;
		std::vector<std::string> args = {"backup", "--image", image, "--out", dir / "out/full.img", "--incremental",
						 dir / "out/inc", "--workload", "--between-ms", "600000"};
		if (c.demo)
			args = {"demo", "--size-mib", "32", "--between-ms", "600000"};
		ASSERT_TRUE(r.start(bin, args, dir.path(), dir / "tmp", dir / "err"));
		// The signal is sent once the step's line has been read, so the row interrupts at a known
		// stage and not after a guessed delay.
		ASSERT_TRUE(r.read_until(c.after)) << r.out_text << r.err();
		kill(r.pid, c.sig);
		// Gives 130 for SIGINT (128 + 2) and 143 for SIGTERM (128 + 15).
		EXPECT_EQ(r.finish(), 128 + c.sig) << r.err();
		const std::string err = r.err();
		EXPECT_NE(err.find(std::string("tavctl: interrupted by ") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM") + ": "),
			  std::string::npos)
			<< err;
		EXPECT_NE(err.find(c.demo ? "nothing kept" : "nothing written"), std::string::npos) << err;
		expect_source_clean();
		// The streamed message is evaluated only when the expectation fails, that is when the list
		// has an entry, so taking element 0 is valid.
		EXPECT_TRUE(left_in(dir / "out").empty()) << left_in(dir / "out")[0];
		EXPECT_TRUE(left_in(dir / "tmp").empty()) << "the work directory and its cow files are removed";
	}
}

// tavctl compare: a restored full point of an ext4 keeps only the blocks in use, so it must
// equal the snapshot there and nowhere else; a device without ext4 is compared byte for byte.
TEST(TavctlCompare, RestoredImagesAreComparedOnTheBlocksInUse)
{
	const std::string bin = tavctl_binary();
	if (bin.empty())
		GTEST_SKIP() << "no tavctl binary beside this test";
	// A writable array, because mkdtemp puts the chosen name in place of the X characters.
	char tmpl[] = "/tmp/tavctl-compare.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	const std::string dir = tmpl;
	const std::string want = dir + "/want.img", got = dir + "/got.img";
	ASSERT_EQ(ext4_mkfs(want.c_str(), 16 << 20, 4096), 0);
	ASSERT_TRUE(std::filesystem::copy_file(want, got));
	// Overwrites one byte in place; without O_TRUNC the rest of the file and its size stay as they
	// are.
	auto poke = [](const std::string &path, off_t at, char c) {
		int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
		bool ok = fd >= 0 && pwrite(fd, &c, 1, at) == 1;
		if (fd >= 0)
			close(fd);
		return ok;
	};
	// Returns the exit code of compare, 0 for equal and 1 for different, or -1 when the program
	// could not be run.
	auto compare = [&](const std::string &a, const std::string &b) {
		pid_t pid = spawn_program(bin, {"compare", a, b},
					  {.cwd = dir, .out_path = dir + "/out", .err_path = dir + "/err"});
		int status = 0;
		return pid > 0 && waitpid(pid, &status, 0) == pid ? exit_code_of(status) : -1;
	};
	// Old contents of the last block, which the fresh filesystem does not use.
	ASSERT_TRUE(poke(want, (16 << 20) - 100, 'x'));
	EXPECT_EQ(compare(got, want), 0) << slurp(dir + "/out") << slurp(dir + "/err");
	// A byte of the superblock, which is in use.
	ASSERT_TRUE(poke(got, 1024 + 200, 'y'));
	EXPECT_EQ(compare(got, want), 1) << slurp(dir + "/out");
	// No filesystem: every byte counts.
	const std::string raw_a = dir + "/a.raw", raw_b = dir + "/b.raw";
	{
		// Each stream is a temporary that closes at the end of its statement, so both files are
		// complete before compare reads them.
		std::ofstream(raw_a) << std::string(8192, 'r');
		std::ofstream(raw_b) << std::string(8192, 'r');
	}
	EXPECT_EQ(compare(raw_a, raw_b), 0) << slurp(dir + "/out");
	ASSERT_TRUE(poke(raw_b, 8000, 's'));
	EXPECT_EQ(compare(raw_a, raw_b), 1) << slurp(dir + "/out");
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

} // namespace
