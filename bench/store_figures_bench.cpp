// What the chunk store costs in space and time against the old repository format and a plain copy.
//
// Space: a device of an ext4 in use, backed up every night for ten nights into the chunk store and,
// the same points, into the old format (a sparse full image, then one incremental per night); both
// measured as the blocks their files take on disk. The churn, chosen to look like a server's
// nights: 40 % of the device in use at first, files of mixed data (half random, half text, so zstd
// finds about what it finds on binaries and documents); each night 2 % of the used bytes rewritten
// in place in extents of 64 KiB to 1 MiB (databases, logs) and 1 % of the used bytes written as
// new files into free space. The used ranges stand for the block bitmaps (the full reads them
// only), the rewritten and new ranges for the change records (the incrementals read them only).
// Then a second device with the same contents as the last night is backed up: what it adds over
// the store's size is the dedup figure. The same again with 256 KiB chunks shows what the chunk
// size costs: a rewrite of any size stores the whole chunks it touches.
//
// Time: a fully used device image (every byte data) backed up in full into a fresh store and
// restored from it into a new file, each against `cp --sparse=always` of the same image in the
// same run, as interleaved pairs, all reading from the page cache and writing to the same
// filesystem. Twice: with no step syncing (the work each does over the bytes), and with every
// step durable as in use (the copy fsynced, the store's objects synced, the restore fsynced and
// renamed into place). The load average before and after is recorded with the figures: the
// machine is shared, and the store uses several CPUs where the copy uses one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"

#include "backup/repository.h"
#include "tools/repo/repository.h"

namespace bench {

namespace {

const char *const GROUP = "store: space and throughput";

struct scratch {
	std::string dir;
	scratch()
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tav-store-bench.XXXXXX";
		if (mkdtemp(tmpl.data()))
			dir = tmpl;
	}
	~scratch()
	{
		std::error_code ec;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ec);
	}
};

// Bytes the files under dir take on disk (holes cost nothing).
uint64_t disk_bytes(const std::string &dir)
{
	uint64_t n = 0;
	std::error_code ec;
	for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
		struct stat st;
		if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
			n += (uint64_t)st.st_blocks * 512;
	}
	return n;
}

void fill(uint8_t *p, size_t n, std::mt19937_64 &r)
{
	static const char words[] = "the backup of every night keeps the files of the day in chunks named by content ";
	const bool text = r() & 1;
	for (size_t i = 0; i < n; i++)
		p[i] = text ? (uint8_t)words[(i + (r() & 3)) % (sizeof(words) - 1)] : (uint8_t)r();
}

std::shared_ptr<backup::object_store> local(const std::string &dir)
{
	backup::local_store_options o;
	o.create = true;
	o.sync = false;
	return *backup::open_local_store(dir, o);
}

std::unique_ptr<backup::repository> make_store(const std::string &dir, uint32_t chunk_bytes = 4u << 20)
{
	backup::create_options c;
	c.chunk_bytes = chunk_bytes;
	auto r = backup::repository::create(local(dir), c, {});
	return r.ok() ? std::move(r.value()) : nullptr;
}

void space(uint32_t chunk_bytes)
{
	const uint64_t dev = (options().quick ? 128ull : 512ull) << 20;
	const uint64_t block = 4096;
	std::vector<uint8_t> d(dev);
	std::mt19937_64 r(7);
	// Files at random places over the device, 40 % of it; the rest reads as zeros (free blocks).
	std::vector<backup::range> used;
	uint64_t used_bytes = 0;
	while (used_bytes < dev * 2 / 5) {
		const uint64_t len = (1 + r() % 256) * block, off = (r() % (dev / block)) * block;
		if (off + len > dev)
			continue;
		fill(d.data() + off, len, r);
		used.push_back({off, len});
		used_bytes += len;
	}
	scratch t;
	auto store = make_store(t.dir + "/store", chunk_bytes);
	if (!store)
		return;
	std::string err;
	auto old = repo::repository::open(t.dir + "/old", true, &err);
	if (!old) {
		progress("store space: %s\n", err.c_str());
		return;
	}
	auto reader = [&](uint64_t off, void *buf, size_t len) {
		memcpy(buf, d.data() + off, len);
		return 0;
	};
	const uint64_t night = 86400ull * 1000000000;
	std::string parent;
	uint32_t old_parent = 0;
	uint64_t changed_total = 0;
	for (int n = 0; n < 10; n++) {
		std::vector<backup::range> changed;
		if (n > 0) {
			uint64_t rewritten = 0, added = 0;
			while (rewritten < used_bytes / 50) {
				const backup::range &u = used[r() % used.size()];
				const uint64_t len = std::min<uint64_t>(u.length, (16 + r() % 241) * block);
				const uint64_t off = u.offset + (u.length > len ? ((r() % (u.length - len + 1)) / block) * block : 0);
				fill(d.data() + off, len, r);
				changed.push_back({off, len});
				rewritten += len;
			}
			while (added < used_bytes / 100) {
				const uint64_t len = (1 + r() % 256) * block, off = (r() % (dev / block)) * block;
				if (off + len > dev)
					continue;
				fill(d.data() + off, len, r);
				changed.push_back({off, len});
				used.push_back({off, len});
				added += len;
			}
			used_bytes += added;
			for (auto &c : changed)
				changed_total += c.length;
		}
		backup::point_request q;
		q.device = "sda1";
		q.device_bytes = dev;
		q.time_ns = 1767225600ull * 1000000000 + n * night;
		q.kind = n ? backup::point_kind::incremental : backup::point_kind::full;
		q.parent = parent;
		q.ranges = n ? changed : used;
		q.read = reader;
		auto p = store->take(q);
		if (!p.ok()) {
			progress("store space: %s\n", p.message().c_str());
			return;
		}
		parent = p->id;
		repo::point_info info;
		info.device = "sda1";
		info.device_bytes = dev;
		info.block_size = block;
		info.time_ns = q.time_ns;
		std::vector<repo::range> rr;
		for (auto &c : q.ranges)
			rr.push_back({c.offset, c.length});
		repo::point op;
		const int rc = n ? old->add_incremental(info, old_parent, rr, reader, &op, &err)
				 : old->add_full(info, reader, &rr, &op, &err);
		if (rc) {
			progress("store space: old format: %s\n", err.c_str());
			return;
		}
		old_parent = op.number;
	}
	const uint64_t store_bytes = disk_bytes(t.dir + "/store"), old_bytes = disk_bytes(t.dir + "/old");
	figure f;
	f.group = GROUP;
	const std::string suffix = chunk_bytes == (4u << 20) ? "" : "." + std::to_string(chunk_bytes >> 10) + "k_chunks";
	f.name = "store.space.10_nights" + suffix;
	f.value = (double)store_bytes / (1 << 20);
	f.unit = "MiB";
	f.repetitions = 1;
	f.ratio = (double)store_bytes / (double)old_bytes;
	f.ratio_to = "old format, the same 10 points";
	f.set("old_format_mib", (double)old_bytes / (1 << 20));
	f.set("chunk_kib", (double)(chunk_bytes >> 10));
	f.set("device_mib", (double)dev / (1 << 20));
	f.set("used_mib_last", (double)used_bytes / (1 << 20));
	f.set("changed_mib_9_nights", (double)changed_total / (1 << 20));
	f.note = "40% used, nightly 2% rewritten + 1% new; ratio = chunk store / old format";
	add_figure(f);

	backup::point_request q;
	q.device = "sdb";
	q.device_bytes = dev;
	q.time_ns = 1767225600ull * 1000000000 + 10 * night;
	q.ranges = used;
	q.read = reader;
	if (!store->take(q).ok())
		return;
	const uint64_t with_second = disk_bytes(t.dir + "/store");
	figure g;
	g.group = GROUP;
	g.name = "store.space.second_device" + suffix;
	g.value = (double)(with_second - store_bytes) / (1 << 20);
	g.unit = "MiB";
	g.repetitions = 1;
	g.ratio = (double)(with_second - store_bytes) / (double)used_bytes;
	g.ratio_to = "its used bytes";
	g.set("used_mib", (double)used_bytes / (1 << 20));
	g.set("dedup_ratio", (double)used_bytes / (double)std::max<uint64_t>(1, with_second - store_bytes));
	g.note = "a second device with the same contents: what it adds / its used bytes";
	add_figure(g);
}

double seconds_of(const std::function<bool()> &fn)
{
	const double t0 = now_seconds();
	return fn() ? now_seconds() - t0 : -1;
}

double load_1m()
{
	double l[1] = {-1};
	return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Writes and removes a file of that many bytes, untimed, so that the next step finds as many
// page-cache pages just freed. A virtual machine's guest hands free memory back to its host after
// a while, and the first writer into memory the host has to give again pays several times what
// the copy itself costs: without this the step that happens to write beyond the pages the one
// before it freed (most often the restore) looks that much slower than the copy.
bool warm_pages(const std::string &dir, uint64_t bytes)
{
	const std::string f = dir + "/warm.tmp";
	const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	std::vector<uint8_t> buf(4 << 20, 0x5a);
	bool ok = true;
	for (uint64_t off = 0; ok && off < bytes; off += buf.size())
		ok = pwrite(fd, buf.data(), buf.size(), (off_t)off) == (ssize_t)buf.size();
	close(fd);
	unlink(f.c_str());
	return ok;
}

bool fsync_path(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
}

// One interleaved pair of each: cp --sparse=always of the image, a full backup of it into a new
// store, a restore of that point into a new file; MiB/s of the device, or false when a step failed.
// Plain: no step syncs (the store is opened with sync off, the restore is not fsynced), so the
// ratio is of the work each does over the bytes. Synced: each step ends durable as it would in
// use, the copy fsynced, every object of the store put as the store puts it, the restore through
// restore_file (fsync, rename, directory fsync).
bool throughput_pair(const std::string &dir, const std::string &image, uint64_t dev, bool synced, int i, double *cp,
		     double *full, double *rest)
{
	const double mib = (double)dev / (1 << 20);
	const std::string copy = dir + "/copy.img", store_dir = dir + "/s" + std::to_string(i), out = dir + "/restored.img";
	unlink(copy.c_str());
	warm_pages(dir, dev);
	const double c = seconds_of([&] {
		return system(("cp --sparse=always " + image + " " + copy).c_str()) == 0 && (!synced || fsync_path(copy));
	});
	unlink(copy.c_str());
	backup::local_store_options lo;
	lo.create = true;
	lo.sync = synced;
	auto st = backup::open_local_store(store_dir, lo);
	if (!st.ok())
		return false;
	auto made = backup::repository::create(*st, {}, {});
	if (!made.ok())
		return false;
	auto store = std::move(made.value());
	backup::point_index p;
	warm_pages(dir, dev);
	const double b = seconds_of([&] {
		const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
		backup::point_request q;
		q.device = "sda";
		q.device_bytes = dev;
		q.time_ns = 1767225600ull * 1000000000;
		q.whole = true;
		q.read = [fd](uint64_t off, void *buf, size_t len) {
			return pread(fd, buf, len, (off_t)off) == (ssize_t)len ? 0 : -EIO;
		};
		auto r = store->take(q);
		close(fd);
		if (r.ok())
			p = *r;
		return r.ok();
	});
	warm_pages(dir, dev);
	const double rs = seconds_of([&] {
		if (synced)
			return store->restore_file(p, out, {}, {}).ok();
		const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		const bool ok = store->restore(p, fd, {}).ok();
		close(fd);
		return ok;
	});
	unlink(out.c_str());
	store.reset();
	std::error_code ec;
	std::filesystem::remove_all(store_dir, ec);
	if (c <= 0 || b <= 0 || rs <= 0)
		return false;
	*cp = mib / c;
	*full = mib / b;
	*rest = mib / rs;
	return true;
}

void throughput(void)
{
	const uint64_t dev = (options().quick ? 256ull : 1024ull) << 20;
	scratch t;
	const std::string image = t.dir + "/dev.img";
	{
		const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		std::vector<uint8_t> buf(4 << 20);
		std::mt19937_64 r(3);
		for (uint64_t off = 0; off < dev; off += buf.size()) {
			fill(buf.data(), buf.size(), r);
			if (pwrite(fd, buf.data(), buf.size(), (off_t)off) != (ssize_t)buf.size())
				return;
		}
		close(fd);
	}
	const double mib = (double)dev / (1 << 20);
	const double load_before = load_1m();
	struct series {
		std::vector<double> cp, full, rest;
	} plain, synced;
	int pairs = std::max(3, min_pairs());
	for (int i = 0; i < pairs; i++) {
		for (bool sync : {false, true}) {
			series &s = sync ? synced : plain;
			double c, b, r;
			if (!throughput_pair(t.dir, image, dev, sync, i, &c, &b, &r)) {
				progress("store throughput: a step failed\n");
				return;
			}
			s.cp.push_back(c);
			s.full.push_back(b);
			s.rest.push_back(r);
		}
	}
	const double load_after = load_1m();
	for (bool sync : {false, true}) {
		const series &s = sync ? synced : plain;
		const std::string suffix = sync ? ".synced" : "";
		const std::string base = "store.cp_sparse" + suffix;
		figure c;
		c.group = GROUP;
		c.name = base;
		c.value = median(s.cp);
		c.unit = "MiB/s";
		c.repetitions = (int)s.cp.size();
		c.set("device_mib", mib);
		c.set("load_1m_before", load_before);
		c.set("load_1m_after", load_after);
		c.note = sync ? "cp --sparse=always of the image, then fsync of the copy" : "cp --sparse=always of the image";
		add_figure(c);
		for (auto &[name, v] : {std::pair<std::string, const std::vector<double> *>{"store.full_backup" + suffix, &s.full},
					{"store.restore" + suffix, &s.rest}}) {
			figure f;
			f.group = GROUP;
			f.name = name;
			f.value = median(*v);
			f.unit = "MiB/s";
			f.repetitions = (int)v->size();
			f.ratio_to = base;
			set_paired_ratio(f, paired_ratios(*v, s.cp), 0.8);
			f.set("device_mib", mib);
			f.set("load_1m_before", load_before);
			f.set("load_1m_after", load_after);
			f.note = sync ? "fully used device, every step durable, against cp + fsync in the same run (goal >= 0.8)"
				      : "fully used device, against cp --sparse=always in the same run (goal >= 0.8)";
			add_figure(f);
		}
	}
}

void store_figures(void)
{
	// The repository's chunk size (4 MiB) and a smaller one: scattered rewrites store whole
	// chunks, so the size of a chunk is what an incremental pays for a small change.
	if (selected("store.space")) {
		space(4u << 20);
		space(256u << 10);
	}
	if (selected("store.full_backup") || selected("store.restore") || selected("store.cp_sparse"))
		throughput();
}

} // namespace

BENCH_SCENARIO("store figures", 91, store_figures);

} // namespace bench
