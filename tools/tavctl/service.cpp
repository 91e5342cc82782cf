/*
 * Talks to the service over a Unix stream socket and turns its JSON replies into text.
 * call_service connects, sends one request line and reads lines until the reply, handing earlier
 * notes to a callback; what goes wrong on the socket or in the reply's form comes back as text in
 * the result. The print functions look at replies through the small typed accessors at the top,
 * which give a placeholder for a missing or wrongly typed field, so a reply of another shape still
 * prints.
 */
#include "tools/tavctl/service.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tavctl/report.h"

namespace tavctl {

namespace {

using json = nlohmann::json;

// Far more than any reply of the service; a peer that sends more is not the service.
constexpr size_t max_reply_bytes = size_t(64) << 20;

// Closes the socket on each of call_service's many return paths; a negative fd, from a socket()
// that failed, is left alone.
struct fd_closer {
	int fd;
	~fd_closer()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Typed looks into a reply that may lack a field or hold another type there.
const json *field(const json &j, const char *key)
{
	if (!j.is_object())
		return nullptr;
	auto it = j.find(key);
	// A JSON null counts as missing, so callers have one case to handle instead of two.
	return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A number is printed as JSON writes it, so an id sent as 7 or as "7" reads the same. Booleans,
// arrays and objects give none.
std::string text(const json &j, const char *key, const char *none = "-")
{
	const json *f = field(j, key);
	if (f && f->is_string())
		return f->get<std::string>();
	if (f && f->is_number())
		return f->dump();
	return none;
}

bool number(const json &j, const char *key, uint64_t *v)
{
	const json *f = field(j, key);
	// The sign is tested first because reading -1 as uint64_t would wrap to 18446744073709551615.
	// Floating-point values are refused too. On false *v is not written, so a caller must preset
	// it or look at the result.
	if (!f || !f->is_number_integer() || (!f->is_number_unsigned() && f->get<int64_t>() < 0))
		return false;
	*v = f->get<uint64_t>();
	return true;
}

std::string bytes(const json &j, const char *key)
{
	uint64_t v;
	return number(j, key, &v) ? human_bytes(v) : "-";
}

std::string yes_no(const json &j, const char *key, const char *yes, const char *no)
{
	const json *f = field(j, key);
	return f && f->is_boolean() ? (f->get<bool>() ? yes : no) : "-";
}

const json &array(const json &j, const char *key)
{
	static const json empty = json::array();
	const json *f = field(j, key);
	return f && f->is_array() ? *f : empty;
}

// CLOCK_REALTIME nanoseconds as seconds.nanoseconds.
std::string clock_text(const json &j, const char *key)
{
	uint64_t ns;
	if (!number(j, key, &ns))
		return "-";
	char buf[48];
	// The fraction is padded to nine digits: 1000000005 ns gives 1.000000005, where an unpadded 5
	// would read as half a second.
	snprintf(buf, sizeof(buf), "%llu.%09llu", (unsigned long long)(ns / 1000000000u),
		 (unsigned long long)(ns % 1000000000u));
	return buf;
}

std::string ms_text(const json &j, const char *key)
{
	const json *f = field(j, key);
	if (!f || !f->is_number())
		return "-";
	// A whole number keeps its digits, so 12 gives "12 ms", while 12.3 gives "12.30 ms".
	if (f->is_number_integer())
		return f->dump() + " ms";
	char buf[48];
	snprintf(buf, sizeof(buf), "%.2f ms", f->get<double>());
	return buf;
}

} // namespace

std::string default_service_socket()
{
	const char *s = getenv("TAVD_SOCKET");
	return s && *s ? s : "/run/tavd.sock";
}

service_reply call_service(const std::string &socket_path, const nlohmann::json &request, const call_options &opt)
{
	service_reply r;
	const std::string where = "the service at " + socket_path;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	// sun_path must also hold the terminating zero, so a path of exactly its size is already too
	// long; the memcpy below copies size() + 1 bytes on the strength of this.
	if (socket_path.empty() || socket_path.size() >= sizeof(addr.sun_path)) {
		r.error = "cannot reach " + where + ": the path is empty or too long for a socket";
		return r;
	}
	memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
	fd_closer s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
	if (s.fd < 0) {
		r.error = std::string("socket: ") + strerror(errno);
		return r;
	}
	int rc;
	while ((rc = connect(s.fd, (struct sockaddr *)&addr, sizeof(addr))) != 0 && errno == EINTR)
		;
	if (rc != 0) {
		r.error = "cannot reach " + where + ": " + strerror(errno);
		return r;
	}

	// dump escapes newlines inside strings, so the one added here is the only raw newline and ends
	// the request. The replace handler swaps invalid UTF-8 for a replacement character where the
	// default handler would throw.
	const std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
	for (size_t off = 0; off < line.size();) {
		// MSG_NOSIGNAL turns a peer that has gone into EPIPE; without it SIGPIPE could end the
		// process. A short send moves off forward and the loop sends the rest.
		ssize_t n = send(s.fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A send that returns 0 sets no errno, so EPIPE stands in for it.
			r.error = "sending the request to " + where + ": " + strerror(n < 0 ? errno : EPIPE);
			return r;
		}
		off += (size_t)n;
	}

	std::string in;
	size_t nl;
	char chunk[16 << 10];
	for (;;) {
		// One read may bring several notes and the reply together, so all complete lines are used
		// up before waiting for more. The loop ends with nl at the reply, or at npos when more
		// bytes are needed. A line that is no JSON object also ends it and is rejected after the
		// outer loop.
		while ((nl = in.find('\n')) != std::string::npos) {
			json line = json::parse(in.substr(0, nl), nullptr, false);
			// A note: an object without "ok", sent ahead of the reply.
			if (!line.is_object() || line.contains("ok"))
				break;
			if (opt.on_note)
				opt.on_note(line);
			in.erase(0, nl + 1);
		}
		if (nl != std::string::npos)
			break;
		// Reached only when the buffer holds no complete line, so this limits a single unfinished
		// line; the buffer can pass the limit by at most one chunk.
		if (in.size() > max_reply_bytes) {
			r.error = "the reply of " + where + " is too long";
			return r;
		}
		if (opt.stop_requested && !r.cancel_sent) {
			struct pollfd p = {s.fd, POLLIN, 0};
			// Waiting in steps of 100 ms lets stop_requested be asked while the service is silent.
			// A poll cut short by a signal leaves revents at 0 and comes here too, so the stop is
			// noticed at once. After the cancel line has gone out, the loop goes back to plain
			// blocking reads.
			if (poll(&p, 1, 100) == 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
				if (opt.stop_requested()) {
					static const char cancel[] = "{\"verb\":\"cancel\"}\n";
					r.cancel_sent = send(s.fd, cancel, sizeof(cancel) - 1, MSG_NOSIGNAL) ==
							(ssize_t)(sizeof(cancel) - 1);
					// A cancel line that did not go out whole leaves the service without a usable
					// request to stop. Shutting the socket down makes read reach the end of the
					// stream, so the call ends instead of waiting on.
					if (!r.cancel_sent)
						shutdown(s.fd, SHUT_RDWR);
				}
				continue;
			}
		}
		ssize_t n = read(s.fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			r.error = "reading the reply of " + where + ": " + strerror(errno);
			return r;
		}
		if (n == 0) {
			r.error = where + " closed the connection without a reply";
			return r;
		}
		in.append(chunk, (size_t)n);
	}
	// Drops the newline and whatever followed the reply.
	in.resize(nl);
	json reply = json::parse(in, nullptr, false);
	// The parse above does not throw; bad text shows up as a discarded value.
	if (reply.is_discarded() || !reply.is_object()) {
		r.error = "the reply of " + where + " is not a JSON object";
		return r;
	}
	r.reached = true;
	r.reply = std::move(reply);
	return r;
}

std::string reply_error(const nlohmann::json &reply)
{
	return text(reply, "error", "no error text");
}

void print_status(FILE *out, const nlohmann::json &reply)
{
	uint64_t kernel = 0;
	const json *memory = field(reply, "memory");
	// have_kernel keeps a real count of 0 apart from a missing field, which prints as "-".
	bool have_kernel = memory && number(*memory, "kernel_bytes", &kernel);
	fprintf(out, "tavd: driver %s, devices at %s, kernel memory %s\n", text(reply, "driver_version").c_str(),
		text(reply, "fuse").c_str(), have_kernel ? human_bytes(kernel).c_str() : "-");

	fprintf(out, "\ndisks\n");
	table disks;
	disks.header = {"NAME", "DEV", "SIZE", "MODE", "HOST MOUNT"};
	for (auto &d : array(reply, "disks")) {
		disks.add({text(d, "name"), text(d, "dev"), bytes(d, "bytes"), yes_no(d, "read_only", "ro", "rw"),
			   text(d, "host_mount", "(not mounted)")});
		// Partitions become indented rows under their disk; their mode cell is empty because the
		// mode is read from the disk alone.
		for (auto &p : array(d, "partitions"))
			disks.add({"  " + text(p, "name"), text(p, "dev"), bytes(p, "bytes"), "",
				   text(p, "host_mount", "(not mounted)")});
	}
	if (disks.rows.empty())
		fprintf(out, "  (none)\n");
	else
		disks.print(out);

	fprintf(out, "\nsessions\n");
	table sessions;
	sessions.header = {"ID", "DEVICE", "DEV", "NODE", "STATE"};
	for (auto &s : array(reply, "sessions")) {
		std::string error = text(s, "error", "");
		sessions.add({text(s, "id"), text(s, "device"), text(s, "dev"), text(s, "node"),
			      error.empty() ? "ok" : "error: " + error});
	}
	if (sessions.rows.empty())
		fprintf(out, "  (none)\n");
	else
		sessions.print(out);

	fprintf(out, "\ntracking\n");
	table tracking;
	tracking.header = {"DEVICE", "TRACKING", "CHANGED", "LAST POINT"};
	for (auto &t : array(reply, "tracking")) {
		uint64_t extents = 0;
		std::string changed = bytes(t, "bytes");
		if (number(t, "extents", &extents))
			changed += " in " + std::to_string(extents) + (extents == 1 ? " extent" : " extents");
		std::string last = "(none)";
		if (const json *p = field(t, "last_point"))
			last = text(*p, "repo") + " " + text(*p, "point");
		// Before a device's first point there is no chain to break.
		std::string state = yes_no(t, "intact", "intact", "broken: the next backup is full");
		// state has three possible values, so this rewrites only the "broken" text; a device with
		// no verdict keeps its "-".
		if (!field(t, "last_point") && state != "intact" && state != "-")
			state = "no history: the next backup is full";
		tracking.add({text(t, "device"), state, changed, last});
	}
	if (tracking.rows.empty())
		fprintf(out, "  (none)\n");
	else
		tracking.print(out);
}

void print_backup(FILE *out, const nlohmann::json &reply)
{
	// Without a point object the lookups below run on an empty one and print "-".
	const json *point = field(reply, "point");
	static const json no_point = json::object();
	const json &p = point ? *point : no_point;
	// An older service says only whether tracking was intact.
	std::string tracking = text(reply, "tracking_verdict", "");
	if (tracking.empty())
		tracking = yes_no(reply, "tracking", "intact", "broken");
	fprintf(out, "backup of %s: %s (%s)\n", text(reply, "device").c_str(), text(reply, "kind").c_str(),
		text(reply, "reason").c_str());
	const std::string parent = text(p, "parent", "");
	fprintf(out, "  point %s%s in %s\n", text(p, "id").c_str(), parent.empty() ? "" : (", parent " + parent).c_str(),
		text(reply, "repo").c_str());
	fprintf(out, "  device %s, block size %s, tracking %s\n", bytes(reply, "device_bytes").c_str(),
		text(reply, "block_size").c_str(), tracking.c_str());
	fprintf(out, "  read %s of %s (%s), stored %s, took %s\n", bytes(reply, "bytes_read").c_str(),
		bytes(reply, "device_bytes").c_str(), text(reply, "copied").c_str(), bytes(reply, "bytes_stored").c_str(),
		ms_text(reply, "took_ms").c_str());
	fprintf(out, "  freeze: %s, frozen %s (driver); host clock %s .. %s\n", ms_text(reply, "freeze_ms").c_str(),
		ms_text(reply, "frozen_ms").c_str(), clock_text(reply, "freeze_start_ns").c_str(),
		clock_text(reply, "freeze_end_ns").c_str());
	if (field(reply, "raw_copy"))
		fprintf(out, "  raw copy: %s\n", text(reply, "raw_copy").c_str());
}

void print_group_backup(FILE *out, const nlohmann::json &reply)
{
	fprintf(out, "group backup %s in %s: frozen together for %s, took %s\n", text(reply, "group").c_str(),
		text(reply, "repo").c_str(), ms_text(reply, "window_ms").c_str(), ms_text(reply, "took_ms").c_str());
	// A reply without an array of points prints the heading line alone.
	if (const json *pts = field(reply, "points"); pts && pts->is_array())
		for (const json &p : *pts)
			print_backup(out, p);
}

} // namespace tavctl
