// Encoders and parsers of the chunk store's records.
#include <cstring>
#include <memory>
#include <mutex>

#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zstd.h>

#include "backup/format.h"

namespace backup {

namespace {

// Four bytes without a terminator, compared with memcmp. The magic is the only place where an
// object's header records its kind.
const char chunk_magic[4] = {'T', 'A', 'V', 'C'};
const char index_magic[4] = {'T', 'A', 'V', 'I'};
const char config_magic[8] = {'T', 'A', 'V', 'S', 'T', 'O', 'R', 'E'};
const char point_magic[8] = {'T', 'A', 'V', 'P', 'O', 'I', 'N', 'T'};
// One byte in an object's header, four bytes in a config or an index. The parsers accept this
// value alone.
const uint32_t format_version = 1;
// Magic 8, version 4, kind 1, tracking 1, flags 2, chunk and block size 4 each, five 8-byte
// fields, four 2-byte fields, then reason length and reserved 4 each: 80 bytes.
const size_t point_fixed_bytes = 80;
const size_t group_fixed_bytes = 24; // window start and end, size, id length, reserved
const uint16_t index_flag_group = 1;     // the index ends with a group's fields
const size_t reason_max = 4096;

// Hashes the two spans as if they were joined. They are passed apart because the checksum's own
// field lies between them in an object and cannot be part of what it covers.
uint64_t checksum(std::span<const uint8_t> head, std::span<const uint8_t> payload)
{
	XXH3_state_t st;
	XXH3_64bits_reset(&st);
	XXH3_64bits_update(&st, head.data(), head.size());
	XXH3_64bits_update(&st, payload.data(), payload.size());
	return XXH3_64bits_digest(&st);
}

// Binds a sealed payload to the header's first 24 bytes and to the object's name: with a changed
// length or flag, or under another name, it does not unseal. The checksum is left out, since it is
// computed after sealing.
std::vector<uint8_t> seal_aad(std::span<const uint8_t> head24, std::string_view name)
{
	std::vector<uint8_t> a(head24.begin(), head24.end());
	a.insert(a.end(), name.begin(), name.end());
	return a;
}

// v & (v - 1) clears the lowest set bit: 4096 & 4095 is 0, while 6 & 5 leaves 4. Zero would pass
// that test and is excluded first.
bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

} // namespace

namespace {

// Contexts of the process, kept for the next object: a context for 4 MiB chunks holds about a
// megabyte of tables, and a backup's workers come and go with it, so a context per thread would
// be made (and its memory faulted in) again by every backup. At most max_kept are kept.
template <typename T, T *(*make)(), size_t (*drop)(T *)> class context_pool {
public:
	// Holds one context for a scope and returns it on every way out, early returns included. get()
	// is null when no context could be made, so callers check it.
	class lease {
	public:
		explicit lease(context_pool &p) : p_(p), c_(p.take()) {}
		~lease() { p_.give(c_); }
		lease(const lease &) = delete;
		lease &operator=(const lease &) = delete;
		T *get() const { return c_; }

	private:
		context_pool &p_;
		T *c_;
	};
	// Frees the contexts that are back in the pool. A lease keeps a reference to its pool, so all
	// leases must have ended by then.
	~context_pool()
	{
		for (T *c : free_)
			drop(c);
	}

private:
	// Bounds the idle contexts, not the leases: when 40 are out at once and all come back, 32 are
	// kept and 8 are freed.
	static constexpr size_t max_kept = 32;
	T *take()
	{
		{
			std::lock_guard<std::mutex> g(m_);
			if (!free_.empty()) {
				T *c = free_.back();
				free_.pop_back();
				return c;
			}
		}
		// Reached with the lock released, so that making a context does not hold up other threads;
		// give() frees a surplus one outside the lock for the same reason.
		return make();
	}
	void give(T *c)
	{
		if (!c)
			return;
		{
			std::lock_guard<std::mutex> g(m_);
			if (free_.size() < max_kept) {
				free_.push_back(c);
				return;
			}
		}
		drop(c);
	}
	std::mutex m_;
	std::vector<T *> free_;
};

using cctx_pool = context_pool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;
using dctx_pool = context_pool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;
// The static is made on the first call, and the language makes that initialisation happen once
// even when several threads arrive together.
cctx_pool &compress_contexts()
{
	static cctx_pool p;
	return p;
}
dctx_pool &decompress_contexts()
{
	static dctx_pool p;
	return p;
}

// Compresses plain into dst when that is smaller than plain: the compressed length, or 0 when
// the content is to be stored raw.
size_t compress_smaller(std::span<const uint8_t> plain, uint8_t *dst, size_t capacity, int level)
{
	// A frame that does not fit in fewer bytes than the content is of no use: zstd stops with an
	// error as soon as it passes the capacity.
	cctx_pool::lease cctx(compress_contexts());
	// Without a context the content is stored raw: the object gets larger, but the backup does not
	// fail.
	if (!cctx.get())
		return 0;
	// The limit of one byte less than the content means 4096 bytes must compress to 4095 or fewer.
	// plain must not be empty, or size() - 1 would wrap; encode_object_into refuses empty content
	// before it calls this.
	const size_t n = ZSTD_compressCCtx(cctx.get(), dst, std::min(capacity, plain.size() - 1), plain.data(),
					   plain.size(), level);
	return ZSTD_isError(n) || n >= plain.size() ? 0 : n;
}

// Lowest byte first: 0x0102 in two bytes is stored as 02 01. Bits of v above the given width are
// dropped.
void put_le_at(uint8_t *p, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

// Bytes 0..23 of an object's header.
void write_head(uint8_t *h, object_kind kind, compression comp, bool sealed, uint64_t plain_bytes, uint64_t stored)
{
	memcpy(h, kind == object_kind::chunk ? chunk_magic : index_magic, 4);
	h[4] = format_version;
	h[5] = (uint8_t)comp;
	h[6] = sealed ? 1 : 0;
	h[7] = 0;
	// The content length goes to bytes 8..15 and the payload length, nonce and tag included when
	// sealed, to 16..23. The checksum at 24 is not written here, because it needs the final
	// payload.
	put_le_at(h + 8, plain_bytes, 8);
	put_le_at(h + 16, stored, 8);
}

} // namespace

// Builds the buffer with header room that encode_object_into wants, then returns whichever of the
// two buffers the object ended up in, cut to its length.
result<std::vector<uint8_t>> encode_object(object_kind kind, std::span<const uint8_t> plain, std::string_view name,
					   const repo_keys *keys, int level)
{
	if (plain.empty() || plain.size() > object_plain_max)
		return invalid_input("store " + std::string(name), "object of " + std::to_string(plain.size()) + " bytes");
	std::vector<uint8_t> framed(object_header_bytes + plain.size());
	memcpy(framed.data() + object_header_bytes, plain.data(), plain.size());
	std::vector<uint8_t> out;
	auto o = encode_object_into(kind, framed, name, keys, level, out);
	if (!o.ok())
		return o.err();
	// The data pointer tells the two cases apart: a raw, unsealed object was finished inside
	// framed, any other in out. Moving the buffer out saves a copy.
	if (o->data() == framed.data()) {
		framed.resize(o->size());
		return framed;
	}
	out.resize(o->size());
	return out;
}

// framed is header room followed by the content. The returned span points into framed or into out,
// so it holds only until either is changed or freed. The header room in framed is overwritten only
// for a raw, unsealed object.
result<std::span<const uint8_t>> encode_object_into(object_kind kind, std::span<uint8_t> framed, std::string_view name,
						    const repo_keys *keys, int level, std::vector<uint8_t> &out)
{
	// Also refuses a buffer that is header room alone, that is, empty content. The std::min in the
	// message keeps the subtraction from wrapping when framed is shorter than a header.
	if (framed.size() <= object_header_bytes || framed.size() - object_header_bytes > object_plain_max)
		return invalid_input("store " + std::string(name),
				     "object of " + std::to_string(framed.size() - std::min(framed.size(), object_header_bytes)) + " bytes");
	const std::span<const uint8_t> plain = framed.subspan(object_header_bytes);
	// Compressed, the payload is shorter than the content: out then holds header and payload.
	const size_t want = object_header_bytes + plain.size() + (keys ? seal_overhead : 0);
	// out only grows: a caller that passes the same vector for each object avoids repeated
	// allocation, and must go by the returned span's length, not by out.size().
	if (out.size() < want)
		out.resize(want);
	const size_t n = compress_smaller(plain, out.data() + object_header_bytes, plain.size(), level);
	const compression comp = n ? compression::zstd : compression::none;
	std::span<const uint8_t> packed = n ? std::span<const uint8_t>(out.data() + object_header_bytes, n) : plain;
	// Content that compresses to 1000 bytes is stored as 1000 bytes, or as 1028 with the nonce and
	// tag.
	const uint64_t stored = packed.size() + (keys ? seal_overhead : 0);
	// A raw payload that is not sealed stays where it is: its header goes into the room before it.
	uint8_t *obj = !n && !keys ? framed.data() : out.data();
	// The header must be complete before sealing, since its first 24 bytes go into the seal's aad.
	// That is why stored already counts the overhead.
	write_head(obj, kind, comp, keys != nullptr, plain.size(), stored);
	if (keys) {
		auto s = seal(*keys, seal_aad(std::span<const uint8_t>(obj, 24), name), packed);
		if (!s.ok())
			return s.err();
		// seal returned a buffer of its own, so this may overwrite the compressed bytes it was
		// made from. The room for nonce and tag was counted in want.
		memcpy(obj + object_header_bytes, s->data(), s->size());
		packed = std::span<const uint8_t>(obj + object_header_bytes, s->size());
	}
	// The checksum covers the payload as stored, after sealing, so parse_object_header can detect
	// damage without any key.
	put_le_at(obj + 24, checksum(std::span<const uint8_t>(obj, 24), packed), 8);
	return std::span<const uint8_t>(obj, object_header_bytes + stored);
}

// Takes the whole object, not just its header: the payload length and checksum are verified here
// too. open_object_into relies on the checks made here for its sizes and offsets.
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
	// This bounds the buffer that open_object_into later allocates from plain_bytes.
	if (h.plain_bytes == 0 || h.plain_bytes > object_plain_max)
		return data_error(op, "content length " + std::to_string(h.plain_bytes) + " out of range");
	// Equality refuses a truncated object as well as one with extra bytes after it.
	if (h.stored_bytes != b.size() - object_header_bytes)
		return data_error(op, "payload length " + std::to_string(h.stored_bytes) + " but " +
					      std::to_string(b.size() - object_header_bytes) + " bytes follow the header");
	const uint64_t over = h.sealed ? seal_overhead : 0;
	if (h.stored_bytes < over)
		return data_error(op, "sealed payload shorter than its nonce and tag");
	const uint64_t packed = h.stored_bytes - over;
	// Mirrors the encoder, which keeps a compressed payload only when it is smaller. For 4096
	// bytes of content, a raw sealed payload must be 4124 bytes; a compressed one stored as 1028
	// has 1000 packed bytes and passes.
	if (h.comp == compression::none ? packed != h.plain_bytes : (packed >= h.plain_bytes || packed == 0))
		return data_error(op, "payload length does not fit the content length and compression");
	if (get_le(b.data() + 24, 8) != checksum(b.first(24), b.subspan(object_header_bytes)))
		return data_error(op, "checksum mismatch: the stored bytes are damaged");
	return h;
}

result<std::vector<uint8_t>> open_object(std::span<const uint8_t> b, object_kind kind, std::string_view name,
					 const repo_keys *keys)
{
	std::vector<uint8_t> out;
	auto plain = open_object_into(b, kind, name, keys, out);
	if (!plain.ok())
		return plain.err();
	// When the result is in out it is trimmed and returned. Otherwise it is a view of the caller's
	// b and has to be copied to be owned.
	if (plain->data() == out.data()) {
		out.resize(plain->size());
		return out;
	}
	return std::vector<uint8_t>(plain->begin(), plain->end());
}

// The returned span points into b for a raw, unsealed object and into out otherwise, so the caller
// must keep both alive while using it.
result<std::span<const uint8_t>> open_object_into(std::span<const uint8_t> b, object_kind kind, std::string_view name,
						  const repo_keys *keys, std::vector<uint8_t> &out)
{
	auto h = parse_object_header(b);
	if (!h.ok())
		return h.err();
	const std::string op = "object " + std::string(name);
	if (h->kind != kind)
		return data_error(op, kind == object_kind::chunk ? "an index where a chunk should be" : "a chunk where an index should be");
	// A mismatch is refused in both directions: an unsealed object does not pass in an encrypted
	// repository just because its checksum is right.
	if (h->sealed != (keys != nullptr))
		return data_error(op, h->sealed ? "sealed in a repository that is not encrypted" : "not sealed in an encrypted repository");
	std::span<const uint8_t> payload = b.subspan(object_header_bytes);
	std::vector<uint8_t> opened;
	if (keys) {
		// The aad is rebuilt from the stored header and the name the caller asked for, so an
		// object filed under the wrong name fails here.
		auto u = unseal(*keys, seal_aad(b.first(24), name), payload);
		if (!u.ok())
			return data_error(op, u.err().detail);
		opened = std::move(*u);
		payload = opened;
	}
	if (h->comp == compression::none) {
		if (!keys)
			return payload; // the content as stored: no copy
		// The unsealed bytes are in opened, which is gone when this function returns; they have to
		// move to out before a span of them can be handed back.
		if (out.size() < payload.size())
			out.resize(payload.size());
		memcpy(out.data(), payload.data(), payload.size());
		return std::span<const uint8_t>(out.data(), payload.size());
	}
	dctx_pool::lease dctx(decompress_contexts());
	if (!dctx.get())
		return system_error(op, ENOMEM, "no decompression context");
	if (out.size() < h->plain_bytes)
		out.resize(h->plain_bytes);
	// The capacity given is the recorded length, not out.size(), which may be larger from an
	// earlier object. A frame that holds more is an error, and one that holds less is caught by
	// the length check after it.
	size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), h->plain_bytes, payload.data(), payload.size());
	if (ZSTD_isError(n))
		return data_error(op, std::string("does not decompress: ") + ZSTD_getErrorName(n));
	if (n != h->plain_bytes)
		return data_error(op, "decompresses to " + std::to_string(n) + " bytes, not " + std::to_string(h->plain_bytes));
	return std::span<const uint8_t>(out.data(), n);
}

// Version at 8, flags at 12, chunk size at 16, a reserved zero at 20, id at 24, key check at 40
// and the checksum at 72. parse_config reads these fixed offsets, so the order here must not
// change.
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
	// Checked ahead of the other fields, so that a damaged config is reported as damaged and not
	// as an unknown version or a bad chunk size.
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

// Twenty decimal digits, a dash and sixteen lowercase hex digits. The fixed width makes string
// order the same as numeric order of the time, which the limit below and the parent check in
// parse_index use.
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
	// Leaves the characters '!' to '~'. Bytes above 127 are refused whether char is signed
	// (negative, so below the space) or unsigned (above '~').
	for (char c : d)
		if (c <= ' ' || c > '~')
			return false;
	return true;
}

// Writes 80 fixed bytes, the four strings without terminators, 32 bytes per chunk name and, for a
// point with a group, the group's fields.
std::vector<uint8_t> encode_index(const point_index &p)
{
	std::vector<uint8_t> b(point_magic, point_magic + 8);
	put_le(b, format_version, 4);
	b.push_back((uint8_t)p.kind);
	b.push_back(p.tracking ? 1 : 0);
	put_le(b, p.group.id.empty() ? 0 : index_flag_group, 2);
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
	// The strings follow in the order of their lengths above; parse_index cuts them apart by those
	// lengths alone.
	for (const std::string *s : {&p.id, &p.device, &p.parent, &p.reason})
		b.insert(b.end(), s->begin(), s->end());
	for (const digest &d : p.chunks)
		b.insert(b.end(), d.begin(), d.end());
	// Must stay the same condition as the one that set index_flag_group, since the parser looks
	// for these fields only when the flag is set.
	if (!p.group.id.empty()) {
		put_le(b, p.group.window_start_ns, 8);
		put_le(b, p.group.window_end_ns, 8);
		put_le(b, p.group.size, 2);
		put_le(b, p.group.id.size(), 2);
		put_le(b, 0, 4);
		b.insert(b.end(), p.group.id.begin(), p.group.id.end());
	}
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
	const uint64_t flags = get_le(b.data() + 14, 2);
	if (b[13] > 1 || (flags & ~(uint64_t)index_flag_group) || get_le(b.data() + 70, 2) != 0 || get_le(b.data() + 76, 4) != 0)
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
	// Rounds up without the overflow that adding chunk_bytes first could cause: 10 MiB in 4 MiB
	// chunks gives 3, 8 MiB gives 2. A size of 0 was refused above because the subtraction would
	// wrap.
	if (count != (p.device_bytes - 1) / p.chunk_bytes + 1)
		return bad("chunk count " + std::to_string(count) + " does not fit the device size");
	if (reason_len > reason_max)
		return bad("reason longer than 4096 bytes");
	const uint64_t strings = id_len + dev_len + parent_len + reason_len;
	uint64_t tail = 0; // the group's fields after the chunk names
	if (flags & index_flag_group) {
		const uint64_t names_end = point_fixed_bytes + strings + 32 * count;
		// Shows that the group's fixed fields lie inside b before g is read; its id is covered by
		// the exact length check that follows.
		if (count > (b.size() - point_fixed_bytes) / 32 || b.size() < names_end + group_fixed_bytes)
			return bad("length " + std::to_string(b.size()) + " leaves no room for its group");
		const uint8_t *g = b.data() + names_end;
		p.group.window_start_ns = get_le(g, 8);
		p.group.window_end_ns = get_le(g + 8, 8);
		p.group.size = (uint32_t)get_le(g + 16, 2);
		const uint64_t glen = get_le(g + 18, 2);
		if (get_le(g + 20, 4) != 0)
			return bad("bad reserved field of the group");
		tail = group_fixed_bytes + glen;
		if (b.size() != names_end + tail)
			return bad("length " + std::to_string(b.size()) + " does not fit its fields");
		p.group.id.assign((const char *)g + group_fixed_bytes, glen);
		if (!valid_point_id(p.group.id))
			return bad("bad group id");
		if (p.group.size == 0 || p.group.size > group_max)
			return bad("group of " + std::to_string(p.group.size) + " devices");
		if (p.group.window_end_ns < p.group.window_start_ns)
			return bad("group window ends before it starts");
	}
	// Every byte must belong to a field. A full point with a 37-byte id, a 4-byte device name, no
	// reason, 3 chunks and no group has 80 + 41 + 96 = 217 bytes; a group adds 24 + 37.
	if (count > (b.size() - point_fixed_bytes) / 32 || b.size() - point_fixed_bytes != strings + 32 * count + tail)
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
	// A full point stands alone; the other kinds need a parent whose id sorts before their own.
	// That rules out a point being its own parent, and a chain of parents that loops.
	if (p.kind == point_kind::full ? !p.parent.empty() : (!valid_point_id(p.parent) || p.parent >= p.id))
		return bad(p.kind == point_kind::full ? "a full point with a parent" : "bad parent id (not an earlier point)");
	p.chunks.resize(count);
	const uint8_t *d = b.data() + point_fixed_bytes + strings;
	for (uint64_t i = 0; i < count; i++)
		memcpy(p.chunks[i].data(), d + 32 * i, 32);
	return p;
}

} // namespace backup
