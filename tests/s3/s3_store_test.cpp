// The chunk store on S3 against the real gateway: objects as keys under the prefix, backups that
// keep several uploads in flight and store an index only after its chunks, the lockless prune
// racing two backups, retention with two writers, and the faults of an object store (a gateway
// stopped mid-backup, requests that time out, chunks damaged behind the store's back, wrong
// credentials).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "backup/repository.h"
#include "backup/s3/s3_store.h"
#include "tests/backup/store_fixture.h"
#include "tests/support/shell.h"

using namespace backup;
using namespace store_test;

namespace {

const uint32_t CHUNK = 64 << 10;
const uint64_t HOUR = 3600ull * 1000000000;
const uint64_t EPOCH_2026 = 1767225600ull * 1000000000;

std::string random_suffix()
{
	static std::mutex m;
	static std::mt19937_64 rng(std::random_device{}());
	std::lock_guard<std::mutex> g(m);
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	std::string s;
	for (int i = 0; i < 10; i++)
		s += alphabet[rng() % 36];
	return s;
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Keeps failing requests short: the fault tests wait for every retry.
s3::config quick(s3::config c)
{
	c.connect_timeout_ms = 1000;
	c.request_timeout_ms = 2000;
	c.low_speed_seconds = 1;
	c.max_attempts = 3;
	c.backoff_first_ms = 20;
	c.backoff_max_ms = 100;
	c.retry_budget_ms = 1000;
	return c;
}

// A store that passes every call to another and watches the chunk puts: how many overlap, and
// whether an index is put while a chunk put is still under way. With barrier set, a chunk put
// waits (up to a bound that only a writer that never overlaps its puts reaches) until that many
// are in flight, so overlapping puts pass at once and serial ones are seen to be serial.
class watching_store : public object_store {
public:
	explicit watching_store(std::shared_ptr<object_store> s, unsigned barrier = 0) : s_(std::move(s)), barrier_(barrier) {}
	const std::string &where() const override { return s_->where(); }
	status put(std::string_view name, std::span<const uint8_t> data) override
	{
		const bool chunk = name.rfind("chunks/", 0) == 0;
		if (chunk) {
			std::unique_lock<std::mutex> g(m_);
			chunk_puts++;
			in_flight_++;
			max_in_flight = std::max(max_in_flight, in_flight_);
			cv_.notify_all();
			if (barrier_ && !passed_) {
				cv_.wait_for(g, std::chrono::seconds(10), [&] { return passed_ || in_flight_ >= barrier_; });
				passed_ = true; // once: a serial writer waits only the one bound
			}
		}
		status st = s_->put(name, data);
		if (chunk) {
			std::lock_guard<std::mutex> g(m_);
			in_flight_--;
		}
		return st;
	}
	result<bool> put_if_absent(std::string_view name, std::span<const uint8_t> data) override
	{
		if (name.rfind("points/", 0) == 0) {
			std::lock_guard<std::mutex> g(m_);
			if (in_flight_)
				index_before_chunks = true;
		}
		return s_->put_if_absent(name, data);
	}
	result<std::vector<uint8_t>> get(std::string_view name) override { return s_->get(name); }
	result<bool> exists(std::string_view name) override { return s_->exists(name); }
	result<std::vector<std::string>> list(std::string_view prefix) override { return s_->list(prefix); }
	status remove(std::string_view name) override { return s_->remove(name); }
	bool has_locks() const override { return s_->has_locks(); }
	result<std::unique_ptr<store_lock>> lock(lock_mode m, bool w) override { return s_->lock(m, w); }
	unsigned concurrency() const override { return s_->concurrency(); }

	// Under m_ while the store is in use; read after.
	unsigned chunk_puts = 0, max_in_flight = 0;
	bool index_before_chunks = false;

private:
	std::shared_ptr<object_store> s_;
	unsigned barrier_;
	std::mutex m_;
	std::condition_variable cv_;
	unsigned in_flight_ = 0;
	bool passed_ = false;
};

// A clock the test moves; a backup's wait moves it too. Shared by every writer of a test, as
// machines whose clocks agree.
struct fake_clock {
	std::atomic<uint64_t> t{EPOCH_2026};
	repo_options options()
	{
		repo_options o;
		o.now_ns = [this] { return t.load(); };
		o.sleep_until = [this](uint64_t until) {
			uint64_t cur = t.load();
			while (cur < until && !t.compare_exchange_weak(cur, until)) {
			}
		};
		o.grace_ns = HOUR;
		o.margin_ns = 60ull * 1000000000;
		o.marker_expiry_ns = 1000 * HOUR;
		return o;
	}
};

class s3_store_test : public testing::Test {
protected:
	void SetUp() override
	{
		auto c = s3::config_from_env();
		if (!c)
			GTEST_SKIP() << "s3 tests skipped: " << c.message()
				     << " (scripts/test.sh starts a cluster with scripts/ceph-dev.sh)";
		cfg = *c;
		bucket = "tav-store-" + random_suffix();
		url = "s3://" + bucket + "/fleet/one";
		auto raw_client = s3::client::make(cfg);
		ASSERT_TRUE(raw_client) << raw_client.message();
		raw = std::move(*raw_client);
	}

	// A store of its own (its own client, as another machine would have) on url.
	std::shared_ptr<object_store> open(const std::string &where, s3::config c, bool create = true)
	{
		s3_store_options o;
		o.client = std::move(c);
		o.create = create;
		auto s = open_s3_store(where, o);
		EXPECT_TRUE(s.ok()) << s.message();
		return s.ok() ? *s : nullptr;
	}
	std::shared_ptr<object_store> open() { return open(url, cfg); }

	// The chunk objects of the repository at url, by the service's own listing.
	std::set<std::string> chunk_keys()
	{
		std::set<std::string> out;
		auto l = raw->list(bucket, "fleet/one/chunks/");
		EXPECT_TRUE(l) << l.message();
		if (l)
			for (auto &o : *l)
				out.insert(o.key.substr(std::string("fleet/one/").size()));
		return out;
	}

	std::vector<uint8_t> restored_of(repository &r, const point_index &p)
	{
		return restored(r, p, scratch_.dir);
	}

	s3::config cfg;
	std::unique_ptr<s3::client> raw;
	std::string bucket, url;
	scratch scratch_;
};

TEST_F(s3_store_test, ObjectsAreKeysUnderThePrefix)
{
	auto s = open(); // the bucket does not exist yet: the store makes it
	ASSERT_TRUE(s);
	EXPECT_EQ(s->where(), url);
	EXPECT_FALSE(s->has_locks());
	EXPECT_FALSE(s->lock(lock_mode::shared, false).ok());
	ASSERT_TRUE(s->put("points/a", bytes("A")).ok());
	ASSERT_TRUE(raw->head(bucket, "fleet/one/points/a")->exists) << "object NAME is key PREFIX/NAME";
	auto g = s->get("points/a");
	ASSERT_TRUE(g.ok()) << g.message();
	EXPECT_EQ(*g, bytes("A"));
	auto none = s->get("points/none");
	EXPECT_TRUE(is_absent(none)) << none.message();
	EXPECT_FALSE(*s->exists("points/none"));

	// put_if_absent: written once, then refused, and the object stays.
	auto w = s->put_if_absent("config", bytes("first"));
	ASSERT_TRUE(w.ok()) << w.message();
	EXPECT_TRUE(*w);
	w = s->put_if_absent("config", bytes("second"));
	ASSERT_TRUE(w.ok());
	EXPECT_FALSE(*w);
	EXPECT_EQ(*s->get("config"), bytes("first"));
	// The service itself refuses the replacement (no HEAD before): the condition is honoured, and
	// an attempt that finds its own bytes there counts as written.
	auto c1 = raw->put_if_absent(bucket, "fleet/one/config", bytes("third"));
	ASSERT_TRUE(c1) << c1.message();
	EXPECT_FALSE(*c1);
	auto c2 = raw->put_if_absent(bucket, "fleet/one/config", bytes("first"));
	ASSERT_TRUE(c2) << c2.message();
	EXPECT_TRUE(*c2);
	EXPECT_EQ(*s->get("config"), bytes("first"));

	// Listing: by prefix, across listing pages, without the key prefix, without keys of other
	// prefixes and without keys that are no object names.
	std::set<std::string> want;
	{
		s3::upload_pool pool(*raw, bucket);
		for (int i = 0; i < 1010; i++) {
			std::string name = "chunks/" + std::to_string(100000 + i * 7919 % 100000);
			want.insert(name);
			pool.submit("fleet/one/" + name, bytes("c"));
		}
		ASSERT_TRUE(pool.wait());
	}
	ASSERT_TRUE(raw->put(bucket, "fleet/one/chunks/.hidden", bytes("x")));
	ASSERT_TRUE(raw->put(bucket, "fleet/one/chunks//double", bytes("x")));
	ASSERT_TRUE(raw->put(bucket, "fleet/oneother/chunks/x", bytes("x")));
	ASSERT_TRUE(raw->put(bucket, "fleet/chunks/y", bytes("x")));
	auto l = s->list("chunks/");
	ASSERT_TRUE(l.ok()) << l.message();
	EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
	EXPECT_EQ(std::set<std::string>(l->begin(), l->end()), want);
	EXPECT_EQ(l->size(), want.size());

	ASSERT_TRUE(s->remove("points/a").ok());
	EXPECT_FALSE(*s->exists("points/a"));
	EXPECT_TRUE(s->remove("points/a").ok());
	EXPECT_FALSE(s->put("../escape", bytes("x")).ok());
}

TEST_F(s3_store_test, BackupsKeepUploadsInFlightAndStoreTheIndexLast)
{
	repo_options o;
	o.threads = 1; // one CPU's worth: the store's concurrency still runs its requests side by side
	struct row {
		const char *what;
		bool encrypted;
	} rows[] = {{"plain", false}, {"encrypted", true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		url = "s3://" + bucket + "/" + r.what;
		auto w = std::make_shared<watching_store>(open(), 4);
		ASSERT_GE(w->concurrency(), 4u);
		key k;
		random_bytes(k.bytes);
		o.master = r.encrypted ? &k : nullptr;
		auto repo = make_repo(w, CHUNK, o, r.encrypted);
		ASSERT_TRUE(repo);
		device d(24 * CHUNK + 1000, 3);
		auto p1 = repo->take(full_of("vda", d, EPOCH_2026));
		ASSERT_TRUE(p1.ok()) << p1.message();
		EXPECT_GE(w->max_in_flight, 4u) << "chunk uploads overlap";
		EXPECT_FALSE(w->index_before_chunks);
		const unsigned first = w->chunk_puts;
		EXPECT_EQ(first, 25u);

		// A second device with the same content and an incremental: chunks already stored are
		// not uploaded again.
		auto p2 = repo->take(full_of("vdb", d, EPOCH_2026 + 1));
		ASSERT_TRUE(p2.ok()) << p2.message();
		EXPECT_EQ(w->chunk_puts, first) << "every chunk was there";
		std::mt19937_64 rng(4);
		auto changed = d.scribble(rng, 2, 100);
		auto p3 = repo->take(incremental_of("vda", d, EPOCH_2026 + 2, p1->id, changed));
		ASSERT_TRUE(p3.ok()) << p3.message();
		EXPECT_LE(w->chunk_puts, first + 4);

		auto reopened = repository::open(open(url, cfg, false), o);
		ASSERT_TRUE(reopened.ok()) << reopened.message();
		EXPECT_EQ(restored_of(**reopened, *p3), d.bytes);
		auto v = (*reopened)->verify({});
		ASSERT_TRUE(v.ok()) << v.message();
		EXPECT_TRUE(v->ok());
		EXPECT_EQ(v->points, 3u);
	}
}

// A backup that stops in its progress callback until the test lets it go.
struct paused_backup {
	std::mutex m;
	std::condition_variable cv;
	bool paused = false, go = false;
	std::thread th;
	result<point_index> out = error{};

	void start(repository &r, point_request q)
	{
		q.cb.progress = [this](uint64_t, uint64_t) {
			std::unique_lock<std::mutex> g(m);
			if (paused)
				return;
			paused = true;
			cv.notify_all();
			cv.wait(g, [&] { return go; });
		};
		th = std::thread([this, &r, q] { out = r.take(q); });
		std::unique_lock<std::mutex> g(m);
		cv.wait(g, [&] { return paused; });
	}
	void finish()
	{
		{
			std::lock_guard<std::mutex> g(m);
			go = true;
			cv.notify_all();
		}
		th.join();
	}
};

TEST_F(s3_store_test, LocklessPruneRacingTwoBackupsRemovesNothingTheyName)
{
	fake_clock clock;
	// Three machines: two that back up, one that prunes, each with its own client.
	auto m1 = make_repo(open(), CHUNK, clock.options());
	ASSERT_TRUE(m1);
	auto m2 = repository::open(open(), clock.options());
	auto pruner = repository::open(open(), clock.options());
	ASSERT_TRUE(m2.ok() && pruner.ok());
	device d1(8 * CHUNK, 1), d2(8 * CHUNK, 2);
	auto p1 = m1->take(full_of("vda", d1, EPOCH_2026));
	auto p2 = (*m2)->take(full_of("vdb", d2, EPOCH_2026));
	ASSERT_TRUE(p1.ok() && p2.ok());
	d1.bytes[1] ^= 1;
	d2.bytes[CHUNK + 1] ^= 1;

	// Both backups have begun (their markers are written) and name their parents' chunks; the
	// parents are forgotten meanwhile, so only the running backups name those chunks.
	paused_backup b1, b2;
	b1.start(*m1, incremental_of("vda", d1, EPOCH_2026 + 10, p1->id, {{1, 1}}));
	b2.start(**m2, incremental_of("vdb", d2, EPOCH_2026 + 10, p2->id, {{CHUNK + 1, 1}}));
	ASSERT_TRUE(raw->remove(bucket, "fleet/one/" + repository::index_object(p1->id)));
	ASSERT_TRUE(raw->remove(bucket, "fleet/one/" + repository::index_object(p2->id)));

	clock.t += 1000;
	auto mark = (*pruner)->prune();
	ASSERT_TRUE(mark.ok()) << mark.message();
	EXPECT_EQ(mark->removed, 0u);
	// The parents' chunks, and any new chunk a backup stored already.
	EXPECT_GE(mark->marked, 16u);
	clock.t += 2 * HOUR; // past the grace: only the backups' markers hold the sweep back
	auto sweep = (*pruner)->prune();
	ASSERT_TRUE(sweep.ok()) << sweep.message();
	EXPECT_EQ(sweep->removed, 0u);
	EXPECT_EQ(sweep->postponed, mark->marked);
	EXPECT_EQ(chunk_keys().size(), mark->marked);
	b1.finish();
	b2.finish();
	ASSERT_TRUE(b1.out.ok()) << b1.out.message();
	ASSERT_TRUE(b2.out.ok()) << b2.out.message();

	// Later prunes remove exactly the two chunks the new points replaced.
	for (int i = 0; i < 3; i++) {
		clock.t += 2 * HOUR;
		auto pr = (*pruner)->prune();
		ASSERT_TRUE(pr.ok()) << pr.message();
	}
	auto v = (*pruner)->verify({});
	ASSERT_TRUE(v.ok()) << v.message();
	EXPECT_TRUE(v->ok()) << v->damaged.front().problems.front();
	EXPECT_EQ(restored_of(*m1, *b1.out), d1.bytes);
	EXPECT_EQ(restored_of(**m2, *b2.out), d2.bytes);
	std::set<std::string> named;
	for (auto *p : {&*b1.out, &*b2.out})
		for (auto &c : p->chunks)
			named.insert(repository::chunk_object(c));
	EXPECT_EQ(chunk_keys(), named);
}

TEST_F(s3_store_test, RetentionAndPruneWithTwoWritersAndAPrunerRunningTogether)
{
	fake_clock clock;
	auto first = make_repo(open(), CHUNK, clock.options());
	ASSERT_TRUE(first);
	first.reset();
	struct writer {
		std::string name;
		device d;
		std::map<std::string, std::vector<uint8_t>> kept; // point id -> the device at the point
		status st;
	};
	// Two machines whose devices start out the same: their chunks are stored once.
	writer w[2] = {{"vda", device(12 * CHUNK, 7), {}, {}}, {"vdb", device(12 * CHUNK, 7), {}, {}}};
	const retention_policy pol{3, 0, 0, 0};
	std::atomic<int> writers_done{0};
	auto run = [&](writer &x, uint64_t seed) {
		auto r = repository::open(open(), clock.options());
		if (!r.ok()) {
			x.st = r.err();
			writers_done++;
			return;
		}
		std::mt19937_64 rng(seed);
		std::string prev;
		for (int night = 0; night < 6 && x.st.ok(); night++) {
			const uint64_t when = clock.t.load() + night + 1;
			result<point_index> p = error{};
			if (prev.empty()) {
				p = (*r)->take(full_of(x.name, x.d, when));
			} else {
				auto changed = x.d.scribble(rng, 2, 2 * CHUNK);
				p = (*r)->take(incremental_of(x.name, x.d, when, prev, changed));
			}
			if (!p.ok()) {
				// A prune that removed a candidate this backup brought back: the rule says take the
				// point again, from the same parent.
				if (p.err().err == EAGAIN)
					continue;
				x.st = p.err();
				break;
			}
			prev = p->id;
			x.kept[p->id] = x.d.bytes;
			auto f = (*r)->forget(pol, x.name, false);
			if (!f.ok()) {
				x.st = f.err();
				break;
			}
			for (auto &dec : f->decisions)
				if (!dec.keep)
					x.kept.erase(dec.point.id);
		}
		writers_done++;
	};
	std::thread t0(run, std::ref(w[0]), 1), t1(run, std::ref(w[1]), 2);
	// The pruner runs meanwhile, with time passing a grace period every other prune.
	auto pruner = repository::open(open(), clock.options());
	ASSERT_TRUE(pruner.ok());
	status prune_st;
	while (writers_done.load() < 2 && prune_st.ok()) {
		auto pr = (*pruner)->prune();
		if (!pr.ok())
			prune_st = pr.err();
		clock.t += HOUR / 2;
	}
	t0.join();
	t1.join();
	ASSERT_TRUE(prune_st.ok()) << prune_st.message();
	for (auto &x : w)
		ASSERT_TRUE(x.st.ok()) << x.name << ": " << x.st.message();

	// Quiet now: prunes grace apart leave exactly the chunks the kept points name.
	for (int i = 0; i < 3; i++) {
		clock.t += 2 * HOUR;
		auto pr = (*pruner)->prune();
		ASSERT_TRUE(pr.ok()) << pr.message();
	}
	auto l = (*pruner)->points();
	ASSERT_TRUE(l.ok()) << l.message();
	EXPECT_EQ(l->points.size(), w[0].kept.size() + w[1].kept.size());
	std::set<std::string> named;
	for (auto &p : l->points) {
		auto &x = p.device == "vda" ? w[0] : w[1];
		ASSERT_TRUE(x.kept.count(p.id)) << p.id << " of " << p.device << " should have been forgotten";
		EXPECT_EQ(restored_of(**pruner, p), x.kept[p.id]) << p.id;
		for (auto &c : p.chunks)
			named.insert(repository::chunk_object(c));
	}
	EXPECT_EQ(chunk_keys(), named) << "the bucket holds exactly the chunks some index names";
	EXPECT_TRUE(raw->list(bucket, "fleet/one/inprogress/")->empty()) << "every backup removed its marker";
}

// A loopback port that accepts connections and never answers.
struct silent_port {
	int fd = -1;
	int port = 0;
	silent_port()
	{
		fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		port = ntohs(a.sin_port);
		listen(fd, 64);
	}
	~silent_port() { close(fd); }
	std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(s3_store_test, RequestsThatTimeOutFailTheOperationWithTheirReason)
{
	silent_port port;
	s3::config c = quick(cfg);
	c.endpoint = port.endpoint();
	c.request_timeout_ms = 200;
	auto s = open(url, c, false); // sends nothing
	ASSERT_TRUE(s);
	auto r = repository::open(s, {});
	ASSERT_FALSE(r.ok());
	EXPECT_EQ(r.err().err, ETIMEDOUT) << r.message();
	EXPECT_NE(r.message().find("cannot reach " + port.endpoint()), std::string::npos) << r.message();
	EXPECT_EQ(s3_requests_sent(*s), 3u) << "the configured attempts, no more";

	s3_store_options o;
	o.client = c;
	o.create = true;
	auto made = open_s3_store(url, o);
	ASSERT_FALSE(made.ok());
	EXPECT_EQ(made.err().err, ETIMEDOUT) << made.message();
}

TEST_F(s3_store_test, WrongCredentialsAreAClearErrorSentOnce)
{
	ASSERT_TRUE(make_repo(open(), CHUNK));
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
		auto s = open(url, bad, false);
		ASSERT_TRUE(s);
		auto repo = repository::open(s, {});
		ASSERT_FALSE(repo.ok()) << r.what;
		EXPECT_EQ(repo.err().err, EACCES) << repo.message();
		EXPECT_NE(repo.message().find("wrong credentials for " + cfg.endpoint), std::string::npos) << repo.message();
		EXPECT_EQ(repo.message().find(cfg.secret_key), std::string::npos);
		EXPECT_EQ(s3_requests_sent(*s), 1u) << r.what << ": never retried";

		s3_store_options o;
		o.client = bad;
		o.create = true;
		auto made = open_s3_store("s3://tav-new-" + random_suffix(), o);
		ASSERT_FALSE(made.ok());
		EXPECT_EQ(made.err().err, EACCES) << made.message();
	}
}

TEST_F(s3_store_test, VerifyNamesThePointsThatAChunkDamagedBehindTheStoresBackHurts)
{
	auto repo = make_repo(open(), CHUNK);
	ASSERT_TRUE(repo);
	// A and B share chunk 0; C has a chunk 0 of its own and shares the rest; chunk 5 of B and C
	// differs from A's.
	device d(8 * CHUNK, 5);
	auto a = repo->take(full_of("vda", d, EPOCH_2026 + 1));
	d.bytes[5 * CHUNK] ^= 1;
	auto b = repo->take(incremental_of("vda", d, EPOCH_2026 + 2, a->id, {{5 * CHUNK, 1}}));
	d.bytes[0] ^= 1;
	auto c = repo->take(incremental_of("vda", d, EPOCH_2026 + 3, b->id, {{0, 1}}));
	ASSERT_TRUE(a.ok() && b.ok() && c.ok());
	const std::vector<uint8_t> at_c = d.bytes;
	auto key_of = [](const digest &x) { return "fleet/one/" + repository::chunk_object(x); };

	// Chunk 0 of A and B altered in place (one byte of its payload), chunk 5 of A deleted.
	auto obj = raw->get(bucket, key_of(a->chunks[0]));
	ASSERT_TRUE(obj);
	(*obj)[obj->size() - 1] ^= 0x40;
	ASSERT_TRUE(raw->put(bucket, key_of(a->chunks[0]), *obj));
	ASSERT_TRUE(raw->remove(bucket, key_of(a->chunks[5])));

	auto quick_v = repo->verify({true, "", {}});
	ASSERT_TRUE(quick_v.ok()) << quick_v.message();
	ASSERT_EQ(quick_v->damaged.size(), 1u);
	EXPECT_EQ(quick_v->damaged[0].id, a->id) << "only a missing chunk is seen without reading";
	auto full = repo->verify({});
	ASSERT_TRUE(full.ok()) << full.message();
	std::map<std::string, size_t> problems;
	for (auto &x : full->damaged)
		problems[x.id] = x.problems.size();
	EXPECT_EQ(problems, (std::map<std::string, size_t>{{a->id, 2}, {b->id, 1}}));
	EXPECT_EQ(restored_of(*repo, *c), at_c) << "the point the damage does not touch restores";
	auto bad = repo->restore_file(*a, scratch_.dir + "/a", nullptr, {});
	EXPECT_FALSE(bad.ok());
}

// A gateway of its own, so stopping it disturbs no other test.
TEST_F(s3_store_test, GatewayStoppedMidBackupFailsItCleanlyAndTheNextBackupSucceeds)
{
	const char *dir = std::getenv("TAV_CEPH_DIR");
	if (!dir)
		GTEST_SKIP() << "s3 tests skipped: TAV_CEPH_DIR not set (this test stops a gateway of the cluster "
				"scripts/ceph-dev.sh started)";
	const std::string name = "s" + random_suffix();
	const std::string script = std::string(TAV_CEPH_DEV) + " gateway ";
	const std::string where = " " + name + " '" + dir + "'";
	std::string out;
	ASSERT_EQ(test_shell::sh(script + "start" + where, &out), 0) << out;
	struct stop_at_end {
		std::string cmd;
		~stop_at_end() { test_shell::sh(cmd); }
	} guard{script + "stop" + where};
	const std::string tag = "export AWS_ENDPOINT_URL=";
	const size_t at = out.find(tag);
	ASSERT_NE(at, std::string::npos) << out;
	s3::config gw = quick(cfg);
	gw.endpoint = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());

	auto repo = make_repo(open(url, gw), CHUNK);
	ASSERT_TRUE(repo);
	device d(32 * CHUNK, 9);
	auto p1 = repo->take(full_of("vda", d, EPOCH_2026));
	ASSERT_TRUE(p1.ok()) << p1.message();
	std::mt19937_64 rng(10);
	for (int i = 0; i < 32; i++)
		d.bytes[i * CHUNK + rng() % CHUNK] ^= 1;

	// The gateway goes away after a third of the chunks were read.
	auto q = full_of("vda", d, EPOCH_2026 + 1);
	auto read = q.read;
	std::atomic<int> reads{0};
	q.read = [&](uint64_t off, void *buf, size_t len) {
		if (reads++ == 10) {
			EXPECT_EQ(test_shell::sh(script + "stop" + where), 0);
		}
		return read(off, buf, len);
	};
	auto p2 = repo->take(q);
	ASSERT_FALSE(p2.ok());
	EXPECT_EQ(p2.err().kind, error_kind::system) << p2.message();
	EXPECT_NE(p2.message().find("cannot reach " + gw.endpoint), std::string::npos) << p2.message();

	// Seen through the main gateway: no index but the first, and that one whole.
	auto main_repo = repository::open(open(url, cfg, false), {});
	ASSERT_TRUE(main_repo.ok()) << main_repo.message();
	auto l = (*main_repo)->points();
	ASSERT_TRUE(l.ok()) << l.message();
	ASSERT_EQ(l->points.size(), 1u);
	EXPECT_EQ(l->points[0].id, p1->id);
	auto v = (*main_repo)->verify({true, "", {}});
	ASSERT_TRUE(v.ok());
	EXPECT_TRUE(v->ok());

	ASSERT_EQ(test_shell::sh(script + "start" + where, &out), 0) << out;
	auto p3 = repo->take(full_of("vda", d, EPOCH_2026 + 2));
	ASSERT_TRUE(p3.ok()) << p3.message();
	EXPECT_EQ(restored_of(**main_repo, *p3), d.bytes);
}

} // namespace
