// tavctl's commands on a chunk store, run as a user runs them: points names every point by a
// short id that stays its name; restore and verify take it; damage (a flipped byte in a chunk, a
// missing chunk, a damaged index) names the points it affects and leaves the others restorable,
// a wrong or missing key is a setup error; forget keeps what its policy says and prune then
// deletes exactly the chunks no point names; restore keeps its output refusals; an old-format
// directory is read only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/locator.h"
#include "tests/support/files.h"
#include "tests/tools/image_util.h"
#include "tests/tools/program_util.h"
#include "tools/repo/repository.h"

namespace {

// The chunk size the fixture gives each store, 64 KiB, so an image's length in these units is its
// number of chunks. The counts that prune and the damage cases expect rest on this.
constexpr uint32_t chunk = 64 << 10;
constexpr uint64_t day_ns = 86400ull * 1000000000;
// 1767225600 s is 2026-01-01 00:00:00 UTC. Fixed times, spaced by day_ns, make the order of the
// points independent of when the test runs.
constexpr uint64_t jan_2026_ns = 1767225600ull * 1000000000;

// What one run of the program left behind. code stays -1 when the program could not be started or
// waited for, so it matches none of the expected exit codes.
struct outcome {
	int code = -1;
	std::string out, err;
	// Parsing with exceptions off yields a discarded value for text that is not JSON. A caller can
	// then test is_object() and still print the raw output.
	nlohmann::json json() const { return nlohmann::json::parse(out, nullptr, false); }
};

class TavctlStore : public ::testing::Test {
public:
	void SetUp() override
	{
		// An empty path means there is no program to run. The skip in SetUp also keeps the test
		// body from running, so a partial build does not show up as failures.
		bin = tavctl_binary();
		if (bin.empty())
			GTEST_SKIP() << "tavctl is not built beside this test program";
		ASSERT_FALSE(dir.path().empty());
	}
	// A new chunk store at repo, encrypted with the key file when keyed.
	void make_store(bool keyed)
	{
		if (keyed)
			ASSERT_TRUE(backup::create_key_file(key).ok());
		auto l = backup::open_repository(repo, opts(keyed, true));
		ASSERT_TRUE(l.ok()) << l.message();
	}
	// create defaults to false, so take() opens a store that make_store has already made. The
	// chunk size is passed on both paths and stays the same.
	backup::locate_options opts(bool keyed, bool create = false)
	{
		backup::locate_options o;
		o.key_file = keyed ? key : "";
		o.create = create;
		o.sync = false;
		o.chunk_bytes = chunk;
		return o;
	}
	// A full point of the whole image file.
	backup::point_index take(const std::string &image, const std::string &device, uint64_t time_ns, bool keyed,
				 const backup::group_mark &group = {})
	{
		// The store is opened afresh for each point and released on return, so no handle of the
		// test's process is left on it when run() starts tavctl.
		auto l = backup::open_repository(repo, opts(keyed));
		EXPECT_TRUE(l.ok()) << l.message();
		const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_GE(fd, 0);
		backup::point_request q;
		q.device = device;
		q.device_bytes = std::filesystem::file_size(image);
		q.time_ns = time_ns;
		// whole asks for a point of the full device instead of changes since an earlier one, which
		// is why reason has to say why.
		q.whole = true;
		q.reason = "no earlier point";
		q.group = group;
		// The callback's contract is 0 or a negative errno. A short read counts as -EIO too, since
		// it would leave part of buf unfilled. It captures the descriptor by value, so fd must
		// stay open until take() returns.
		q.read = [fd](uint64_t off, void *buf, size_t len) {
			return pread(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
		};
		auto p = l->repo->take(q);
		close(fd);
		EXPECT_TRUE(p.ok()) << p.message();
		// After a failure the test goes on with a default index. The EXPECT above has already
		// marked the test as failed.
		return p.ok() ? *p : backup::point_index{};
	}
	std::string pattern_image(const std::string &name, size_t bytes, uint64_t tag)
	{
		// Random bytes: a pattern would repeat within a chunk's length and make chunks of
		// different images the same.
		std::vector<unsigned char> v(bytes);
		// The generator is seeded with tag alone, so the same tag and size give the same bytes on
		// each run. Images that must not share chunks need different tags.
		std::mt19937_64 r(tag);
		// Setting the low bit makes each byte odd and therefore non-zero, so no chunk of these
		// images is a run of zeros.
		for (auto &b : v)
			b = (unsigned char)(r() | 1);
		const std::string path = dir / name;
		EXPECT_TRUE(test_files::write_whole(path, v.data(), v.size()));
		return path;
	}
	// Runs tavctl to its end and collects its exit code and output. Each call uses the same two
	// output files, so calls must follow one another; the text is copied into the outcome before
	// the next run.
	outcome run(const std::vector<std::string> &args)
	{
		outcome o;
		// With both the working directory and TMPDIR inside the test's own directory, relative
		// paths and temporary files stay there.
		pid_t pid = spawn_program(bin, args,
					  {.cwd = dir.path(), .out_path = dir / "stdout", .err_path = dir / "stderr",
					   .env = {{"TMPDIR", dir.path()}}});
		int status = 0;
		if (pid > 0 && waitpid(pid, &status, 0) == pid)
			o.code = exit_code_of(status);
		o.out = slurp(dir / "stdout");
		o.err = slurp(dir / "stderr");
		return o;
	}
	std::vector<std::string> with_key(std::vector<std::string> args, bool keyed)
	{
		if (keyed) {
			args.push_back("--key");
			args.push_back(key);
		}
		return args;
	}
	// The path on disk of the object that holds a chunk. Points whose chunks have equal digests
	// get the same path, which is how damage to one file can reach two points.
	std::string object(const backup::digest &d) { return repo + "/" + backup::repository::chunk_object(d); }
	std::string index(const backup::point_index &p) { return repo + "/" + backup::repository::index_object(p.id); }
	size_t chunk_files()
	{
		size_t n = 0;
		// With the error code, a chunks directory that cannot be opened gives an empty walk and a
		// count of 0 instead of an exception.
		std::error_code ec;
		for (auto &e : std::filesystem::recursive_directory_iterator(repo + "/chunks", ec))
			n += e.is_regular_file();
		return n;
	}

	std::string bin;
	// dir must be declared before repo and key: members are initialised in declaration order, and
	// both of their initialisers read it.
	temp_dir dir;
	std::string repo = dir / "store", key = dir / "key";
};

// The 8 characters from offset 21 of the full id. An id shorter than 21 characters makes substr
// throw. Group ids are cut at the same offset below.
std::string short_of(const backup::point_index &p) { return p.id.substr(21, 8); }

TEST_F(TavctlStore, PointsNamesEveryPointAndRestoreAndVerifyTakeTheName)
{
	make_store(true);
	const std::string fs = dir / "fs.img";
	make_image(fs, 8 << 20, {{"/a", bytes_of(1, 300000)}, {"/b", bytes_of(2, 5000)}});
	// Five full chunks and 100 bytes, so the last chunk is a short one and a restore has to end at
	// the exact device size.
	const std::string raw = pattern_image("raw.img", 5 * chunk + 100, 3);
	const auto a = take(fs, "sda1", jan_2026_ns, true);
	const auto b = take(raw, "sdb", jan_2026_ns + day_ns, true);

	outcome l = run({"points", "--repo", repo, "--key", key, "--json"});
	ASSERT_EQ(l.code, 0) << l.err;
	auto j = l.json();
	ASSERT_EQ(j["points"].size(), 2u) << l.out;
	// Point a is a day older than b, so this also fixes the order of the list: oldest first.
	EXPECT_EQ(j["points"][0]["id"], a.id);
	EXPECT_EQ(j["points"][0]["short_id"], short_of(a));
	EXPECT_EQ(j["points"][0]["tracking_verdict"], "no history");
	EXPECT_EQ(j["points"][1]["device"], "sdb");
	outcome table = run({"points", "--repo", repo, "--key", key});
	ASSERT_EQ(table.code, 0) << table.err;
	EXPECT_NE(table.out.find(short_of(b)), std::string::npos) << table.out;
	EXPECT_NE(table.out.find("no history"), std::string::npos) << table.out;

	// By 6 digits of the short id, by the full id, and the newest by default.
	struct {
		std::string point;
		const std::string &image;
	} names[] = {{short_of(a).substr(0, 6), fs}, {b.id, raw}, {"", raw}};
	// The same output file serves each turn, hence --force. The whole file is compared, so bytes
	// left over from a longer earlier image would fail the check.
	for (auto &n : names) {
		SCOPED_TRACE(n.point);
		std::vector<std::string> args = {"restore", "--repo", repo, "--key", key, "--out", dir / "out.img", "--force"};
		if (!n.point.empty())
			args.insert(args.end(), {"--point", n.point});
		outcome r = run(args);
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(read_host(dir / "out.img"), read_host(n.image));
	}
	// No such point is a setup error; a name of no form is a usage error.
	for (const auto &[bad, code] : {std::pair<std::string, int>{"ffffffff", 2}, {"00000", 64}, {"zzzzzzzz", 64}}) {
		outcome r = run({"restore", "--repo", repo, "--key", key, "--out", dir / "x.img", "--point", bad});
		EXPECT_EQ(r.code, code) << bad << r.err;
		// A name that cannot be resolved must be refused before the output file is created.
		EXPECT_FALSE(std::filesystem::exists(dir / "x.img"));
	}

	outcome v = run({"verify", "--repo", repo, "--key", key});
	ASSERT_EQ(v.code, 0) << v.out << v.err;
	EXPECT_NE(v.out.find("passes e2fsck -fn"), std::string::npos) << v.out;
	EXPECT_NE(v.out.find("not checked"), std::string::npos) << v.out; // the raw device
	// --point narrows the check: point a is sound too, yet the list must hold b alone.
	outcome q = run({"verify", "--repo", repo, "--key", key, "--quick", "--point", short_of(b), "--json"});
	ASSERT_EQ(q.code, 0) << q.err;
	EXPECT_EQ(q.json()["restorable"], nlohmann::json::array({b.id})) << q.out;
}

// Each damage of the old repository's table, done to the objects of a chunk store: the points it
// affects are named (quick sees what no longer exists), the others restore; a key that is wrong
// or missing stops before any check.
TEST_F(TavctlStore, DamageNamesTheAffectedPointsAndTheOthersStayRestorable)
{
	struct damage_case {
		const char *what;
		int code;
		// Expected exit code of verify when it sees the damage, and of restore for an affected
		// point: 1 for damaged data, 2 for a setup error. quick_sees tells whether verify --quick
		// notices it as well.
		bool quick_sees;
		std::function<std::set<std::string>(TavctlStore &, const backup::point_index &, const backup::point_index &,
						    const backup::point_index &, std::vector<std::string> &)>
			damage; // the points it affects; may change the key arguments
	};
	const damage_case cases[] = {
		{"a flipped byte in a chunk", 1, false,
		 [](TavctlStore &t, auto &a, auto &b, auto &, auto &) {
			 // Chunk 1 is the same in a and b (b differs in chunk 0 only).
			 const std::string f = t.object(a.chunks[1]);
			 auto bytes = test_files::read_file(f);
			 // One bit changes and the length stays the same, so the object still exists and quick
			 // verification passes. Reading the contents is what exposes it.
			 bytes[bytes.size() / 2] ^= 0x10;
			 test_files::write_whole(f, bytes.data(), bytes.size());
			 return std::set<std::string>{a.id, b.id};
		 }},
		{"a missing chunk", 1, true,
		 [](TavctlStore &t, auto &, auto &b, auto &, auto &) {
			 // Chunk 0 holds the bytes in which b differs from a, so its object belongs to b and a
			 // keeps its own.
			 unlink(t.object(b.chunks[0]).c_str());
			 return std::set<std::string>{b.id};
		 }},
		{"a damaged index", 1, true,
		 [](TavctlStore &t, auto &, auto &, auto &c, auto &) {
			 auto bytes = test_files::read_file(t.index(c));
			 // The file keeps its size here too, but the index has to be read to know the point at
			 // all, so even the quick check notices.
			 bytes[bytes.size() - 3] ^= 0x01;
			 test_files::write_whole(t.index(c), bytes.data(), bytes.size());
			 return std::set<std::string>{c.id};
		 }},
		{"a wrong key", 2, true,
		 [](TavctlStore &t, auto &, auto &, auto &, auto &args) {
			 EXPECT_TRUE(backup::create_key_file(t.dir / "other").ok());
			 // A well-formed key that is not this store's. Replacing the arguments makes the
			 // verify and restore runs below use it.
			 args = {"--key", t.dir / "other"};
			 return std::set<std::string>{};
		 }},
		{"no key", 2, true,
		 [](TavctlStore &, auto &, auto &, auto &, auto &args) {
			 // The store stays encrypted; the commands are simply run without --key.
			 args.clear();
			 return std::set<std::string>{};
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case starts from a new store and a new key, so damage done by one case cannot show
		// up in the next.
		std::filesystem::remove_all(repo);
		unlink(key.c_str());
		make_store(true);
		const std::string one = pattern_image("one.img", 4 * chunk, 5);
		const auto a = take(one, "sda", jan_2026_ns, true);
		test_files::write_whole(dir / "two.img", "changed", 7); // the first bytes differ
		const std::string two = dir / "two.img";
		{
			// two is one with its first 7 bytes replaced. Of its 4 chunks, chunk 0 is new and
			// chunks 1 to 3 are equal to those of one, which the damage cases rely on.
			auto bytes = read_host(one);
			memcpy(bytes.data(), "changed", 7);
			test_files::write_whole(two, bytes.data(), bytes.size());
		}
		const auto b = take(two, "sda", jan_2026_ns + day_ns, true);
		// A different tag gives contents unrelated to the other two images, so chunk damage to a
		// or b leaves this point whole.
		const std::string three = pattern_image("three.img", 3 * chunk, 9);
		const auto cc = take(three, "sdc", jan_2026_ns + 2 * day_ns, true);
		std::vector<std::string> key_args = {"--key", key};
		const std::set<std::string> hit = c.damage(*this, a, b, cc, key_args);

		for (bool quick : {false, true}) {
			SCOPED_TRACE(quick ? "quick" : "full");
			std::vector<std::string> args = {"verify", "--repo", repo, "--json"};
			args.insert(args.end(), key_args.begin(), key_args.end());
			if (quick)
				args.push_back("--quick");
			outcome v = run(args);
			// A full run must notice each case. For the flipped byte with --quick, sees is false:
			// exit code 0, ok true and no point named are expected.
			const bool sees = !quick || c.quick_sees;
			EXPECT_EQ(v.code, sees ? c.code : 0) << v.out << v.err;
			auto j = v.json();
			ASSERT_TRUE(j.is_object()) << v.out;
			EXPECT_EQ(j["ok"], !sees) << v.out;
			// A setup error ends the run before points are checked, so there is no list of damaged
			// points to compare.
			if (c.code == 2)
				continue;
			std::set<std::string> named;
			for (auto &d : j["damaged"])
				named.insert(d["id"].get<std::string>());
			// Comparing whole sets also fails when an undamaged point is named, not just when an
			// affected one is left out.
			EXPECT_EQ(named, sees ? hit : std::set<std::string>{}) << v.out;
		}
		// Each point is restored by its full id after the damage: 2 without the right key, 1 for
		// an affected point, and a byte-exact image for the rest.
		for (const auto *p : {&a, &b, &cc}) {
			std::vector<std::string> args = {"restore", "--repo", repo, "--point", p->id, "--out", dir / "r.img", "--force"};
			args.insert(args.end(), key_args.begin(), key_args.end());
			outcome r = run(args);
			if (c.code == 2)
				EXPECT_EQ(r.code, 2) << r.err;
			else if (hit.count(p->id))
				EXPECT_EQ(r.code, 1) << p->device << r.err;
			else {
				EXPECT_EQ(r.code, 0) << p->device << r.err;
				EXPECT_EQ(read_host(dir / "r.img"), read_host(p == &a ? one : p == &b ? two : three));
			}
		}
	}
}

TEST_F(TavctlStore, ForgetKeepsWhatItsPolicySaysAndPruneDeletesTheChunksNoPointNames)
{
	make_store(false);
	std::vector<backup::point_index> pts;
	std::vector<std::string> images;
	for (int i = 0; i < 5; i++) {
		// Tags 20 to 24 give five images without common chunks, 3 chunks each. Shared chunks would
		// make the count that prune must delete smaller.
		images.push_back(pattern_image("d" + std::to_string(i) + ".img", 3 * chunk, 20 + i));
		pts.push_back(take(images.back(), "sda", jan_2026_ns + i * day_ns, false));
	}
	// As old as the oldest sda point, but on another device. It must survive, which shows that
	// --device limits what the policy applies to.
	const auto other = take(pattern_image("e.img", 2 * chunk, 40), "sdb", jan_2026_ns, false);
	const size_t before = chunk_files();

	outcome dry = run({"forget", "--repo", repo, "--device", "sda", "--keep-last", "2", "--dry-run", "--json"});
	ASSERT_EQ(dry.code, 0) << dry.err;
	EXPECT_EQ(dry.json()["removed"], 3) << dry.out;
	// The dry run reports the 3 removals, yet all 6 points must still be listed.
	EXPECT_EQ(run({"points", "--repo", repo, "--json"}).json()["points"].size(), 6u);

	outcome f = run({"forget", "--repo", repo, "--device", "sda", "--keep-last", "2"});
	ASSERT_EQ(f.code, 0) << f.err;
	EXPECT_NE(f.out.find("3 removed"), std::string::npos) << f.out;
	std::set<std::string> listed;
	const auto after = run({"points", "--repo", repo, "--json"}).json();
	for (auto &p : after["points"])
		listed.insert(p["id"].get<std::string>());
	// Of the five sda points the two newest remain, beside the untouched sdb point.
	EXPECT_EQ(listed, (std::set<std::string>{pts[3].id, pts[4].id, other.id}));
	EXPECT_EQ(chunk_files(), before); // forget removes indexes only

	outcome pr = run({"prune", "--repo", repo, "--json"});
	ASSERT_EQ(pr.code, 0) << pr.err;
	// Three forgotten points of 3 chunks each, none shared with a remaining point: 3 * 3 = 9.
	EXPECT_EQ(pr.json()["removed"], 9) << pr.out;
	EXPECT_EQ(chunk_files(), before - 9);
	// Restoring the kept points after the prune proves that it deleted none of the chunks they
	// need.
	for (int i : {3, 4}) {
		outcome r = run({"restore", "--repo", repo, "--point", short_of(pts[i]), "--out", dir / "r.img", "--force"});
		ASSERT_EQ(r.code, 0) << r.err;
		EXPECT_EQ(read_host(dir / "r.img"), read_host(images[i]));
	}
	// Without a rule for what to keep, forget is a usage error instead of a request to remove
	// everything.
	EXPECT_EQ(run({"forget", "--repo", repo}).code, 64);
}

// A group's points are listed with their group, restored together into a directory (each under
// the output rules), and a group that lost a point is refused.
TEST_F(TavctlStore, AGroupIsListedAndRestoredWholeOrNotAtAll)
{
	make_store(false);
	// A group of 2 devices whose window runs from the first time to the second: 3000000 ns apart,
	// listed as a window_ms of 3.0. Its id comes from the same function as point ids, so it
	// shortens the same way.
	const backup::group_mark g{backup::new_point_id(jan_2026_ns), 2, jan_2026_ns, jan_2026_ns + 3000000};
	const std::string a_img = pattern_image("a.img", 2 * chunk, 1), b_img = pattern_image("b.img", 3 * chunk, 2);
	take(a_img, "sda", jan_2026_ns, false, g);
	const auto b = take(b_img, "sdb", jan_2026_ns, false, g);
	take(pattern_image("c.img", chunk, 3), "sdc", jan_2026_ns + day_ns, false);

	outcome l = run({"points", "--repo", repo, "--json"});
	ASSERT_EQ(l.code, 0) << l.err;
	auto j = l.json();
	ASSERT_EQ(j["points"].size(), 3u) << l.out;
	// Both members have the same time and come before the later ungrouped point. Their order
	// between themselves is not checked.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(j["points"][i]["group"]["id"], g.id) << l.out;
		EXPECT_EQ(j["points"][i]["group"]["devices"], 2);
		EXPECT_EQ(j["points"][i]["group"]["window_ms"], 3.0);
	}
	EXPECT_TRUE(j["points"][2]["group"].is_null()) << l.out;
	outcome table = run({"points", "--repo", repo});
	EXPECT_NE(table.out.find(g.id.substr(21, 8) + " (2)"), std::string::npos) << table.out;

	const std::string out = dir / "out";
	std::filesystem::create_directories(out);
	// Six digits are enough to name a group, as for a point. Each device's image is written to
	// <device>.img in the directory, which has to be free of those names for the next run to
	// differ.
	outcome r = run({"restore", "--repo", repo, "--group", g.id.substr(21, 6), "--out-dir", out});
	ASSERT_EQ(r.code, 0) << r.out << r.err;
	EXPECT_EQ(read_host(out + "/sda.img"), read_host(a_img));
	EXPECT_EQ(read_host(out + "/sdb.img"), read_host(b_img));
	// The files of the first restore are still there and --force is absent, so the group is
	// refused under the same rule as a single output.
	outcome again = run({"restore", "--repo", repo, "--group", g.id, "--out-dir", out, "--json"});
	EXPECT_EQ(again.code, 2) << again.err;
	EXPECT_NE(again.json().value("error", std::string()).find("already exists"), std::string::npos) << again.out;

	// --group needs --out-dir, excludes --out, and --out-dir needs --group; breaking any of these
	// gives 64. A well-formed id that matches no group gives 2.
	struct {
		std::vector<std::string> args;
		int code;
	} usage[] = {{{"--group", g.id}, 64},
		     {{"--group", g.id, "--out-dir", out, "--out", dir / "x.img"}, 64},
		     {{"--out-dir", out}, 64},
		     {{"--group", "ffffffff", "--out-dir", out}, 2}};
	for (auto &u : usage) {
		std::vector<std::string> args = {"restore", "--repo", repo};
		args.insert(args.end(), u.args.begin(), u.args.end());
		EXPECT_EQ(run(args).code, u.code) << args.back();
	}

	// With b's index gone one member is left, while the mark it carries still says 2. That
	// difference is how the loss can be noticed.
	ASSERT_EQ(unlink(index(b).c_str()), 0);
	const std::string out2 = dir / "out2";
	std::filesystem::create_directories(out2);
	outcome lost = run({"restore", "--repo", repo, "--group", g.id, "--out-dir", out2, "--json"});
	EXPECT_NE(lost.code, 0);
	EXPECT_NE(lost.json().value("error", std::string()).find("has 1 of its 2 points"), std::string::npos) << lost.out;
	// sda on its own could still be restored, so an empty directory shows that the count is
	// checked before any output is written.
	EXPECT_TRUE(test_files::names_in(out2).empty());
}

TEST_F(TavctlStore, RestoreKeepsItsOutputRefusals)
{
	make_store(false);
	const std::string img = pattern_image("dev.img", 2 * chunk, 7);
	take(img, "sda", jan_2026_ns, false);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
	test_files::write_whole(dir / "kept", "keep", 4);
	// The link points at a real file, so following it would change kept. Its contents are compared
	// after the loop.
	ASSERT_EQ(symlink((dir / "kept").c_str(), (dir / "link").c_str()), 0);
	test_files::write_whole(dir / "served.img", "served", 6);
	const int held = open((dir / "served.img").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(held, 0);
	// flock locks belong to the open file description, so the lock held here conflicts with one
	// tavctl takes through its own open of the file. It must stay held until the loop is done.
	ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
	struct {
		std::string out;
		bool force;
		const char *why;
	} cases[] = {
		{dir / "fifo", true, "is a FIFO"},
		{dir / "link", true, "is a symbolic link"},
		{dir.path(), true, "is a directory"},
		{dir / "kept", false, "already exists"},
		{dir / "served.img", true, "in use by a running service or backup"},
		{repo + "/chunks/x.img", true, "lies in the repository"},
		{repo + "/config", true, "lies in the repository"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.out);
		std::vector<std::string> args = {"restore", "--repo", repo, "--out", c.out, "--json"};
		if (c.force)
			args.push_back("--force");
		outcome r = run(args);
		EXPECT_EQ(r.code, 2) << r.err;
		EXPECT_NE(r.json().value("error", std::string()).find(c.why), std::string::npos) << r.out;
	}
	EXPECT_EQ(test_files::read_file(dir / "kept"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
	close(held);
	// A refused restore must not leave a temporary file beside its target either.
	for (const auto &n : test_files::names_in(dir.path()))
		EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
	// The counterpart of the refusal above: the same plain file is replaced once --force is given,
	// with the newest point as the default.
	outcome r = run({"restore", "--repo", repo, "--out", dir / "kept", "--force"});
	ASSERT_EQ(r.code, 0) << r.err;
	EXPECT_EQ(read_host(dir / "kept"), read_host(img));
}

TEST_F(TavctlStore, KeyFilesArePrivateAndNeverReplaced)
{
	outcome k = run({"key", "create", key});
	ASSERT_EQ(k.code, 0) << k.err;
	struct stat st;
	ASSERT_EQ(stat(key.c_str(), &st), 0);
	// The mask drops the file type bits, leaving the permissions: read and write for the owner,
	// nothing for group or others.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	const auto bytes = test_files::read_file(key);
	outcome again = run({"key", "create", key, "--json"});
	EXPECT_EQ(again.code, 2);
	EXPECT_EQ(again.json()["ok"], false) << again.out;
	// The second create must fail and leave the first key intact: data encrypted with a replaced
	// key could no longer be read.
	EXPECT_EQ(test_files::read_file(key), bytes);
	// The key's text is never printed, whatever fails.
	make_store(false);
	// Giving a key for a store made without one is a setup error, which produces a message while
	// the key file is in play.
	outcome wrong = run({"points", "--repo", repo, "--key", key});
	EXPECT_EQ(wrong.code, 2);
	// The search uses the middle of the file, without its first 10 bytes and its last one, so a
	// key printed without those parts is still found.
	const std::string text(bytes.begin() + 10, bytes.end() - 1);
	EXPECT_EQ((wrong.out + wrong.err).find(text), std::string::npos);
}

TEST_F(TavctlStore, AnOldFormatDirectoryIsListedButNeverWritten)
{
	const std::string old = dir / "old";
	{
		std::string err;
		auto r = repo::repository::open(old, true, &err);
		ASSERT_TRUE(r) << err;
		repo::point_info info;
		info.device = "sda";
		info.device_bytes = 2 * chunk;
		info.block_size = 4096;
		repo::point p;
		// The callback stands in for a device of 2 * 64 KiB, filled with the byte 7; returning 0
		// reports each read as complete.
		ASSERT_EQ(r->add_full(info, [](uint64_t, void *buf, size_t len) { memset(buf, 7, len); return 0; }, nullptr,
				      &p, &err),
			  0)
			<< err;
	}
	EXPECT_EQ(run({"points", "--repo", old}).code, 0);
	// Points of an old directory are named by number, so "1" works here, while a hexadecimal name
	// that would be well formed for a chunk store gives 64 below.
	EXPECT_EQ(run({"restore", "--repo", old, "--point", "1", "--out", dir / "o.img"}).code, 0);
	EXPECT_EQ(run({"points", "--repo", old, "--key", key}).code, 64);
	EXPECT_EQ(run({"restore", "--repo", old, "--point", "abcdef", "--out", dir / "p.img"}).code, 64);
	// Taken before the write commands and compared after them, so an entry added or removed by a
	// refused command is noticed.
	const auto names = test_files::names_in(old);
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"forget", "--repo", old, "--keep-last", "1"}, {"prune", "--repo", old}}) {
		outcome o = run(args);
		EXPECT_EQ(o.code, 2) << args[0];
		EXPECT_NE(o.err.find("Moving an old repository"), std::string::npos) << o.err;
	}
	EXPECT_EQ(test_files::names_in(old), names);
}

} // namespace
