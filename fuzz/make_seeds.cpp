// Builds a real repository with the library in a temporary directory and copies its records into
// a seed corpus per fuzz target: OUT/index (index.json, empty and full), OUT/sums (*.sums),
// OUT/incremental (*.incr) and OUT/restore (each .incr behind the restore target's mode byte 0);
// and for the chunk store's parsers OUT/store_index, OUT/store_object (behind a byte that picks
// plain or sealed), OUT/store_key (a key file and a config, behind a byte that picks which) and
// OUT/tracking_state (a state of a clean stop and a run record, behind a byte that picks whether
// the fuzz target makes their checksums fit).
// Usage: make_seeds OUT
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/format.h"
#include "backup/tracking_state.h"
#include "fuzz/seed_repo.h"
#include "tools/repo/format.h"
#include "tools/repo/repository.h"

namespace fs = std::filesystem;

namespace {

bool copy_into(const fs::path &from, const fs::path &dir, const std::string &name)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing, ec);
	if (ec)
		fprintf(stderr, "make_seeds: copying %s: %s\n", from.c_str(), ec.message().c_str());
	return !ec;
}

// count scattered writes of up to max_len bytes into d; their ranges.
std::vector<repo::range> scribble(std::vector<uint8_t> &d, std::mt19937_64 &rng, int count, uint64_t max_len)
{
	std::vector<repo::range> w;
	for (int i = 0; i < count; i++) {
		const uint64_t off = rng() % d.size();
		const uint64_t len = 1 + rng() % std::min<uint64_t>(max_len, d.size() - off);
		for (uint64_t k = 0; k < len; k++)
			d[off + k] = (uint8_t)rng();
		w.push_back({off, len});
	}
	return w;
}

int run(const fs::path &out, const std::string &dir)
{
	std::string err;
	auto r = repo::repository::open(dir, true, &err);
	if (!r) {
		fprintf(stderr, "make_seeds: %s\n", err.c_str());
		return 1;
	}
	if (!copy_into(fs::path(dir) / repo::index_name, out / "index", "empty.json"))
		return 1;

	std::mt19937_64 rng(7);
	std::vector<uint8_t> small = fuzz_seed::small_device_data();
	const uint64_t big_bytes = (3u << 20) + 4321;
	std::vector<uint8_t> big = fuzz_seed::device_data(big_bytes, 2);
	repo::point_info big_info = fuzz_seed::small_info();
	big_info.device = "vdb";
	big_info.device_bytes = big_bytes;
	big_info.block_size = 512;
	big_info.time_ns = 2000;
	big_info.reason = "no earlier point";
	const std::vector<repo::range> big_used = {{0, 2u << 20}, {(5u << 19) + 100, big_bytes - (5u << 19) - 100}};

	repo::point p;
	auto check = [&](int rc) {
		if (rc)
			fprintf(stderr, "make_seeds: %s\n", err.c_str());
		return rc == 0;
	};
	if (!check(r->add_full(fuzz_seed::small_info(), fuzz_seed::reader(small), nullptr, &p, &err)) ||
	    !check(r->add_full(big_info, fuzz_seed::reader(big), &big_used, &p, &err)))
		return 1;
	for (int k = 0; k < 2; k++) {
		repo::point_info i = big_info;
		i.time_ns += 1000 * (k + 1);
		i.tracking = k == 0;
		i.reason = "changed blocks since point " + std::to_string(p.number);
		const std::vector<repo::range> w = scribble(big, rng, 6, 700);
		if (!check(r->add_incremental(i, p.number, w, fuzz_seed::reader(big), &p, &err)))
			return 1;
	}
	repo::point_info i = fuzz_seed::small_info();
	i.time_ns = 9000;
	i.reason = "changed blocks since point 1";
	std::vector<repo::range> w = scribble(small, rng, 5, 500);
	// And the device's last bytes, the edge a range must not pass.
	for (uint64_t k = small.size() - 300; k < small.size(); k++)
		small[k] = (uint8_t)rng();
	w.push_back({small.size() - 300, 300});
	if (!check(r->add_incremental(i, 1, w, fuzz_seed::reader(small), &p, &err)))
		return 1;
	if (!check(r->verify(p.number, &err)))
		return 1;

	bool ok = copy_into(fs::path(dir) / repo::index_name, out / "index", "index.json");
	for (const repo::point &x : r->points()) {
		const fs::path f = fs::path(dir) / x.file;
		if (x.kind == "full") {
			ok = ok && copy_into(fs::path(dir) / x.sums, out / "sums", x.sums);
			continue;
		}
		ok = ok && copy_into(f, out / "incremental", x.file);
		// The restore target reads a mode byte first: 0 takes the file as it is, 11 rederives
		// its checksums and sizes, so a mutated field is what restore sees.
		std::vector<char> b(1 + fs::file_size(f), 0);
		FILE *in = fopen(f.c_str(), "rb");
		ok = ok && in && fread(b.data() + 1, 1, b.size() - 1, in) == b.size() - 1;
		if (in)
			fclose(in);
		for (char mode : {0, 11}) {
			b[0] = mode;
			const fs::path to = out / "restore" / (x.file + "-" + std::to_string((int)mode));
			FILE *o = ok ? fopen(to.c_str(), "wb") : nullptr;
			ok = ok && o && fwrite(b.data(), 1, b.size(), o) == b.size();
			if (o && fclose(o) != 0)
				ok = false;
		}
	}
	return ok ? 0 : 1;
}

bool write_seed(const fs::path &dir, const std::string &name, uint8_t lead, const std::vector<uint8_t> &b, bool with_lead)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	std::vector<uint8_t> all;
	if (with_lead)
		all.push_back(lead);
	all.insert(all.end(), b.begin(), b.end());
	FILE *o = fopen((dir / name).c_str(), "wb");
	bool ok = o && fwrite(all.data(), 1, all.size(), o) == all.size();
	if (o && fclose(o) != 0)
		ok = false;
	return ok;
}

// Records of the chunk store, made by its encoders.
bool store_seeds(const fs::path &out)
{
	backup::point_index p;
	p.id = "00000000000000002000-0123456789abcdef";
	p.device = "vda";
	p.device_bytes = 5 * 4096 + 17;
	p.block_size = 4096;
	p.chunk_bytes = 4096;
	p.time_ns = 2000;
	p.reason = "no earlier point";
	p.chunks.resize(6);
	p.chunks[1][0] = 7;
	bool ok = write_seed(out / "store_index", "full", 0, backup::encode_index(p), false);
	p.kind = backup::point_kind::incremental;
	p.parent = "00000000000000001000-0123456789abcdef";
	ok = ok && write_seed(out / "store_index", "incremental", 0, backup::encode_index(p), false);

	backup::key k;
	k.bytes.fill(0x42);
	const std::array<uint8_t, 16> id{};
	const backup::repo_keys keys = backup::derive_keys(k, id);
	std::vector<uint8_t> text(3000, 'a'), noise(600);
	std::mt19937_64 rng(5);
	for (auto &b : noise)
		b = (uint8_t)rng();
	for (int sealed = 0; sealed < 2; sealed++)
		for (auto *content : {&text, &noise}) {
			auto o = backup::encode_object(backup::object_kind::chunk, *content, "chunks/00/seed", sealed ? &keys : nullptr, 1);
			ok = ok && o.ok() &&
			     write_seed(out / "store_object", std::string(sealed ? "sealed-" : "plain-") + (content == &text ? "text" : "noise"),
					(uint8_t)sealed, *o, true);
		}
	const std::string kf = backup::encode_key_file(k);
	ok = ok && write_seed(out / "store_key", "key", 0, std::vector<uint8_t>(kf.begin(), kf.end()), true);
	backup::repo_config c;
	c.encrypted = true;
	c.key_check = backup::key_check_value(keys, c.id);
	ok = ok && write_seed(out / "store_key", "config", 1, backup::encode_config(c), true);

	backup::tracking_state ts;
	ts.generation = 0x0123456789abcdefull;
	ts.saved_ns = 1700000000000000000ull;
	backup::disk_state ds;
	ds.name = "sda";
	ds.image = "/srv/sda.img";
	ds.identity = {2049, 12, 1 << 20, 1700000000000000001ll, 1700000000000000002ll};
	ds.chains.push_back({"/srv/repo", p.id, true, {{0, 8}, {64, 16}, {2047, 1}}});
	ds.chains.push_back({"s3://bucket/tav", "12", false, {}});
	ts.disks.push_back(ds);
	ds.name = "sdb";
	ds.chains.resize(1);
	ts.disks.push_back(ds);
	auto tb = backup::encode_tracking_state(ts);
	for (uint8_t lead = 0; lead < 2; lead++) {
		const std::string how = lead ? "-resealed" : "";
		ok = ok && tb.ok() && write_seed(out / "tracking_state", "state" + how, lead, *tb, true);
		ok = ok && write_seed(out / "tracking_state", "run" + how, lead, backup::encode_run_record(ts.generation), true);
	}
	if (!ok)
		fprintf(stderr, "make_seeds: writing the store seeds failed\n");
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: make_seeds OUT\n");
		return 2;
	}
	const std::string dir = fuzz_seed::make_temp_dir("tav-seeds");
	if (dir.empty()) {
		perror("make_seeds: mkdtemp");
		return 1;
	}
	std::error_code ec;
	fs::create_directories(fs::path(argv[1]) / "restore", ec);
	int rc = run(argv[1], dir + "/repo");
	if (rc == 0 && !store_seeds(argv[1]))
		rc = 1;
	fs::remove_all(dir, ec);
	return rc;
}
