// The S3 client: requests through curl easy handles, signed by curl, retried here.
#include "backup/s3/s3_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace s3 {

using agent::error;
using agent::error_kind;
using agent::result;
using agent::status;

// Carries out object operations against an S3 service over HTTP, and uploads objects in the
// background through a pool of threads. Each client operation fills a request and hands it to
// perform, which signs, sends and retries it and gives back either a response or an error; the
// operation then judges the status codes perform lets through. Threads share a client's idle curl
// handles under handles_lock_. The pool's workers take jobs from a bounded queue and call put, and
// the first failure empties the queue and is what wait reports.
struct client::request {
	const char *method = "GET"; // GET, HEAD, PUT or DELETE
	std::string bucket;
	std::string key;   // empty: the bucket itself
	std::string query; // already encoded, parameters in sorted order (they are signed as given)
	std::span<const uint8_t> body;
	// Sent as x-amz-content-sha256. get puts the literal UNSIGNED-PAYLOAD here instead of a
	// digest.
	std::string sha256; // of body
	bool if_none_match = false; // "If-None-Match: *": the service refuses to replace an object
};

// What perform returns for statuses other than 403, 429 and 5xx, so a 404, 409 or 412 arrives here
// as a success of perform and the caller has to check status.
struct client::response {
	long status = 0;
	std::vector<uint8_t> body;
	uint64_t length = 0; // Content-Length of a HEAD
};

namespace {

using clock = std::chrono::steady_clock;

std::string hex(const unsigned char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(2 * n, '0');
	for (size_t i = 0; i < n; i++) {
		s[2 * i] = digits[p[i] >> 4];
		s[2 * i + 1] = digits[p[i] & 15];
	}
	return s;
}

// The encoding the signature's canonical request expects: every byte but the unreserved ones as
// %XX with upper-case hex; '/' kept where it separates a key's segments.
std::string uri_encode(std::string_view s, bool keep_slash)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(s.size());
	// The bytes are taken as unsigned so that those from 0x80 up give a valid index after the
	// shift. "a b/c" becomes "a%20b/c" with keep_slash and "a%20b%2Fc" without it.
	for (unsigned char c : s) {
		if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
		    c == '.' || c == '~' || (keep_slash && c == '/')) {
			out += char(c);
		} else {
			out += '%';
			out += digits[c >> 4];
			out += digits[c & 15];
		}
	}
	return out;
}

bool append_utf8(std::string &out, unsigned long cp)
{
	// NUL, surrogate halves and values beyond Unicode's range are refused before anything is
	// appended, so out is unchanged on false.
	if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
		return false;
	if (cp < 0x80) {
		out += char(cp);
	} else if (cp < 0x800) {
		out += char(0xC0 | (cp >> 6));
		out += char(0x80 | (cp & 0x3F));
	} else if (cp < 0x10000) {
		// U+20AC takes this branch and becomes the bytes E2 82 AC.
		out += char(0xE0 | (cp >> 12));
		out += char(0x80 | ((cp >> 6) & 0x3F));
		out += char(0x80 | (cp & 0x3F));
	} else {
		out += char(0xF0 | (cp >> 18));
		out += char(0x80 | ((cp >> 12) & 0x3F));
		out += char(0x80 | ((cp >> 6) & 0x3F));
		out += char(0x80 | (cp & 0x3F));
	}
	return true;
}

} // namespace

std::optional<std::string> xml_decode(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		if (s[i] != '&') {
			out += s[i++];
			continue;
		}
		size_t end = s.find(';', i);
		// The limit keeps a stray '&' from pairing with a ';' far away. The longest code point,
		// "&#x10FFFF;", has a distance of 9, which leaves room for a few leading zeros.
		if (end == std::string_view::npos || end - i > 12)
			return std::nullopt;
		std::string_view ent = s.substr(i + 1, end - i - 1);
		if (ent == "amp")
			out += '&';
		else if (ent == "lt")
			out += '<';
		else if (ent == "gt")
			out += '>';
		else if (ent == "quot")
			out += '"';
		else if (ent == "apos")
			out += '\'';
		else if (ent.size() >= 2 && ent[0] == '#') {
			bool hexa = ent[1] == 'x' || ent[1] == 'X';
			std::string_view digits = ent.substr(hexa ? 2 : 1);
			if (digits.empty())
				return std::nullopt;
			unsigned long cp = 0;
			for (char c : digits) {
				int d;
				if (c >= '0' && c <= '9')
					d = c - '0';
				else if (hexa && c >= 'a' && c <= 'f')
					d = c - 'a' + 10;
				else if (hexa && c >= 'A' && c <= 'F')
					d = c - 'A' + 10;
				else
					return std::nullopt;
				// Checking the range after every digit keeps cp small, so the multiplication
				// cannot overflow however many digits follow.
				cp = cp * (hexa ? 16 : 10) + d;
				if (cp > 0x10FFFF)
					return std::nullopt;
			}
			if (!append_utf8(out, cp))
				return std::nullopt;
		} else {
			return std::nullopt;
		}
		// Continuing after the ';' means decoded text is not decoded again: "&amp;lt;" yields
		// "&lt;", not "<".
		i = end + 1;
	}
	return out;
}

namespace {

// The raw text of the first element <name> at or after *pos within xml (an empty element may be
// written <name/>); *pos moves past it. nullopt when there is none or it is not closed.
std::optional<std::string_view> xml_element(std::string_view xml, std::string_view name, size_t *pos)
{
	// The tags are matched as exact text, so an opening tag with attributes is not found, and the
	// element ends at the first closing tag of that name, without regard to nesting. When nullopt
	// is returned, *pos stays where it was.
	std::string open = "<" + std::string(name) + ">";
	std::string empty = "<" + std::string(name) + "/>";
	std::string close = "</" + std::string(name) + ">";
	size_t a = xml.find(open, *pos);
	size_t e = xml.find(empty, *pos);
	// Whichever form comes first wins; otherwise an empty element would be skipped in favour of a
	// later filled one.
	if (e != std::string_view::npos && (a == std::string_view::npos || e < a)) {
		*pos = e + empty.size();
		return std::string_view();
	}
	if (a == std::string_view::npos)
		return std::nullopt;
	size_t start = a + open.size();
	size_t b = xml.find(close, start);
	if (b == std::string_view::npos)
		return std::nullopt;
	*pos = b + close.size();
	return xml.substr(start, b - start);
}

std::optional<std::string_view> xml_first(std::string_view xml, std::string_view name)
{
	size_t pos = 0;
	return xml_element(xml, name, &pos);
}

std::optional<uint64_t> parse_u64(std::string_view s)
{
	// Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop needs no
	// overflow check. Longer input is refused, even when leading zeros make it long.
	if (s.empty() || s.size() > 19)
		return std::nullopt;
	uint64_t v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return std::nullopt;
		v = v * 10 + uint64_t(c - '0');
	}
	return v;
}

// The error code the service put in its XML answer, or an empty string when there is none, as
// after a HEAD, which has no body. A code that does not decode is returned as it was written.
std::string service_code(const std::vector<uint8_t> &body)
{
	std::string_view xml(reinterpret_cast<const char *>(body.data()), body.size());
	auto code = xml_first(xml, "Code");
	if (!code)
		return {};
	return xml_decode(*code).value_or(std::string(*code));
}

bool valid_bucket(std::string_view b)
{
	if (b.size() < 3 || b.size() > 63)
		return false;
	for (char c : b)
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
			return false;
	auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
	if (!alnum(b.front()) || !alnum(b.back()))
		return false;
	// Each dot-separated label must itself start and end with a letter or digit, so "a..b", "a.-b"
	// and "a-.b" all fail.
	if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
	    b.find("-.") != std::string_view::npos)
		return false;
	// Four dot-separated groups of digits read as an address, not a name.
	int groups = 1;
	bool digits_only = true;
	for (char c : b) {
		if (c == '.')
			groups++;
		else if (c < '0' || c > '9')
			digits_only = false;
	}
	return !(digits_only && groups == 4);
}

agent::result<std::string> check_endpoint(std::string e)
{
	while (!e.empty() && e.back() == '/')
		e.pop_back();
	size_t scheme = e.find("://");
	if (scheme == std::string::npos || (e.compare(0, scheme, "http") != 0 && e.compare(0, scheme, "https") != 0))
		return agent::invalid_input("s3 endpoint", "\"" + e + "\" is no http:// or https:// address");
	std::string_view rest = std::string_view(e).substr(scheme + 3);
	// What remains may only be a host and an optional port: '/', '?' and '#' would start a path,
	// query or fragment, and '@' would mark user information.
	if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
		return agent::invalid_input("s3 endpoint",
					    "\"" + e + "\" must be SCHEME://HOST[:PORT], without a path or user");
	return e;
}

// Errno of a transfer that failed in curl, and whether another attempt may do better.
int transport_errno(CURLcode rc, bool *retry)
{
	*retry = true;
	// Retry starts out true and is cleared for a name that does not resolve and for every curl
	// code not listed, so a new code has to be listed here before it is retried.
	switch (rc) {
	case CURLE_COULDNT_CONNECT:
		return ECONNREFUSED;
	case CURLE_OPERATION_TIMEDOUT:
		return ETIMEDOUT;
	case CURLE_SEND_ERROR:
	case CURLE_RECV_ERROR:
	case CURLE_GOT_NOTHING:
	case CURLE_PARTIAL_FILE:
	case CURLE_SSL_CONNECT_ERROR:
		return ECONNRESET;
	case CURLE_COULDNT_RESOLVE_HOST:
		*retry = false;
		return EHOSTUNREACH;
	default:
		*retry = false;
		return EIO;
	}
}

// The read position in a body that perform is sending. It only views the caller's bytes, which
// must outlive the transfer; off stays between 0 and data.size().
struct upload_state {
	std::span<const uint8_t> data;
	size_t off = 0;
};

size_t read_body(char *buf, size_t size, size_t n, void *p)
{
	auto *u = static_cast<upload_state *>(p);
	// Once everything is sent this is 0, which tells curl that the upload is complete. An empty
	// body ends at the first call, and memcpy is then skipped because the span's pointer may be
	// null.
	size_t len = std::min(size * n, u->data.size() - u->off);
	if (len)
		std::memcpy(buf, u->data.data() + u->off, len);
	u->off += len;
	return len;
}

// Lets curl rewind the body when it has to send it again within one transfer, for instance after a
// reused connection turns out to be closed. An offset equal to the size is allowed and means the
// end.
int seek_body(void *p, curl_off_t offset, int origin)
{
	auto *u = static_cast<upload_state *>(p);
	if (origin != SEEK_SET || offset < 0 || uint64_t(offset) > u->data.size())
		return CURL_SEEKFUNC_FAIL;
	u->off = size_t(offset);
	return CURL_SEEKFUNC_OK;
}

size_t write_body(char *buf, size_t size, size_t n, void *p)
{
	auto *out = static_cast<std::vector<uint8_t> *>(p);
	// curl delivers a body in pieces, so each call appends. Returning anything but the full length
	// would make curl abort the transfer.
	out->insert(out->end(), reinterpret_cast<uint8_t *>(buf), reinterpret_cast<uint8_t *>(buf) + size * n);
	return size * n;
}

// One flag for the whole process, so that curl's global setup runs once even when several threads
// make their first client together.
std::once_flag curl_init_once;

std::string_view as_text(const std::vector<uint8_t> &b)
{
	return std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
}

} // namespace

std::string sha256_hex(std::span<const uint8_t> data)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
		std::abort(); // only without memory: nothing sensible to send then
	return hex(md, len);
}

agent::result<config> config_from_env(config c)
{
	// Fills only an empty field, so given values win over the environment and, of two variables
	// for one field, the one taken first wins. A variable set to an empty string counts as unset.
	auto take = [](std::string &field, const char *var) {
		if (field.empty()) {
			const char *v = std::getenv(var);
			if (v)
				field = v;
		}
	};
	take(c.endpoint, "AWS_ENDPOINT_URL");
	take(c.region, "AWS_REGION");
	take(c.region, "AWS_DEFAULT_REGION");
	if (c.region.empty())
		c.region = "us-east-1";
	take(c.access_key, "AWS_ACCESS_KEY_ID");
	take(c.secret_key, "AWS_SECRET_ACCESS_KEY");
	if (c.endpoint.empty())
		return agent::invalid_input("s3", "no endpoint: give one or set AWS_ENDPOINT_URL");
	if (c.access_key.empty())
		return agent::invalid_input("s3", "no access key: give one or set AWS_ACCESS_KEY_ID");
	if (c.secret_key.empty())
		return agent::invalid_input("s3", "no secret key: give one or set AWS_SECRET_ACCESS_KEY");
	auto e = check_endpoint(c.endpoint);
	if (!e)
		return e.err();
	c.endpoint = std::move(*e);
	return c;
}

agent::result<location> parse_url(std::string_view url)
{
	const std::string op = "s3 location \"" + std::string(url) + "\"";
	if (url.substr(0, 5) != "s3://")
		return agent::invalid_input(op, "expected s3://BUCKET[/PREFIX]");
	std::string_view rest = url.substr(5);
	size_t slash = rest.find('/');
	location loc;
	loc.bucket = std::string(rest.substr(0, slash));
	if (!valid_bucket(loc.bucket))
		return agent::invalid_input(op, "\"" + loc.bucket +
							"\" is no valid bucket name (3 to 63 of a-z, 0-9, '.', '-', "
							"starting and ending with a letter or digit)");
	if (slash == std::string_view::npos)
		return loc;
	std::string_view prefix = rest.substr(slash + 1);
	if (prefix.empty())
		return loc;
	for (unsigned char c : prefix)
		if (c < 0x20 || c == 0x7f || c == '\\')
			return agent::invalid_input(op, "the prefix holds a control character or a backslash");
	size_t pos = 0;
	// A single trailing slash is accepted, since pos then equals the size and the loop ends: "a/"
	// has one segment. "a//" still has an empty one at position 2 and is refused.
	while (pos < prefix.size()) {
		size_t end = prefix.find('/', pos);
		if (end == std::string_view::npos)
			end = prefix.size();
		std::string_view seg = prefix.substr(pos, end - pos);
		if (seg.empty() || seg == "." || seg == "..")
			return agent::invalid_input(op, "the prefix has an empty, \".\" or \"..\" segment");
		pos = end + 1;
	}
	loc.prefix = std::string(prefix);
	if (loc.prefix.back() != '/')
		loc.prefix += '/';
	if (loc.prefix.size() > 512)
		return agent::invalid_input(op, "the prefix is longer than 512 bytes");
	return loc;
}

// Composes curl's signing parameter once: the two provider names, the region and the service. With
// region us-east-1 it reads "aws:amz:us-east-1:s3".
client::client(config c) : cfg_(std::move(c)), sigv4_("aws:amz:" + cfg_.region + ":s3") {}

// Frees the idle handles only. One that perform has taken is not in the list, so no request may be
// running when the client is destroyed.
client::~client()
{
	for (void *h : idle_handles_)
		curl_easy_cleanup(static_cast<CURL *>(h));
}

// Unlike config_from_env it does not consult the environment, so credentials and region must
// already be filled in.
agent::result<std::unique_ptr<client>> client::make(config c)
{
	if (c.access_key.empty() || c.secret_key.empty())
		return agent::invalid_input("s3", "no credentials given");
	if (c.region.empty())
		return agent::invalid_input("s3", "no region given");
	auto e = check_endpoint(c.endpoint);
	if (!e)
		return e.err();
	c.endpoint = std::move(*e);
	// perform would send a first attempt even with zero here; raising it to 1 keeps the setting in
	// line with that.
	if (c.max_attempts < 1)
		c.max_attempts = 1;
	std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
	return std::unique_ptr<client>(new client(std::move(c)));
}

void *client::take_handle()
{
	{
		// The handle given back last is taken first, as its connection has had the least time to
		// go stale. The lock ends with this block, so a new handle is made without holding up
		// other threads.
		std::lock_guard g(handles_lock_);
		if (!idle_handles_.empty()) {
			void *h = idle_handles_.back();
			idle_handles_.pop_back();
			return h;
		}
	}
	return curl_easy_init();
}

void client::give_back(void *h)
{
	std::lock_guard g(handles_lock_);
	// A new handle is made only when none is idle, so the list grows no longer than the largest
	// number of requests that ran at once.
	idle_handles_.push_back(h);
}

agent::result<client::response> client::perform(const request &rq)
{
	// This text opens the errors, so it holds the method, bucket and key but neither the query nor
	// the credentials.
	std::string what = std::string(rq.method) + " s3://" + rq.bucket + (rq.key.empty() ? "" : "/" + rq.key);
	std::string url = cfg_.endpoint + "/" + uri_encode(rq.bucket, false);
	if (!rq.key.empty())
		url += "/" + uri_encode(rq.key, true);
	if (!rq.query.empty())
		url += "?" + rq.query;
	std::string sha_header = "x-amz-content-sha256: " + rq.sha256;

	// Each thread has its own generator, seeded separately, so no lock is needed and threads that
	// fail together draw different waits.
	thread_local std::minstd_rand jitter(std::random_device{}());
	const auto start = clock::now();
	std::optional<error> last;
	int tries = 0;
	for (int attempt = 1;; attempt++) {
		CURL *h = static_cast<CURL *>(take_handle());
		if (!h)
			return agent::system_error(what, ENOMEM, "cannot make a curl handle");
		// Reset keeps the handle's open connections for the next request.
		curl_easy_reset(h);
		// Only headers curl signs go here: curl signs every header of this list, also an empty
		// one that only removes a header of its own (such as "Expect:"), which the service then
		// never sees and so computes another signature.
		struct curl_slist *headers = curl_slist_append(nullptr, sha_header.c_str());
		if (rq.if_none_match)
			headers = curl_slist_append(headers, "If-None-Match: *");
		// The upload position and the response are new in each attempt, so a retry sends the body
		// from its first byte and no part of a broken answer is left in front of the next one.
		upload_state up{rq.body, 0};
		response rs;
		char curl_err[CURL_ERROR_SIZE] = "";
		curl_easy_setopt(h, CURLOPT_URL, url.c_str());
		curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
		// Keys with "." or ".." segments are names, not paths to be folded.
		curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
		// Keeps curl from using signals for its timeouts, which would not suit a process with
		// several threads.
		curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_err);
		curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, cfg_.connect_timeout_ms);
		curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, cfg_.low_speed_bytes);
		curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, cfg_.low_speed_seconds);
		curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, cfg_.request_timeout_ms);
		curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
		curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
		curl_easy_setopt(h, CURLOPT_USERNAME, cfg_.access_key.c_str());
		curl_easy_setopt(h, CURLOPT_PASSWORD, cfg_.secret_key.c_str());
		curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
		curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
		curl_easy_setopt(h, CURLOPT_WRITEDATA, &rs.body);
		// NOBODY also tells curl not to wait for a body; the Content-Length of a HEAD announces
		// bytes that never come.
		if (std::strcmp(rq.method, "HEAD") == 0) {
			curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
		} else if (std::strcmp(rq.method, "PUT") == 0) {
			curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
			curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
			curl_easy_setopt(h, CURLOPT_READDATA, &up);
			curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
			curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
			// A known size lets curl send a Content-Length instead of a chunked body.
			curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(rq.body.size()));
		} else if (std::strcmp(rq.method, "GET") != 0) {
			curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method);
		}
		attempts_.fetch_add(1, std::memory_order_relaxed);
		tries++;
		CURLcode rc = curl_easy_perform(h);
		curl_off_t length = 0;
		// Status and length must be read before give_back, because another thread may take the
		// handle and reset it straight afterwards.
		curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rs.status);
		curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
		// Nothing the handle keeps may point at this attempt's locals.
		curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
		curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
		curl_slist_free_all(headers);
		give_back(h);

		bool retry = false;
		// A transfer that broke off counts as a transport failure even if a status line had
		// arrived, so the status is looked at only when curl reports success.
		if (rc != CURLE_OK) {
			int err = transport_errno(rc, &retry);
			std::string why = curl_err[0] ? curl_err : curl_easy_strerror(rc);
			last = agent::system_error(what, err, "cannot reach " + cfg_.endpoint + ": " + why);
		} else if (rs.status == 403) {
			// A 403 ends the request at once, as the same credentials would be refused again. The
			// answer to a HEAD carries no code, so the detail then says "HTTP 403".
			std::string code = service_code(rs.body);
			std::string detail;
			if (code == "RequestTimeTooSkewed")
				detail = "the clock of this machine is too far from the one of " + cfg_.endpoint;
			else if (code == "AccessDenied")
				detail = "access denied by " + cfg_.endpoint + " (AccessDenied)";
			else
				detail = "wrong credentials for " + cfg_.endpoint + " (" +
					 (code.empty() ? std::string("HTTP 403") : code) + ")";
			return error{error_kind::refused, what, EACCES, detail};
		} else if (rs.status >= 500 || rs.status == 429) {
			retry = true;
			std::string code = service_code(rs.body);
			last = error{error_kind::refused, what, EIO,
				     cfg_.endpoint + " answered HTTP " + std::to_string(rs.status) +
					     (code.empty() ? "" : " " + code)};
		} else {
			// curl reports -1 when the answer gave no length; that becomes 0 here.
			rs.length = length > 0 ? uint64_t(length) : 0;
			return rs;
		}

		if (!retry || attempt >= cfg_.max_attempts)
			break;
		// With the default settings the waits before jitter are 100, 200, 400 and 800 ms for
		// attempts 1 to 4. The doubling stops once the maximum is reached, and the min below trims
		// an overshoot such as 3200 to 2000.
		long wait_ms = cfg_.backoff_first_ms;
		for (int i = 1; i < attempt && wait_ms < cfg_.backoff_max_ms; i++)
			wait_ms *= 2;
		wait_ms = std::min(wait_ms, cfg_.backoff_max_ms);
		// Half fixed, half random: clients that failed together do not come back together.
		long sleep_ms = wait_ms / 2 + long(jitter() % uint64_t(wait_ms / 2 + 1));
		auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
		// The coming sleep is counted too: with 9950 ms spent and a sleep of 100, a budget of
		// 10000 is exceeded, and the last error is returned now instead of after a useless wait.
		if (spent + sleep_ms > cfg_.retry_budget_ms)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
	}
	// last is set here: the loop breaks only after a transport error or a 5xx or 429 answer, and
	// both store one.
	if (tries > 1)
		last->detail += " (after " + std::to_string(tries) + " attempts)";
	return *last;
}

status client::create_bucket(const std::string &bucket)
{
	if (!valid_bucket(bucket))
		return agent::invalid_input("create bucket", "\"" + bucket + "\" is no valid bucket name");
	static const std::string empty_sha = sha256_hex({});
	// An empty key addresses the bucket itself. Looking first means that an existing bucket needs
	// no PUT; a 403 comes back from perform as an error.
	request rq{"HEAD", bucket, {}, {}, {}, empty_sha};
	auto r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return {};
	if (r->status != 404)
		return error{error_kind::refused, "HEAD s3://" + bucket, EIO,
			     cfg_.endpoint + " answered HTTP " + std::to_string(r->status)};
	// The rest of the request is reused: the PUT also has an empty body, so the digest still fits.
	rq.method = "PUT";
	r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return {};
	std::string code = service_code(r->body);
	// Another client of ours made it in the meantime.
	if (r->status == 409 && code == "BucketAlreadyOwnedByYou")
		return {};
	return error{error_kind::refused, "PUT s3://" + bucket, r->status == 409 ? EEXIST : EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code)};
}

status client::put(const std::string &bucket, const std::string &key, std::span<const uint8_t> data,
		   const std::string &sha256)
{
	// The limit applies to the key's own bytes, before uri_encode lengthens them.
	if (key.empty() || key.size() > 1024)
		return agent::invalid_input("PUT s3://" + bucket, "a key has 1 to 1024 bytes");
	// A digest from the caller is sent without being compared with data here.
	request rq{"PUT", bucket, key, {}, data, sha256.empty() ? sha256_hex(data) : sha256};
	auto r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return {};
	std::string code = service_code(r->body);
	return error{error_kind::refused, "PUT s3://" + bucket + "/" + key, r->status == 404 ? ENOENT : EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code)};
}

agent::result<bool> client::put_if_absent(const std::string &bucket, const std::string &key,
					  std::span<const uint8_t> data, const std::string &sha256)
{
	const std::string op = "PUT s3://" + bucket + "/" + key;
	if (key.empty() || key.size() > 1024)
		return agent::invalid_input(op, "a key has 1 to 1024 bytes");
	// The final true is if_none_match, which adds the "If-None-Match: *" header; otherwise the
	// request is the same as in put.
	request rq{"PUT", bucket, key, {}, data, sha256.empty() ? sha256_hex(data) : sha256, true};
	auto r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return true;
	if (r->status == 412) {
		// Either another writer's object, or ours: an attempt whose answer was lost stored it and
		// the retry found it. Only the bytes tell.
		auto there = get(bucket, key);
		// If the object was removed between the refused PUT and this read, the caller gets ENOENT
		// rather than false.
		if (!there)
			return there.err();
		return there->size() == data.size() && std::equal(data.begin(), data.end(), there->begin());
	}
	std::string code = service_code(r->body);
	return error{error_kind::refused, op, r->status == 404 ? ENOENT : EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code)};
}

agent::result<std::vector<uint8_t>> client::get(const std::string &bucket, const std::string &key)
{
	// The body of an answer is not known before it comes; what it is checked against is the
	// caller's business (a chunk is named by its digest).
	request rq{"GET", bucket, key, {}, {}, "UNSIGNED-PAYLOAD"};
	auto r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return std::move(r->body);
	std::string code = service_code(r->body);
	return error{error_kind::refused, "GET s3://" + bucket + "/" + key, r->status == 404 ? ENOENT : EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code)};
}

agent::result<object_info> client::head(const std::string &bucket, const std::string &key)
{
	static const std::string empty_sha = sha256_hex({});
	request rq{"HEAD", bucket, key, {}, {}, empty_sha};
	auto r = perform(rq);
	if (!r)
		return r.err();
	if (r->status == 200)
		return object_info{true, r->length};
	if (r->status == 404) {
		// A HEAD has no body to say whether the key or the bucket is missing: ask the bucket.
		request b{"HEAD", bucket, {}, {}, {}, empty_sha};
		// An error from this second request, such as a refusal or a timeout, is returned as it is,
		// so exists is false only when the bucket did not answer 404.
		auto rb = perform(b);
		if (!rb)
			return rb.err();
		if (rb->status == 404)
			return error{error_kind::refused, "HEAD s3://" + bucket + "/" + key, ENOENT,
				     "no bucket " + bucket + " at " + cfg_.endpoint};
		return object_info{false, 0};
	}
	return error{error_kind::refused, "HEAD s3://" + bucket + "/" + key, EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status)};
}

status client::remove(const std::string &bucket, const std::string &key)
{
	static const std::string empty_sha = sha256_hex({});
	request rq{"DELETE", bucket, key, {}, {}, empty_sha};
	auto r = perform(rq);
	if (!r)
		return r.err();
	// A 404 counts as removed, which also covers a delete whose first answer was lost and was then
	// retried. It does not tell a missing key from a missing bucket.
	if (r->status == 204 || r->status == 200 || r->status == 404)
		return {};
	std::string code = service_code(r->body);
	return error{error_kind::refused, "DELETE s3://" + bucket + "/" + key, EIO,
		     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) + (code.empty() ? "" : " " + code)};
}

agent::result<std::vector<listed_object>> client::list(const std::string &bucket, const std::string &prefix)
{
	static const std::string empty_sha = sha256_hex({});
	const std::string op = "LIST s3://" + bucket + "/" + prefix;
	std::vector<listed_object> out;
	std::string token;
	for (;;) {
		// Parameters in the sorted order of the signature's canonical query.
		std::string query;
		// The token parameter goes in front because "continuation-token" sorts before "list-type".
		// Its value is encoded in full, since it may hold '/', '+' or '='.
		if (!token.empty())
			query = "continuation-token=" + uri_encode(token, false) + "&";
		query += "list-type=2&max-keys=1000&prefix=" + uri_encode(prefix, false);
		request rq{"GET", bucket, {}, query, {}, empty_sha};
		auto r = perform(rq);
		if (!r)
			return r.err();
		if (r->status != 200) {
			std::string code = service_code(r->body);
			return error{error_kind::refused, op, r->status == 404 ? ENOENT : EIO,
				     cfg_.endpoint + " answered HTTP " + std::to_string(r->status) +
					     (code.empty() ? "" : " " + code)};
		}
		// This view and those taken from it point into r->body and last only for this round; the
		// names and the token are decoded into strings of their own.
		std::string_view xml = as_text(r->body);
		if (xml.find("<ListBucketResult") == std::string_view::npos)
			return error{error_kind::data, op, EBADMSG, "the answer is no listing"};
		size_t pos = 0;
		// pos moves past one entry at a time, while Key and Size are searched only inside that
		// entry, so a value missing from one object is not borrowed from the next.
		while (auto contents = xml_element(xml, "Contents", &pos)) {
			auto key = xml_first(*contents, "Key");
			auto size = xml_first(*contents, "Size");
			std::optional<std::string> name = key ? xml_decode(*key) : std::nullopt;
			std::optional<uint64_t> n = size ? parse_u64(*size) : std::nullopt;
			// One unreadable entry fails the whole listing, so a caller does not mistake a
			// shortened list for a complete one.
			if (!name || !n)
				return error{error_kind::data, op, EBADMSG, "a listed object has no readable key or size"};
			out.push_back({std::move(*name), *n});
		}
		auto truncated = xml_first(xml, "IsTruncated");
		// An answer without IsTruncated is taken as the last page.
		if (!truncated || *truncated != "true")
			break;
		auto next = xml_first(xml, "NextContinuationToken");
		std::optional<std::string> t = next ? xml_decode(*next) : std::nullopt;
		// The same token again would fetch the same page for ever, and an empty one would start
		// over at the first page, so both end in an error.
		if (!t || t->empty() || *t == token)
			return error{error_kind::data, op, EBADMSG, "a truncated listing has no new continuation token"};
		token = std::move(*t);
	}
	return out;
}

upload_pool::upload_pool(client &c, std::string bucket, unsigned threads, unsigned queue)
	: c_(c), bucket_(std::move(bucket)), max_queued_(queue ? queue : std::max(1u, threads))
{
	// At least one worker must run, or submitted jobs would stay queued and wait would not return.
	// The queue bound above allows for this with its own max, since it is computed before this
	// line.
	threads = std::max(1u, threads);
	for (unsigned i = 0; i < threads; i++)
		workers_.emplace_back([this] { worker(); });
}

upload_pool::~upload_pool()
{
	(void)wait();
	{
		// Changing the flag under the lock keeps a worker from missing it between testing its
		// condition and going to sleep. wait has already run, so the workers find the queue empty
		// and leave.
		std::lock_guard g(lock_);
		stopping_ = true;
	}
	changed_.notify_all();
	for (auto &t : workers_)
		t.join();
}

void upload_pool::submit(std::string key, std::vector<uint8_t> data, std::string sha256)
{
	std::unique_lock g(lock_);
	// A failure also ends the wait, so a submitter blocked on a full queue is released. The object
	// is then dropped without a sign here; the caller learns of it from wait.
	changed_.wait(g, [&] { return queue_.size() < max_queued_ || failed_; });
	if (failed_)
		return;
	queue_.push_back(job{std::move(key), std::move(data), std::move(sha256)});
	// Submitters, workers and wait all sleep on this one condition variable, so waking a single
	// thread could pick one that cannot go on.
	changed_.notify_all();
}

status upload_pool::wait()
{
	std::unique_lock g(lock_);
	// An empty queue is not enough, as jobs already taken may still be uploading; busy_ counts
	// those.
	changed_.wait(g, [&] { return queue_.empty() && busy_ == 0; });
	// failed_ is not cleared, so later calls return the same error and the pool accepts no more
	// objects.
	if (failed_)
		return *failed_;
	return {};
}

void upload_pool::worker()
{
	std::unique_lock g(lock_);
	for (;;) {
		changed_.wait(g, [&] { return stopping_ || !queue_.empty(); });
		// The wait ends with an empty queue only when stopping_ is set. Jobs still queued at that
		// point are worked off before the thread leaves.
		if (queue_.empty())
			return;
		job j = std::move(queue_.front());
		queue_.pop_front();
		// Counted under the same lock as the pop, so wait cannot see an empty queue and no busy
		// worker while this job is in hand.
		busy_++;
		// The upload runs without the lock; holding it would let only one worker send at a time
		// and block submit as well.
		g.unlock();
		status s = c_.put(bucket_, j.key, j.data, j.sha256);
		// Frees the object's bytes before the worker reports itself idle, so finished data does
		// not linger while it waits for the next job.
		j = job{};
		g.lock();
		busy_--;
		// Only the first error is kept. Clearing the queue drops the waiting jobs, while uploads
		// already under way in other workers run to their end.
		if (!s && !failed_) {
			failed_ = s.err();
			queue_.clear();
		}
		changed_.notify_all();
	}
}

} // namespace s3
