// An S3 client over libcurl: the object operations a chunk store needs, against any service that
// speaks the protocol (path-style URLs, requests signed by curl's own Signature Version 4).
//
// Failures come back as agent::result errors whose message() is one line for a user; it names the
// endpoint, bucket and key, never a credential. The errno of an error says what kind of failure it
// was, so callers can tell them apart without parsing text:
//   ENOENT        no such key or bucket (GET, and a HEAD of a missing bucket)
//   EACCES        the service refused the credentials or the request's signature ("wrong credentials
//                 for ENDPOINT ..."); never retried
//   ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT, ECONNRESET   the endpoint could not be reached or stopped
//                 answering, still so after the retries
//   EIO           the service kept failing (5xx, 429) through the retries, or answered otherwise
//   EBADMSG       the service's answer could not be read (a malformed listing)
//   EINVAL        the client refused its input before sending anything (kind invalid)
// Errors of the service carry kind refused, transport errors kind system, a malformed answer data.
//
// Every request is bounded: connecting by connect_timeout_ms, a transfer that moves fewer than
// low_speed_bytes per second for low_speed_seconds is abandoned, and no attempt lasts longer than
// request_timeout_ms. A failed attempt (connection error, timeout, 5xx, 429) is tried again after an
// exponential backoff with jitter, at most max_attempts attempts in all and no new attempt once
// retry_budget_ms have passed since the first, so a request fails within about retry_budget_ms plus
// one attempt's bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/error.h"

namespace s3 {

struct config {
	std::string endpoint; // "http://HOST[:PORT]" or "https://...", no path
	std::string region;
	std::string access_key;
	std::string secret_key;

	long connect_timeout_ms = 3000;
	long low_speed_bytes = 1024;
	long low_speed_seconds = 15;
	long request_timeout_ms = 300000;
	int max_attempts = 5;
	long backoff_first_ms = 100; // the first retry waits about this long, each later one twice as long
	long backoff_max_ms = 2000;  // no single wait is longer
	long retry_budget_ms = 10000;
};

// The given configuration with every empty field taken from the environment: AWS_ENDPOINT_URL,
// AWS_REGION (else AWS_DEFAULT_REGION, else "us-east-1"), AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY.
// An error (kind invalid) names the first setting still missing, or a malformed endpoint.
agent::result<config> config_from_env(config given = {});

// A location "s3://BUCKET[/PREFIX]". The bucket follows the service's naming rules (3 to 63
// characters of lower-case letters, digits, '.' and '-', starting and ending with a letter or a
// digit, no "..", not an IPv4 address). The prefix has no empty, "." or ".." segment and no control
// character; it is empty or ends with '/', so keys under it are prefix + name.
struct location {
	std::string bucket;
	std::string prefix;
};
agent::result<location> parse_url(std::string_view url);

// Lower-case hex SHA-256 of data, the form x-amz-content-sha256 takes.
std::string sha256_hex(std::span<const uint8_t> data);

// The text of an XML element with its entities (&amp; &lt; &gt; &quot; &apos; &#N; &#xH;) replaced,
// as listings write keys; nullopt for an unknown or malformed entity.
std::optional<std::string> xml_decode(std::string_view text);

struct object_info {
	bool exists = false;
	uint64_t size = 0; // when exists
};

struct listed_object {
	std::string key;
	uint64_t size = 0;
};

// Safe to use from any number of threads at once. Requests reuse idle curl handles, and with them
// their open connections (keep-alive), so a thread that makes request after request keeps its
// connection.
class client {
public:
	// Checks the configuration (endpoint form, credentials present); sends nothing.
	static agent::result<std::unique_ptr<client>> make(config c);
	~client();
	client(const client &) = delete;
	client &operator=(const client &) = delete;

	const std::string &endpoint() const { return cfg_.endpoint; }

	// Makes the bucket unless it exists and is ours already.
	agent::status create_bucket(const std::string &bucket);
	// Stores data under key, replacing what was there. sha256 is the data's sha256_hex when the
	// caller has it (empty: computed here); the service checks the body against it.
	agent::status put(const std::string &bucket, const std::string &key, std::span<const uint8_t> data,
			  const std::string &sha256 = {});
	// Stores data under key unless an object is there: true when stored, false when the key held
	// another object (left as it was). The service is asked not to replace one (If-None-Match: *),
	// which makes the check and the write one step where it honours that; a service that ignores
	// the condition replaces the object, so callers that cannot allow that check with head first
	// and keep the window between the two small. A retried attempt that finds its own earlier
	// attempt's object (the same bytes) counts as stored.
	agent::result<bool> put_if_absent(const std::string &bucket, const std::string &key,
					  std::span<const uint8_t> data, const std::string &sha256 = {});
	agent::result<std::vector<uint8_t>> get(const std::string &bucket, const std::string &key);
	// exists false for a missing key; a missing bucket is an error (ENOENT).
	agent::result<object_info> head(const std::string &bucket, const std::string &key);
	// Removing a missing key succeeds.
	agent::status remove(const std::string &bucket, const std::string &key);
	// Every object whose key starts with prefix, in the service's (byte) order, through as many
	// listing pages as it takes.
	agent::result<std::vector<listed_object>> list(const std::string &bucket, const std::string &prefix);

	// Attempts sent to the service since make (each retry counts), for tests and figures.
	uint64_t attempts() const { return attempts_.load(std::memory_order_relaxed); }

	struct request;
	struct response;

private:
	explicit client(config c);
	agent::result<response> perform(const request &rq);
	void *take_handle();
	void give_back(void *h);

	config cfg_;
	std::string sigv4_;
	std::atomic<uint64_t> attempts_{0};
	std::mutex handles_lock_;
	std::vector<void *> idle_handles_; // CURL *, under handles_lock_
};

// A bounded pool of uploads: `threads` workers, each with its own connection, put the objects handed
// to submit, which blocks while `queue` of them wait, so memory stays within (threads + queue)
// objects. After a failure the objects still waiting are dropped (their backup fails anyway) and
// further submits return at once. wait() returns when every object submitted so far is stored or
// dropped, with the first error. Submit and wait from one thread; the destructor waits too.
class upload_pool {
public:
	// The default suits one gateway: each upload of a chunk spends most of its time waiting for
	// the gateway's write to its store, so a handful in flight hide that latency, and more add
	// memory and gateway load for little throughput.
	static constexpr unsigned default_threads = 8;

	upload_pool(client &c, std::string bucket, unsigned threads = default_threads, unsigned queue = 0);
	~upload_pool();
	upload_pool(const upload_pool &) = delete;
	upload_pool &operator=(const upload_pool &) = delete;

	void submit(std::string key, std::vector<uint8_t> data, std::string sha256 = {});
	agent::status wait();

private:
	struct job {
		std::string key;
		std::vector<uint8_t> data;
		std::string sha256;
	};
	void worker();

	client &c_;
	std::string bucket_;
	size_t max_queued_;
	std::mutex lock_;
	std::condition_variable changed_;
	std::deque<job> queue_;     // under lock_
	unsigned busy_ = 0;         // jobs taken and not finished, under lock_
	bool stopping_ = false;     // under lock_
	std::optional<agent::error> failed_; // first failure, under lock_
	std::vector<std::thread> workers_;
};

} // namespace s3
