// The path operations of the ext4 mount: names resolved to inodes, files created, written,
// read, truncated and removed, directories made and listed, and the walk of the tree.
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/sched.h"
#include "machine/ext4fs.h"
#include "machine/ext4fs_internal.h"
#include "machine/ext4fs_lib.h"

using namespace ext4fs_internal;

namespace {

// Splits an absolute path into its parent directory and last component. Trailing slashes are
// ignored; false for "/", relative paths, and names that are empty, "." or "..", or too long.
bool split_path(const char *path, std::string *parent, std::string *name)
{
	if (!path || path[0] != '/')
		return false;
	std::string p(path);
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	size_t slash = p.rfind('/');
	*name = p.substr(slash + 1);
	*parent = slash == 0 ? "/" : p.substr(0, slash);
	return !name->empty() && *name != "." && *name != ".." && name->size() <= EXT2_NAME_LEN;
}


errcode_t find_dir(ext2_filsys efs, const std::string &path, ext2_ino_t *ino)
{
	errcode_t e = ext2fs_namei(efs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), ino);
	if (e)
		return e;
	return ext2fs_check_directory(efs, *ino);
}

errcode_t find_entry(ext2_filsys efs, ext2_ino_t dir, const std::string &name, ext2_ino_t *ino)
{
	return ext2fs_lookup(efs, dir, name.c_str(), (int)name.size(), nullptr, ino);
}

// Resolves an absolute path to its inode (the root for "/").
errcode_t find_path(ext2_filsys efs, const char *path, ext2_ino_t *ino)
{
	if (!path || path[0] != '/')
		return EXT2_ET_INVALID_ARGUMENT;
	return ext2fs_namei(efs, EXT2_ROOT_INO, EXT2_ROOT_INO, path, ino);
}

// 0 for a regular file, else the error a file operation on it gives.
int check_regular(const struct ext2_inode *inode)
{
	if (LINUX_S_ISREG(inode->i_mode))
		return 0;
	return LINUX_S_ISDIR(inode->i_mode) ? -EISDIR : -EINVAL;
}

// libext2fs does not undo what it did when it runs out of blocks in the middle of a change
// (blocks stay allocated, the extent tree does not name them), so every allocating operation
// first makes sure that the blocks it may need are free, as a reservation would. The margin
// covers extent tree blocks and the growth of a directory.
constexpr blk64_t meta_reserve = 8;

// Writing over blocks a file has allocates nothing (its extents are never unwritten ones here).
bool blocks_available(ext2_filsys efs, blk64_t data_blocks)
{
	blk64_t need = data_blocks ? data_blocks + data_blocks / 32 + meta_reserve : 0;
	return ext2fs_free_blocks_count(efs->super) >= need;
}

// The logical blocks of [first, first + count) that the file has no block for yet.
errcode_t unmapped_blocks(ext2_filsys efs, ext2_ino_t ino, const struct ext2_inode *file_inode, blk64_t first,
			  blk64_t count, blk64_t *out)
{
	*out = count;
	struct ext2_inode inode = *file_inode;
	if (!(inode.i_flags & EXT4_EXTENTS_FL) || !count)
		return 0;
	ext2_extent_handle_t h;
	errcode_t e = ext2fs_extent_open2(efs, ino, &inode, &h);
	if (e)
		return e;
	const blk64_t end = first + count;
	struct ext2fs_extent ex;
	for (e = ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &ex); !e; e = ext2fs_extent_get(h, EXT2_EXTENT_NEXT, &ex)) {
		if (!(ex.e_flags & EXT2_EXTENT_FLAGS_LEAF))
			continue;
		blk64_t lo = std::max<blk64_t>(first, ex.e_lblk), hi = std::min<blk64_t>(end, ex.e_lblk + ex.e_len);
		if (lo < hi)
			*out -= hi - lo;
	}
	ext2fs_extent_free(h);
	// An empty tree or the end of the walk.
	return e == EXT2_ET_EXTENT_NO_NEXT || e == EXT2_ET_EXTENT_NO_DOWN ? 0 : e;
}

errcode_t link_entry(ext2_filsys efs, ext2_ino_t dir, const std::string &name, ext2_ino_t ino, int type)
{
	errcode_t e = ext2fs_link(efs, dir, name.c_str(), ino, type);
	if (e == EXT2_ET_DIR_NO_SPACE) {
		if (!blocks_available(efs, 1))
			return EXT2_ET_BLOCK_ALLOC_FAIL;
		e = ext2fs_expand_dir(efs, dir);
		if (!e)
			e = ext2fs_link(efs, dir, name.c_str(), ino, type);
	}
	return e;
}

// A new empty regular file name in directory dir.
errcode_t create_file(ext2_filsys efs, ext2_ino_t dir, const std::string &name, ext2_ino_t *out)
{
	ext2_ino_t ino;
	errcode_t e = ext2fs_new_inode(efs, dir, LINUX_S_IFREG | 0644, nullptr, &ino);
	if (e)
		return e;
	struct ext2_inode inode;
	memset(&inode, 0, sizeof(inode));
	inode.i_mode = LINUX_S_IFREG | 0644;
	inode.i_links_count = 1;
	inode.i_atime = inode.i_ctime = inode.i_mtime = now_seconds();
	if (ext2fs_has_feature_extents(efs->super)) {
		// Opening the extent tree of an inode without blocks gives it an empty tree.
		ext2_extent_handle_t h;
		e = ext2fs_extent_open2(efs, ino, &inode, &h);
		if (e)
			return e;
		ext2fs_extent_free(h);
	}
	e = ext2fs_write_new_inode(efs, ino, &inode);
	if (e)
		return e;
	ext2fs_inode_alloc_stats2(efs, ino, +1, 0);
	e = link_entry(efs, dir, name, ino, EXT2_FT_REG_FILE);
	if (e) {
		inode.i_links_count = 0;
		inode.i_dtime = now_seconds();
		ext2fs_write_inode(efs, ino, &inode);
		ext2fs_inode_alloc_stats2(efs, ino, -1, 0);
		return e;
	}
	*out = ino;
	return 0;
}

// Opens the regular file at path (creating it when asked) for the file calls.
int open_file(struct ext4_fs *fs, const char *path, bool create, int flags, ext2_file_t *file)
{
	ext2_filsys efs = fs->efs;
	std::string parent, name;
	if (!split_path(path, &parent, &name))
		return -EINVAL;
	ext2_ino_t dir, ino;
	errcode_t e = find_dir(efs, parent, &dir);
	if (e)
		return ext4_fs_error(fs, "lookup", e);
	e = find_entry(efs, dir, name, &ino);
	if (e == EXT2_ET_FILE_NOT_FOUND && create) {
		e = create_file(efs, dir, name, &ino);
		if (e)
			return ext4_fs_error(fs, "create", e);
	} else if (e) {
		return ext4_fs_error(fs, "lookup", e);
	}
	struct ext2_inode inode;
	e = ext2fs_read_inode(efs, ino, &inode);
	if (e)
		return ext4_fs_error(fs, "read inode", e);
	int ret = check_regular(&inode);
	if (ret)
		return ret;
	e = ext2fs_file_open2(efs, ino, &inode, flags, file);
	return e ? ext4_fs_error(fs, "open", e) : 0;
}

// Closes the file; the first error of the operation and the close wins.
int close_file(struct ext4_fs *fs, ext2_file_t file, errcode_t e)
{
	errcode_t ce = ext2fs_file_close(file);
	if (!e)
		e = ce;
	return e ? ext4_fs_error(fs, "file", e) : 0;
}

// ---------------------------------------------------------------- walking the tree

struct dir_names {
	std::vector<std::pair<std::string, ext2_ino_t>> names;
};

int collect_name(ext2_ino_t dir, int entry, struct ext2_dir_entry *dirent, int offset, int blocksize, char *buf,
		 void *priv)
{
	if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE)
		return 0;
	auto *d = (dir_names *)priv;
	d->names.emplace_back(std::string(dirent->name, (size_t)ext2fs_dirent_name_len(dirent)), dirent->inode);
	return 0;
}

// Appends everything below directory dir (named prefix) to out, depth first.
errcode_t walk_dir(ext2_filsys efs, ext2_ino_t dir, const std::string &prefix, int depth,
		   std::vector<ext4_walk_item> *out)
{
	if (depth > 512)
		return EXT2_ET_DIR_CORRUPTED;
	dir_names d;
	errcode_t e = ext2fs_dir_iterate2(efs, dir, 0, nullptr, collect_name, &d);
	if (e)
		return e;
	for (auto &n : d.names) {
		ext4_walk_item it;
		it.path = (prefix == "/" ? "/" : prefix + "/") + n.first;
		it.ino = n.second;
		e = ext2fs_read_inode(efs, it.ino, &it.inode);
		if (e)
			return e;
		bool is_dir = LINUX_S_ISDIR(it.inode.i_mode);
		out->push_back(it);
		if (is_dir) {
			e = walk_dir(efs, n.second, it.path, depth + 1, out);
			if (e)
				return e;
		}
	}
	return 0;
}

} // namespace

errcode_t ext4_file_read_all(ext2_file_t file, void *buf, size_t len, size_t *done)
{
	*done = 0;
	while (*done < len) {
		unsigned int want = (unsigned int)std::min<size_t>(len - *done, 1u << 30), got = 0;
		errcode_t e = ext2fs_file_read(file, (char *)buf + *done, want, &got);
		if (e)
			return e;
		if (!got)
			break;
		*done += got;
	}
	return 0;
}

errcode_t ext4_walk_dir(ext2_filsys efs, ext2_ino_t dir, const std::string &prefix, std::vector<ext4_walk_item> *out)
{
	return walk_dir(efs, dir, prefix, 0, out);
}

// ---------------------------------------------------------------- file operations

ssize_t ext4_write(struct ext4_fs *fs, const char *path, const void *buf, size_t len, u64 offset, unsigned int flags)
{
	might_sleep();
	fs_op op(fs, true);
	ext2_file_t file;
	int ret = open_file(fs, path, true, EXT2_FILE_WRITE, &file);
	if (ret)
		return ret;
	errcode_t e = 0;
	if (flags & EXT4_WRITE_TRUNC)
		e = ext2fs_file_set_size2(file, 0);
	if (!e && len) {
		const u64 bs = fs->efs->blocksize;
		blk64_t first = offset / bs, unmapped = 0;
		e = unmapped_blocks(fs->efs, ext2fs_file_get_inode_num(file), ext2fs_file_get_inode(file), first,
				    (offset + len + bs - 1) / bs - first, &unmapped);
		if (!e && !blocks_available(fs->efs, unmapped))
			e = EXT2_ET_BLOCK_ALLOC_FAIL;
	}
	if (!e && len)
		e = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
	size_t done = 0;
	while (!e && done < len) {
		unsigned int n = (unsigned int)std::min<size_t>(len - done, 1u << 30), wrote = 0;
		e = ext2fs_file_write(file, (const char *)buf + done, n, &wrote);
		done += wrote;
		if (!e && !wrote)
			e = EXT2_ET_SHORT_WRITE;
	}
	ret = close_file(fs, file, e);
	return ret ? ret : (ssize_t)len;
}

ssize_t ext4_read(struct ext4_fs *fs, const char *path, void *buf, size_t len, u64 offset)
{
	might_sleep();
	fs_op op(fs, false);
	ext2_file_t file;
	int ret = open_file(fs, path, false, 0, &file);
	if (ret)
		return ret;
	size_t done = 0;
	errcode_t e = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
	if (!e)
		e = ext4_file_read_all(file, buf, len, &done);
	ret = close_file(fs, file, e);
	return ret ? ret : (ssize_t)done;
}

int ext4_read_file(struct ext4_fs *fs, const char *path, std::vector<unsigned char> *out)
{
	might_sleep();
	fs_op op(fs, false);
	ext2_file_t file;
	int ret = open_file(fs, path, false, 0, &file);
	if (ret)
		return ret;
	std::vector<unsigned char> data;
	__u64 size = 0;
	errcode_t e = ext2fs_file_get_lsize(file, &size);
	size_t done = 0;
	if (!e) {
		data.resize((size_t)size);
		e = ext4_file_read_all(file, data.data(), data.size(), &done);
	}
	ret = close_file(fs, file, e);
	if (ret)
		return ret;
	data.resize(done);
	out->swap(data);
	return 0;
}

int ext4_truncate(struct ext4_fs *fs, const char *path, u64 size)
{
	might_sleep();
	fs_op op(fs, true);
	ext2_file_t file;
	int ret = open_file(fs, path, false, EXT2_FILE_WRITE, &file);
	if (ret)
		return ret;
	return close_file(fs, file, ext2fs_file_set_size2(file, size));
}

int ext4_unlink(struct ext4_fs *fs, const char *path)
{
	might_sleep();
	std::string parent, name;
	if (!split_path(path, &parent, &name))
		return -EINVAL;
	fs_op op(fs, true);
	ext2_filsys efs = fs->efs;
	ext2_ino_t dir, ino;
	errcode_t e = find_dir(efs, parent, &dir);
	if (!e)
		e = find_entry(efs, dir, name, &ino);
	if (e)
		return ext4_fs_error(fs, "lookup", e);
	struct ext2_inode inode;
	e = ext2fs_read_inode(efs, ino, &inode);
	if (e)
		return ext4_fs_error(fs, "read inode", e);
	int ret = check_regular(&inode);
	if (ret)
		return ret;
	e = ext2fs_unlink(efs, dir, name.c_str(), ino, 0);
	if (e)
		return ext4_fs_error(fs, "unlink", e);
	inode.i_ctime = now_seconds();
	if (inode.i_links_count > 1) {
		inode.i_links_count--;
		e = ext2fs_write_inode(efs, ino, &inode);
		return e ? ext4_fs_error(fs, "write inode", e) : 0;
	}
	// The last link: the blocks, then the inode.
	inode.i_links_count = 0;
	e = ext2fs_punch(efs, ino, &inode, nullptr, 0, ~0ULL);
	if (!e)
		e = ext2fs_inode_size_set(efs, &inode, 0);
	if (!e) {
		inode.i_dtime = now_seconds();
		e = ext2fs_write_inode(efs, ino, &inode);
	}
	if (e)
		return ext4_fs_error(fs, "free inode", e);
	ext2fs_inode_alloc_stats2(efs, ino, -1, 0);
	return 0;
}

int ext4_mkdir(struct ext4_fs *fs, const char *path)
{
	might_sleep();
	std::string parent, name;
	if (!split_path(path, &parent, &name))
		return -EINVAL;
	fs_op op(fs, true);
	ext2_filsys efs = fs->efs;
	ext2_ino_t dir, ino;
	errcode_t e = find_dir(efs, parent, &dir);
	if (e)
		return ext4_fs_error(fs, "lookup", e);
	e = find_entry(efs, dir, name, &ino);
	if (!e)
		return -EEXIST;
	if (e != EXT2_ET_FILE_NOT_FOUND)
		return ext4_fs_error(fs, "lookup", e);
	if (!blocks_available(efs, 2))
		return -ENOSPC;
	e = ext2fs_mkdir(efs, dir, 0, name.c_str());
	if (e == EXT2_ET_DIR_NO_SPACE) {
		e = ext2fs_expand_dir(efs, dir);
		if (!e)
			e = ext2fs_mkdir(efs, dir, 0, name.c_str());
	}
	return e ? ext4_fs_error(fs, "mkdir", e) : 0;
}

int ext4_stat(struct ext4_fs *fs, const char *path, struct ext4_entry *out)
{
	might_sleep();
	fs_op op(fs, false);
	ext2_ino_t ino;
	struct ext2_inode inode;
	errcode_t e = find_path(fs->efs, path, &ino);
	if (!e)
		e = ext2fs_read_inode(fs->efs, ino, &inode);
	if (e)
		return ext4_fs_error(fs, "stat", e);
	out->path = path;
	out->is_dir = LINUX_S_ISDIR(inode.i_mode);
	out->size = EXT2_I_SIZE(&inode);
	return 0;
}

int ext4_list(struct ext4_fs *fs, const char *dir, std::vector<struct ext4_entry> *out)
{
	might_sleep();
	fs_op op(fs, false);
	ext2_ino_t ino;
	errcode_t e = find_path(fs->efs, dir, &ino);
	if (!e)
		e = ext2fs_check_directory(fs->efs, ino);
	std::vector<ext4_walk_item> items;
	if (!e) {
		std::string prefix(dir);
		while (prefix.size() > 1 && prefix.back() == '/')
			prefix.pop_back();
		e = ext4_walk_dir(fs->efs, ino, prefix, &items);
	}
	if (e)
		return ext4_fs_error(fs, "list", e);
	out->clear();
	for (auto &it : items)
		out->push_back(ext4_entry{it.path, LINUX_S_ISDIR(it.inode.i_mode), EXT2_I_SIZE(&it.inode)});
	std::sort(out->begin(), out->end(), [](const ext4_entry &a, const ext4_entry &b) { return a.path < b.path; });
	return 0;
}
