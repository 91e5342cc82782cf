// Encoders and parsers of the chunk store's records.
#include <cstring>
#include <memory>

#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zstd.h>

#include "backup/format.h"

namespace backup {

namespace {

const char chunk_magic[4] = {'T', 'A', 'V', 'C'};
const char index_magic[4] = {'T', 'A', 'V', 'I'};
const char config_magic[8] = {'T', 'A', 'V', 'S', 'T', 'O', 'R', 'E'};
const char point_magic[8] = {'T', 'A', 'V', 'P', 'O', 'I', 'N', 'T'};
const uint32_t format_version = 1;
const size_t point_fixed_bytes = 80;
const size_t reason_max = 4096;

uint64_t checksum(std::span<const uint8_t> head, std::span<const uint8_t> payload)
{
	XXH3_state_t st;
	XXH3_64bits_reset(&st);
	XXH3_64bits_update(&st, head.data(), head.size());
	XXH3_64bits_update(&st, payload.data(), payload.size());
	return XXH3_64bits_digest(&st);
}

std::vector<uint8_t> seal_aad(std::span<const uint8_t> head24, std::string_view name)
{
	std::vector<uint8_t> a(head24.begin(), head24.end());
	a.insert(a.end(), name.begin(), name.end());
	return a;
}

bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

} // namespace

result<std::vector<uint8_t>> encode_object(object_kind kind, std::span<const uint8_t> plain, std::string_view name,
					   const repo_keys *keys, int level)
{
	if (plain.empty() || plain.size() > object_plain_max)
		return invalid_input("store " + std::string(name), "object of " + std::to_string(plain.size()) + " bytes");
	// A compression context per thread: the workers compress in parallel, and making a context
	// per chunk costs more than compressing a chunk of zeros.
	thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
	// The compressed bytes go to a buffer the thread keeps, and the payload is copied once, into
	// the object: a chunk that does not shrink (the common case of already compressed data) costs
	// no fresh allocation to fault in and no copy of its own.
	thread_local std::vector<uint8_t> scratch;
	const size_t bound = ZSTD_compressBound(plain.size());
	if (scratch.size() < bound)
		scratch.resize(bound);
	size_t n = ZSTD_compressCCtx(cctx.get(), scratch.data(), bound, plain.data(), plain.size(), level);
	compression comp = compression::zstd;
	std::span<const uint8_t> packed;
	if (ZSTD_isError(n) || n >= plain.size()) {
		comp = compression::none;
		packed = plain;
	} else {
		packed = std::span<const uint8_t>(scratch.data(), n);
	}
	const uint64_t stored = packed.size() + (keys ? seal_overhead : 0);
	std::vector<uint8_t> out;
	out.reserve(object_header_bytes + stored);
	const char *magic = kind == object_kind::chunk ? chunk_magic : index_magic;
	out.insert(out.end(), magic, magic + 4);
	out.push_back(format_version);
	out.push_back((uint8_t)comp);
	out.push_back(keys ? 1 : 0);
	out.push_back(0);
	put_le(out, plain.size(), 8);
	put_le(out, stored, 8);
	std::vector<uint8_t> sealed;
	if (keys) {
		auto s = seal(*keys, seal_aad(std::span<const uint8_t>(out.data(), 24), name), packed);
		if (!s.ok())
			return s.err();
		sealed = std::move(*s);
		packed = sealed;
	}
	put_le(out, checksum(std::span<const uint8_t>(out.data(), 24), packed), 8);
	out.insert(out.end(), packed.begin(), packed.end());
	return out;
}

result<object_header> parse_object_header(std::span<const uint8_t> b)
{
	const std::string op = "object header";
	if (b.size() < object_header_bytes)
		return data_error(op, "shorter than its header (" + std::to_string(b.size()) + " bytes)");
	object_header h;
	if (!memcmp(b.data(), chunk_magic, 4))
		h.kind = object_kind::chunk;
	else if (!memcmp(b.data(), index_magic, 4))
		h.kind = object_kind::index;
	else
		return data_error(op, "bad magic");
	if (b[4] != format_version)
		return data_error(op, "format version " + std::to_string(b[4]) + " is not known");
	if (b[5] > 1)
		return data_error(op, "compression " + std::to_string(b[5]) + " is not known");
	h.comp = (compression)b[5];
	if (b[6] > 1 || b[7] != 0)
		return data_error(op, "bad sealing or reserved byte");
	h.sealed = b[6] == 1;
	h.plain_bytes = get_le(b.data() + 8, 8);
	h.stored_bytes = get_le(b.data() + 16, 8);
	if (h.plain_bytes == 0 || h.plain_bytes > object_plain_max)
		return data_error(op, "content length " + std::to_string(h.plain_bytes) + " out of range");
	if (h.stored_bytes != b.size() - object_header_bytes)
		return data_error(op, "payload length " + std::to_string(h.stored_bytes) + " but " +
					      std::to_string(b.size() - object_header_bytes) + " bytes follow the header");
	const uint64_t over = h.sealed ? seal_overhead : 0;
	if (h.stored_bytes < over)
		return data_error(op, "sealed payload shorter than its nonce and tag");
	const uint64_t packed = h.stored_bytes - over;
	if (h.comp == compression::none ? packed != h.plain_bytes : (packed >= h.plain_bytes || packed == 0))
		return data_error(op, "payload length does not fit the content length and compression");
	if (get_le(b.data() + 24, 8) != checksum(b.first(24), b.subspan(object_header_bytes)))
		return data_error(op, "checksum mismatch: the stored bytes are damaged");
	return h;
}

result<std::vector<uint8_t>> open_object(std::span<const uint8_t> b, object_kind kind, std::string_view name,
					 const repo_keys *keys)
{
	auto h = parse_object_header(b);
	if (!h.ok())
		return h.err();
	const std::string op = "object " + std::string(name);
	if (h->kind != kind)
		return data_error(op, kind == object_kind::chunk ? "an index where a chunk should be" : "a chunk where an index should be");
	if (h->sealed != (keys != nullptr))
		return data_error(op, h->sealed ? "sealed in a repository that is not encrypted" : "not sealed in an encrypted repository");
	std::span<const uint8_t> payload = b.subspan(object_header_bytes);
	std::vector<uint8_t> opened;
	if (keys) {
		auto u = unseal(*keys, seal_aad(b.first(24), name), payload);
		if (!u.ok())
			return data_error(op, u.err().detail);
		opened = std::move(*u);
		payload = opened;
	}
	if (h->comp == compression::none)
		return std::vector<uint8_t>(payload.begin(), payload.end());
	thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
	std::vector<uint8_t> plain(h->plain_bytes);
	size_t n = ZSTD_decompressDCtx(dctx.get(), plain.data(), plain.size(), payload.data(), payload.size());
	if (ZSTD_isError(n))
		return data_error(op, std::string("does not decompress: ") + ZSTD_getErrorName(n));
	if (n != plain.size())
		return data_error(op, "decompresses to " + std::to_string(n) + " bytes, not " + std::to_string(plain.size()));
	return plain;
}

std::vector<uint8_t> encode_config(const repo_config &c)
{
	std::vector<uint8_t> b(config_magic, config_magic + 8);
	put_le(b, format_version, 4);
	put_le(b, c.encrypted ? 1 : 0, 4);
	put_le(b, c.chunk_bytes, 4);
	put_le(b, 0, 4);
	b.insert(b.end(), c.id.begin(), c.id.end());
	b.insert(b.end(), c.key_check.begin(), c.key_check.end());
	put_le(b, XXH3_64bits(b.data(), b.size()), 8);
	return b;
}

result<repo_config> parse_config(std::span<const uint8_t> b)
{
	const std::string op = "config";
	if (b.size() != config_bytes)
		return data_error(op, std::to_string(b.size()) + " bytes, not " + std::to_string(config_bytes));
	if (memcmp(b.data(), config_magic, 8))
		return data_error(op, "bad magic");
	if (get_le(b.data() + 72, 8) != XXH3_64bits(b.data(), 72))
		return data_error(op, "checksum mismatch: the config is damaged");
	if (get_le(b.data() + 8, 4) != format_version)
		return data_error(op, "format version " + std::to_string(get_le(b.data() + 8, 4)) + " is not known");
	const uint64_t flags = get_le(b.data() + 12, 4);
	if (flags > 1 || get_le(b.data() + 20, 4) != 0)
		return data_error(op, "unknown flags or reserved field set");
	repo_config c;
	c.encrypted = flags == 1;
	c.chunk_bytes = (uint32_t)get_le(b.data() + 16, 4);
	if (!power_of_two(c.chunk_bytes) || c.chunk_bytes < chunk_bytes_min || c.chunk_bytes > chunk_bytes_max)
		return data_error(op, "chunk size " + std::to_string(c.chunk_bytes) + " is not a power of two in 4 KiB..1 GiB");
	memcpy(c.id.data(), b.data() + 24, 16);
	memcpy(c.key_check.data(), b.data() + 40, 32);
	if (!c.encrypted && !is_zero_digest(c.key_check))
		return data_error(op, "a key check value in a repository that is not encrypted");
	return c;
}

const char *kind_name(point_kind k)
{
	switch (k) {
	case point_kind::full:
		return "full";
	case point_kind::incremental:
		return "incremental";
	case point_kind::compared:
		return "content-compared";
	}
	return "?";
}

bool valid_point_id(std::string_view id)
{
	if (id.size() != 37 || id[20] != '-')
		return false;
	for (size_t i = 0; i < 20; i++)
		if (id[i] < '0' || id[i] > '9')
			return false;
	for (size_t i = 21; i < 37; i++)
		if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')))
			return false;
	// 20 digits hold more than 2^64 - 1: the time must fit.
	return id.substr(0, 20) <= "18446744073709551615";
}

bool valid_device_name(std::string_view d)
{
	if (d.empty() || d.size() > 255)
		return false;
	for (char c : d)
		if (c <= ' ' || c > '~')
			return false;
	return true;
}

std::vector<uint8_t> encode_index(const point_index &p)
{
	std::vector<uint8_t> b(point_magic, point_magic + 8);
	put_le(b, format_version, 4);
	b.push_back((uint8_t)p.kind);
	b.push_back(p.tracking ? 1 : 0);
	put_le(b, 0, 2);
	put_le(b, p.chunk_bytes, 4);
	put_le(b, p.block_size, 4);
	put_le(b, p.device_bytes, 8);
	put_le(b, p.time_ns, 8);
	put_le(b, p.bytes_read, 8);
	put_le(b, p.bytes_stored, 8);
	put_le(b, p.chunks.size(), 8);
	put_le(b, p.id.size(), 2);
	put_le(b, p.device.size(), 2);
	put_le(b, p.parent.size(), 2);
	put_le(b, 0, 2);
	put_le(b, p.reason.size(), 4);
	put_le(b, 0, 4);
	for (const std::string *s : {&p.id, &p.device, &p.parent, &p.reason})
		b.insert(b.end(), s->begin(), s->end());
	for (const digest &d : p.chunks)
		b.insert(b.end(), d.begin(), d.end());
	return b;
}

result<point_index> parse_index(std::span<const uint8_t> b)
{
	const std::string op = "index";
	auto bad = [&](const std::string &why) -> error { return data_error(op, why); };
	if (b.size() < point_fixed_bytes)
		return bad("shorter than its header");
	if (memcmp(b.data(), point_magic, 8))
		return bad("bad magic");
	if (get_le(b.data() + 8, 4) != format_version)
		return bad("format version " + std::to_string(get_le(b.data() + 8, 4)) + " is not known");
	point_index p;
	if (b[12] > 2)
		return bad("kind " + std::to_string(b[12]) + " is not known");
	p.kind = (point_kind)b[12];
	if (b[13] > 1 || get_le(b.data() + 14, 2) != 0 || get_le(b.data() + 70, 2) != 0 || get_le(b.data() + 76, 4) != 0)
		return bad("bad tracking or reserved field");
	p.tracking = b[13] == 1;
	p.chunk_bytes = (uint32_t)get_le(b.data() + 16, 4);
	p.block_size = (uint32_t)get_le(b.data() + 20, 4);
	p.device_bytes = get_le(b.data() + 24, 8);
	p.time_ns = get_le(b.data() + 32, 8);
	p.bytes_read = get_le(b.data() + 40, 8);
	p.bytes_stored = get_le(b.data() + 48, 8);
	const uint64_t count = get_le(b.data() + 56, 8);
	const uint64_t id_len = get_le(b.data() + 64, 2), dev_len = get_le(b.data() + 66, 2),
		       parent_len = get_le(b.data() + 68, 2), reason_len = get_le(b.data() + 72, 4);
	if (!power_of_two(p.chunk_bytes) || p.chunk_bytes < chunk_bytes_min || p.chunk_bytes > chunk_bytes_max)
		return bad("chunk size " + std::to_string(p.chunk_bytes) + " is not a power of two in 4 KiB..1 GiB");
	if (!power_of_two(p.block_size))
		return bad("block size " + std::to_string(p.block_size) + " is not a power of two");
	if (p.device_bytes == 0)
		return bad("device size 0");
	if (count != (p.device_bytes - 1) / p.chunk_bytes + 1)
		return bad("chunk count " + std::to_string(count) + " does not fit the device size");
	if (reason_len > reason_max)
		return bad("reason longer than 4096 bytes");
	const uint64_t strings = id_len + dev_len + parent_len + reason_len;
	if (count > (b.size() - point_fixed_bytes) / 32 || b.size() - point_fixed_bytes != strings + 32 * count)
		return bad("length " + std::to_string(b.size()) + " does not fit its fields");
	const char *s = (const char *)b.data() + point_fixed_bytes;
	p.id.assign(s, id_len);
	p.device.assign(s + id_len, dev_len);
	p.parent.assign(s + id_len + dev_len, parent_len);
	p.reason.assign(s + id_len + dev_len + parent_len, reason_len);
	if (!valid_point_id(p.id))
		return bad("bad point id");
	if (!valid_device_name(p.device))
		return bad("bad device name");
	if (p.reason.find('\0') != std::string::npos)
		return bad("reason holds a NUL");
	if (p.kind == point_kind::full ? !p.parent.empty() : (!valid_point_id(p.parent) || p.parent >= p.id))
		return bad(p.kind == point_kind::full ? "a full point with a parent" : "bad parent id (not an earlier point)");
	p.chunks.resize(count);
	const uint8_t *d = b.data() + point_fixed_bytes + strings;
	for (uint64_t i = 0; i < count; i++)
		memcpy(p.chunks[i].data(), d + 32 * i, 32);
	return p;
}

} // namespace backup
