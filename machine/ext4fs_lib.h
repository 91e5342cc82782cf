// The library level of the ext4 filesystem (machine/ext4fs.h): what code that reads a
// filesystem with libext2fs itself needs to do it the way the mount does, on a mount's handle
// or on an image file it opened. The mount's own files use the same functions.
//
// Every function here may sleep and is for process context, like the file operations.
#pragma once

#include <ext2fs/ext2fs.h>

#include <string>
#include <vector>

struct ext4_fs;

// Registers libext2fs's error messages (once per process; later calls do nothing). Call it
// before opening a filesystem with the library so that its errors are logged by name.
void ext4_lib_init(void);

// A libext2fs error as a negative errno value, as the file operations return them (the header of
// machine/ext4fs.h lists them); 0 for 0. Codes below 4096 are the block layer's errno values
// passed through by the mount's io channel.
int ext4_errno(errcode_t e);
// ext4_errno(e), and an error of the library itself (one that comes out as -EIO: neither the
// device's nor an expected answer) is logged as "EXT4-fs (<id>): <what>: <message>", id being
// the mount's device name, or "image" when fs is null.
int ext4_fs_error(struct ext4_fs *fs, const char *what, errcode_t e);

// Runs fn(efs, arg) on the mount's libext2fs handle as one reading operation: no other
// operation of the mount runs meanwhile, and writing operations in progress are complete or not
// begun. fn must not change the filesystem. 0, or ext4_fs_error(fs, what, <fn's error>).
int ext4_read_op(struct ext4_fs *fs, const char *what, errcode_t (*fn)(ext2_filsys efs, void *arg), void *arg);

// One name found by the tree walk.
struct ext4_walk_item {
	std::string path; // absolute
	ext2_ino_t ino;
	struct ext2_inode inode;
};
// Appends everything below directory dir, whose absolute path is prefix, to out, depth first,
// each directory's names in the order of its entries ("." and ".." left out). Directories nested
// deeper than 512 levels give EXT2_ET_DIR_CORRUPTED.
errcode_t ext4_walk_dir(ext2_filsys efs, ext2_ino_t dir, const std::string &prefix,
			std::vector<struct ext4_walk_item> *out);

// Reads from the file's current position until len bytes are read or the file ends; *done is
// the bytes read, also when an error stops the reading.
errcode_t ext4_file_read_all(ext2_file_t file, void *buf, size_t len, size_t *done);
