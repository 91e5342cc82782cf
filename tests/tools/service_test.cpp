// tavctl's side of the control socket: a request and its reply through a real control server, the
// ways a call fails (nobody there, a peer that hangs up or answers something else), the default
// socket, the readable forms of the replies, and the tavctl program itself: usage errors exit 64,
// an unreachable service 2, a refused backup 1, and the service form of backup sends what it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/tavdriver.h"
#include "tests/tools/program_util.h"
#include "tools/tavctl/service.h"
#include "tools/tavd/control_socket.h"

// Tests the client side of the control socket in three layers: call_service against a live server
// or a misbehaving peer, the print functions on ready-made JSON, and the tavctl binary as a child
// process. fake_service records each request and answers through a replaceable function, so a test
// can compare what was sent with what the user then sees. scripted_peer speaks raw bytes for the
// replies a real control server would not give. A server or scripted peer has to be listening
// before the client starts, so both set up their socket in the constructor.
extern char **environ;

namespace {

using json = nlohmann::json;
using namespace tavctl;

// Owns a directory for the length of a test. When it cannot be created path stays empty, which
// tests assert on before use and which keeps the destructor from removing anything.
struct short_temp_dir {
	std::string path;
	short_temp_dir()
	{
		// /tmp, not $TMPDIR: a socket path must fit in 108 bytes.
		char tmpl[] = "/tmp/tavctl-svc.XXXXXX";
		if (mkdtemp(tmpl))
			path = tmpl;
	}
	~short_temp_dir()
	{
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
	std::string operator/(const char *name) const { return path + "/" + name; }
};

// A service stand-in: answers with what answer() returns and keeps the requests it saw.
struct fake_service {
	// Guards requests and answer, which the server's handler and the test thread both use.
	std::mutex m;
	std::vector<json> requests;
	// The default reply carries no "ok" of its own; the echo test expects the server to add it as
	// true.
	std::function<json(const json &)> answer = [](const json &r) { return json{{"echo", r}}; };
	// Declared after the mutex, the requests and the answer, so it is destroyed before them: its
	// handler uses all three through this.
	std::unique_ptr<tavd::control_server> server;
	std::string error;

	// Check server after construction: it is null when the socket could not be opened, and error
	// then holds the reason.
	explicit fake_service(const std::string &path)
	{
		server = tavd::control_server::start(
			path,
			[this](const json &r) {
				// Held while answer runs, so requests are recorded and answered one at a time. An
				// answer must therefore not call seen() or set_answer(), which would lock the same
				// mutex again.
				std::lock_guard<std::mutex> l(m);
				requests.push_back(r);
				return answer(r);
			},
			&error);
	}
	// The handler threads read answer under m; the test changes it the same way.
	void set_answer(std::function<json(const json &)> a)
	{
		std::lock_guard<std::mutex> l(m);
		answer = std::move(a);
	}
	// Hands out a copy, so the test can look at it without the lock while the server goes on.
	std::vector<json> seen()
	{
		std::lock_guard<std::mutex> l(m);
		return requests;
	}
};

// A peer that is not the service: accepts one connection, reads the request line and sends
// script back (byte by byte when trickle), then hangs up.
struct scripted_peer {
	// The listening socket. It stays open until the thread has been joined, because the thread
	// accepts on it.
	int fd = -1;
	std::thread thread;
	scripted_peer(const std::string &path, std::string script, bool trickle)
	{
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		// The address was zeroed and at most size - 1 bytes are copied, so the path always ends in
		// a null byte; a longer one would be cut.
		strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
		// Listening before the thread exists means that a client can connect as soon as the
		// constructor returns, even if accept is not reached yet.
		if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 1) != 0)
			return;
		// The script is captured by value because the constructor's argument is gone by the time
		// the thread sends it.
		thread = std::thread([this, script, trickle] {
			int c = accept(fd, nullptr, nullptr);
			if (c < 0)
				return;
			char ch;
			// Takes the whole request line first, so that the hang-up comes as an answer to a
			// request and not in the middle of sending it.
			while (read(c, &ch, 1) == 1 && ch != '\n')
				;
			for (size_t off = 0; off < script.size();) {
				// With trickle each send carries one byte, which makes the client put its reply
				// together from many short reads. MSG_NOSIGNAL turns a client that has gone into
				// an error here, where SIGPIPE would end the test program.
				ssize_t n = send(c, script.data() + off, trickle ? 1 : script.size() - off, MSG_NOSIGNAL);
				if (n <= 0)
					break;
				off += (size_t)n;
			}
			// This close is the hang-up. An empty script reaches it right after the request, a
			// script without a newline in the middle of a reply line.
			close(c);
		});
	}
	// Waits for the thread, which ends only after it has served a connection, so a test that
	// creates a peer must also call it.
	~scripted_peer()
	{
		if (thread.joinable())
			thread.join();
		close(fd);
	}
};

TEST(ServiceCall, ARequestAndItsReplyCrossTheSocketIntact)
{
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	fake_service svc(dir / "ctl.sock");
	ASSERT_TRUE(svc.server) << svc.error;
	// Strings with a newline, quotes and characters beyond ASCII stay one line each way.
	const json request = {{"verb", "backup"}, {"device", "sda1"}, {"repo", "/r/\"new\nline\"/\xc3\xa9"}};
	service_reply r = call_service(dir / "ctl.sock", request);
	ASSERT_TRUE(r.reached) << r.error;
	// Equality on the whole object shows that the escaped text came back unchanged and that
	// nothing but "ok" was added.
	EXPECT_EQ(r.reply, (json{{"ok", true}, {"echo", request}}));
	ASSERT_EQ(svc.seen().size(), 1u);
	EXPECT_EQ(svc.seen()[0], request);

	// A refusal is still a delivered reply: reached stays true, and reply_error() is what takes
	// the reason out of it.
	svc.set_answer([](const json &) { return json{{"ok", false}, {"error", "no such device"}}; });
	r = call_service(dir / "ctl.sock", request);
	ASSERT_TRUE(r.reached) << r.error;
	EXPECT_EQ(reply_error(r.reply), "no such device");
	EXPECT_EQ(reply_error(json{{"ok", false}}), "no error text");
}

TEST(ServiceCall, EachWayACallFailsIsSaid)
{
	// Decides what waits at the socket path: nothing, an ordinary file, or a scripted_peer.
	enum peer_kind { nobody, regular_file, scripted };
	struct row {
		const char *name;
		peer_kind peer;
		std::string script;
		bool trickle;
		bool reached;
		const char *error; // part of the error text
	} rows[] = {
		{"no socket there", nobody, "", false, false, "cannot reach the service at"},
		{"a file that is no socket", regular_file, "", false, false, "cannot reach the service at"},
		{"a peer that hangs up", scripted, "", false, false, "closed the connection without a reply"},
		{"a peer that hangs up mid-line", scripted, "{\"ok\":true", false, false,
		 "closed the connection without a reply"},
		{"a reply that is not JSON", scripted, "hello\n", false, false, "is not a JSON object"},
		{"a reply that is an array", scripted, "[true]\n", false, false, "is not a JSON object"},
		{"a reply in single bytes", scripted, "{\"ok\":true,\"n\":12345}\n", true, true, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		short_temp_dir dir;
		ASSERT_FALSE(dir.path.empty());
		const std::string path = dir / "ctl.sock";
		// Declared after dir, so the peer is joined and closed before its directory is removed.
		std::unique_ptr<scripted_peer> peer;
		if (r.peer == regular_file)
			std::ofstream(path) << "x";
		if (r.peer == scripted)
			peer = std::make_unique<scripted_peer>(path, r.script, r.trickle);
		service_reply got = call_service(path, {{"verb", "status"}});
		EXPECT_EQ(got.reached, r.reached) << got.error;
		// An empty expected text is found in any string, so for the successful row this line
		// demands nothing.
		EXPECT_NE(got.error.find(r.error), std::string::npos) << got.error;
		// Only the row with single bytes gets here. Having both fields shows that the client read
		// on to the newline and did not parse a first fragment.
		if (r.reached) {
			EXPECT_EQ(got.reply, (json{{"ok", true}, {"n", 12345}}));
		}
	}
}

TEST(ServiceCall, TheDefaultSocketComesFromTheEnvironment)
{
	// An empty variable counts the same as one that is not set, so both give the built-in path.
	struct row {
		const char *value; // null: unset
		const char *expected;
	} rows[] = {
		{nullptr, "/run/tavd.sock"},
		{"", "/run/tavd.sock"},
		{"/tmp/x/ctl.sock", "/tmp/x/ctl.sock"},
	};
	for (const row &r : rows) {
		if (r.value)
			setenv("TAVD_SOCKET", r.value, 1);
		else
			unsetenv("TAVD_SOCKET");
		EXPECT_EQ(default_service_socket(), r.expected) << (r.value ? r.value : "(unset)");
	}
	// The environment belongs to the whole test process, so the variable must not stay behind for
	// tests that run later.
	unsetenv("TAVD_SOCKET");
}

// Collects in memory what a print function writes to a stream, so that the text can be searched.
std::string printed(void (*print)(FILE *, const json &), const json &reply)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	print(f, reply);
	// The buffer and its length are dependable only once the stream is flushed or closed, so this
	// has to come before the string is built. The buffer is then ours to free.
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

// Checks each part separately, so one run names all the missing ones, and says nothing about their
// order.
void expect_shows(const std::string &text, const std::vector<std::string> &parts)
{
	for (auto &p : parts)
		EXPECT_NE(text.find(p), std::string::npos) << "no \"" << p << "\" in:\n" << text;
}

TEST(ServiceReplies, StatusShowsDisksSessionsTrackingAndMemory)
{
	// Each disk and partition stands for a different state: sda1 is mounted, tracked and
	// error-free, sda2 has a failed session and broken tracking, sdb is read-only and has no last
	// point. The sizes come out as round figures: 3145728 bytes as 3.0 MiB, 12288 as 12.0 KiB.
	const json reply = json::parse(R"({"ok": true, "driver_version": "4.6.513", "fuse": "/run/tavd/dev",
		"memory": {"kernel_bytes": 3145728},
		"disks": [{"name": "sda", "dev": "8:0", "bytes": 1073741824, "read_only": false, "host_mount": null,
		           "partitions": [{"name": "sda1", "dev": "8:1", "bytes": 536870912, "host_mount": "/mnt/data"},
		                          {"name": "sda2", "dev": "8:2", "bytes": 536870912, "host_mount": null}]},
		          {"name": "sdb", "dev": "8:16", "bytes": 1048576, "read_only": true, "host_mount": null,
		           "partitions": []}],
		"sessions": [{"id": 1, "device": "sda1", "dev": "8:1", "node": "tav1", "error": ""},
		             {"id": 2, "device": "sda2", "dev": "8:2", "node": "tav2", "error": "no space for the snapshot"}],
		"tracking": [{"device": "sda1", "intact": true, "extents": 3, "bytes": 12288,
		              "last_point": {"repo": "/backup/r", "point": "00000001700000000004-aa"}},
		             {"device": "sda2", "intact": false, "extents": 0, "bytes": 0,
		              "last_point": {"repo": "/backup/r", "point": "00000001700000000005-bb"}},
		             {"device": "sdb", "intact": false, "extents": 0, "bytes": 0, "last_point": null}]})");
	std::string s = printed(print_status, reply);
	expect_shows(s, {"4.6.513", "/run/tavd/dev", "3.0 MiB", "sda1", "/mnt/data", "(not mounted)", "ro", "8:16",
			 "tav1", "error: no space for the snapshot", "intact", "broken", "12.0 KiB in 3 extents",
			 "/backup/r 00000001700000000004-aa", "(none)", "no history: the next backup is full"});
	// The sessions table says ok for the one without an error.
	EXPECT_NE(s.find("tav1  ok"), std::string::npos) << s;

	// Fields missing or of another type are shown as unknown, never thrown on.
	for (const json &odd : {json::object(), json{{"disks", 7}, {"memory", "x"}},
				json{{"disks", {{{"name", 1}, {"bytes", -5}, {"partitions", {nullptr}}}}},
				     {"tracking", {{{"last_point", "x"}}}}}}) {
		SCOPED_TRACE(odd.dump());
		std::string t;
		// If the call throws, t stays empty and the next line fails as well. The three headings
		// must appear even when their data is absent or useless.
		EXPECT_NO_THROW(t = printed(print_status, odd));
		expect_shows(t, {"disks", "sessions", "tracking"});
	}
}

TEST(ServiceReplies, BackupShowsKindReasonPointAndFigures)
{
	// The first row has every figure, and later ones leave fields out. Times are split into
	// seconds and nine digits of nanoseconds with the zeros kept: 1700000000000000001 becomes
	// 1700000000.000000001. For tracking, true shows as intact, false shows the verdict's text if
	// there is one and broken if not. An empty object shows dashes.
	struct row {
		json reply;
		std::vector<std::string> shown;
	} rows[] = {
		{json::parse(R"({"ok": true, "kind": "full", "reason": "the first backup of sda1 into this repository",
			"device": "sda1", "device_bytes": 536870912, "block_size": 4096, "tracking": true,
			"point": {"id": "00000001700000000000-ab12", "kind": "full", "parent": ""}, "repo": "/srv/r",
			"freeze_start_ns": 1700000000000000001, "freeze_end_ns": 1700000000250000000,
			"freeze_ms": 250, "frozen_ms": 12.5, "bytes_read": 10485760, "bytes_stored": 1048576,
			"took_ms": 1234, "raw_copy": null, "copied": "used blocks"})"),
		 {"backup of sda1: full (the first backup of sda1 into this repository)",
		  "point 00000001700000000000-ab12 in /srv/r",
		  "512.0 MiB", "4096", "read 10.0 MiB of 512.0 MiB (used blocks), stored 1.0 MiB, took 1234 ms", "freeze: 250 ms, frozen 12.50 ms",
		  "1700000000.000000001 .. 1700000000.250000000"}},
		{json::parse(R"({"ok": true, "kind": "incremental", "reason": "12 changes since point 1", "device": "sda1",
			"point": {"id": "00000001700000000009-cd34", "parent": "00000001700000000000-ab12"}, "tracking": true,
			"raw_copy": "/tmp/raw.img"})"),
		 {"incremental (12 changes since point 1)",
		  "point 00000001700000000009-cd34, parent 00000001700000000000-ab12", "tracking intact",
		  "raw copy: /tmp/raw.img"}},
		{json::parse(R"({"ok": true, "kind": "full", "tracking": false, "tracking_verdict": "no history"})"),
		 {"tracking no history"}},
		{json::parse(R"({"ok": true, "kind": "full", "tracking": false})"), {"tracking broken"}},
		{json::object(), {"backup of -: - (-)", "point -"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.reply.dump());
		std::string s;
		// ASSERT rather than EXPECT, as there is no text worth searching after a throw.
		ASSERT_NO_THROW(s = printed(print_backup, r.reply));
		expect_shows(s, r.shown);
	}
}

// ---------------------------------------------------------------- the tavctl program


struct run_result {
	// Remains -1 when the program did not start or was ended by a signal, so no expected exit code
	// can match by accident.
	int code = -1;
	std::string out, err;
};


// Runs tavctl with args in cwd, with TAVD_SOCKET set to socket (unset when empty).
run_result run_tavctl(const std::string &bin, const std::vector<std::string> &args, const std::string &socket,
		      const std::string &cwd, const std::string &scratch)
{
	run_result r;
	const std::string out = scratch + "/out", err = scratch + "/err";
	// The variable is removed first, so a TAVD_SOCKET in the environment of whoever runs the tests
	// cannot reach the child.
	program_io io{.cwd = cwd, .out_path = out, .err_path = err, .env = {{"TAVD_SOCKET", std::nullopt}}};
	if (!socket.empty())
		io.env["TAVD_SOCKET"] = socket;
	pid_t pid = spawn_program(bin, args, io);
	if (pid < 0)
		return r;
	int status = 0;
	// Only a normal exit sets the code. Signals are not turned into 128 + n here, unlike in the
	// interrupt test below.
	if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		r.code = WEXITSTATUS(status);
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

// Runs tavctl with the temporary directory as working directory, so relative paths on a command
// line resolve inside it.
class TavctlProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		bin = tavctl_binary();
		if (bin.empty())
			GTEST_SKIP() << "tavctl is not built beside this test program";
		ASSERT_FALSE(dir.path.empty());
		// Must exist before the first run, as the child's stdout and stderr go to files in it,
		// apart from the names the tests use.
		ASSERT_EQ(mkdir((dir / "scratch").c_str(), 0700), 0);
	}
	// Without a socket argument TAVD_SOCKET is unset in the child, which then falls back on the
	// default path.
	run_result run(const std::vector<std::string> &args, const std::string &socket = "")
	{
		return run_tavctl(bin, args, socket, dir.path, dir / "scratch");
	}
	std::string bin;
	short_temp_dir dir;
};

TEST_F(TavctlProgram, UsageErrorsExit64)
{
	const std::string image = dir / "image"; // an existing file, for the in-run form's check
	std::ofstream(image) << "x";
	// None of these runs is given a fake service. A command that tried the socket before checking
	// its arguments would show up with exit code 2 where 64 is expected.
	struct row {
		std::vector<std::string> args;
		// An empty text is found in any output, so that row checks the exit code alone.
		const char *said; // part of stderr
	} rows[] = {
		{{}, "A subcommand is required"},
		{{"nonsense"}, ""},
		{{"status", "--bogus"}, "--bogus"},
		{{"status", "--socket", ""}, "empty"},
		{{"shutdown", "--bogus"}, "--bogus"},
		{{"backup"}, "are required"},
		{{"backup", "--device", "sda1"}, "--repo is required"},
		{{"backup", "--repo", "/r"}, "--device is required"},
		{{"backup", "--device", "", "--repo", "/r"}, "empty"},
		{{"backup", "--device", "sda1", "--repo", "/r", "--out", "full.img"}, "do not mix"},
		{{"backup", "--device", "sda1", "--repo", "/r", "--workload"}, "do not mix"},
		{{"backup", "--image", image, "--out", "full.img", "--socket", "/s"}, "do not mix"},
		{{"backup", "--image", image}, "--out is required"},
		{{"backup", "--image", image, "--out", ""}, "empty"},
		{{"restore", "--repo", "/r"}, "--out"},
		{{"restore", "--repo", "/r", "--out", ""}, "empty"},
		{{"restore", "--repo", "", "--out", "x.img"}, "empty"},
		{{"restore", "--repo", "/r", "--out", "x.img", "--point", "0"}, "--point"},
		{{"restore", "--repo", "/r", "--out", "x.img", "--point", "two"}, "--point"},
		{{"points"}, "--repo"},
		{{"points", "--repo", ""}, "empty"},
	};
	for (const row &r : rows) {
		// Puts every argument in quotes, so that an empty one can be seen in the trace.
		std::string line;
		for (auto &a : r.args)
			line += " '" + a + "'";
		SCOPED_TRACE("tavctl" + line);
		run_result got = run(r.args);
		EXPECT_EQ(got.code, 64) << got.err;
		EXPECT_NE(got.err.find(r.said), std::string::npos) << got.err;
	}
}

TEST_F(TavctlProgram, VersionAndHelpDescribeTheProgram)
{
	run_result v = run({"--version"});
	EXPECT_EQ(v.code, 0);
	// Compares the whole output, so an extra line or a version that differs from the driver header
	// this test was built with fails.
	EXPECT_EQ(v.out, std::string("tavctl ") + TAV_VERSION_STRING + "\n");

	run_result h = run({"--help"});
	EXPECT_EQ(h.code, 0);
	expect_shows(h.out, {"status", "shutdown", "restore", "points", "backup", "demo", "verify", "--version"});
	run_result b = run({"backup", "--help"});
	EXPECT_EQ(b.code, 0);
	expect_shows(b.out, {"incrementals across runs need the service", "within the same run", "--device", "--repo",
			     "--raw-copy", "--image", "--incremental"});
}

TEST_F(TavctlProgram, TheServiceCommandsTalkToTheSocket)
{
	const std::string path = dir / "ctl.sock";
	fake_service svc(path);
	ASSERT_TRUE(svc.server) << svc.error;
	// The expected requests hold absolute paths below the child's working directory. Links in the
	// temporary path are resolved here so that the prefix matches what tavctl sees as its
	// directory.
	const std::string cwd = std::filesystem::canonical(dir.path).string();
	svc.set_answer([](const json &r) {
		if (r["verb"] == "backup" && r["device"] == "sdz")
			return json{{"ok", false}, {"error", "no device sdz"}};
		if (r["verb"] == "backup" && r.contains("devices"))
			return json{{"group", "00000000000000001000-00000000000000ab"},
				    {"window_ms", 2.5},
				    {"points", {{{"device", "sda"}, {"kind", "full"}}, {{"device", "sdb"}, {"kind", "full"}}}}};
		if (r["verb"] == "backup")
			return json{{"kind", "incremental"}, {"reason", "3 changes since point 1"},
				    {"point", {{"number", 2}, {"parent", 1}}}};
		// Answers status as well as shutdown. Like the other successful replies it leaves "ok"
		// out.
		return json{{"disks", json::array()}, {"fuse", "/f"}};
	});
	struct row {
		std::vector<std::string> args;
		// Covers both ways of naming the socket within one table.
		bool by_environment; // the socket from TAVD_SOCKET rather than --socket
		int code;
		// Compared as a whole, so an extra key fails too. Relative paths must arrive absolute and
		// normalized: "repo/./a" becomes the working directory plus "/repo/a". One --device is
		// sent as the string "device", two as the array "devices" in the order given.
		json request;     // what the service received
		const char *said; // part of stdout (code 0) or stderr
	} rows[] = {
		{{"status"}, true, 0, {{"verb", "status"}}, "disks"},
		{{"status", "--json"}, false, 0, {{"verb", "status"}}, R"("fuse":"/f")"},
		{{"backup", "--device", "sda1", "--repo", "repo/./a"}, false, 0,
		 {{"verb", "backup"}, {"device", "sda1"}, {"repo", cwd + "/repo/a"}}, "incremental (3 changes since point 1)"},
		{{"backup", "--device", "sda1", "--repo", "/r", "--raw-copy", "raw.img", "--json"}, true, 0,
		 {{"verb", "backup"}, {"device", "sda1"}, {"repo", "/r"}, {"raw_copy", cwd + "/raw.img"}}, R"("kind":"incremental")"},
		{{"backup", "--device", "sdz", "--repo", "/r"}, false, 1,
		 {{"verb", "backup"}, {"device", "sdz"}, {"repo", "/r"}}, "tavctl: the backup of sdz failed: no device sdz"},
		{{"backup", "--device", "sdb", "--device", "sda", "--repo", "/r"}, false, 0,
		 {{"verb", "backup"}, {"devices", {"sdb", "sda"}}, {"repo", "/r"}}, "frozen together for 2.50 ms"},
		{{"shutdown"}, true, 0, {{"verb", "shutdown"}}, "shutting down"},
		{{"shutdown", "--force"}, false, 0, {{"verb", "shutdown"}, {"force", true}}, "shutting down"},
	};
	// The number of requests received before the current row, used to show that each command sends
	// exactly one.
	size_t seen = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
		std::vector<std::string> args = r.args;
		if (!r.by_environment) {
			args.push_back("--socket");
			args.push_back(path);
		}
		// When --socket is given the variable points at a path that does not exist, so the row
		// passes only if the option wins over the environment.
		run_result got = run(args, r.by_environment ? path : "/nonexistent/ctl.sock");
		EXPECT_EQ(got.code, r.code) << got.err;
		EXPECT_NE((r.code == 0 ? got.out : got.err).find(r.said), std::string::npos) << got.out << got.err;
		auto requests = svc.seen();
		ASSERT_EQ(requests.size(), seen + 1);
		EXPECT_EQ(requests.back(), r.request);
		seen = requests.size();
	}

	// Nobody at the socket: exit 2, said on stderr.
	svc.server->stop();
	for (auto &args : std::vector<std::vector<std::string>>{{"status"}, {"shutdown"}, {"backup", "--device", "a", "--repo", "/r"}}) {
		run_result got = run(args, path);
		EXPECT_EQ(got.code, 2) << args[0];
		EXPECT_NE(got.err.find("tavctl: cannot reach the service at " + path), std::string::npos) << got.err;
	}
}

// Refusals the service marks as set-up errors exit 2, other failures 1; with --json every failure,
// an unreachable service's included, is one {"ok": false, "error": ...} object on stdout.
TEST_F(TavctlProgram, FailuresExitByTheirKindAndPrintOneJsonObject)
{
	const std::string path = dir / "ctl.sock";
	fake_service svc(path);
	ASSERT_TRUE(svc.server) << svc.error;
	svc.set_answer([](const json &r) {
		// The setup_error flag makes the difference between exit 2 and exit 1. The next answer is
		// a failed backup without it.
		if (r["verb"] == "backup" && r["device"] == "sdz")
			return json{{"ok", false}, {"error", "no device named sdz"}, {"setup_error", true}};
		if (r["verb"] == "backup")
			return json{{"ok", false}, {"error", "writing the point of sda: no space"}};
		if (r["verb"] == "shutdown")
			return json{{"ok", false}, {"error", "attached"}, {"setup_error", true}};
		// Reached by status, whose refusal carries no flag and so has to exit 1.
		return json{{"ok", false}, {"error", "the service is shutting down"}};
	});
	struct row {
		std::vector<std::string> args;
		// Either the live server or a path where nobody listens, so that both sources of failure
		// go through the same checks.
		std::string socket;
		int code;
		const char *error; // part of the JSON object's error
	} rows[] = {
		{{"backup", "--device", "sdz", "--repo", "/r"}, path, 2, "no device named sdz"},
		{{"backup", "--device", "sda", "--repo", "/r"}, path, 1, "no space"},
		{{"shutdown"}, path, 2, "attached"},
		{{"status"}, path, 1, "shutting down"},
		{{"status"}, dir / "nobody.sock", 2, "cannot reach"},
		{{"backup", "--device", "sda", "--repo", "/r"}, dir / "nobody.sock", 2, "cannot reach"},
		{{"shutdown"}, dir / "nobody.sock", 2, "cannot reach"},
	};
	for (const row &r : rows) {
		// Each failure runs in both modes. The reason is expected on stderr either way, and --json
		// adds the object on stdout.
		for (bool with_json : {false, true}) {
			std::vector<std::string> args = r.args;
			if (with_json)
				args.push_back("--json");
			SCOPED_TRACE(args[0] + " " + r.socket + (with_json ? " --json" : ""));
			run_result got = run(args, r.socket);
			EXPECT_EQ(got.code, r.code) << got.err;
			EXPECT_NE(got.err.find(r.error), std::string::npos) << got.err;
			if (!with_json) {
				// Without --json a failure must leave stdout empty, so that a script reading it
				// does not take an error for a result.
				EXPECT_EQ(got.out, "");
				continue;
			}
			ASSERT_FALSE(got.out.empty());
			// One newline, at the very end: the object is a single line and nothing follows it.
			EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << got.out;
			json j = json::parse(got.out, nullptr, false);
			ASSERT_TRUE(j.is_object()) << got.out;
			EXPECT_EQ(j["ok"], false);
			// Asks for a default, so a missing "error" gives an empty text and a failed
			// expectation, not an exception.
			EXPECT_NE(j.value("error", "").find(r.error), std::string::npos) << got.out;
		}
	}
}

// SIGINT while the service copies: tavctl sends the cancel line, waits for the reply and says
// that nothing was written, exit 130.
TEST_F(TavctlProgram, InterruptingAServiceBackupCancelsIt)
{
	const std::string path = dir / "ctl.sock";
	// Shared by the server's handler, which sets the two flags, and the test thread, which waits
	// for copying and reads cancelled at the end.
	std::mutex m;
	std::condition_variable cv;
	bool copying = false, cancelled = false;
	std::string err;
	auto server = tavd::control_server::start(
		path,
		[&](const json &, tavd::request_context &ctx) {
			{
				// Locked only for this assignment. The handler then waits for the cancel, and the
				// test thread needs the mutex in the meantime to see that copying has begun.
				std::lock_guard<std::mutex> l(m);
				copying = true;
			}
			cv.notify_all();
			// Bounded, so that a tavctl that never cancels fails the case instead of hanging it.
			for (int i = 0; i < 60000 && !ctx.cancelled(); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			std::lock_guard<std::mutex> l(m);
			cancelled = ctx.cancelled();
			// The client prints the reason from this reply, so the text expected on stderr at the
			// end can come only from the branch for a cancelled request.
			return cancelled ? json{{"ok", false}, {"error", "cancelled: nothing written"}, {"cancelled", true}}
					 : json{{"ok", false}, {"error", "never cancelled"}};
		},
		&err);
	ASSERT_TRUE(server) << err;
	program_io io{.cwd = dir.path, .out_path = dir / "scratch/out", .err_path = dir / "scratch/err",
		      .env = {{"TAVD_SOCKET", path}}};
	pid_t pid = spawn_program(bin, {"backup", "--device", "sda", "--repo", "/r"}, io);
	ASSERT_GT(pid, 0);
	{
		std::unique_lock<std::mutex> l(m);
		// The predicate covers a handler that was quicker than this thread, since copying is then
		// already true. After 60 seconds without a request the test gives up.
		ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return copying; }));
	}
	// Sent only once the handler is at work, so the signal meets a client that waits for its reply
	// and not one that is still starting.
	kill(pid, SIGINT);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// The server is stopped before the flag is read, as the handler has nothing more to do once
	// the client has its reply.
	server->stop();
	// 128 + 2, the code for SIGINT, although the process waited for the service's answer before it
	// ended.
	EXPECT_EQ(exit_code_of(status), 130);
	EXPECT_TRUE(cancelled);
	const std::string said = slurp(dir / "scratch/err");
	EXPECT_NE(said.find("cancelled: nothing written"), std::string::npos) << said;
}

} // namespace
