// The on-disk records of a backup repository (described byte for byte in docs/repository.md):
// the index, the chunk checksums of a full image and the header of an incremental, with the
// identity that names a point.
//
// Every parser takes the bytes as they were read and trusts none of them: each length, offset and
// count is checked against the bytes given, the file's size and the device size before use. A
// parser returns 0, or -EBADMSG with *err saying what is wrong; on failure *out is unspecified.
// Encoders assume records that a parser would accept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/repo/point.h"

namespace repo {

// The size of the pieces a full image is checksummed in (the last one may be shorter).
inline constexpr uint32_t chunk_bytes = 1u << 20;
// Larger index files are refused unread.
inline constexpr uint64_t max_index_bytes = 64ull << 20;

inline constexpr char index_name[] = "index.json";
inline constexpr char lock_name[] = "lock";
// Files being written carry this prefix until they are complete and renamed into place.
inline constexpr char temp_prefix[] = ".tmp-";

// The names a point's files get: "000001.full", "000001.sums", "000002.incr".
std::string full_file_name(uint32_t number);
std::string sums_file_name(uint32_t number);
std::string incremental_file_name(uint32_t number);
// True for a name a point's file may have: 1..255 of [A-Za-z0-9._-], not starting with '.', and
// neither the index's nor the lock's name.
bool valid_file_name(const std::string &name);
// Checks the fields of info a point may be stored with; 0 or -EINVAL with *err.
int check_point_info(const point_info &info, std::string *err);

// ---- index ----
int parse_index(std::span<const uint8_t> bytes, std::vector<point> *out, std::string *err);
std::string encode_index(const std::vector<point> &points);

// ---- chunk checksums of a full image ----
struct sums_record {
	uint32_t number = 0;
	uint32_t chunk_bytes = 0;
	uint64_t device_bytes = 0;
	std::vector<uint64_t> sums; // XXH3-64 of each chunk, ceil(device_bytes / chunk_bytes) of them
};
inline constexpr size_t sums_fixed_bytes = 40;
int parse_sums(std::span<const uint8_t> bytes, sums_record *out, std::string *err);
std::vector<uint8_t> encode_sums(const sums_record &s);

// ---- header of an incremental ----
inline constexpr size_t incremental_fixed_bytes = 64;
// The range table of one incremental is held in memory whole, so its size is bounded (1 GiB).
inline constexpr uint64_t max_incremental_ranges = (1ull << 30) / 24;
struct incremental_range {
	uint64_t offset = 0, length = 0;
	uint64_t checksum = 0; // XXH3-64 of the range's data
};
struct incremental_header {
	uint32_t number = 0;
	uint32_t parent = 0;
	uint64_t device_bytes = 0;
	std::array<uint8_t, 16> parent_identity{};
	uint64_t data_bytes = 0; // the sum of the ranges' lengths
	std::vector<incremental_range> ranges; // ascending, disjoint, non-empty, inside the device
	// Derived, not stored: where the data begins (the size of the header with its checksum).
	uint64_t header_bytes() const { return incremental_fixed_bytes + 24 * (uint64_t)ranges.size() + 8; }
};
// From the first incremental_fixed_bytes of a file of file_bytes bytes: the size of its whole
// header (with the range table and the header checksum), once the range count fits in the file.
int incremental_header_size(std::span<const uint8_t> fixed, uint64_t file_bytes, uint64_t *size, std::string *err);
// bytes: at least the whole header (more is ignored); file_bytes: the size of the whole file,
// which must be exactly header + data.
int parse_incremental_header(std::span<const uint8_t> bytes, uint64_t file_bytes, incremental_header *out,
			     std::string *err);
std::vector<uint8_t> encode_incremental_header(const incremental_header &h);

// ---- identity ----
// The text of an entry that its identity covers: every field but the identity itself.
std::string canonical_entry(const point &p);
// The identity of p given its data checksums: for a full point the chunk checksums, for an
// incremental the range table (offset, length, checksum of each range).
std::string full_identity(const point &p, const std::vector<uint64_t> &chunk_sums);
std::string incremental_identity(const point &p, const std::vector<incremental_range> &ranges);
// Hex (32 lowercase digits) <-> the 16 bytes stored in an incremental header.
std::string identity_hex(const std::array<uint8_t, 16> &id);
bool identity_bytes(const std::string &hex, std::array<uint8_t, 16> *out);

} // namespace repo
