// The records of the chunk store, as bytes: the envelope every chunk and index is stored in, the
// repository's config and a point's index. docs/store.md describes them byte for byte. Every
// parser takes bytes and refuses with a data error that says what is wrong, so a fuzz target can
// call it; every encoder's output parses back to what it was given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/crypto.h"
#include "backup/result.h"

namespace backup {

// ------------------------------------------------------------------------------------ objects

enum class object_kind : uint8_t { chunk, index };
enum class compression : uint8_t { none = 0, zstd = 1 };

inline constexpr size_t object_header_bytes = 32;
// The largest plaintext an object may hold: a chunk of the largest chunk size, an index of a
// device of 2^56 bytes in 4 MiB chunks is smaller still.
inline constexpr uint64_t object_plain_max = 1ull << 30;

struct object_header {
	object_kind kind = object_kind::chunk;
	compression comp = compression::none;
	bool sealed = false;
	uint64_t plain_bytes = 0;  // the content's length
	uint64_t stored_bytes = 0; // the payload's length as stored
};

// The stored form of plain. With keys the payload is sealed, and the object's name is bound into
// the seal, so an object copied under another name does not open. The payload is zstd at level
// (stored raw when that is not smaller).
result<std::vector<uint8_t>> encode_object(object_kind kind, std::span<const uint8_t> plain, std::string_view name,
					   const repo_keys *keys, int level);
// The same object, built in buffers the caller keeps from object to object, so that a stream of
// chunks costs no fresh allocation per chunk: framed is object_header_bytes of room followed by
// the content (the room is overwritten). A payload stored raw and not sealed stays in place, its
// header written into the room, and the object returned is framed; otherwise it is built in out
// (grown when too small, never shrunk) and the object returned is out's first bytes.
result<std::span<const uint8_t>> encode_object_into(object_kind kind, std::span<uint8_t> framed, std::string_view name,
						    const repo_keys *keys, int level, std::vector<uint8_t> &out);
// The header of a stored object, after checking its magic, version, fields, that the payload is
// exactly the rest of bytes and the checksum over header and payload: damage is found here
// without a key.
result<object_header> parse_object_header(std::span<const uint8_t> bytes);
// The content of a stored object of that kind and name: header checked, unsealed (keys must be
// given exactly when it is sealed), decompressed to exactly plain_bytes.
result<std::vector<uint8_t>> open_object(std::span<const uint8_t> bytes, object_kind kind, std::string_view name,
					 const repo_keys *keys);
// The same content with the same checks, without a copy where none is needed: a raw payload that
// is not sealed is returned where it lies in bytes; a compressed or sealed one is opened into out
// (grown when too small, never shrunk) and the content returned is out's first bytes.
result<std::span<const uint8_t>> open_object_into(std::span<const uint8_t> bytes, object_kind kind, std::string_view name,
						  const repo_keys *keys, std::vector<uint8_t> &out);

// ------------------------------------------------------------------------------------ config

inline constexpr size_t config_bytes = 80;
inline constexpr uint32_t chunk_bytes_min = 4096, chunk_bytes_max = 1u << 30;

struct repo_config {
	uint32_t chunk_bytes = 4u << 20; // a power of two in [chunk_bytes_min, chunk_bytes_max]
	bool encrypted = false;
	std::array<uint8_t, 16> id{};    // random; the salt of the key derivation
	digest key_check{};              // key_check_value() of the right key; zeros when not encrypted
};

std::vector<uint8_t> encode_config(const repo_config &c);
result<repo_config> parse_config(std::span<const uint8_t> bytes);

// ------------------------------------------------------------------------------------ index

// How a point was taken.
enum class point_kind : uint8_t {
	full = 0,        // every chunk read (a full of an ext4: the chunks with blocks in use)
	incremental = 1, // the chunks the change records touch read, the rest named as in parent
	compared = 2,    // read like a full, compared with parent, only differing chunks stored
};
const char *kind_name(point_kind k);

// The digest an index names for a chunk of zeros: never stored, restored as a hole.
inline constexpr digest zero_digest{};
inline bool is_zero_digest(const digest &d) { return d == zero_digest; }

// The points of one group backup: taken of several devices at one instant, every one of them
// frozen from the first freeze of the group to its last thaw.
struct group_mark {
	std::string id;         // empty: the point is of no group; else a valid_point_id
	uint32_t size = 0;      // the group's devices, 1..group_max
	uint64_t window_start_ns = 0, window_end_ns = 0; // CLOCK_REALTIME: first freeze, last thaw

	bool operator==(const group_mark &) const = default;
};
inline constexpr uint32_t group_max = 16;

struct point_index {
	std::string id;           // the point's name in the store (valid_point_id)
	std::string device;       // 1..255 printable ASCII characters, no space
	uint64_t device_bytes = 0; // > 0
	uint32_t block_size = 0;  // a power of two
	uint32_t chunk_bytes = 0; // the repository's
	uint64_t time_ns = 0;     // CLOCK_REALTIME at the freeze
	bool tracking = true;     // the tracking verdict of the interval the point closes
	point_kind kind = point_kind::full;
	std::string parent;       // full: ""; otherwise the id of the point it was taken against
	std::string reason;       // why this kind, as printed: UTF-8, at most 4096 bytes, no NUL
	uint64_t bytes_read = 0;   // bytes read from the device
	uint64_t bytes_stored = 0; // bytes of chunk objects written (after compression and sealing)
	std::vector<digest> chunks; // ceil(device_bytes / chunk_bytes) chunk names, in device order
	group_mark group;           // optional: indexes without one parse as of no group

	uint64_t chunk_length(size_t i) const
	{
		const uint64_t off = (uint64_t)i * chunk_bytes;
		return std::min<uint64_t>(chunk_bytes, device_bytes - off);
	}
};

// A point's id: the freeze time as 20 decimal digits, "-", 16 lowercase hex digits at random, so
// ids sort by time and two writers never pick the same one.
bool valid_point_id(std::string_view id);
bool valid_device_name(std::string_view d);

std::vector<uint8_t> encode_index(const point_index &p);
result<point_index> parse_index(std::span<const uint8_t> bytes);

// ------------------------------------------------------------------------------------ helpers

inline void put_le(std::vector<uint8_t> &b, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		b.push_back((uint8_t)(v >> (8 * i)));
}
inline uint64_t get_le(const uint8_t *p, int bytes)
{
	uint64_t v = 0;
	for (int i = 0; i < bytes; i++)
		v |= (uint64_t)p[i] << (8 * i);
	return v;
}

} // namespace backup
