// The control socket server: its own answers to malformed and over-long lines while the service
// goes on, the handler's replies one line each and in order, clients served at once, stop() with
// clients connected (a reply under way still delivered), the path rules (a live server's socket
// refused, a stale one replaced, other files left alone), the peer credential check, and the
// cancel of a request under way and the notes ahead of its reply.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/tavd/control_socket.h"

namespace {

using json = nlohmann::json;
using tavd::control_server;

// A generous bound that turns a hang (a server that serialises clients, say) into a failure.
constexpr int hang_ms = 60000;

struct short_temp_dir {
	std::string path;
	short_temp_dir()
	{
		// /tmp, not $TMPDIR: a socket path must fit in 108 bytes.
		char tmpl[] = "/tmp/tavsock.XXXXXX";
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

int connect_to(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Sends everything it can; the server may close early (an over-long line), which is no error here.
void send_text(int fd, const std::string &text)
{
	size_t off = 0;
	while (off < text.size()) {
		ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		off += (size_t)n;
	}
}

// One reply line without its newline; nullopt at the end of the connection (or after hang_ms).
std::optional<std::string> read_line(int fd)
{
	std::string line;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, hang_ms) <= 0)
			return std::nullopt;
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return std::nullopt;
		if (c == '\n')
			return line;
		line += c;
	}
}

// True when the server ends the connection (within hang_ms) without sending anything more.
bool ends(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, hang_ms) <= 0)
		return false;
	char c;
	ssize_t n;
	while ((n = read(fd, &c, 1)) < 0 && errno == EINTR)
		;
	return n == 0 || (n < 0 && errno == ECONNRESET);
}

json parse_reply(const std::optional<std::string> &line)
{
	if (!line)
		return json();
	EXPECT_EQ(line->find('\n'), std::string::npos);
	return json::parse(*line, nullptr, false);
}

json call(int fd, const json &request)
{
	send_text(fd, request.dump() + "\n");
	return parse_reply(read_line(fd));
}

// Answers every verb with {"verb": <the verb>} and counts its calls.
struct echo_server {
	std::atomic<int> calls{0};
	std::unique_ptr<control_server> server;
	std::string error;

	explicit echo_server(const std::string &path)
	{
		server = control_server::start(
			path,
			[this](const json &r) {
				calls++;
				return json{{"verb", r["verb"]}};
			},
			&error);
	}
};

const json status_request = {{"verb", "status"}};
const json status_reply = {{"ok", true}, {"verb", "status"}};

TEST(ControlSocket, BadInputsGetAnErrorAndTheServiceGoesOn)
{
	enum ending { newline, none, half_close, full_close };
	const std::string long_request =
		"{\"verb\":\"status\",\"pad\":\"" + std::string(control_server::max_request_bytes, 'x') + "\"}";
	struct row {
		const char *name;
		std::string bytes;
		ending end;
		const char *error;  // the reply's error; null: the client is gone and reads nothing
		bool stays_open;    // the same connection answers a good request afterwards
	} rows[] = {
		{"malformed JSON", "{\"verb\": \"status\"", newline, "malformed request: not JSON", true},
		{"a JSON array", "[\"verb\", \"status\"]", newline, "malformed request: not a JSON object", true},
		{"a JSON string", "\"status\"", newline, "malformed request: not a JSON object", true},
		{"no verb", "{\"device\": \"sda1\"}", newline, "malformed request: no string \"verb\"", true},
		{"verb not a string", "{\"verb\": 7}", newline, "malformed request: no string \"verb\"", true},
		{"an empty line", "", newline, "malformed request: empty line", true},
		{"bytes that are not UTF-8", "{\"verb\": \"st\xff\"}", newline, "malformed request: not JSON", true},
		{"nesting half a million deep", std::string(500000, '['), newline, "malformed request: not JSON", true},
		{"an over-long request", long_request, newline, "request too long", false},
		{"an over-long line without its end", std::string(control_server::max_request_bytes + 1, 'x'), none,
		 "request too long", false},
		{"a client that stops sending mid-line", "{\"verb\": \"sta", half_close,
		 "malformed request: the connection ended inside a line", false},
		{"a client that closes mid-line", "{\"verb\": \"sta", full_close, nullptr, false},
	};
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	echo_server s(dir / "ctl.sock");
	ASSERT_TRUE(s.server) << s.error;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		int calls = s.calls;
		int fd = connect_to(dir / "ctl.sock");
		ASSERT_GE(fd, 0);
		send_text(fd, r.bytes + (r.end == newline ? "\n" : ""));
		if (r.end == half_close)
			shutdown(fd, SHUT_WR);
		if (r.end == full_close) {
			close(fd);
			fd = -1;
		}
		if (fd >= 0) {
			json reply = parse_reply(read_line(fd));
			EXPECT_EQ(reply, (json{{"ok", false}, {"error", r.error}}));
			if (r.stays_open)
				EXPECT_EQ(call(fd, status_request), status_reply);
			else
				EXPECT_TRUE(ends(fd)) << "the connection stays open";
			close(fd);
		}
		// None of it reached the handler; a new connection is served as ever.
		EXPECT_EQ(s.calls, calls + (r.stays_open ? 1 : 0));
		int fresh = connect_to(dir / "ctl.sock");
		ASSERT_GE(fresh, 0);
		EXPECT_EQ(call(fresh, status_request), status_reply);
		close(fresh);
	}
}

TEST(ControlSocket, TheHandlersRepliesGoOutOneLineEachInOrder)
{
	struct row {
		const char *verb;
		json reply; // what the handler returns for the verb, or throws for "throw"
		json expected;
	} rows[] = {
		{"empty", json::object(), {{"ok", true}}},
		{"fields", {{"kind", "full"}, {"point", {{"number", 2}}}}, {{"ok", true}, {"kind", "full"}, {"point", {{"number", 2}}}}},
		{"refused", {{"ok", false}, {"error", "no such device"}}, {{"ok", false}, {"error", "no such device"}}},
		{"newlines", {{"text", "a\nb"}}, {{"ok", true}, {"text", "a\nb"}}},
		{"not UTF-8", {{"name", "sd\xff"}}, {{"ok", true}, {"name", "sd\xef\xbf\xbd"}}},
		{"an array", json::array({1, 2}), {{"ok", false}, {"error", "internal error: the reply is not a JSON object"}}},
		{"throw", json(), {{"ok", false}, {"error", "internal error: handler failed"}}},
	};
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	std::string err;
	auto server = control_server::start(
		dir / "ctl.sock",
		[&rows](const json &r) {
			for (auto &row : rows)
				if (r["verb"] == row.verb) {
					if (row.reply.is_null())
						throw std::runtime_error("handler failed");
					return row.reply;
				}
			return json{{"ok", false}, {"error", "unknown verb"}};
		},
		&err);
	ASSERT_TRUE(server) << err;
	int fd = connect_to(dir / "ctl.sock");
	ASSERT_GE(fd, 0);
	// Every request in one write: the replies come back in the order of the requests.
	std::string all;
	for (auto &r : rows)
		all += json{{"verb", r.verb}}.dump() + "\r\n";
	send_text(fd, all);
	for (auto &r : rows) {
		SCOPED_TRACE(r.verb);
		EXPECT_EQ(parse_reply(read_line(fd)), r.expected);
	}
	EXPECT_EQ(call(fd, {{"verb", "other"}}), (json{{"ok", false}, {"error", "unknown verb"}}));
	close(fd);
}

// Releases waiters once open() is called; a wait gives up after hang_ms and says whether it was
// released.
struct gate {
	std::mutex m;
	std::condition_variable cv;
	bool opened = false;
	void open()
	{
		std::lock_guard<std::mutex> l(m);
		opened = true;
		cv.notify_all();
	}
	bool wait()
	{
		std::unique_lock<std::mutex> l(m);
		return cv.wait_for(l, std::chrono::milliseconds(hang_ms), [this] { return opened; });
	}
};

// The handler of "slow" holds its call until the test opens release; entered tells the test it
// is inside.
struct slow_server {
	gate entered, release;
	std::unique_ptr<control_server> server;
	std::string error;
	explicit slow_server(const std::string &path)
	{
		server = control_server::start(
			path,
			[this](const json &r) {
				if (r["verb"] != "slow")
					return json{{"verb", r["verb"]}};
				entered.open();
				return json{{"released", release.wait()}};
			},
			&error);
	}
};

TEST(ControlSocket, AClientIsServedWhileAnothersRequestIsUnderWay)
{
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	slow_server s(dir / "ctl.sock");
	ASSERT_TRUE(s.server) << s.error;
	int slow = connect_to(dir / "ctl.sock");
	int fast = connect_to(dir / "ctl.sock");
	ASSERT_GE(slow, 0);
	ASSERT_GE(fast, 0);
	send_text(slow, "{\"verb\":\"slow\"}\n");
	ASSERT_TRUE(s.entered.wait());
	// The slow call ends only after this reply arrived: a server that serves one client at a time
	// never sends it.
	EXPECT_EQ(call(fast, status_request), status_reply);
	s.release.open();
	EXPECT_EQ(parse_reply(read_line(slow)), (json{{"ok", true}, {"released", true}}));
	close(slow);
	close(fast);
}

TEST(ControlSocket, StopEndsConnectionsDeliversTheReplyUnderWayAndRemovesTheSocket)
{
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir / "ctl.sock";
	slow_server s(path);
	ASSERT_TRUE(s.server) << s.error;
	int idle = connect_to(path);
	int busy = connect_to(path);
	ASSERT_GE(idle, 0);
	ASSERT_GE(busy, 0);
	EXPECT_EQ(call(idle, status_request), status_reply); // served, then left open
	send_text(busy, "{\"verb\":\"slow\"}\n");
	ASSERT_TRUE(s.entered.wait());

	std::thread stopper([&] { s.server->stop(); });
	// The idle connection ending shows stop() is under way; only then is the busy call let go.
	EXPECT_TRUE(ends(idle));
	s.release.open();
	EXPECT_EQ(parse_reply(read_line(busy)), (json{{"ok", true}, {"released", true}}));
	EXPECT_TRUE(ends(busy));
	stopper.join();

	struct stat st;
	EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left";
	EXPECT_LT(connect_to(path), 0);
	s.server->stop(); // again: nothing left to do
	close(idle);
	close(busy);
}

// The handler of "copy" sends a note per round until its request is cancelled or the test opens
// release; its reply says whether the request was cancelled, asked once more at the very end.
struct copy_server {
	gate entered, release, done;
	std::atomic<bool> result{false};
	std::atomic<bool> note_with_ok_sent{true};
	std::unique_ptr<control_server> server;
	std::string error;
	explicit copy_server(const std::string &path)
	{
		server = control_server::start(
			path,
			[this](const json &r, tavd::request_context &ctx) {
				if (r["verb"] != "copy")
					return json{{"verb", r["verb"]}};
				note_with_ok_sent = ctx.send_note({{"ok", true}});
				for (int round = 0; !ctx.cancelled(); round++) {
					{
						std::lock_guard<std::mutex> l(release.m);
						if (release.opened)
							break;
					}
					ctx.send_note({{"progress", round}});
					entered.open();
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				}
				result = ctx.cancelled();
				done.open();
				return json{{"cancelled", result.load()}};
			},
			&error);
	}
};

// The lines up to the reply (the one with "ok"); the notes before it are counted.
json reply_after_notes(int fd, int *notes)
{
	for (;;) {
		json j = parse_reply(read_line(fd));
		if (!j.is_object() || j.contains("ok"))
			return j;
		EXPECT_TRUE(j.contains("progress")) << j.dump();
		(*notes)++;
	}
}

// A request is cancelled by a cancel line after it or by the client closing the connection, never
// by a client that only shut its sending side (it still reads the reply); notes come ahead of the
// reply, and a note that looks like a reply is not sent.
TEST(ControlSocket, ARequestUnderWayIsCancelledByACancelLineOrAClose)
{
	enum how { cancel_line, close_connection, shut_sending_side };
	for (how h : {cancel_line, close_connection, shut_sending_side}) {
		SCOPED_TRACE(h == cancel_line ? "cancel line" : h == close_connection ? "close" : "shut sending side");
		short_temp_dir dir;
		ASSERT_FALSE(dir.path.empty());
		copy_server s(dir / "ctl.sock");
		ASSERT_TRUE(s.server) << s.error;
		int fd = connect_to(dir / "ctl.sock");
		ASSERT_GE(fd, 0);
		send_text(fd, "{\"verb\":\"copy\"}\n");
		ASSERT_TRUE(s.entered.wait());
		int notes = 0;
		switch (h) {
		case cancel_line:
			send_text(fd, "{\"verb\": \"cancel\"}\n");
			EXPECT_EQ(reply_after_notes(fd, &notes), (json{{"ok", true}, {"cancelled", true}}));
			EXPECT_GT(notes, 0);
			// The cancel line was taken by the request, not answered on its own.
			EXPECT_EQ(call(fd, status_request), status_reply);
			break;
		case close_connection:
			close(fd);
			fd = -1;
			ASSERT_TRUE(s.done.wait());
			EXPECT_TRUE(s.result.load());
			break;
		case shut_sending_side:
			ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
			s.release.open();
			EXPECT_EQ(reply_after_notes(fd, &notes), (json{{"ok", true}, {"cancelled", false}}));
			break;
		}
		EXPECT_FALSE(s.note_with_ok_sent.load());
		if (fd >= 0)
			close(fd);
	}
}

TEST(ControlSocket, ALiveServersPathIsRefusedAndFreeAgainOnceItStops)
{
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir / "ctl.sock";
	echo_server first(path);
	ASSERT_TRUE(first.server) << first.error;
	echo_server second(path);
	EXPECT_FALSE(second.server);
	EXPECT_NE(second.error.find("another server accepts on it"), std::string::npos) << second.error;
	// The refused start took nothing from the first.
	int fd = connect_to(path);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(call(fd, status_request), status_reply);
	close(fd);

	first.server->stop();
	echo_server third(path);
	ASSERT_TRUE(third.server) << third.error;
	fd = connect_to(path);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(call(fd, status_request), status_reply);
	close(fd);
	EXPECT_EQ(third.calls, 1);
}

TEST(ControlSocket, WhatLiesAtThePathDecidesTheStart)
{
	enum what { nothing, stale_socket, regular_file, directory };
	struct row {
		const char *name;
		what there;
		bool starts;
		const char *error;
	} rows[] = {
		{"nothing", nothing, true, ""},
		{"a socket nobody accepts on", stale_socket, true, ""},
		{"a regular file", regular_file, false, "exists and is not a socket"},
		{"a directory", directory, false, "exists and is not a socket"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		short_temp_dir dir;
		ASSERT_FALSE(dir.path.empty());
		const std::string path = dir / "ctl.sock";
		if (r.there == stale_socket) {
			// Bound and closed without removing: what a server killed with SIGKILL leaves.
			int fd = socket(AF_UNIX, SOCK_STREAM, 0);
			struct sockaddr_un addr = {};
			addr.sun_family = AF_UNIX;
			strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
			ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof(addr)), 0);
			ASSERT_EQ(listen(fd, 1), 0);
			close(fd);
		} else if (r.there == regular_file) {
			FILE *f = fopen(path.c_str(), "w");
			ASSERT_TRUE(f);
			fputs("keep", f);
			fclose(f);
		} else if (r.there == directory) {
			ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
		}
		struct stat before = {};
		lstat(path.c_str(), &before);
		echo_server s(path);
		struct stat st = {};
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		if (!r.starts) {
			EXPECT_FALSE(s.server);
			EXPECT_NE(s.error.find(r.error), std::string::npos) << s.error;
			EXPECT_EQ(st.st_ino, before.st_ino) << "the file was replaced";
			EXPECT_EQ(st.st_mode, before.st_mode);
			continue;
		}
		ASSERT_TRUE(s.server) << s.error;
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		int fd = connect_to(path);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(call(fd, status_request), status_reply);
		close(fd);
	}
	std::string err;
	auto none = control_server::start("/tmp/" + std::string(120, 'p'), [](const json &) { return json::object(); }, &err);
	EXPECT_FALSE(none);
	EXPECT_NE(err.find("too long"), std::string::npos) << err;
}

TEST(ControlSocket, AClientOfAnotherUserIsNotServed)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to connect as another user";
	short_temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir / "ctl.sock";
	echo_server s(path);
	ASSERT_TRUE(s.server) << s.error;
	// Opened wide on purpose, so only the credential check stands in the other user's way.
	ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
	ASSERT_EQ(chmod(path.c_str(), 0666), 0);
	const std::string request = "{\"verb\":\"status\"}\n"; // made before fork: the child allocates nothing
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The child: 0 when the connection ends without a reply, 2 otherwise, 3 setup failed.
		if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			_exit(3);
		int fd = connect_to(path);
		if (fd < 0)
			_exit(3);
		send_text(fd, request);
		char c;
		ssize_t n = read(fd, &c, 1);
		_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 2);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(s.calls, 0);
	// The owner is still served.
	int fd = connect_to(path);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(call(fd, status_request), status_reply);
	close(fd);
}

} // namespace
