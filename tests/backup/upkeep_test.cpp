// Verify names the points damage affects and leaves the others restorable; retention keeps the
// newest point of each bucket; prune never removes a chunk that a backup running at the same time
// names, with a lock or with markers and a grace period; a year of nightly points stays bounded.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/backup/store_fixture.h"

using namespace backup;
using namespace store_test;

namespace {

const uint32_t CHUNK = 4096;
const uint64_t DAY = 86400ull * 1000000000;
const uint64_t EPOCH_2026 = 1767225600ull * 1000000000; // 2026-01-01T00:00:00Z, a Thursday

std::set<std::string> damaged_ids(const verify_report &r)
{
	std::set<std::string> s;
	for (auto &d : r.damaged)
		s.insert(d.id);
	return s;
}

// Three points: A and B share chunk 0, C has a chunk of its own at 0 and shares the rest.
struct three_points {
	scratch t;
	std::shared_ptr<object_store> s = local(t.dir + "/repo");
	std::unique_ptr<repository> r = make_repo(s, CHUNK);
	device d{8 * CHUNK, 5};
	point_index a, b, c;
	std::vector<uint8_t> at_c;
	three_points()
	{
		a = *r->take(full_of("vda", d, 1000));
		d.bytes[5 * CHUNK] ^= 1;
		b = *r->take(incremental_of("vda", d, 2000, a.id, {{5 * CHUNK, 1}}));
		d.bytes[0] ^= 1;
		c = *r->take(incremental_of("vda", d, 3000, b.id, {{0, 1}}));
		at_c = d.bytes;
	}
	std::string file(const digest &x) { return t.dir + "/repo/" + repository::chunk_object(x); }
};

TEST(StoreUpkeep, DamageTableNamesTheAffectedPointsAndTheOthersStayRestorable)
{
	struct {
		const char *what;
		bool quick_sees; // a damaged chunk that still exists passes the quick check
		std::function<std::set<std::string>(three_points &)> damage; // the points it affects
	} cases[] = {
		{"flipped byte in a chunk", false,
		 [](three_points &f) {
			 auto b = test_files::read_file(f.file(f.a.chunks[0]));
			 b[b.size() / 2] ^= 0x40;
			 test_files::write_whole(f.file(f.a.chunks[0]), b.data(), b.size());
			 return std::set<std::string>{f.a.id, f.b.id};
		 }},
		{"missing chunk", true,
		 [](three_points &f) {
			 unlink(f.file(f.c.chunks[0]).c_str());
			 return std::set<std::string>{f.c.id};
		 }},
		{"damaged index", true,
		 [](three_points &f) {
			 const std::string p = f.t.dir + "/repo/" + repository::index_object(f.b.id);
			 auto b = test_files::read_file(p);
			 b[40] ^= 1;
			 test_files::write_whole(p, b.data(), b.size());
			 return std::set<std::string>{f.b.id};
		 }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		three_points f;
		const std::set<std::string> hit = c.damage(f);
		auto full = f.r->verify({});
		ASSERT_TRUE(full.ok()) << full.message();
		EXPECT_EQ(damaged_ids(*full), hit);
		for (auto &d : full->damaged)
			EXPECT_FALSE(d.problems.empty());
		verify_options q;
		q.quick = true;
		auto quick = f.r->verify(q);
		ASSERT_TRUE(quick.ok());
		EXPECT_EQ(damaged_ids(*quick), c.quick_sees ? hit : std::set<std::string>{});
		// The points the damage does not touch restore; the damaged ones refuse.
		for (const point_index *p : {&f.a, &f.b, &f.c}) {
			if (hit.count(p->id)) {
				auto out = f.t.dir + "/x";
				auto loaded = f.r->load(p->id);
				if (loaded.ok()) {
					EXPECT_FALSE(f.r->restore_file(*loaded, out, nullptr, {}).ok());
				}
				EXPECT_FALSE(std::filesystem::exists(out)) << "a failed restore leaves no output";
				continue;
			}
			auto got = restored(*f.r, *p, f.t.dir);
			if (p == &f.c) {
				EXPECT_EQ(got, f.at_c);
			}
		}
		// A prune refuses while an index is damaged; it cannot know what that index names.
		EXPECT_EQ(f.r->prune().ok(), std::string(c.what) != "damaged index");
	}
}

TEST(StoreUpkeep, WrongKeyIsReportedForTheWholeRepository)
{
	scratch t;
	key k, other;
	k.bytes.fill(3);
	other.bytes.fill(4);
	repo_options o;
	o.master = &k;
	auto s = local(t.dir + "/repo");
	ASSERT_TRUE(make_repo(s, CHUNK, o, true));
	o.master = &other;
	auto r = repository::open(s, o);
	ASSERT_FALSE(r.ok());
	EXPECT_EQ(r.err().kind, error_kind::invalid);
	EXPECT_NE(r.message().find("wrong key"), std::string::npos);
}

TEST(StoreUpkeep, RetentionKeepsTheNewestPointOfEachBucket)
{
	auto at = [](int day, int hour) { return EPOCH_2026 + (uint64_t)day * DAY + (uint64_t)hour * 3600 * 1000000000; };
	// Two points a day for 70 days on vda (hours 1 and 13), one on vdb on day 0.
	std::vector<retention_point> pts;
	for (int day = 0; day < 70; day++)
		for (int h : {1, 13})
			pts.push_back({"vda-" + std::to_string(day) + "-" + std::to_string(h), "vda", at(day, h)});
	pts.push_back({"vdb-0", "vdb", at(0, 5)});
	auto kept = [&](retention_policy p) {
		std::set<std::string> k;
		for (auto &d : apply_retention(pts, p))
			if (d.keep)
				k.insert(d.point.id);
		return k;
	};
	struct {
		const char *what;
		retention_policy p;
		std::set<std::string> want;
	} cases[] = {
		{"last 3", {3, 0, 0, 0}, {"vda-69-13", "vda-69-1", "vda-68-13", "vdb-0"}},
		{"daily 2", {0, 2, 0, 0}, {"vda-69-13", "vda-68-13", "vdb-0"}},
		// 2026-03-11 (day 69) is a Wednesday: its week began on Monday, day 67; the week before ended day 66.
		{"weekly 2", {0, 0, 2, 0}, {"vda-69-13", "vda-66-13", "vdb-0"}},
		// Day 69 is in March; February ended on day 58.
		{"monthly 3", {0, 0, 0, 3}, {"vda-69-13", "vda-58-13", "vda-30-13", "vdb-0"}},
		{"rules overlap", {1, 1, 1, 1}, {"vda-69-13", "vdb-0"}},
	};
	for (auto &c : cases)
		EXPECT_EQ(kept(c.p), c.want) << c.what;

	EXPECT_EQ(iso_week(at(0, 0)), "2026-W01");   // Thursday 1 January
	EXPECT_EQ(iso_week(EPOCH_2026 - DAY), "2026-W01"); // Wednesday 31 December 2025
	EXPECT_EQ(iso_week(EPOCH_2026 - 4 * DAY), "2025-W52"); // Sunday 28 December 2025
	EXPECT_EQ(utc_day(at(58, 23)), "2026-02-28");
	EXPECT_EQ(utc_month(at(59, 0)), "2026-03");
}

TEST(StoreUpkeep, ForgetDryRunRemovesNothingAndForgetRefusesNoRule)
{
	scratch t;
	auto r = make_repo(local(t.dir + "/repo"), CHUNK);
	device d(4 * CHUNK);
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(r->take(full_of("vda", d, EPOCH_2026 + i * DAY)).ok());
	EXPECT_FALSE(r->forget({}, "", false).ok());
	auto dry = r->forget({1, 0, 0, 0}, "vda", true);
	ASSERT_TRUE(dry.ok());
	EXPECT_EQ(std::count_if(dry->decisions.begin(), dry->decisions.end(), [](auto &x) { return x.keep; }), 1);
	EXPECT_EQ(r->points()->points.size(), 4u);
	auto real = r->forget({1, 0, 0, 0}, "vda", false);
	ASSERT_TRUE(real.ok());
	EXPECT_EQ(r->points()->points.size(), 1u);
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
		q.cb.progress = [this](uint64_t done, uint64_t total) {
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

TEST(StoreUpkeep, PruneWithLocksWaitsForABackupThatNamesAForgottenPointsChunks)
{
	scratch t;
	auto s = local(t.dir + "/repo");
	auto r = make_repo(s, CHUNK);
	auto r2 = repository::open(s, {});
	ASSERT_TRUE(r2.ok());
	device d(16 * CHUNK);
	auto p1 = r->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p1.ok());
	d.bytes[3] ^= 1;
	paused_backup b;
	// The incremental names every chunk of p1 but the first, which it reads again.
	b.start(*r, incremental_of("vda", d, 2000, p1->id, {{0, 4}}));

	// Meanwhile p1 is forgotten: its chunks are named by no index until the backup's is stored.
	ASSERT_TRUE(s->remove(repository::index_object(p1->id)).ok());
	repo_options nowait;
	nowait.wait_for_lock = false;
	auto r3 = repository::open(s, nowait);
	ASSERT_TRUE(r3.ok());
	auto busy = (*r3)->prune();
	ASSERT_FALSE(busy.ok());
	EXPECT_EQ(busy.err().err, EWOULDBLOCK);

	result<prune_report> pr = error{};
	std::thread prune([&] { pr = (*r2)->prune(); });
	b.finish();
	prune.join();
	ASSERT_TRUE(b.out.ok()) << b.out.message();
	ASSERT_TRUE(pr.ok()) << pr.message();
	EXPECT_EQ(pr->removed, 1u) << "only p1's first chunk is named by no index";
	auto v = r->verify({});
	ASSERT_TRUE(v.ok());
	EXPECT_TRUE(v->ok());
	EXPECT_EQ(restored(*r, *b.out, t.dir), d.bytes);
}

// A clock the test moves; a backup's wait moves it too.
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
		o.grace_ns = 3600ull * 1000000000;
		o.margin_ns = 60ull * 1000000000;
		return o;
	}
};

TEST(StoreUpkeep, LocklessPruneWaitsOutABackupThatBeganBeforeTheMark)
{
	scratch t;
	fake_clock clock;
	auto s = local(t.dir + "/repo", false);
	auto r = make_repo(s, CHUNK, clock.options());
	auto r2 = repository::open(s, clock.options());
	ASSERT_TRUE(r2.ok());
	device d(16 * CHUNK);
	auto p1 = r->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p1.ok());
	d.bytes[3] ^= 1;
	paused_backup b;
	b.start(*r, incremental_of("vda", d, 2000, p1->id, {{0, 4}}));
	ASSERT_TRUE(s->remove(repository::index_object(p1->id)).ok());

	clock.t += 1000;
	auto mark = (*r2)->prune();
	ASSERT_TRUE(mark.ok()) << mark.message();
	EXPECT_EQ(mark->removed, 0u);
	EXPECT_GT(mark->marked, 0u);
	clock.t += 2 * 3600ull * 1000000000; // past the grace period: only the marker holds the sweep back
	auto sweep = (*r2)->prune();
	ASSERT_TRUE(sweep.ok());
	EXPECT_EQ(sweep->removed, 0u);
	EXPECT_GT(sweep->postponed, 0u);
	b.finish();
	ASSERT_TRUE(b.out.ok()) << b.out.message();

	clock.t += 2 * 3600ull * 1000000000;
	auto after = (*r2)->prune();
	ASSERT_TRUE(after.ok());
	auto v = r->verify({});
	ASSERT_TRUE(v.ok());
	EXPECT_TRUE(v->ok()) << v->damaged.front().problems.front();
	EXPECT_EQ(restored(*r, *b.out, t.dir), d.bytes);
	// What the backup's index names survives; the old first chunk is gone within two prunes.
	clock.t += 2 * 3600ull * 1000000000;
	ASSERT_TRUE((*r2)->prune().ok());
	EXPECT_EQ(chunk_objects(t.dir + "/repo"), 16u);
}

TEST(StoreUpkeep, LocklessBackupThatReusesACandidateBringsItBack)
{
	scratch t;
	fake_clock clock;
	auto s = local(t.dir + "/repo", false);
	auto r = make_repo(s, CHUNK, clock.options());
	device d(8 * CHUNK);
	auto p1 = r->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p1.ok());
	ASSERT_TRUE(s->remove(repository::index_object(p1->id)).ok());
	auto mark = r->prune();
	ASSERT_TRUE(mark.ok());
	EXPECT_EQ(mark->marked, 8u);
	// A new backup of the same content finds every chunk present and marked.
	clock.t += 2 * 3600ull * 1000000000;
	const uint64_t before = clock.t.load();
	auto p2 = r->take(full_of("vdb", d, 2000));
	ASSERT_TRUE(p2.ok()) << p2.message();
	EXPECT_GE(clock.t.load(), before + 60ull * 1000000000) << "the backup waited out a sweep's margin";
	EXPECT_TRUE(s->list("candidates/")->empty());
	auto sweep = r->prune();
	ASSERT_TRUE(sweep.ok());
	EXPECT_EQ(sweep->removed, 0u);
	EXPECT_EQ(restored(*r, *p2, t.dir), d.bytes);
}

TEST(StoreUpkeep, AYearOfNightlyPointsStaysBoundedAndEveryKeptPointRestores)
{
	scratch t;
	auto s = local(t.dir + "/repo");
	auto r = make_repo(s, CHUNK);
	device d(64 * CHUNK, 11);
	std::mt19937_64 rng(12);
	std::map<std::string, std::vector<uint8_t>> snapshot; // of the points still kept
	std::string prev;
	const retention_policy pol{0, 7, 4, 12};
	for (int night = 0; night < 365; night++) {
		const uint64_t when = EPOCH_2026 + (uint64_t)night * DAY + 2 * 3600ull * 1000000000;
		result<point_index> p = error{};
		if (prev.empty()) {
			p = r->take(full_of("vda", d, when));
		} else {
			auto w = d.scribble(rng, 3, 2 * CHUNK);
			p = r->take(incremental_of("vda", d, when, prev, w));
		}
		ASSERT_TRUE(p.ok()) << night << ": " << p.message();
		prev = p->id;
		snapshot[p->id] = d.bytes;
		auto f = r->forget(pol, "vda", false);
		ASSERT_TRUE(f.ok()) << f.message();
		for (auto &x : f->decisions)
			if (!x.keep)
				snapshot.erase(x.point.id);
		ASSERT_TRUE(r->prune().ok());
	}
	auto l = r->points();
	ASSERT_TRUE(l.ok());
	EXPECT_LE(l->points.size(), 7u + 4 + 12);
	EXPECT_EQ(l->points.size(), snapshot.size());
	std::set<std::string> named;
	for (auto &p : l->points) {
		EXPECT_EQ(restored(*r, p, t.dir), snapshot[p.id]) << p.id;
		for (auto &c : p.chunks)
			if (!is_zero_digest(c))
				named.insert(repository::chunk_object(c));
	}
	std::set<std::string> stored;
	for (auto &f : files_under(t.dir + "/repo"))
		if (f.rfind("chunks/", 0) == 0)
			stored.insert(f);
	EXPECT_EQ(stored, named) << "the store holds exactly the chunks some index names";
}

} // namespace
