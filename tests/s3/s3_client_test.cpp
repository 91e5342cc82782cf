// The S3 client against a real gateway (the cluster scripts/test.sh starts and names in AWS_*), and
// its parsing of locations and listings without one.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "backup/s3/s3_client.h"
#include "tests/support/shell.h"

namespace {

// Checks what callers of the S3 client can count on: bytes and names that come back unchanged, the
// errno and kind of each failure tried, and how many requests were sent. Tests on the s3_cluster
// fixture get a new client and a new bucket each; the others need no cluster, and those that send
// requests aim them at a dead_port. Tests with an unreachable endpoint pass their options through
// quick(), and some assertions rely on its three attempts. Request counts come from attempts(),
// read on a new client or as the difference around one call.
std::string random_suffix()
{
	// Seeded once per process and then advanced by each call, so two suffixes drawn in one test
	// differ in practice. Seeding from a constant would repeat bucket names across runs and meet
	// the leftovers of earlier ones.
	static std::mt19937_64 rng(std::random_device{}());
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	std::string s;
	for (int i = 0; i < 10; i++)
		s += alphabet[rng() % 36];
	return s;
}

// The same n and seed give the same bytes, so a test can build the expected content again after a
// download instead of keeping it.
std::vector<uint8_t> pattern(size_t n, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = uint8_t(rng());
	return v;
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A loopback port with a socket bound to it: listening (connections complete but are never
// answered) or not (connections are refused). The port stays taken while the object lives.
struct dead_port {
	int fd = -1;
	int port = 0;
	explicit dead_port(bool listening)
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		// Zeroed, so sin_port is 0 and the kernel picks a free port at bind; getsockname then
		// reads back which one it chose.
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		port = ntohs(a.sin_port);
		if (listening)
			listen(fd, 16);
	}
	~dead_port() { close(fd); }
	std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Options that keep failing requests short: these tests wait for every retry.
s3::config quick(s3::config c)
{
	c.connect_timeout_ms = 2000;
	// This bounds a test against a silent port: three attempts of 1500 ms take about 4.5 s, plus
	// the short waits between them.
	c.request_timeout_ms = 1500;
	c.low_speed_seconds = 1;
	// The tests of an unreachable port and of the stopped gateway assert exactly three attempts,
	// so a change here must be made there too.
	c.max_attempts = 3;
	c.backoff_first_ms = 20;
	c.backoff_max_ms = 100;
	return c;
}

class s3_cluster : public testing::Test {
protected:
	void SetUp() override
	{
		auto c = s3::config_from_env();
		// A skip in SetUp returns at once and the test body does not run, so cl stays null without
		// harm when no cluster is configured.
		if (!c)
			GTEST_SKIP() << "s3 tests skipped: " << c.message()
				     << " (scripts/test.sh starts a cluster with scripts/ceph-dev.sh)";
		cfg = *c;
		auto made = s3::client::make(cfg);
		ASSERT_TRUE(made) << made.message();
		cl = std::move(*made);
		// A name of its own per test lets tests list the whole bucket and expect only their own
		// keys.
		bucket = "tav-test-" + random_suffix();
		auto made_bucket = cl->create_bucket(bucket);
		ASSERT_TRUE(made_bucket) << made_bucket.message();
	}

	std::unique_ptr<s3::client> client_with(s3::config c)
	{
		// A failure is recorded with EXPECT because ASSERT cannot be used in a function that
		// returns a value. The caller gets null then and has to assert on the pointer before using
		// it.
		auto made = s3::client::make(std::move(c));
		EXPECT_TRUE(made) << made.message();
		return made ? std::move(*made) : nullptr;
	}

	s3::config cfg;
	std::unique_ptr<s3::client> cl;
	std::string bucket;
};

TEST(S3Location, ParsesBucketAndPrefix)
{
	struct row {
		const char *url;
		const char *bucket; // null: refused
		const char *prefix;
	} rows[] = {
		{"s3://backups", "backups", ""},
		{"s3://backups/", "backups", ""},
		{"s3://backups/fleet", "backups", "fleet/"},
		{"s3://backups/fleet/a/", "backups", "fleet/a/"},
		{"s3://my.bucket-1/x y", "my.bucket-1", "x y/"},
		{"s3://ab", nullptr, nullptr},                  // too short
		{"s3://Backups", nullptr, nullptr},             // upper case
		{"s3://-backups", nullptr, nullptr},            // starts with '-'
		{"s3://back..ups", nullptr, nullptr},           // ".."
		{"s3://192.168.1.10", nullptr, nullptr},        // an address
		{"s3://backups/../other", nullptr, nullptr},    // climbs out
		{"s3://backups/a/./b", nullptr, nullptr},       // "." segment
		{"s3://backups/a//b", nullptr, nullptr},        // empty segment
		{"s3://backups/a/..", nullptr, nullptr},        // ".." at the end
		{"s3://backups/a\nb", nullptr, nullptr},        // control character
		{"http://backups/a", nullptr, nullptr},         // not s3://
		{"s3:///a", nullptr, nullptr},                  // no bucket
	};
	for (const auto &r : rows) {
		auto loc = s3::parse_url(r.url);
		if (!r.bucket) {
			EXPECT_FALSE(loc) << r.url;
			if (!loc) {
				// The kind is read only once the result is known to be an error, so a URL wrongly
				// accepted is reported by the line above and the loop goes on to the next row.
				EXPECT_EQ(loc.err().kind, agent::error_kind::invalid) << r.url;
			}
			continue;
		}
		ASSERT_TRUE(loc) << r.url << ": " << loc.message();
		EXPECT_EQ(loc->bucket, r.bucket) << r.url;
		EXPECT_EQ(loc->prefix, r.prefix) << r.url;
	}
}

TEST(S3Xml, DecodesEntities)
{
	// Numeric references are expected as UTF-8: code point 0xFC becomes the two bytes C3 BC, and
	// 0x1F600 becomes four bytes. Zero, the surrogate 0xD800 and 0x110000, one past the last code
	// point, are refused, as is a bare or unterminated ampersand.
	struct row {
		const char *in;
		const char *out; // null: refused
	} rows[] = {
		{"plain/key", "plain/key"},
		{"a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\"e'f"},
		{"&amp;amp;", "&amp;"}, // decoded once only
		{"&#65;&#x42;&#x63;", "ABc"},
		{"&#xfc;", "\xc3\xbc"},
		{"&#x20AC;", "\xe2\x82\xac"},
		{"&#x1F600;", "\xf0\x9f\x98\x80"},
		{"&nbsp;", nullptr},
		{"a & b", nullptr},
		{"&#;", nullptr},
		{"&#0;", nullptr},
		{"&#xD800;", nullptr},
		{"&#x110000;", nullptr},
		{"&amp", nullptr},
	};
	for (const auto &r : rows) {
		auto d = s3::xml_decode(r.in);
		if (!r.out) {
			EXPECT_FALSE(d) << r.in;
			continue;
		}
		ASSERT_TRUE(d) << r.in;
		EXPECT_EQ(*d, r.out) << r.in;
	}
}

TEST(S3Config, RefusesMalformedEndpoints)
{
	// In turn: no scheme, a scheme other than http, no host, a path after the host, and user
	// information before it.
	for (const char *e : {"127.0.0.1:8000", "ftp://host", "http://", "http://host/path", "http://user@host"}) {
		s3::config c{e, "r", "ak", "sk"};
		EXPECT_FALSE(s3::client::make(c)) << e;
	}
	// A single trailing slash is accepted and dropped, so endpoint() can be compared with, and
	// joined to, a path without doubling the slash.
	s3::config c{"http://127.0.0.1:8000/", "r", "ak", "sk"};
	auto made = s3::client::make(c);
	ASSERT_TRUE(made) << made.message();
	EXPECT_EQ((*made)->endpoint(), "http://127.0.0.1:8000");
}

TEST(S3Config, MessagesNeverShowTheSecret)
{
	const std::string secret = "not-a-real-secret-0123456789";
	// Nothing listens on this port, so the get fails with a message built from the configured
	// client, which is where a secret could slip in.
	dead_port port(false);
	auto made = s3::client::make(quick({port.endpoint(), "us-east-1", "AKEXAMPLE", secret}));
	ASSERT_TRUE(made) << made.message();
	auto r = (*made)->get("some-bucket", "k");
	ASSERT_FALSE(r);
	EXPECT_EQ(r.message().find(secret), std::string::npos) << r.message();
}

TEST_F(s3_cluster, ObjectsRoundTrip)
{
	struct row {
		std::string key;
		std::vector<uint8_t> data;
	} rows[] = {
		{"p/small", bytes("a small object")},
		{"p/empty", {}},
		{"p/four-mib", pattern(4 << 20, 1)},
		// Characters that need URL encoding, XML escaping in a listing, and dot segments that
		// must stay part of the name.
		{"p/a b+c&d<e>'\"\xc3\xbc%20/./../x", bytes("odd key")},
	};
	// Everything is stored before anything is read, so a key that was normalised onto another one
	// would show up as wrong content or a missing entry in the listing.
	for (const auto &r : rows)
		ASSERT_TRUE(cl->put(bucket, r.key, r.data)) << r.key;
	for (const auto &r : rows) {
		auto got = cl->get(bucket, r.key);
		ASSERT_TRUE(got) << got.message();
		// Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not the
		// contents of a 4 MiB vector.
		EXPECT_TRUE(*got == r.data) << r.key << ": " << got->size() << " bytes back of " << r.data.size();
		auto info = cl->head(bucket, r.key);
		ASSERT_TRUE(info) << info.message();
		EXPECT_TRUE(info->exists) << r.key;
		EXPECT_EQ(info->size, r.data.size()) << r.key;
	}
	auto listed = cl->list(bucket, "p/");
	ASSERT_TRUE(listed) << listed.message();
	// Sets of key and size make the comparison independent of listing order, and a key that is
	// decoded wrongly fails it even though get and head worked.
	std::set<std::pair<std::string, uint64_t>> want, got;
	for (const auto &r : rows)
		want.insert({r.key, r.data.size()});
	for (const auto &o : *listed)
		got.insert({o.key, o.size});
	EXPECT_EQ(got, want);

	// Replacing an object.
	ASSERT_TRUE(cl->put(bucket, "p/small", bytes("replaced")));
	auto again = cl->get(bucket, "p/small");
	ASSERT_TRUE(again);
	EXPECT_TRUE(*again == bytes("replaced"));
}

TEST_F(s3_cluster, ABodyThatDoesNotMatchItsDigestIsRefused)
{
	auto data = bytes("the body");
	// The last argument is the digest to declare for the body; here it belongs to different bytes.
	// The put must fail as refused, and the key must not exist afterwards.
	auto r = cl->put(bucket, "k", data, s3::sha256_hex(bytes("another body")));
	ASSERT_FALSE(r);
	EXPECT_EQ(r.err().kind, agent::error_kind::refused) << r.message();
	EXPECT_FALSE(cl->head(bucket, "k")->exists);
}

TEST_F(s3_cluster, MissingKeysAndDeletes)
{
	// A missing key is an answer for head, which succeeds with exists false, but an error for get,
	// which fails with ENOENT. With a missing bucket, as below, head fails too, so the two cases
	// stay distinct.
	auto none = cl->head(bucket, "missing");
	ASSERT_TRUE(none) << none.message();
	EXPECT_FALSE(none->exists);
	auto g = cl->get(bucket, "missing");
	ASSERT_FALSE(g);
	EXPECT_EQ(g.err().err, ENOENT) << g.message();

	auto nb = cl->head("tav-no-such-" + random_suffix(), "k");
	ASSERT_FALSE(nb);
	EXPECT_EQ(nb.err().err, ENOENT) << nb.message();

	ASSERT_TRUE(cl->put(bucket, "gone", bytes("x")));
	ASSERT_TRUE(cl->remove(bucket, "gone"));
	EXPECT_FALSE(cl->head(bucket, "gone")->exists);
	EXPECT_TRUE(cl->remove(bucket, "gone")) << "removing a missing key succeeds";
	auto listed = cl->list(bucket, "");
	ASSERT_TRUE(listed);
	EXPECT_TRUE(listed->empty());
}

TEST_F(s3_cluster, BucketCreationIsIdempotent)
{
	const std::string b = "tav-made-" + random_suffix();
	// Listing first proves that the bucket is absent, so the first create_bucket really makes it
	// and the second really meets an existing one.
	auto before = cl->list(b, "");
	ASSERT_FALSE(before);
	EXPECT_EQ(before.err().err, ENOENT) << before.message();
	ASSERT_TRUE(cl->create_bucket(b));
	ASSERT_TRUE(cl->create_bucket(b)) << "a second creation of our own bucket succeeds";
	ASSERT_TRUE(cl->put(b, "k", bytes("v")));
	EXPECT_TRUE(cl->head(b, "k")->exists);
	EXPECT_FALSE(cl->create_bucket("Not_A_Bucket"));
}

TEST_F(s3_cluster, ListingFollowsContinuation)
{
	// More keys than one page of a listing holds, uploaded through the pool.
	const int n = 1100;
	std::set<std::string> want;
	{
		s3::upload_pool pool(*cl, bucket);
		for (int i = 0; i < n; i++) {
			// 7919 shares no factor with 100000, so all 1100 keys differ, and they are not
			// submitted in sorted order: i = 12 gives 95028 and i = 13 gives 2947. The trailing
			// ampersand has to be escaped in the listing's XML on both pages.
			std::string key = "many/" + std::to_string(i * 7919 % 100000) + "&";
			want.insert(key);
			pool.submit(key, bytes(key));
		}
		auto st = pool.wait();
		ASSERT_TRUE(st) << st.message();
	}
	ASSERT_TRUE(cl->put(bucket, "other/x", bytes("x")));
	// Taken after the uploads, which count as attempts as well. A page holds at most 1000 keys, so
	// 1100 keys need one request for 1000 and one for the remaining 100.
	uint64_t before = cl->attempts();
	auto listed = cl->list(bucket, "many/");
	ASSERT_TRUE(listed) << listed.message();
	EXPECT_EQ(cl->attempts() - before, 2u) << "two pages";
	std::vector<std::string> keys;
	for (const auto &o : *listed)
		keys.push_back(o.key);
	EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
	EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
	// The set comparison above hides duplicates; the plain count catches a key repeated where one
	// page ends and the next begins.
	EXPECT_EQ(keys.size(), want.size()) << "no key listed twice";
}

TEST_F(s3_cluster, WrongCredentialsFailOnceWithAClearError)
{
	struct row {
		const char *what;
		bool wrong_key_id;
	} rows[] = {{"wrong secret", false}, {"unknown access key", true}};
	for (const auto &r : rows) {
		s3::config bad = cfg;
		if (r.wrong_key_id)
			bad.access_key = "AKNOSUCHKEY000000000";
		else
			bad.secret_key = std::string(bad.secret_key.size(), 'x');
		// A new client for each row starts its attempt count at zero, which the exact and upper
		// bounds below depend on.
		auto c = client_with(bad);
		ASSERT_TRUE(c);
		auto p = c->put(bucket, "k", bytes("v"));
		ASSERT_FALSE(p) << r.what;
		EXPECT_EQ(p.err().err, EACCES) << p.message();
		EXPECT_NE(p.message().find("wrong credentials for " + cfg.endpoint), std::string::npos) << p.message();
		EXPECT_EQ(c->attempts(), 1u) << r.what << ": never retried";

		// A pool stops at the first refusal instead of sending every queued upload.
		s3::upload_pool pool(*c, bucket, 4);
		for (int i = 0; i < 50; i++)
			pool.submit("k" + std::to_string(i), bytes("v"));
		auto st = pool.wait();
		ASSERT_FALSE(st);
		EXPECT_EQ(st.err().err, EACCES) << st.message();
		// One attempt is the put above; the pool, created with 4, may add 4 in flight and 4
		// queued. That allows 9, where sending everything would make 51.
		EXPECT_LE(c->attempts(), 1u + 4u + 4u) << r.what << ": at most what was in flight or queued";
	}
}

TEST(S3Unreachable, FailsAfterBoundedAttempts)
{
	struct row {
		const char *what;
		bool listening; // accepted by the kernel but never answered: the request times out
		int err;
	} rows[] = {{"refused", false, ECONNREFUSED}, {"silent", true, ETIMEDOUT}};
	for (const auto &r : rows) {
		// Made anew for each row and alive until the row ends, so no other process can take the
		// port and answer the requests.
		dead_port port(r.listening);
		auto made = s3::client::make(quick({port.endpoint(), "us-east-1", "AK", "SK"}));
		ASSERT_TRUE(made) << made.message();
		auto &c = **made;
		auto p = c.put("some-bucket", "k", bytes("v"));
		ASSERT_FALSE(p) << r.what;
		EXPECT_EQ(p.err().err, r.err) << r.what << ": " << p.message();
		EXPECT_NE(p.message().find("cannot reach " + port.endpoint()), std::string::npos) << p.message();
		EXPECT_EQ(c.attempts(), 3u) << r.what << ": the configured attempts, no more";
	}
}

TEST(S3Unreachable, RetryBudgetEndsRetriesEarly)
{
	dead_port port(false);
	s3::config c = quick({port.endpoint(), "us-east-1", "AK", "SK"});
	c.max_attempts = 1000;
	c.backoff_first_ms = 50;
	c.backoff_max_ms = 50;
	c.retry_budget_ms = 300; // room for a handful of 25..50 ms waits, far fewer than 1000
	auto made = s3::client::make(c);
	ASSERT_TRUE(made);
	ASSERT_FALSE((*made)->get("some-bucket", "k"));
	EXPECT_GE((*made)->attempts(), 2u);
	// Waits of 25 ms fill the 300 ms budget after 12, which makes 13 attempts; the bound leaves
	// one spare. At least two attempts show that the budget still allowed a retry.
	EXPECT_LE((*made)->attempts(), 14u);
}

// A gateway of its own, so stopping it disturbs no other test.
TEST_F(s3_cluster, GatewayStoppedMidwayThenRestarted)
{
	const char *dir = std::getenv("TAV_CEPH_DIR");
	if (!dir)
		GTEST_SKIP() << "s3 tests skipped: TAV_CEPH_DIR not set (this test stops a gateway of the cluster "
				"scripts/ceph-dev.sh started)";
	const std::string name = "t" + random_suffix();
	const std::string script = std::string(TAV_CEPH_DEV) + " gateway ";
	// The directory is in single quotes so that the shell passes a path with spaces as one
	// argument.
	const std::string where = " " + name + " '" + dir + "'";
	std::string out;
	ASSERT_EQ(test_shell::sh(script + "start" + where, &out), 0) << out;
	const std::string tag = "export AWS_ENDPOINT_URL=";
	size_t at = out.find(tag);
	ASSERT_NE(at, std::string::npos) << out;
	s3::config gw = quick(cfg);
	// Cuts from the end of the tag to the end of its line. With the 24-character tag at 0 and the
	// newline at 45, the length is 45 - 0 - 24 = 21. Without a newline the count is huge and
	// substr takes the rest of the output.
	gw.endpoint = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
	auto c = client_with(gw);
	ASSERT_TRUE(c);
	// The bucket was created through the main gateway; this works because both gateways serve the
	// same cluster.
	ASSERT_TRUE(c->put(bucket, "before", pattern(1 << 20, 2)));

	ASSERT_EQ(test_shell::sh(script + "stop" + where, &out), 0) << out;
	// The earlier put has been counted already, so only the difference shows the attempts of the
	// upload that fails.
	uint64_t before = c->attempts();
	auto p = c->put(bucket, "during", pattern(1 << 20, 3));
	ASSERT_FALSE(p);
	EXPECT_EQ(p.err().kind, agent::error_kind::system) << p.message();
	EXPECT_EQ(c->attempts() - before, 3u) << p.message();

	ASSERT_EQ(test_shell::sh(script + "start" + where, &out), 0) << out;
	// The same client is used again without reading a new endpoint, so the restarted gateway has
	// to come back at its old address, and the failures before must not have left the client
	// unusable.
	ASSERT_TRUE(c->put(bucket, "after", pattern(1 << 20, 4)));
	auto g = c->get(bucket, "before");
	ASSERT_TRUE(g) << g.message();
	EXPECT_TRUE(*g == pattern(1 << 20, 2));
	EXPECT_FALSE(c->head(bucket, "during")->exists);
	EXPECT_EQ(test_shell::sh(script + "stop" + where, &out), 0) << out;
}

} // namespace
