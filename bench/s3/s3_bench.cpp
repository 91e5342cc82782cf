// tav_s3_bench: the raw throughput of an S3 service and what an existence check costs there, the
// figures the object-store backend is measured against.
//
//   tav_s3_bench [--bucket=NAME] [--size-mib=4] [--objects=64] [--threads=8] [--reps=3]
//                [--keys=5000] [--json=PATH]
//
// The service comes from AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
// (scripts/bench-s3.sh starts a Ceph dev cluster for it). Figures, each the median of --reps runs:
//   s3_put_mibps, s3_get_mibps  --objects objects of --size-mib MiB, put then got by --threads
//                               threads, each with its own connection;
//   s3_head_us                  one HEAD of an existing key, one at a time;
//   s3_head_parallel_us         the same with --threads threads: wall time per HEAD;
//   s3_list_us_per_key          a full listing of --keys keys (1000 per page), per key;
//   s3_list_keys_per_head       how many keys one listing lists in the time of one HEAD: a backup
//                               that checks fewer chunks than (stored keys / this) is cheaper with
//                               HEADs, one that checks more with one listing cached for the backup;
//   s3_list_keys_per_parallel_head  the same against HEADs sent by --threads threads;
//   s3_backup_mibps, s3_restore_mibps  a full backup of a device made of the same objects' bytes
//                               (random, so incompressible and every chunk new: the honest case,
//                               nothing saved by compression or deduplication) through the chunk
//                               store into a fresh prefix, chunks of --size-mib, with --threads
//                               requests in flight; then its restore into /dev/null (fetched,
//                               checked, decompressed; no disk in the figure);
//   s3_backup_vs_put, s3_restore_vs_get  each repetition's backup (restore) rate over the raw PUT
//                               (GET) rate of the same repetition; goal 0.7.
// A table goes to stderr and one JSON line per figure ({"name","value","unit","repetitions", and
// the figure's own fields}) to stdout and --json. Exit 0 when every figure was measured, 1 when a
// request failed, 64 on a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "backup/repository.h"
#include "backup/s3/s3_client.h"
#include "backup/s3/s3_store.h"

namespace {

double now_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct options {
	std::string bucket;
	int size_mib = 4;
	int objects = 64;
	int threads = 8;
	int reps = 3;
	int keys = 5000;
	std::string json;
};

std::vector<std::string> lines;

void figure(const std::string &name, double value, const char *unit, int reps, const std::string &extra)
{
	char v[64];
	snprintf(v, sizeof(v), "%.3f", value);
	std::string line = "{\"name\":\"" + name + "\",\"value\":" + v + ",\"unit\":\"" + unit +
			   "\",\"repetitions\":" + std::to_string(reps) + extra + "}";
	fprintf(stderr, "%-32s %12s %-8s\n", name.c_str(), v, unit);
	lines.push_back(line);
}

// Runs fn(i) for i in [0, n) on `threads` threads; false when any call failed.
template <typename F> bool in_parallel(int n, int threads, F fn)
{
	std::atomic<int> next{0};
	std::atomic<bool> ok{true};
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([&] {
			for (int i; ok && (i = next++) < n;)
				if (!fn(i))
					ok = false;
		});
	for (auto &t : ts)
		t.join();
	return ok;
}

[[noreturn]] void usage(const char *prog)
{
	fprintf(stderr,
		"usage: %s [--bucket=NAME] [--size-mib=N] [--objects=N] [--threads=N] [--reps=N] [--keys=N] "
		"[--json=PATH]\n",
		prog);
	exit(64);
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		auto num = [&](const char *flag, int *out) {
			size_t n = strlen(flag);
			if (strncmp(a, flag, n))
				return false;
			*out = atoi(a + n);
			if (*out < 1)
				usage(argv[0]);
			return true;
		};
		if (!strncmp(a, "--bucket=", 9))
			o.bucket = a + 9;
		else if (!strncmp(a, "--json=", 7))
			o.json = a + 7;
		else if (!(num("--size-mib=", &o.size_mib) || num("--objects=", &o.objects) ||
			   num("--threads=", &o.threads) || num("--reps=", &o.reps) || num("--keys=", &o.keys)))
			usage(argv[0]);
	}
	auto cfg = s3::config_from_env();
	if (!cfg) {
		fprintf(stderr, "tav_s3_bench: %s\n", cfg.message().c_str());
		return 64;
	}
	auto made = s3::client::make(*cfg);
	if (!made) {
		fprintf(stderr, "tav_s3_bench: %s\n", made.message().c_str());
		return 64;
	}
	s3::client &c = **made;
	if (o.bucket.empty())
		o.bucket = "tav-bench-" + std::to_string(getpid());
	if (auto st = c.create_bucket(o.bucket); !st) {
		fprintf(stderr, "tav_s3_bench: %s\n", st.message().c_str());
		return 1;
	}
	auto fail = [](const agent::error &e) {
		fprintf(stderr, "tav_s3_bench: %s\n", e.message().c_str());
		exit(1);
	};

	// Throughput: the same objects and threads for PUT and GET; every object distinct, so the
	// service cannot answer from a cache of one.
	const size_t bytes = size_t(o.size_mib) << 20;
	std::vector<std::vector<uint8_t>> data(o.objects);
	std::vector<std::string> sums(o.objects);
	std::mt19937_64 rng(1);
	for (int i = 0; i < o.objects; i++) {
		data[i].resize(bytes);
		for (size_t j = 0; j < bytes; j += 8) {
			uint64_t r = rng();
			memcpy(&data[i][j], &r, std::min<size_t>(8, bytes - j));
		}
		// The store has each chunk's digest already; the figure is the service's, not OpenSSL's.
		sums[i] = s3::sha256_hex(data[i]);
	}
	std::vector<double> put_rates, get_rates, backup_rates, restore_rates, backup_ratio, restore_ratio;
	const double mib = double(bytes) * o.objects / (1 << 20);
	// The device of the backup figures: the objects back to back.
	backup::read_fn read_device = [&](uint64_t off, void *buf, size_t len) {
		uint8_t *out = static_cast<uint8_t *>(buf);
		while (len) {
			const size_t i = size_t(off / bytes), at = size_t(off % bytes), n = std::min(len, bytes - at);
			if (i >= data.size())
				return -EIO;
			memcpy(out, data[i].data() + at, n);
			out += n, off += n, len -= n;
		}
		return 0;
	};
	const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null_fd < 0 || (bytes & (bytes - 1))) {
		fprintf(stderr, "tav_s3_bench: %s\n", null_fd < 0 ? "cannot open /dev/null" : "--size-mib is no power of two");
		return 64;
	}
	for (int rep = 0; rep < o.reps; rep++) {
		std::string base = "raw/" + std::to_string(rep) + "/";
		agent::error last;
		bool ok;
		double t0 = now_seconds();
		ok = in_parallel(o.objects, o.threads, [&](int i) {
			auto st = c.put(o.bucket, base + std::to_string(i), data[i], sums[i]);
			if (!st)
				last = st.err();
			return bool(st);
		});
		double t1 = now_seconds();
		if (!ok)
			fail(last);
		ok = in_parallel(o.objects, o.threads, [&](int i) {
			auto r = c.get(o.bucket, base + std::to_string(i));
			if (!r) {
				last = r.err();
				return false;
			}
			if (r->size() != bytes) {
				last = agent::data_error("GET", "short object");
				return false;
			}
			return true;
		});
		double t2 = now_seconds();
		if (!ok)
			fail(last);
		put_rates.push_back(mib / (t1 - t0));
		get_rates.push_back(mib / (t2 - t1));
		// Keeps the memory of the service's store to one repetition's objects.
		in_parallel(o.objects, o.threads, [&](int i) { return bool(c.remove(o.bucket, base + std::to_string(i))); });

		// The same bytes through the chunk store.
		const std::string prefix = "repo/" + std::to_string(rep);
		backup::s3_store_options so;
		so.client = *cfg;
		so.requests = unsigned(o.threads);
		auto store = backup::open_s3_store("s3://" + o.bucket + "/" + prefix, so);
		if (!store.ok())
			fail(store.err());
		backup::create_options co;
		co.chunk_bytes = uint32_t(bytes);
		auto repo = backup::repository::create(*store, co, {});
		if (!repo.ok())
			fail(repo.err());
		backup::point_request q;
		q.device = "bench";
		q.device_bytes = uint64_t(bytes) * o.objects;
		q.time_ns = 1;
		q.whole = true;
		q.reason = "figure";
		q.read = read_device;
		double t3 = now_seconds();
		auto p = (*repo)->take(q);
		double t4 = now_seconds();
		if (!p.ok())
			fail(p.err());
		auto st = (*repo)->restore(*p, null_fd, {});
		double t5 = now_seconds();
		if (!st.ok())
			fail(st.err());
		backup_rates.push_back(mib / (t4 - t3));
		restore_rates.push_back(mib / (t5 - t4));
		backup_ratio.push_back(backup_rates.back() / put_rates.back());
		restore_ratio.push_back(restore_rates.back() / get_rates.back());
		auto keys_left = c.list(o.bucket, prefix + "/");
		if (!keys_left)
			fail(keys_left.err());
		in_parallel(int(keys_left->size()), o.threads, [&](int i) { return bool(c.remove(o.bucket, (*keys_left)[i].key)); });
	}
	std::string shape = ",\"object_bytes\":" + std::to_string(bytes) + ",\"objects\":" + std::to_string(o.objects) +
			    ",\"threads\":" + std::to_string(o.threads);
	figure("s3_put_mibps", median(put_rates), "MiB/s", o.reps, shape);
	figure("s3_get_mibps", median(get_rates), "MiB/s", o.reps, shape);
	const std::string store_shape = shape + ",\"data\":\"random (incompressible, no chunk repeated)\"";
	figure("s3_backup_mibps", median(backup_rates), "MiB/s", o.reps, store_shape);
	figure("s3_restore_mibps", median(restore_rates), "MiB/s", o.reps, store_shape);
	figure("s3_backup_vs_put", median(backup_ratio), "ratio", o.reps, store_shape + ",\"target\":0.7");
	figure("s3_restore_vs_get", median(restore_ratio), "ratio", o.reps, store_shape + ",\"target\":0.7");

	// Existence checks: keys named like chunks (digests), small objects, many of them.
	std::vector<std::string> keys(o.keys);
	for (int i = 0; i < o.keys; i++)
		keys[i] = "exists/" + s3::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&i), sizeof(i)));
	{
		agent::error last;
		if (!in_parallel(o.keys, o.threads, [&](int i) {
			    auto st = c.put(o.bucket, keys[i], std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(keys[i].data()), 16));
			    if (!st)
				    last = st.err();
			    return bool(st);
		    }))
			fail(last);
	}
	std::vector<double> head_us, head_par_us, list_us;
	const int heads = std::min(o.keys, 500);
	for (int rep = 0; rep < o.reps; rep++) {
		double t0 = now_seconds();
		for (int i = 0; i < heads; i++) {
			auto r = c.head(o.bucket, keys[(i * 7919) % o.keys]);
			if (!r)
				fail(r.err());
			if (!r->exists)
				fail(agent::data_error("HEAD", "a stored key is missing"));
		}
		double tp = now_seconds();
		agent::error last;
		if (!in_parallel(heads, o.threads, [&](int i) {
			    auto r = c.head(o.bucket, keys[(i * 104729) % o.keys]);
			    if (!r)
				    last = r.err();
			    return r && r->exists;
		    }))
			fail(last);
		double t1 = now_seconds();
		auto l = c.list(o.bucket, "exists/");
		double t2 = now_seconds();
		if (!l)
			fail(l.err());
		if (l->size() != size_t(o.keys))
			fail(agent::data_error("LIST", "listed " + std::to_string(l->size()) + " keys of " +
							       std::to_string(o.keys)));
		head_us.push_back((tp - t0) * 1e6 / heads);
		head_par_us.push_back((t1 - tp) * 1e6 / heads);
		list_us.push_back((t2 - t1) * 1e6 / o.keys);
	}
	std::string kshape = ",\"keys\":" + std::to_string(o.keys);
	double h = median(head_us), l = median(list_us);
	figure("s3_head_us", h, "us", o.reps, ",\"heads\":" + std::to_string(heads));
	figure("s3_head_parallel_us", median(head_par_us), "us", o.reps,
	       ",\"heads\":" + std::to_string(heads) + ",\"threads\":" + std::to_string(o.threads));
	figure("s3_list_us_per_key", l, "us", o.reps, kshape);
	figure("s3_list_keys_per_head", h / l, "keys", o.reps, kshape);
	figure("s3_list_keys_per_parallel_head", median(head_par_us) / l, "keys", o.reps,
	       kshape + ",\"threads\":" + std::to_string(o.threads));
	in_parallel(o.keys, o.threads, [&](int i) { return bool(c.remove(o.bucket, keys[i])); });

	FILE *j = o.json.empty() ? nullptr : fopen(o.json.c_str(), "w");
	for (const auto &line : lines) {
		printf("%s\n", line.c_str());
		if (j)
			fprintf(j, "%s\n", line.c_str());
	}
	if (j)
		fclose(j);
	return 0;
}
