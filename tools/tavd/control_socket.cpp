#include "tools/tavd/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

namespace tavd {

namespace {

using json = nlohmann::json;

// A client that stops reading its replies must not hold its thread, and so stop(), for ever.
constexpr int send_timeout_seconds = 10;

std::string errno_text(const std::string &what, int e)
{
	return what + ": " + strerror(e);
}

json error_reply(const std::string &text)
{
	return json{{"ok", false}, {"error", text}};
}

// One line: dump() escapes control characters inside strings, so the text has no newline. Bytes
// that are not UTF-8 (a device or path name can hold any) are replaced rather than thrown on.
std::string reply_line(const json &reply)
{
	return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool send_all(int fd, const std::string &text)
{
	const char *p = text.data();
	size_t left = text.size();
	while (left) {
		ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		p += n;
		left -= (size_t)n;
	}
	return true;
}

// The socket is the control of a service that runs as root and attaches and backs up disks:
// only root and the user the service runs as may drive it, whatever the file's mode says.
bool peer_allowed(int fd)
{
	struct ucred cred = {};
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
		return false;
	return cred.uid == 0 || cred.uid == geteuid();
}

bool fill_address(const std::string &path, struct sockaddr_un *addr)
{
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(addr->sun_path))
		return false;
	memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

// Makes path free for a new socket: nothing there, or a socket nobody accepts on any more
// (removed). 0, or -1 with *err.
int clear_stale(const std::string &path, const struct sockaddr_un &addr, std::string *err)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return 0;
		*err = errno_text("control socket " + path + ": lstat", errno);
		return -1;
	}
	if (!S_ISSOCK(st.st_mode)) {
		*err = "control socket " + path + ": exists and is not a socket";
		return -1;
	}
	int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (probe < 0) {
		*err = errno_text("control socket: socket", errno);
		return -1;
	}
	int rc = connect(probe, (const struct sockaddr *)&addr, sizeof(addr));
	int e = errno;
	close(probe);
	// A full backlog (EAGAIN) is a live server too.
	if (rc == 0 || e == EAGAIN || e == EINPROGRESS) {
		*err = "control socket " + path + ": another server accepts on it";
		return -1;
	}
	if (e == ENOENT)
		return 0;
	if (e != ECONNREFUSED) {
		*err = errno_text("control socket " + path + ": connect", e);
		return -1;
	}
	if (unlink(path.c_str()) != 0 && errno != ENOENT) {
		*err = errno_text("control socket " + path + ": removing the stale socket", errno);
		return -1;
	}
	return 0;
}

bool is_cancel_line(const std::string &text)
{
	json j = json::parse(text, nullptr, false);
	return j.is_object() && j.size() == 1 && j.contains("verb") && j["verb"] == "cancel";
}

} // namespace

// One client's connection: what was read and not yet answered, shared with the request context
// while a handler runs.
struct control_server::connection : request_context {
	int fd = -1;
	std::mutex m;
	std::string buf;     // REQUIRES: m
	bool eof = false;    // the client sends nothing more; REQUIRES: m
	bool cancel = false; // REQUIRES: m
	std::mutex send_m;   // one line at a time on the socket

	bool cancelled() override
	{
		std::lock_guard<std::mutex> g(m);
		if (cancel)
			return true;
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 0) < 0)
			return false;
		// POLLHUP only once both directions are shut: the client closed the connection.
		if (p.revents & (POLLHUP | POLLERR)) {
			cancel = true;
			return true;
		}
		if (eof || !(p.revents & POLLIN))
			return false;
		char chunk[4096];
		ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
		if (n == 0)
			eof = true;
		if (n <= 0 || buf.size() > max_request_bytes)
			return false;
		buf.append(chunk, (size_t)n);
		for (size_t at = 0, nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
			if (is_cancel_line(buf.substr(at, nl - at))) {
				buf.erase(at, nl + 1 - at);
				cancel = true;
				return true;
			}
		}
		return false;
	}

	bool send_note(const json &note) override
	{
		if (!note.is_object() || note.contains("ok"))
			return false;
		std::lock_guard<std::mutex> g(send_m);
		return send_all(fd, reply_line(note));
	}

	bool send_line(const std::string &line)
	{
		std::lock_guard<std::mutex> g(send_m);
		return send_all(fd, line);
	}
};

control_server::control_server(std::string path, context_handler handler)
	: path_(std::move(path)), handler_(std::move(handler))
{
}

std::unique_ptr<control_server> control_server::start(const std::string &path, request_handler handler,
						      std::string *err)
{
	context_handler h;
	if (handler)
		h = [handler = std::move(handler)](const json &r, request_context &) { return handler(r); };
	return start(path, std::move(h), err);
}

std::unique_ptr<control_server> control_server::start(const std::string &path, context_handler handler,
						      std::string *err)
{
	std::string dummy;
	if (!err)
		err = &dummy;
	struct sockaddr_un addr;
	if (!fill_address(path, &addr)) {
		*err = "control socket '" + path + "': the path is empty or too long for a Unix socket";
		return nullptr;
	}
	if (!handler) {
		*err = "control socket " + path + ": no request handler";
		return nullptr;
	}
	if (clear_stale(path, addr, err) != 0)
		return nullptr;

	std::unique_ptr<control_server> s(new control_server(path, std::move(handler)));
	s->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s->listen_fd_ < 0) {
		*err = errno_text("control socket: socket", errno);
		s->stopped_ = true;
		return nullptr;
	}
	if (bind(s->listen_fd_, (const struct sockaddr *)&addr, sizeof(addr)) != 0) {
		*err = errno_text("control socket " + path + ": bind", errno);
		s->stopped_ = true;
		close(s->listen_fd_);
		return nullptr;
	}
	// The mode is set before listen(): until then every connect is refused, so no client ever
	// reaches a socket that is open wider than 0600.
	struct stat st;
	if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0) {
		*err = errno_text("control socket " + path + ": chmod", errno);
		unlink(path.c_str());
		s->stopped_ = true;
		close(s->listen_fd_);
		return nullptr;
	}
	s->sock_dev_ = st.st_dev;
	s->sock_ino_ = st.st_ino;
	s->wake_fd_ = eventfd(0, EFD_CLOEXEC);
	if (s->wake_fd_ < 0 || listen(s->listen_fd_, 16) != 0) {
		*err = errno_text("control socket " + path + ": listen", errno);
		s->stop();
		return nullptr;
	}
	try {
		s->acceptor_ = std::thread(&control_server::accept_loop, s.get());
	} catch (const std::system_error &e) {
		*err = "control socket " + path + ": starting its thread: " + e.what();
		s->stop();
		return nullptr;
	}
	return s;
}

control_server::~control_server()
{
	stop();
}

void control_server::stop()
{
	std::lock_guard<std::mutex> stop_lock(stop_mutex_);
	if (stopped_)
		return;
	stopped_ = true;
	{
		// SHUT_RD, not SHUT_RDWR: a client whose request is being answered (a shutdown request
		// among them) still gets its reply; an idle one sees its read end at once.
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
		for (auto &c : clients_)
			if (c.fd >= 0)
				shutdown(c.fd, SHUT_RD);
	}
	if (wake_fd_ >= 0) {
		uint64_t one = 1;
		while (write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR)
			;
	}
	if (acceptor_.joinable())
		acceptor_.join();
	std::list<client> all;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		all.swap(clients_); // the nodes stay where they are: the threads keep their pointers
	}
	for (auto &c : all)
		if (c.thread.joinable())
			c.thread.join();
	// Only the file this server made: another server may have taken the path since.
	struct stat st;
	if (lstat(path_.c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_)
		unlink(path_.c_str());
	if (listen_fd_ >= 0)
		close(listen_fd_);
	if (wake_fd_ >= 0)
		close(wake_fd_);
	listen_fd_ = wake_fd_ = -1;
}

void control_server::reap_done()
{
	std::list<client> done;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto it = clients_.begin(); it != clients_.end();) {
			auto next = std::next(it);
			if (it->done)
				done.splice(done.end(), clients_, it);
			it = next;
		}
	}
	for (auto &c : done)
		c.thread.join();
}

void control_server::accept_loop()
{
	for (;;) {
		struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
		int r = poll(p, 2, -1);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "tavd: control socket %s: poll: %s\n", path_.c_str(), strerror(errno));
			return;
		}
		if (p[1].revents)
			return;
		if (!(p[0].revents & POLLIN))
			continue;
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
				// Out of descriptors or memory: the pending client stays queued, so a retry at
				// once would spin. Wait a little, or until stop().
				struct pollfd w = {wake_fd_, POLLIN, 0};
				poll(&w, 1, 100);
			}
			continue;
		}
		if (!peer_allowed(fd)) {
			close(fd);
			continue;
		}
		struct timeval tv = {send_timeout_seconds, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		reap_done();
		std::lock_guard<std::mutex> lock(mutex_);
		if (stopping_) {
			close(fd);
			return;
		}
		clients_.emplace_back();
		client *c = &clients_.back();
		c->fd = fd;
		try {
			c->thread = std::thread(&control_server::serve, this, c);
		} catch (const std::system_error &e) {
			fprintf(stderr, "tavd: control socket %s: starting a client thread: %s\n", path_.c_str(), e.what());
			close(fd);
			clients_.pop_back();
		}
	}
}

std::string control_server::answer(const std::string &text, request_context &ctx)
{
	std::string line = text;
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	if (line.find_first_not_of(" \t") == std::string::npos)
		return reply_line(error_reply("malformed request: empty line"));
	json request = json::parse(line, nullptr, false);
	if (request.is_discarded())
		return reply_line(error_reply("malformed request: not JSON"));
	if (!request.is_object())
		return reply_line(error_reply("malformed request: not a JSON object"));
	auto verb = request.find("verb");
	if (verb == request.end() || !verb->is_string())
		return reply_line(error_reply("malformed request: no string \"verb\""));
	json reply;
	try {
		reply = handler_(request, ctx);
	} catch (const std::exception &e) {
		reply = error_reply(std::string("internal error: ") + e.what());
	} catch (...) {
		reply = error_reply("internal error");
	}
	if (!reply.is_object())
		reply = error_reply("internal error: the reply is not a JSON object");
	else if (!reply.contains("ok"))
		reply["ok"] = true;
	return reply_line(reply);
}

void control_server::serve(client *c)
{
	connection conn;
	conn.fd = c->fd; // only this thread changes c->fd, when it closes it below
	const int fd = conn.fd;
	size_t scanned = 0; // conn.buf[0, scanned) holds no newline
	char chunk[64 << 10];
	for (;;) {
		size_t nl;
		bool more = true;
		for (;;) {
			std::string line;
			{
				std::lock_guard<std::mutex> g(conn.m);
				if ((nl = conn.buf.find('\n', scanned)) == std::string::npos)
					break;
				if (nl > max_request_bytes) {
					more = false;
					break;
				}
				line = conn.buf.substr(0, nl);
				conn.buf.erase(0, nl + 1);
				scanned = 0;
			}
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (stopping_) {
					more = false;
					break;
				}
			}
			// A cancel that came after its request was done has nothing left to cancel.
			{
				std::lock_guard<std::mutex> g(conn.m);
				conn.cancel = false;
			}
			more = conn.send_line(answer(line, conn));
			if (!more)
				break;
		}
		if (!more) {
			std::lock_guard<std::mutex> g(conn.m);
			if (nl != std::string::npos && nl > max_request_bytes)
				conn.send_line(reply_line(error_reply("request too long")));
			break;
		}
		bool eof;
		{
			std::lock_guard<std::mutex> g(conn.m);
			scanned = conn.buf.size();
			if (conn.buf.size() > max_request_bytes) {
				conn.send_line(reply_line(error_reply("request too long")));
				break;
			}
			eof = conn.eof;
		}
		ssize_t n = eof ? 0 : recv(fd, chunk, sizeof(chunk), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// The end of a connection in the middle of a line: the request may be cut short, so
			// it is not acted on. A client that only closed its sending side reads why.
			std::lock_guard<std::mutex> g(conn.m);
			if (n == 0 && !conn.buf.empty())
				conn.send_line(reply_line(error_reply("malformed request: the connection ended inside a line")));
			break;
		}
		std::lock_guard<std::mutex> g(conn.m);
		conn.buf.append(chunk, (size_t)n);
	}
	std::lock_guard<std::mutex> lock(mutex_);
	close(fd);
	c->fd = -1;
	c->done = true;
}

} // namespace tavd
