// Copying a snapshot device to files: a full image, chosen extents into an image, and
// incrementals (the changed extents with their data) that are later applied onto a full image.
//
// The device is read through its block node (/dev/tav<N>, or any block node) with pread in large
// pieces that start on aligned offsets, into memory the process mapped; images and incrementals
// are host files written with pwrite through the same system calls. Extents are given in 512-byte
// sectors, as change records name them; they are widened to whole aligned blocks, cut at the end
// of the device and merged before anything is read.
//
// The incremental file: a 64-byte header, a table of byte ranges, the ranges' data back to back
// from a 4096-aligned offset. All fields are little-endian 64-bit unless noted:
//   0 magic "TAVINC01" (8 bytes)   8 version (32-bit)   12 header size 64 (32-bit)
//  16 device bytes  24 number of ranges  32 data offset  40 data bytes
//  48 checksum  56 base digest
//  64 the table: per range its offset and length in bytes (version 2: and the XXH3-64 of its
//     data), sorted, disjoint, inside the device.
// Version 1 (16-byte entries): the checksum is the FNV-1a 64 of the table, the base digest zero.
// Version 2 (24-byte entries, what is written): the checksum is the FNV-1a 64 of the header's
// other 56 bytes followed by the table, and the base digest is the image_digest of the full image
// the incremental applies to (0: not recorded). Applying a version 2 file refuses an image of
// another digest and a range whose data does not match its checksum, before anything is written.
//
// Calls may sleep; process context. Reading a snapshot device is for the process that started
// its session (and its descendants); the worker threads a copy starts belong to the calling
// process and have ended when the call returns. When a piece fails, the first error is returned
// and no further pieces are started; pieces already moved stay in the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/extent_set.h"

namespace agent {

struct byte_range {
	uint64_t offset = 0;
	uint64_t length = 0;
	uint64_t end() const { return offset + length; }
	bool operator==(const byte_range &) const = default;
};

struct copy_options {
	size_t piece_bytes = 1 << 20; // bytes per read: a multiple of align_bytes
	uint32_t align_bytes = 4096;  // a power of two, at least 512
	// Full copies into a fresh image: pieces of zeros are left as holes (the image still gets
	// its full size).
	bool sparse = true;
	// Reads kept in flight, 1 to 64: with more than one and more than one piece to move, up to
	// that many workers (the calling task and threads of its process, each with a buffer of its
	// own) move pieces at once; 1 moves them one after another in order. See reads_in_flight.
	unsigned int queue_depth = 8;
	// Called after every write (one piece, or a batch of pieces whose destinations follow one
	// another, as in an incremental's data) with the bytes moved so far and the bytes to move
	// in all. done
	// grows with every call, and calls never overlap, but with queue_depth above 1 they may come
	// from a worker thread of the calling process, and pieces complete in no fixed order.
	std::function<void(uint64_t done, uint64_t total)> progress;
	// Asked before every piece (or batch) is read; true stops the copy with an error of errno
	// ECANCELED. Called from the workers like progress, but calls may overlap.
	std::function<bool()> cancelled;
};

struct copy_stats {
	uint64_t device_bytes = 0;
	uint64_t bytes_read = 0;
	uint64_t bytes_written = 0; // less than bytes_read when zero pieces were left as holes
	uint64_t pieces = 0;
	uint64_t ranges = 0; // merged ranges moved
};

// The byte ranges to move for sector extents of a device of device_bytes: widened to align,
// cut at the device's end, merged. An invalid_input error for a bad alignment.
result<std::vector<byte_range>> plan_ranges(std::span<const extent> sectors, uint64_t device_bytes, uint32_t align);
// Ranges cut into pieces that end on multiples of piece bytes (or at the range's end).
std::vector<byte_range> split_pieces(std::span<const byte_range> ranges, size_t piece);

// The workers a copy with opt runs at most: its queue depth, but no more than half the CPUs the
// process may run on (at least one), as more readers only queue on the device's locks.
unsigned int reads_in_flight(const copy_options &opt);

// The size of a block device, from its node (BLKGETSIZE64).
result<uint64_t> device_size(const std::string &node);

// The whole device into a new image (an existing file is truncated).
result<copy_stats> copy_device(const std::string &node, const std::string &image, const copy_options &opt = {});
// Only the extents, into the image at the same offsets (made when missing, never truncated).
result<copy_stats> copy_extents(const std::string &node, std::span<const extent> sectors, const std::string &image,
				const copy_options &opt = {});
// The extents with their data, into a new incremental file (version 2) that names its base by
// base_digest (the image_digest of the full image it is to be applied to; 0: not recorded).
result<copy_stats> write_incremental(const std::string &node, std::span<const extent> sectors,
				     const std::string &incremental, const copy_options &opt = {},
				     uint64_t base_digest = 0);
// Writes an incremental's data onto a full image of the same device (its size must match; for a
// version 2 file with a base digest, its image_digest too, and every range's checksum is checked
// first: a refused incremental leaves the image untouched).
result<copy_stats> apply_incremental(const std::string &incremental, const std::string &image,
				     const copy_options &opt = {});
// The XXH3-64 of a whole file's bytes (holes read as zeros), read through the system calls.
result<uint64_t> image_digest(const std::string &image, const copy_options &opt = {});

struct incremental_info {
	uint32_t version = 0; // 1 or 2
	uint64_t device_bytes = 0;
	std::vector<byte_range> ranges;
	std::vector<uint64_t> checksums; // version 2: one per range; version 1: empty
	uint64_t base_digest = 0;        // version 2: the base's image_digest, 0 when not recorded
	uint64_t data_offset = 0;
	uint64_t data_bytes = 0;
};
// The header and table of a version 1 incremental for device_bytes and ranges, padded to the
// data (what older programs wrote; read still).
std::vector<unsigned char> encode_incremental_head(uint64_t device_bytes, std::span<const byte_range> ranges);
// The same for version 2: checksums has one XXH3-64 per range.
std::vector<unsigned char> encode_incremental_head(uint64_t device_bytes, std::span<const byte_range> ranges,
						   std::span<const uint64_t> checksums, uint64_t base_digest);
// The head of an incremental file of file_bytes: at least the header, and the whole table for
// a full answer. A data error names what is wrong.
result<incremental_info> decode_incremental_head(std::span<const unsigned char> head, uint64_t file_bytes);
// The head of an incremental file.
result<incremental_info> read_incremental_info(const std::string &incremental);

} // namespace agent
