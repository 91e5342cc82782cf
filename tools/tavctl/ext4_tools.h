// The ext4 tools of tavctl and the tests: ext4 images made and checked with the host's e2fsprogs
// (run as programs, no shell), and digests of filesystems: path -> hash of the contents of every
// regular file, of a mount (machine/ext4fs.h) or of an image file.
//
// Errors are negative errno values as in machine/ext4fs.h. Every function here except the hash
// may sleep and is for process context.
#pragma once

#include <map>
#include <string>

#include "kernel/types.h"

struct ext4_fs;

// --- Host side: images and the host's e2fsprogs ---

// Creates (or truncates) the host file image_path with bytes (rounded down to blocksize) and
// makes an ext4 filesystem without a journal in it with blocksize 1024, 2048 or 4096. 0, or
// -EINVAL (block size), the errno of creating the file, or -EIO when mkfs.ext4 failed.
int ext4_mkfs(const char *image_path, u64 bytes, unsigned int blocksize);
// Checks the image file without changing it (e2fsck -fn). Returns e2fsck's exit status (0: the
// filesystem is clean; 4: errors left), or a negative errno when it could not be run. output,
// when given, receives everything e2fsck printed.
int ext4_fsck_image(const char *image_path, std::string *output = nullptr);

// Checks an XFS image file without changing it or mounting it (xfs_repair -n -f). Returns
// xfs_repair's exit status (0: clean; 1: corruption found), or a negative errno when it could not
// be run. output, when given, receives everything it printed.
int xfs_repair_check_image(const char *image_path, std::string *output = nullptr);

// --- Digests: path -> hash of the contents of every regular file ---

typedef std::map<std::string, u64> ext4_digest_map;

// The digest of the mounted filesystem, in one reading operation.
int ext4_digest(struct ext4_fs *fs, ext4_digest_map *out);
// The digest of the filesystem in the host image file, opened read-only (no simulated device
// involved; the image must not be mounted). 0, -EINVAL (not ext4), or an error.
int ext4_digest_image(const char *image_path, ext4_digest_map *out);

// The 64-bit content hash of the digests, also incrementally: the hash of a byte string does
// not depend on how it is cut into updates. Not cryptographic; strong against accidental
// collisions (every input bit affects every output bit). Safe in every context.
struct ext4_hash_state {
	u64 h;
	u64 len;
	u64 tail; // bytes not yet mixed, little-endian
	unsigned int tail_len;
};
void ext4_hash_init(struct ext4_hash_state *st);
void ext4_hash_update(struct ext4_hash_state *st, const void *data, size_t len);
u64 ext4_hash_final(const struct ext4_hash_state *st);
u64 ext4_hash(const void *data, size_t len);
