// The blocks an ext2, ext3 or ext4 filesystem uses, as its block bitmaps say: what a full backup of
// the device that holds it must copy. Host-side and read-only: the filesystem is read through a
// read_fn, so any device a caller can read will do (a snapshot device read by a task of the
// agent, a host image file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/repository.h"
#include "backup/result.h"

namespace backup {

// The byte ranges, ascending, disjoint and not adjacent, of the blocks the block bitmaps of the
// filesystem on the device mark in use (the superblocks, the group descriptors and their reserved
// growth blocks, the bitmaps, the inode tables, the journal and every block of a file or
// directory), plus the boot block before the first data block. The rest of the device is free
// space of the filesystem or lies past its end; a backup may store zeros there.
//
// The bitmaps describe the filesystem only when it is consistent on the device: a snapshot taken
// while the filesystem was frozen. A journal that still needs recovery holds allocations the
// bitmaps do not show yet, so that case is refused rather than guessed at.
//
// Reads the superblock, the group descriptors and the block bitmaps through read, always from the
// calling thread and only inside [0, device_bytes); never writes.
//
// Errors (err holds the errno, detail why), after which the caller copies the whole device:
//   invalid, EINVAL  the device holds no filesystem this can read ("not an ext4 filesystem", or
//                    the library's reason), or the filesystem is larger than the device;
//   data, EUCLEAN    the filesystem's bitmaps cannot be trusted as they are on the device: the
//                    journal needs recovery, errors are recorded, or a group descriptor is damaged;
//   system           a read failed, with its errno.
result<std::vector<range>> ext4_used_ranges(const read_fn &read, uint64_t device_bytes);

} // namespace backup
