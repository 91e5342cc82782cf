/*
 * Converts a repository's records between bytes and structs, and computes the identities of its
 * points. The records are the JSON index, the checksum file of a full point and the header of an
 * incremental. The parsers fill *out only after every check has passed, so a failed parse leaves
 * the caller's object as it was. Both binary records start with a magic and a version, hold
 * little-endian fields, and end in an XXH3 checksum over all bytes before it. The encoders write
 * what they are given without checking it. An identity hashes a point's canonical text followed by
 * its data checksums.
 */
#include "tools/repo/format.h"

#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace repo {

namespace {

using json = nlohmann::json;

constexpr char sums_magic[8] = {'T', 'A', 'V', 'S', 'U', 'M', 'S', '1'};
constexpr char incremental_magic[8] = {'T', 'A', 'V', 'I', 'N', 'C', 'R', '1'};
// Shared by the checksum file and the incremental header. The parsers accept only this value, so
// raising it makes existing files of both kinds unreadable.
constexpr uint32_t record_version = 1;
constexpr char index_format[] = "tav-repository";
constexpr uint64_t index_version = 1;
constexpr size_t max_reason_bytes = 4096;
constexpr size_t max_device_bytes_name = 255;

// Stores the low byte first whatever the host's byte order, and p needs no alignment: 0x01020304
// becomes 04 03 02 01.
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= (uint32_t)p[i] << (8 * i);
	return v;
}

uint64_t get64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v |= (uint64_t)p[i] << (8 * i);
	return v;
}

// Returns the error code itself, so that a parser can set the reason and fail in one statement;
// err may be null.
int bad(std::string *err, const std::string &what)
{
	if (err)
		*err = what;
	return -EBADMSG;
}

bool valid_utf8(const std::string &s)
{
	const auto *p = (const unsigned char *)s.data();
	size_t n = s.size(), i = 0;
	while (i < n) {
		unsigned char c = p[i];
		size_t len;
		uint32_t cp;
		if (c < 0x80) {
			i++;
			continue;
		} else if ((c & 0xe0) == 0xc0) {
			len = 2, cp = c & 0x1f;
		} else if ((c & 0xf0) == 0xe0) {
			len = 3, cp = c & 0x0f;
		} else if ((c & 0xf8) == 0xf0) {
			len = 4, cp = c & 0x07;
		} else {
			return false;
		}
		// i is below n here, so the subtraction cannot wrap, and a sequence cut off by the end of
		// the string is refused before its bytes are read.
		if (n - i < len)
			return false;
		for (size_t k = 1; k < len; k++) {
			if ((p[i + k] & 0xc0) != 0x80)
				return false;
			cp = (cp << 6) | (p[i + k] & 0x3f);
		}
		// Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
		static constexpr uint32_t min_of_len[5] = {0, 0, 0x80, 0x800, 0x10000};
		// The bytes c0 80 decode to 0, which is below the 0x80 a two-byte form must reach, so they
		// are refused.
		if (cp < min_of_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += len;
	}
	return true;
}

// Only lower case is accepted: parse_index compares identities as strings, so a value must have a
// single spelling.
bool is_hex_identity(const std::string &s)
{
	if (s.size() != 32)
		return false;
	for (char c : s)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	return true;
}

std::string numbered(uint32_t number, const char *suffix)
{
	char b[32];
	// Pads to six digits and never truncates: 7 gives 000007.full, and 1234567 keeps its seven
	// digits.
	snprintf(b, sizeof(b), "%06" PRIu32 ".%s", number, suffix);
	return b;
}

// Members of an index entry, each checked for its type before it is read.
struct entry_reader {
	// Held by reference, so the reader must not outlive the entry it reads.
	const json &j;
	std::string *err;
	std::string where;

	bool u64(const char *key, uint64_t *v, uint64_t max = std::numeric_limits<uint64_t>::max())
	{
		// Negative numbers and fractions are not unsigned integers to the JSON library, so they
		// fail here instead of being converted.
		auto it = j.find(key);
		if (it == j.end() || !it->is_number_unsigned())
			return fail(key, "is missing or not an unsigned integer");
		uint64_t x = it->get<uint64_t>();
		if (x > max)
			return fail(key, "is out of range");
		*v = x;
		return true;
	}
	bool u32(const char *key, uint32_t *v)
	{
		uint64_t x = 0;
		// The 32-bit maximum is enforced by u64, so the cast below loses nothing.
		if (!u64(key, &x, std::numeric_limits<uint32_t>::max()))
			return false;
		*v = (uint32_t)x;
		return true;
	}
	bool str(const char *key, std::string *v)
	{
		auto it = j.find(key);
		if (it == j.end() || !it->is_string())
			return fail(key, "is missing or not a string");
		*v = it->get<std::string>();
		return true;
	}
	bool boolean(const char *key, bool *v)
	{
		auto it = j.find(key);
		if (it == j.end() || !it->is_boolean())
			return fail(key, "is missing or not a boolean");
		*v = it->get<bool>();
		return true;
	}
	bool fail(const char *key, const char *what)
	{
		bad(err, where + ": \"" + key + "\" " + what);
		return false;
	}
};

// Hashes the numbers as little-endian bytes, so a digest is the same on every host. They pass
// through a stack buffer 64 at a time; the digest depends on the bytes alone, not on how they are
// split into updates.
void hash_u64s(XXH3_state_t *st, const uint64_t *v, size_t n)
{
	uint8_t b[8 * 64];
	size_t i = 0;
	while (i < n) {
		size_t k = 0;
		for (; k < 64 && i < n; k++, i++)
			put64(b + 8 * k, v[i]);
		XXH3_128bits_update(st, b, 8 * k);
	}
}

std::string digest_hex(XXH3_state_t *st)
{
	XXH128_canonical_t c;
	// The canonical form has a fixed byte order, unlike the two integers of the digest in memory.
	XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st));
	std::array<uint8_t, 16> id;
	memcpy(id.data(), c.digest, 16);
	return identity_hex(id);
}

// Owns a hash state and frees it on scope exit. Use it in place: a copy would free the same state
// again.
struct xxh3_state {
	XXH3_state_t *st = XXH3_createState();
	~xxh3_state() { XXH3_freeState(st); }
};

} // namespace

std::string full_file_name(uint32_t number) { return numbered(number, "full"); }
std::string sums_file_name(uint32_t number) { return numbered(number, "sums"); }
std::string incremental_file_name(uint32_t number) { return numbered(number, "incr"); }

bool valid_file_name(const std::string &name)
{
	// An accepted name is a single path component: the character set below has no slash, and
	// refusing a leading dot rules out the current and parent directories. The names of the index
	// and the lock are reserved.
	if (name.empty() || name.size() > 255 || name[0] == '.' || name == index_name || name == lock_name)
		return false;
	for (char c : name)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
		      c == '_' || c == '-'))
			return false;
	return true;
}

int check_point_info(const point_info &info, std::string *err)
{
	// Gives -EINVAL where the parsers give -EBADMSG; parse_index translates it and puts the
	// point's number before the reason.
	auto invalid = [&](const std::string &what) {
		if (err)
			*err = what;
		return -EINVAL;
	};
	if (info.device.empty() || info.device.size() > max_device_bytes_name)
		return invalid("device name must be 1 to 255 characters");
	// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
	// 0x20, as positive ones above 0x7f.
	for (char c : info.device)
		if (c <= 0x20 || c >= 0x7f)
			return invalid("device name must be printable ASCII without spaces");
	if (info.device_bytes == 0)
		return invalid("device size is 0");
	// A power of two has one bit set: 4096 & 4095 is 0, but 6144 & 6143 is 4096. Zero would pass
	// that test, so it is refused separately.
	if (info.block_size == 0 || (info.block_size & (info.block_size - 1)))
		return invalid("block size " + std::to_string(info.block_size) + " is not a power of two");
	if (info.reason.size() > max_reason_bytes)
		return invalid("reason is longer than 4096 bytes");
	// A NUL byte is valid UTF-8, so it has to be looked for on its own.
	if (!valid_utf8(info.reason) || info.reason.find('\0') != std::string::npos)
		return invalid("reason is not UTF-8 text");
	return 0;
}

// ---- index ----

int parse_index(std::span<const uint8_t> bytes, std::vector<point> *out, std::string *err)
{
	if (bytes.size() > max_index_bytes)
		return bad(err, "index is larger than 64 MiB");
	// The last argument turns exceptions off, so malformed text comes back as a discarded value.
	json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
	if (j.is_discarded())
		return bad(err, "index is not JSON");
	if (!j.is_object())
		return bad(err, "index is not a JSON object");
	auto f = j.find("format");
	if (f == j.end() || !f->is_string() || f->get<std::string>() != index_format)
		return bad(err, "index: \"format\" is not \"tav-repository\"");
	auto v = j.find("version");
	if (v == j.end() || !v->is_number_unsigned() || v->get<uint64_t>() != index_version)
		return bad(err, "index: unknown \"version\"");
	auto pts = j.find("points");
	if (pts == j.end() || !pts->is_array())
		return bad(err, "index: \"points\" is not an array");

	std::vector<point> points;
	points.reserve(pts->size());
	std::unordered_set<std::string> names;
	// Positions in points by number. Only entries already accepted are in it, so a parent has to
	// come before its children in the array.
	std::unordered_map<uint32_t, size_t> by_number;
	for (const json &e : *pts) {
		std::string where = "index entry " + std::to_string(points.size() + 1);
		if (!e.is_object())
			return bad(err, where + " is not an object");
		entry_reader r{e, err, where};
		point p;
		// Stops at the first bad member; the reader has already put the reason in *err, so only
		// the code is returned.
		if (!r.u32("number", &p.number) || !r.str("kind", &p.kind) || !r.u32("parent", &p.parent) ||
		    !r.str("parent_identity", &p.parent_identity) || !r.str("file", &p.file) || !r.str("sums", &p.sums) ||
		    !r.str("identity", &p.identity) || !r.str("device", &p.info.device) ||
		    !r.u64("device_bytes", &p.info.device_bytes) || !r.u32("block_size", &p.info.block_size) ||
		    !r.u64("time_ns", &p.info.time_ns) || !r.boolean("tracking", &p.info.tracking) ||
		    !r.str("reason", &p.info.reason) || !r.u64("bytes_read", &p.bytes_read) ||
		    !r.u64("bytes_stored", &p.bytes_stored))
			return -EBADMSG;
		where = "index: point " + std::to_string(p.number);
		std::string why;
		if (check_point_info(p.info, &why))
			return bad(err, where + ": " + why);
		// Strictly ascending numbers are also unique. Gaps are allowed: 1, 2, 5 passes.
		if (p.number == 0 || (!points.empty() && p.number <= points.back().number))
			return bad(err, where + ": numbers are not ascending from 1");
		if (!is_hex_identity(p.identity))
			return bad(err, where + ": identity is not 32 hex digits");
		if (!valid_file_name(p.file))
			return bad(err, where + ": bad file name");
		// Data and checksum files share one set of names. An empty sums is not inserted, because
		// incrementals all have one and the second would look like a duplicate.
		if (!names.insert(p.file).second || (!p.sums.empty() && !names.insert(p.sums).second))
			return bad(err, where + ": a file name is used twice");
		if (p.kind == "full") {
			if (p.parent != 0 || !p.parent_identity.empty())
				return bad(err, where + ": a full point has a parent");
			if (!valid_file_name(p.sums) || p.sums == p.file)
				return bad(err, where + ": bad checksum file name");
		} else if (p.kind == "incremental") {
			if (!p.sums.empty())
				return bad(err, where + ": an incremental has a checksum file");
			if (p.parent == 0 || p.parent >= p.number)
				return bad(err, where + ": parent is not an earlier point");
			auto at = by_number.find(p.parent);
			if (at == by_number.end())
				return bad(err, where + ": parent " + std::to_string(p.parent) + " is not in the index");
			const point *par = &points[at->second];
			if (par->info.device != p.info.device || par->info.device_bytes != p.info.device_bytes)
				return bad(err, where + ": parent is of another device or device size");
			// The number alone could point at a different point that took the same number; the
			// identity ties the incremental to the exact parent it was made from.
			if (p.parent_identity != par->identity)
				return bad(err, where + ": parent identity is not that of point " + std::to_string(p.parent));
		} else {
			return bad(err, where + ": unknown kind");
		}
		// Taken before the push_back, when the size is the position p is about to get.
		by_number[p.number] = points.size();
		points.push_back(std::move(p));
	}
	*out = std::move(points);
	return 0;
}

std::string encode_index(const std::vector<point> &points)
{
	json arr = json::array();
	for (const point &p : points) {
		json e = json::object();
		e["number"] = p.number;
		e["kind"] = p.kind;
		e["parent"] = p.parent;
		e["parent_identity"] = p.parent_identity;
		e["file"] = p.file;
		e["sums"] = p.sums;
		e["identity"] = p.identity;
		e["device"] = p.info.device;
		e["device_bytes"] = p.info.device_bytes;
		e["block_size"] = p.info.block_size;
		e["time_ns"] = p.info.time_ns;
		e["tracking"] = p.info.tracking;
		e["reason"] = p.info.reason;
		e["bytes_read"] = p.bytes_read;
		e["bytes_stored"] = p.bytes_stored;
		arr.push_back(std::move(e));
	}
	json j = {{"format", index_format}, {"version", index_version}, {"points", std::move(arr)}};
	// Without the replace handler, dump throws on a string that is not UTF-8. check_point_info
	// already refuses such a device name or reason.
	return j.dump(1, '\t', false, json::error_handler_t::replace) + "\n";
}

// ---- chunk checksums ----

int parse_sums(std::span<const uint8_t> bytes, sums_record *out, std::string *err)
{
	const size_t n = bytes.size();
	// The fixed part and the trailing checksum must both be there, so that the fixed offsets can
	// be read and the subtractions below cannot wrap.
	if (n < sums_fixed_bytes + 8)
		return bad(err, "checksum file is truncated");
	const uint8_t *p = bytes.data();
	if (memcmp(p, sums_magic, 8) != 0)
		return bad(err, "checksum file has a bad magic");
	if (get32(p + 8) != record_version)
		return bad(err, "checksum file has an unknown version");
	const uint64_t count = get64(p + 32);
	// The count is held against the bytes really present before it is multiplied, so a huge value
	// cannot overflow body or lead past the end. With 24 bytes between the fixed part and the
	// checksum, it must be 3.
	if ((n - sums_fixed_bytes - 8) % 8 != 0 || count != (n - sums_fixed_bytes - 8) / 8)
		return bad(err, "checksum file size does not match its chunk count");
	const size_t body = sums_fixed_bytes + 8 * (size_t)count;
	// Checked before the remaining fields are judged, so that plain damage is reported as a
	// mismatch and not as an odd field value.
	if (XXH3_64bits(p, body) != get64(p + body))
		return bad(err, "checksum file checksum mismatch");
	sums_record s;
	s.chunk_bytes = get32(p + 12);
	s.number = get32(p + 16);
	s.device_bytes = get64(p + 24);
	if (get32(p + 20) != 0)
		return bad(err, "checksum file: reserved field is not 0");
	if (s.chunk_bytes < 4096 || s.chunk_bytes > (1u << 30) || (s.chunk_bytes & (s.chunk_bytes - 1)))
		return bad(err, "checksum file: bad chunk size");
	if (s.number == 0 || s.device_bytes == 0)
		return bad(err, "checksum file: bad point number or device size");
	// Rounds up without adding first, which could overflow: a device of 10 MiB in chunks of 4 MiB
	// needs 2 + 1 = 3 sums.
	if (count != s.device_bytes / s.chunk_bytes + (s.device_bytes % s.chunk_bytes != 0))
		return bad(err, "checksum file: chunk count does not cover the device");
	s.sums.resize(count);
	for (uint64_t i = 0; i < count; i++)
		s.sums[i] = get64(p + sums_fixed_bytes + 8 * i);
	*out = std::move(s);
	return 0;
}

std::vector<uint8_t> encode_sums(const sums_record &s)
{
	const size_t body = sums_fixed_bytes + 8 * s.sums.size();
	// The zero fill also sets the reserved field at byte 20, which is never written below and
	// which parse_sums requires to be 0.
	std::vector<uint8_t> b(body + 8, 0);
	memcpy(b.data(), sums_magic, 8);
	put32(&b[8], record_version);
	put32(&b[12], s.chunk_bytes);
	put32(&b[16], s.number);
	put64(&b[24], s.device_bytes);
	put64(&b[32], s.sums.size());
	for (size_t i = 0; i < s.sums.size(); i++)
		put64(&b[sums_fixed_bytes + 8 * i], s.sums[i]);
	put64(&b[body], XXH3_64bits(b.data(), body));
	return b;
}

// ---- incremental header ----

int incremental_header_size(std::span<const uint8_t> fixed, uint64_t file_bytes, uint64_t *size, std::string *err)
{
	// Needs only the fixed part, so a caller can learn the header's full size before reading the
	// ranges; file_bytes is the length of the whole file, data included.
	if (fixed.size() < incremental_fixed_bytes || file_bytes < incremental_fixed_bytes + 8)
		return bad(err, "incremental is truncated");
	const uint8_t *p = fixed.data();
	if (memcmp(p, incremental_magic, 8) != 0)
		return bad(err, "incremental has a bad magic");
	if (get32(p + 8) != record_version)
		return bad(err, "incremental has an unknown version");
	const uint64_t count = get64(p + 32);
	// The header's checksum has not been verified at this point, so count may be anything.
	// Dividing the room in the file by the 24 bytes of a range avoids a product that could
	// overflow.
	if (count > (file_bytes - incremental_fixed_bytes - 8) / 24)
		return bad(err, "incremental range count " + std::to_string(count) + " does not fit in the file");
	if (count > max_incremental_ranges)
		return bad(err, "incremental range count " + std::to_string(count) + " is too large");
	*size = incremental_fixed_bytes + 24 * count + 8;
	return 0;
}

int parse_incremental_header(std::span<const uint8_t> bytes, uint64_t file_bytes, incremental_header *out,
			     std::string *err)
{
	uint64_t size = 0;
	// Repeats the length, magic and version checks, and bounds count by the file's length, which
	// also limits the resize below.
	int rc = incremental_header_size(bytes, file_bytes, &size, err);
	if (rc)
		return rc;
	// bytes may run on past the header; what follows it is ignored here.
	if (bytes.size() < size)
		return bad(err, "incremental header is truncated");
	const uint8_t *p = bytes.data();
	const size_t body = (size_t)size - 8;
	if (XXH3_64bits(p, body) != get64(p + body))
		return bad(err, "incremental header checksum mismatch");
	incremental_header h;
	h.number = get32(p + 12);
	h.parent = get32(p + 16);
	h.device_bytes = get64(p + 24);
	const uint64_t count = get64(p + 32);
	h.data_bytes = get64(p + 40);
	memcpy(h.parent_identity.data(), p + 48, 16);
	if (get32(p + 20) != 0)
		return bad(err, "incremental: reserved field is not 0");
	if (h.number == 0 || h.parent == 0 || h.parent >= h.number)
		return bad(err, "incremental: bad point or parent number");
	if (h.device_bytes == 0)
		return bad(err, "incremental: device size is 0");
	h.ranges.resize(count);
	uint64_t end = 0, sum = 0;
	for (uint64_t i = 0; i < count; i++) {
		const uint8_t *r = p + incremental_fixed_bytes + 24 * i;
		incremental_range &x = h.ranges[i];
		x.offset = get64(r);
		x.length = get64(r + 8);
		x.checksum = get64(r + 16);
		// Each range inside the device and after the one before, so the sum cannot overflow.
		if (x.length == 0 || x.offset > h.device_bytes || x.length > h.device_bytes - x.offset)
			return bad(err, "incremental: range " + std::to_string(i) + " lies outside the device");
		// Ranges may touch: after one that ends at 4096, the next may start at 4096 but not at
		// 4095.
		if (x.offset < end)
			return bad(err, "incremental: ranges are not ascending and disjoint");
		end = x.offset + x.length;
		sum += x.length;
	}
	// The lengths must add up to the size in the header, and that size to what follows the header
	// in the file, so the data has neither a gap nor a tail. incremental_header_size kept size
	// within file_bytes, so the second subtraction cannot wrap.
	if (sum != h.data_bytes)
		return bad(err, "incremental: data size does not match the ranges");
	if (file_bytes - size != h.data_bytes)
		return bad(err, "incremental: file size does not match its ranges");
	*out = std::move(h);
	return 0;
}

std::vector<uint8_t> encode_incremental_header(const incremental_header &h)
{
	const size_t body = incremental_fixed_bytes + 24 * h.ranges.size();
	// Zero-filled, which leaves the reserved field at byte 20 as parse_incremental_header requires
	// it.
	std::vector<uint8_t> b(body + 8, 0);
	memcpy(b.data(), incremental_magic, 8);
	put32(&b[8], record_version);
	put32(&b[12], h.number);
	put32(&b[16], h.parent);
	put64(&b[24], h.device_bytes);
	put64(&b[32], h.ranges.size());
	put64(&b[40], h.data_bytes);
	memcpy(&b[48], h.parent_identity.data(), 16);
	for (size_t i = 0; i < h.ranges.size(); i++) {
		uint8_t *r = &b[incremental_fixed_bytes + 24 * i];
		put64(r, h.ranges[i].offset);
		put64(r + 8, h.ranges[i].length);
		put64(r + 16, h.ranges[i].checksum);
	}
	// Comes last, as it covers every byte written above.
	put64(&b[body], XXH3_64bits(b.data(), body));
	return b;
}

// ---- identity ----

std::string canonical_entry(const point &p)
{
	// The text that identities are computed from, so any change to the names, their order or the
	// format changes every identity. p.identity is left out, being the result.
	std::string s = "tav-point-v1\n";
	// The length before each value keeps fields apart even when a reason holds colons or newlines:
	// a reason of a:b is written as reason:3:a:b.
	auto field = [&](const char *name, const std::string &value) {
		s += name;
		s += ':';
		s += std::to_string(value.size());
		s += ':';
		s += value;
		s += '\n';
	};
	field("kind", p.kind);
	field("number", std::to_string(p.number));
	field("parent", std::to_string(p.parent));
	field("parent_identity", p.parent_identity);
	field("file", p.file);
	field("sums", p.sums);
	field("device", p.info.device);
	field("device_bytes", std::to_string(p.info.device_bytes));
	field("block_size", std::to_string(p.info.block_size));
	field("time_ns", std::to_string(p.info.time_ns));
	field("tracking", p.info.tracking ? "true" : "false");
	field("reason", p.info.reason);
	field("bytes_read", std::to_string(p.bytes_read));
	field("bytes_stored", std::to_string(p.bytes_stored));
	return s;
}

std::string full_identity(const point &p, const std::vector<uint64_t> &chunk_sums)
{
	xxh3_state h;
	const std::string text = canonical_entry(p);
	XXH3_128bits_reset(h.st);
	XXH3_128bits_update(h.st, text.data(), text.size());
	// The sums follow the text, so the identity changes with the device's contents as well as with
	// the metadata.
	hash_u64s(h.st, chunk_sums.data(), chunk_sums.size());
	return digest_hex(h.st);
}

std::string incremental_identity(const point &p, const std::vector<incremental_range> &ranges)
{
	xxh3_state h;
	const std::string text = canonical_entry(p);
	XXH3_128bits_reset(h.st);
	XXH3_128bits_update(h.st, text.data(), text.size());
	// Each range adds its position, length and checksum in that order. The text already holds the
	// parent's identity, so this one depends on the whole chain back to the full point.
	for (const incremental_range &r : ranges) {
		const uint64_t v[3] = {r.offset, r.length, r.checksum};
		hash_u64s(h.st, v, 3);
	}
	return digest_hex(h.st);
}

std::string identity_hex(const std::array<uint8_t, 16> &id)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : id) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// The inverse of identity_hex. *out is left untouched when hex is not 32 lower-case digits.
bool identity_bytes(const std::string &hex, std::array<uint8_t, 16> *out)
{
	if (!is_hex_identity(hex))
		return false;
	// Relies on the check above for its input: a7 gives 10 and 7, joined below as 10 * 16 + 7 =
	// 167.
	auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
	for (size_t i = 0; i < 16; i++)
		(*out)[i] = (uint8_t)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
	return true;
}

} // namespace repo
