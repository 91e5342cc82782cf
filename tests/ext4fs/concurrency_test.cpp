// Many processes work on one ext4 filesystem at once, each on files of its own in a directory
// of its own and in a shared one, checking every read against what it wrote; meanwhile the
// device is frozen a few times. Every frozen image is clean and holds exactly the files as the
// processes had written them; the final filesystem is theirs too and clean after unmount.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tests/ext4fs/ext4_test_util.h"

#include "kernel/super.h"
#include "machine/process.h"

namespace {

// The worker is the only one to change its files and so reads them without the lock, taking m just
// to update them, while all_files takes m to copy them from the test's thread. dirs has no lock
// because only the worker touches it.
struct worker {
	int id;
	std::mutex m;       // guards files against the test's reads; the worker alone changes it
	file_contents files; // what the worker's completed operations left
	std::set<std::string> dirs;
	std::atomic<bool> finished{false};
};

std::atomic<long> g_ops_done;

// Expects w and n in the enclosing scope. The line number it returns becomes the process's result,
// so any failed check shows up as a nonzero wait() in the test.
#define CHECK_OR_FAIL(cond)                                                                   \
	do {                                                                                  \
		if (!(cond)) {                                                                \
			fprintf(stderr, "worker %d op %d: %s failed (line %d)\n", w->id, n, #cond, __LINE__); \
			return __LINE__;                                                      \
		}                                                                             \
	} while (0)

int run_worker(struct ext4_fs *fs, struct worker *w, int ops)
{
	// The seed depends on the id alone, so each worker repeats its sequence of operations from run
	// to run; only the interleaving differs.
	std::mt19937_64 rng(1000 + (u64)w->id);
	const std::string own = "/p" + std::to_string(w->id);
	auto pick_path = [&] {
		int k = (int)(rng() % 24);
		// The id in both forms keeps the workers' names disjoint: for worker 2, k = 6 gives
		// /shared/2_6 and k = 7 gives /p2/f7.
		return k % 3 == 0 ? "/shared/" + std::to_string(w->id) + "_" + std::to_string(k)
				  : own + "/f" + std::to_string(k);
	};
	auto pick_existing = [&](std::string *p) {
		if (w->files.empty())
			return false;
		auto it = w->files.begin();
		std::advance(it, (long)(rng() % w->files.size()));
		*p = it->first;
		return true;
	};
	// Called after the filesystem call has returned, so a worker blocked by a freeze does not hold
	// m and all_files can still take it.
	auto change = [&](const std::function<void()> &fn) {
		std::lock_guard<std::mutex> g(w->m);
		fn();
	};

	for (int n = 0; n < ops; n++, g_ops_done.fetch_add(1)) {
		int kind = (int)(rng() % 100);
		std::string p;
		// These kinds need a file that exists. With none left the operation becomes a write, so
		// the files[p] lookups below never insert an entry.
		if (kind >= 40 && kind < 95 && !pick_existing(&p))
			kind = 0;
		if (kind < 30) {
			p = pick_path();
			auto it = w->files.find(p);
			size_t size = it == w->files.end() ? 0 : it->second.size();
			// The offset may lie past the end. With size 1000, off 5000 and len 300 the file grows
			// to 5300, and bytes 1000 to 4999 must read as zeros.
			size_t off = (size_t)(rng() % (size + 8192));
			size_t len = rng() % 20 == 0 ? 200000 : (size_t)(rng() % 32768);
			auto data = random_data(rng, len);
			CHECK_OR_FAIL(ext4_write(fs, p.c_str(), data.data(), len, off) == (ssize_t)len);
			change([&] {
				// Makes the entry even when len is 0: the file then exists but its size stays as
				// it was.
				auto &f = w->files[p];
				if (len && f.size() < off + len)
					f.resize(off + len, 0);
				std::copy(data.begin(), data.end(), f.begin() + (long)off);
			});
		} else if (kind < 40) {
			p = pick_path();
			auto data = random_data(rng, (size_t)(rng() % 50000));
			CHECK_OR_FAIL(ext4_write(fs, p.c_str(), data.data(), data.size(), 0, EXT4_WRITE_TRUNC) ==
				      (ssize_t)data.size());
			change([&] { w->files[p] = data; });
		} else if (kind < 50) {
			// Anything from 0 to twice the current size, so it both shrinks and extends; the + 1
			// keeps the modulus nonzero for an empty file.
			size_t size = (size_t)(rng() % (w->files[p].size() * 2 + 1));
			CHECK_OR_FAIL(ext4_truncate(fs, p.c_str(), size) == 0);
			change([&] { w->files[p].resize(size, 0); });
		} else if (kind < 58) {
			CHECK_OR_FAIL(ext4_unlink(fs, p.c_str()) == 0);
			change([&] { w->files.erase(p); });
			std::vector<unsigned char> v;
			CHECK_OR_FAIL(ext4_read_file(fs, p.c_str(), &v) == -ENOENT);
		} else if (kind < 80) {
			std::vector<unsigned char> v;
			CHECK_OR_FAIL(ext4_read_file(fs, p.c_str(), &v) == 0);
			CHECK_OR_FAIL(v == w->files[p]);
		} else if (kind < 88) {
			const auto &f = w->files[p];
			size_t off = (size_t)(rng() % (f.size() + 100)), len = (size_t)(rng() % 10000);
			std::vector<unsigned char> v(len);
			ssize_t got = ext4_read(fs, p.c_str(), v.data(), len, off);
			// A read stops at the end of the file: size 1000, off 950 and len 200 give 50, and an
			// offset at or past the end gives 0.
			size_t want = off >= f.size() ? 0 : std::min(len, f.size() - off);
			CHECK_OR_FAIL(got == (ssize_t)want);
			CHECK_OR_FAIL(std::equal(v.begin(), v.begin() + (long)want, f.begin() + (long)std::min(off, f.size())));
		} else if (kind < 95) {
			struct ext4_entry st;
			CHECK_OR_FAIL(ext4_stat(fs, p.c_str(), &st) == 0);
			CHECK_OR_FAIL(!st.is_dir && st.size == w->files[p].size());
		} else if (kind < 98) {
			std::vector<ext4_entry> list;
			CHECK_OR_FAIL(ext4_list(fs, own.c_str(), &list) == 0);
			// Only the worker's own directory can be compared, since /shared also holds names of
			// the others.
			std::set<std::string> got, want(w->dirs);
			for (auto &e : list)
				got.insert(e.path);
			for (auto &f : w->files)
				if (f.first.compare(0, own.size() + 1, own + "/") == 0)
					want.insert(f.first);
			CHECK_OR_FAIL(got == want);
		} else {
			std::string d = own + "/d" + std::to_string(rng() % 4);
			int ret = ext4_mkdir(fs, d.c_str());
			CHECK_OR_FAIL(ret == (w->dirs.count(d) ? -EEXIST : 0));
			w->dirs.insert(d);
		}
	}
	return 0;
}

file_contents all_files(std::vector<std::unique_ptr<worker>> &ws)
{
	file_contents all;
	for (auto &w : ws) {
		std::lock_guard<std::mutex> g(w->m);
		// insert would drop a duplicate path, but the names are disjoint. The union is one
		// consistent moment only while the workers are blocked or finished.
		all.insert(w->files.begin(), w->files.end());
	}
	return all;
}

void wait_for(const std::function<bool()> &cond)
{
	while (!cond())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class Ext4Concurrent : public ext4_test, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(Ext4Concurrent, ManyTasksAndFreezes)
{
	constexpr int tasks = 8, ops = 400, freezes = 3;
	make_fs(64 << 20, GetParam());
	struct block_device *bdev = ext4_bdev(fs_);
	struct super_block *sb = ext4_super(fs_);
	ASSERT_EQ(ext4_mkdir(fs_, "/shared"), 0);
	std::vector<std::unique_ptr<worker>> ws;
	for (int i = 0; i < tasks; i++) {
		ws.push_back(std::make_unique<worker>());
		ws.back()->id = i;
		ASSERT_EQ(ext4_mkdir(fs_, ("/p" + std::to_string(i)).c_str()), 0);
	}
	g_ops_done = 0;

	std::vector<sim_task> ts;
	for (auto &w : ws) {
		struct worker *wp = w.get();
		ts.push_back(spawn_process([this, wp] {
			int ret = run_worker(fs_, wp, ops);
			wp->finished = true;
			return ret;
		}));
		ASSERT_TRUE(ts.back());
	}

	std::vector<std::pair<std::string, file_contents>> frozen;
	for (int c = 1; c <= freezes; c++) {
		// With 3200 operations in total the freezes come after 800, 1600 and 2400, while work
		// remains.
		wait_for([&] { return g_ops_done.load() >= (long)c * tasks * ops / (freezes + 1); });
		if (freeze_bdev(bdev) != 0) {
			ADD_FAILURE() << "freeze " << c;
			break;
		}
		// Every worker is either done or waiting to write, its record complete up to there.
		wait_for([&] {
			int finished = 0;
			for (auto &w : ws)
				finished += w->finished.load();
			// freeze_bdev may return before a worker has recorded its last completed write. Once
			// it waits in its next one, that record is in place.
			return sb->s_writers.waiting.load() + finished == tasks;
		});
		std::string copy = temp_file("frozen" + std::to_string(c) + ".img");
		copy_device(bdev, copy);
		// Taken before the thaw, so the copy and the expected contents describe the same state.
		frozen.emplace_back(copy, all_files(ws));
		ASSERT_EQ(thaw_bdev(bdev), 0);
	}
	for (auto &t : ts)
		EXPECT_EQ(t.wait(), 0);

	file_contents final_files = all_files(ws);
	ext4_digest_map d;
	ASSERT_EQ(ext4_digest(fs_, &d), 0);
	EXPECT_EQ(d, digest_of(final_files));
	// The image file is checked and digested directly from here on, so the filesystem must be
	// unmounted first.
	umount();
	EXPECT_FSCK_CLEAN(image_);
	ASSERT_EQ(ext4_digest_image(image_.c_str(), &d), 0);
	EXPECT_EQ(d, digest_of(final_files));

	for (auto &f : frozen) {
		SCOPED_TRACE(f.first);
		EXPECT_FSCK_CLEAN(f.first);
		ASSERT_EQ(ext4_digest_image(f.first.c_str(), &d), 0);
		EXPECT_EQ(d, digest_of(f.second));
	}
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Ext4Concurrent, ::testing::Values(1024u, 4096u), blocksize_name);

} // namespace
