// The control socket of tavd: a Unix stream socket that takes one JSON object per line and answers
// each with one JSON object on one line, several requests per connection.
//
// Every client is served on a host thread of its own, so a long request (a backup takes seconds)
// does not hold the others up. These are plain host threads, not tasks of the simulated machine:
// whatever the handler does inside the machine, it arranges itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace tavd {

// What a handler may know of the connection its request came on. Any thread may call it while
// the handler runs (the handler's own calls and those of tasks it waits for).
class request_context {
public:
	virtual ~request_context() = default;
	// True once the client asked to cancel the request under way: it closed the connection, or
	// sent the line {"verb": "cancel"} after the request (that line is taken, not answered). A
	// client that only shut its sending side down is still waiting for the reply: no cancel.
	virtual bool cancelled() = 0;
	// Sends note as one line ahead of the reply. A note carries no "ok", which is how a client
	// tells it from the reply. False when it could not be sent (the client is gone or reads
	// nothing); the reply is still sent as usual.
	virtual bool send_note(const nlohmann::json &note) = 0;
};

// Answers one request. request is a JSON object with a string "verb"; the server checks that
// before the call. The reply must be an object; the server adds "ok": true when it has no "ok".
// Unknown verbs are the handler's to answer (with {"ok": false, "error": ...}). An exception the
// handler lets out becomes an error reply and the connection goes on.
// The handler is called on several threads at once (one per client); it serialises what needs it.
using request_handler = std::function<nlohmann::json(const nlohmann::json &request)>;
// The same, with the request's connection.
using context_handler = std::function<nlohmann::json(const nlohmann::json &request, request_context &ctx)>;

class control_server {
public:
	// The longest request line taken, without its newline. A longer one gets
	// {"ok": false, "error": "request too long"} and its connection is closed.
	static constexpr size_t max_request_bytes = size_t(1) << 20;

	// Binds a socket at path (mode 0600) and serves it until stop(). A socket file there that nobody
	// accepts on (left by a server that died) is replaced; a path that exists and is not a socket,
	// or a socket a live server accepts on, is refused. Null with *err saying what failed.
	static std::unique_ptr<control_server> start(const std::string &path, request_handler handler, std::string *err);
	static std::unique_ptr<control_server> start(const std::string &path, context_handler handler, std::string *err);

	// Stops accepting, ends every client connection, joins every thread and removes the socket file
	// (when it is still the one this server made). A request whose handler call is under way is
	// finished and its reply sent first, so stop() waits for it. Idempotent. Must not be called from
	// within the handler (it joins the thread the handler runs on).
	void stop();
	~control_server();

	control_server(const control_server &) = delete;
	control_server &operator=(const control_server &) = delete;

	const std::string &path() const { return path_; }

private:
	struct client {
		int fd = -1;     // closed and -1 once the client's thread is done with it (under mutex_)
		bool done = false; // the thread has finished its work and may be joined
		std::thread thread;
	};

	control_server(std::string path, context_handler handler);
	struct connection;

	void accept_loop();
	void serve(client *c);
	// Answers one complete line: the server's own error for a malformed one, else the handler's.
	std::string answer(const std::string &line, request_context &ctx);
	void reap_done();

	std::string path_;
	context_handler handler_;
	int listen_fd_ = -1;
	int wake_fd_ = -1; // an eventfd: readable once stop() wants the accept loop to end
	dev_t sock_dev_ = 0;
	ino_t sock_ino_ = 0;
	std::thread acceptor_;

	std::mutex mutex_; // guards clients_, every client's fd and done, stopping_
	std::list<client> clients_;
	bool stopping_ = false;

	std::mutex stop_mutex_; // one stop() at a time; stopped_ under it
	bool stopped_ = false;
};

} // namespace tavd
