// tavctl's side of the control socket of tavd: one request sent as a JSON line, one reply line read
// back, and the readable forms of the replies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>

namespace tavctl {

// $TAVD_SOCKET when set and not empty, else /run/tavd.sock.
std::string default_service_socket();

struct service_reply {
	// false: no reply object came back; error says why (the service is not there, the connection
	// ended before the reply line, the reply is not a JSON object).
	bool reached = false;
	nlohmann::json reply; // the reply object when reached; its "ok" tells whether the request succeeded
	std::string error;
	bool cancel_sent = false; // stop_requested said so and the cancel line went out
};

struct call_options {
	// Each note the service sends ahead of its reply (a line without "ok"), in order.
	std::function<void(const nlohmann::json &note)> on_note;
	// Polled while the reply is awaited; once true, the line {"verb": "cancel"} is sent (once)
	// and the reply, which then says whether the request was cancelled, is still awaited.
	std::function<bool()> stop_requested;
};

// Connects to the socket at socket_path, sends request on one line and reads lines up to the
// reply (one with "ok"). Blocks as long as the service takes (a backup takes seconds);
// interrupted calls are resumed.
service_reply call_service(const std::string &socket_path, const nlohmann::json &request,
			   const call_options &opt = {});

// The error text of a reply whose "ok" is not true ("no error text" when it has none).
std::string reply_error(const nlohmann::json &reply);

// Readable forms of a status and a backup reply, several lines each. Fields missing from the
// reply or of another type show as "-", never as an error.
void print_status(FILE *out, const nlohmann::json &reply);
void print_backup(FILE *out, const nlohmann::json &reply);
// A group backup's reply: the group, its freeze window, then each point as print_backup.
void print_group_backup(FILE *out, const nlohmann::json &reply);

} // namespace tavctl
