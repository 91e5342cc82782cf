// The chunk store's costs per MiB on this machine, beside memcpy of the same bytes in the same
// run, so a reader sees where the time of a backup or a restore goes: SHA-256 (naming in a plain
// repository), HMAC-SHA256 (naming in an encrypted one), zstd level 1 and its decompression,
// AES-256-GCM sealing. The data is 4 MiB chunks, half random bytes and half text, about what a
// filesystem of binaries and documents holds; ratios are of medians, not of interleaved pairs.
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <zstd.h>

#include "bench/harness.h"

#include "backup/crypto.h"
#include "backup/format.h"

namespace bench {

namespace {

const char *const GROUP = "store: per MiB";

void store_costs(void)
{
	const size_t chunk = 4u << 20;
	const int chunks = options().quick ? 4 : 16;
	const int reps = options().quick ? 3 : options().repetitions;
	std::vector<std::vector<uint8_t>> data(chunks, std::vector<uint8_t>(chunk));
	std::mt19937_64 rng(1);
	static const char words[] = "the chunk store names every chunk by its content and keeps it once ";
	for (auto &c : data)
		for (size_t i = 0; i < chunk; i++)
			c[i] = i < chunk / 2 ? (uint8_t)rng() : (uint8_t)words[(i * 7 + i / 4096) % (sizeof(words) - 1)];
	std::vector<uint8_t> dst(chunk);
	backup::key k;
	k.bytes.fill(9);
	const std::array<uint8_t, 16> id{};
	const backup::repo_keys keys = backup::derive_keys(k, id);
	std::vector<std::vector<uint8_t>> packed(chunks);
	for (int i = 0; i < chunks; i++) {
		packed[i].resize(ZSTD_compressBound(chunk));
		packed[i].resize(ZSTD_compress(packed[i].data(), packed[i].size(), data[i].data(), chunk, 1));
	}
	// Chunks behind room for their object header, and one buffer for the objects, as a backup's
	// workers encode them.
	std::vector<std::vector<uint8_t>> framed(chunks);
	for (int i = 0; i < chunks; i++) {
		framed[i].resize(backup::object_header_bytes + chunk);
		memcpy(framed[i].data() + backup::object_header_bytes, data[i].data(), chunk);
	}
	std::vector<uint8_t> scratch;
	volatile uint8_t sink = 0;
	const double mib = (double)chunks * chunk / (1 << 20);
	struct op {
		const char *name;
		std::function<void(int)> fn;
	} ops[] = {
		{"store.memcpy", [&](int i) { memcpy(dst.data(), data[i].data(), chunk); sink = sink + dst[i]; }},
		{"store.sha256", [&](int i) { sink = sink + backup::sha256(data[i])[0]; }},
		{"store.hmac_sha256", [&](int i) { sink = sink + backup::hmac_sha256(keys.naming, data[i])[0]; }},
		{"store.zstd1_compress",
		 [&](int i) {
			 std::vector<uint8_t> out(ZSTD_compressBound(chunk));
			 sink = sink + (uint8_t)ZSTD_compress(out.data(), out.size(), data[i].data(), chunk, 1);
		 }},
		{"store.zstd_decompress",
		 [&](int i) { sink = sink + (uint8_t)ZSTD_decompress(dst.data(), chunk, packed[i].data(), packed[i].size()); }},
		{"store.aes256gcm_seal", [&](int i) { sink = sink + (*backup::seal(keys, {}, data[i]))[0]; }},
		{"store.chunk_object",
		 [&](int i) {
			 sink = sink + (*backup::encode_object_into(backup::object_kind::chunk, framed[i], "chunks/00/x", &keys, 1,
								   scratch))[0];
		 }},
	};
	for (const op &o : ops) {
		if (!selected(o.name))
			continue;
		std::vector<double> rate;
		for (int r = 0; r < reps; r++) {
			const double t0 = now_seconds();
			for (int i = 0; i < chunks; i++)
				o.fn(i);
			rate.push_back(mib / (now_seconds() - t0));
		}
		figure f;
		f.group = GROUP;
		f.name = o.name;
		f.value = median(rate);
		f.unit = "MiB/s";
		f.repetitions = reps;
		if (strcmp(o.name, "store.memcpy") != 0)
			f.ratio_to = "store.memcpy";
		f.set("paired", false);
		f.set("threads", 1);
		f.note = "one thread, 4 MiB chunks, half random and half text";
		add_figure(f);
	}
	(void)sink;
}

} // namespace

BENCH_SCENARIO("store costs", 90, store_costs);

} // namespace bench
