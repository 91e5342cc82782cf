// ext4 through libext2fs: the io_manager over the block layer, the mount and its
// super_operations, file operations, digests, and the host programs (mkfs, fsck).
#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/super.h"
#include "machine/ext4fs.h"
#include "machine/mount.h"

extern char **environ;

struct ext4_fs {
	struct mutex lock;      // serialises every libext2fs call on efs and the io channel
	ext2_filsys efs;        // REQUIRES: lock; null before the open and after put_super
	struct machine_mount *m;
	struct super_block *sb;
	struct block_device *bdev;
	unsigned long io_id;    // the io target this mount's channel opens
	std::string io_name;
	// Set by freeze_fs, cleared by unfreeze_fs: the io channel refuses writes meanwhile.
	std::atomic<bool> frozen;
	__u16 mount_state;      // s_state found at mount, restored at unmount
	errcode_t close_err;    // of the close in put_super
};

namespace {

// ---------------------------------------------------------------- hash

constexpr u64 HP1 = 0x9E3779B185EBCA87ULL;
constexpr u64 HP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr u64 HP3 = 0x165667B19E3779F9ULL;
constexpr u64 HP4 = 0x85EBCA77C2B2AE63ULL;

inline u64 rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }
inline u64 hash_round(u64 h, u64 w)
{
	h ^= rotl64(w * HP2, 31) * HP1;
	return rotl64(h, 27) * HP1 + HP4;
}
inline u64 load_le64(const unsigned char *p)
{
	u64 w;
	memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	w = __builtin_bswap64(w);
#endif
	return w;
}

// ---------------------------------------------------------------- errors

std::once_flag g_error_table_once;

int errcode_to_errno(errcode_t e)
{
	if (!e)
		return 0;
	// The io channel passes the block layer's errno values through.
	if (e > 0 && e < 4096)
		return -(int)e;
	switch (e) {
	case EXT2_ET_NO_MEMORY:
		return -ENOMEM;
	case EXT2_ET_FILE_NOT_FOUND:
		return -ENOENT;
	case EXT2_ET_NO_DIRECTORY:
		return -ENOTDIR;
	case EXT2_ET_DIR_EXISTS:
	case EXT2_ET_FILE_EXISTS:
		return -EEXIST;
	case EXT2_ET_BLOCK_ALLOC_FAIL:
	case EXT2_ET_INODE_ALLOC_FAIL:
	case EXT2_ET_DIR_NO_SPACE:
	case EXT2_ET_DIR_NO_SPACE_FOR_CSUM:
	case EXT2_ET_EA_NO_SPACE:
		return -ENOSPC;
	case EXT2_ET_FILE_TOO_BIG:
		return -EFBIG;
	case EXT2_ET_RO_FILSYS:
	case EXT2_ET_FILE_RO:
		return -EROFS;
	case EXT2_ET_INVALID_ARGUMENT:
		return -EINVAL;
	default:
		return -EIO;
	}
}

// An error of the library (not the device's, not an expected answer) is logged with its name.
int fs_error(struct ext4_fs *fs, const char *what, errcode_t e)
{
	int ret = errcode_to_errno(e);
	if (ret == -EIO && (e <= 0 || e >= 4096))
		printk(KERN_ERR "EXT4-fs (%s): %s: %s\n", fs ? fs->sb->s_id : "image", what, error_message(e));
	return ret;
}

// ---------------------------------------------------------------- the io channel

// The devices io channels can open, by the id in their name "tavbdev:<id>".
struct io_target {
	struct block_device *bdev;
	std::atomic<bool> *frozen;
};
std::mutex g_targets_lock;
std::unordered_map<unsigned long, io_target> g_targets;
unsigned long g_next_target = 1;

const char io_prefix[] = "tavbdev:";
constexpr size_t io_cache_bytes = 8u << 20;
// Transfers of up to this many blocks pass through the cache; longer ones (bitmaps, tables
// read whole) go around it so that they do not push the working set out.
constexpr int io_cache_max_run = 16;

// Recently used blocks of the channel's current block size, least recently used dropped
// first. Holds exactly what the device holds (writes go through before the cache is updated).
class block_cache {
public:
	void reset(size_t block_size)
	{
		map_.clear();
		lru_.clear();
		bs_ = block_size;
		max_ = std::max<size_t>(1, io_cache_bytes / block_size);
	}
	const unsigned char *get(u64 blk)
	{
		auto it = map_.find(blk);
		if (it == map_.end())
			return nullptr;
		lru_.splice(lru_.begin(), lru_, it->second.pos);
		return it->second.data.get();
	}
	bool has(u64 blk) const { return map_.count(blk) != 0; }
	void put(u64 blk, const void *data)
	{
		auto it = map_.find(blk);
		if (it != map_.end()) {
			memcpy(it->second.data.get(), data, bs_);
			lru_.splice(lru_.begin(), lru_, it->second.pos);
			return;
		}
		std::unique_ptr<unsigned char[]> buf;
		if (map_.size() >= max_) {
			u64 victim = lru_.back();
			auto v = map_.find(victim);
			buf = std::move(v->second.data);
			map_.erase(v);
			lru_.pop_back();
		} else {
			buf.reset(new (std::nothrow) unsigned char[bs_]);
			if (!buf)
				return;
		}
		memcpy(buf.get(), data, bs_);
		lru_.push_front(blk);
		map_.emplace(blk, entry{lru_.begin(), std::move(buf)});
	}
	// Drops every cached block overlapping bytes [pos, pos + len).
	void drop_bytes(u64 pos, u64 len)
	{
		if (!len || map_.empty())
			return;
		u64 first = pos / bs_, last = (pos + len - 1) / bs_;
		if (last - first >= map_.size()) {
			for (auto it = map_.begin(); it != map_.end();) {
				if (it->first >= first && it->first <= last) {
					lru_.erase(it->second.pos);
					it = map_.erase(it);
				} else {
					++it;
				}
			}
			return;
		}
		for (u64 b = first; b <= last; b++) {
			auto it = map_.find(b);
			if (it != map_.end()) {
				lru_.erase(it->second.pos);
				map_.erase(it);
			}
		}
	}

private:
	struct entry {
		std::list<u64>::iterator pos;
		std::unique_ptr<unsigned char[]> data;
	};
	size_t bs_ = 1024;
	size_t max_ = 1;
	std::list<u64> lru_; // most recent first
	std::unordered_map<u64, entry> map_;
};

// A channel's state. REQUIRES: the owning mount's lock for every call after the open (the
// library is only ever called under it).
struct tav_io {
	struct block_device *bdev;
	std::atomic<bool> *frozen;
	bool rw;
	block_cache cache;
	struct struct_io_stats stats;
};

extern struct struct_io_manager g_tav_io_manager;

inline struct tav_io *chan_io(io_channel ch) { return (struct tav_io *)ch->private_data; }

errcode_t io_errcode(ssize_t ret) { return ret == -ENOMEM ? EXT2_ET_NO_MEMORY : (errcode_t)-ret; }

// The byte range of a transfer: count blocks, or -count bytes.
inline void io_range(io_channel ch, unsigned long long block, int count, u64 *pos, size_t *len)
{
	*pos = (u64)block * (u64)ch->block_size;
	*len = count < 0 ? (size_t)-(long)count : (size_t)count * (size_t)ch->block_size;
}

bool io_may_write(io_channel ch)
{
	struct tav_io *io = chan_io(ch);
	if (!io->rw)
		return false;
	if (io->frozen && io->frozen->load()) {
		char name[BDEVNAME_SIZE];
		printk(KERN_ERR "EXT4-fs (%s): write to a frozen filesystem refused\n", bdevname(io->bdev, name));
		return false;
	}
	return true;
}

errcode_t tav_open(const char *name, int flags, io_channel *channel)
{
	if (!name || strncmp(name, io_prefix, sizeof(io_prefix) - 1))
		return EXT2_ET_BAD_DEVICE_NAME;
	char *end = nullptr;
	unsigned long id = strtoul(name + sizeof(io_prefix) - 1, &end, 10);
	if (!end || *end)
		return EXT2_ET_BAD_DEVICE_NAME;
	io_target t;
	{
		std::lock_guard<std::mutex> g(g_targets_lock);
		auto it = g_targets.find(id);
		if (it == g_targets.end())
			return EXT2_ET_BAD_DEVICE_NAME;
		t = it->second;
	}
	auto *io = new (std::nothrow) tav_io();
	auto *ch = (io_channel)calloc(1, sizeof(struct struct_io_channel));
	char *cname = strdup(name);
	if (!io || !ch || !cname) {
		delete io;
		free(ch);
		free(cname);
		return EXT2_ET_NO_MEMORY;
	}
	io->bdev = t.bdev;
	io->frozen = t.frozen;
	io->rw = flags & IO_FLAG_RW;
	io->cache.reset(1024);
	io->stats.num_fields = 2;
	ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
	ch->manager = &g_tav_io_manager;
	ch->name = cname;
	ch->block_size = 1024;
	ch->refcount = 1;
	ch->private_data = io;
	*channel = ch;
	return 0;
}

errcode_t tav_close(io_channel ch)
{
	if (--ch->refcount > 0)
		return 0;
	delete chan_io(ch);
	free(ch->name);
	free(ch);
	return 0;
}

errcode_t tav_set_blksize(io_channel ch, int blksize)
{
	if (blksize <= 0)
		return EXT2_ET_INVALID_ARGUMENT;
	if (ch->block_size != blksize) {
		ch->block_size = blksize;
		chan_io(ch)->cache.reset((size_t)blksize);
	}
	return 0;
}

errcode_t tav_read_blk64(io_channel ch, unsigned long long block, int count, void *data)
{
	struct tav_io *io = chan_io(ch);
	u64 pos;
	size_t len;
	io_range(ch, block, count, &pos, &len);
	const size_t bs = (size_t)ch->block_size;
	const bool cached = count > 0 && count <= io_cache_max_run;
	auto *out = (unsigned char *)data;

	if (cached) {
		int i = 0;
		while (i < count && io->cache.has(block + i))
			i++;
		if (i == count) {
			for (i = 0; i < count; i++)
				memcpy(out + (size_t)i * bs, io->cache.get(block + i), bs);
			return 0;
		}
	}
	ssize_t ret = blkdev_rw(io->bdev, false, data, len, (loff_t)pos);
	if (ret < 0)
		return io_errcode(ret);
	io->stats.bytes_read += (unsigned long long)ret;
	if ((size_t)ret < len) {
		memset(out + ret, 0, len - (size_t)ret);
		return EXT2_ET_SHORT_READ;
	}
	if (cached)
		for (int i = 0; i < count; i++)
			io->cache.put(block + i, out + (size_t)i * bs);
	return 0;
}

errcode_t tav_read_blk(io_channel ch, unsigned long block, int count, void *data)
{
	return tav_read_blk64(ch, block, count, data);
}

// Writes bytes [pos, pos + len) through to the device, then brings the cache in line.
errcode_t io_write_bytes(io_channel ch, u64 pos, const void *data, size_t len, unsigned long long block, int count)
{
	struct tav_io *io = chan_io(ch);
	if (!io_may_write(ch))
		return EXT2_ET_RO_FILSYS;
	ssize_t ret = blkdev_rw(io->bdev, true, const_cast<void *>(data), len, (loff_t)pos);
	if (ret < 0 || (size_t)ret < len || count <= 0 || count > io_cache_max_run) {
		io->cache.drop_bytes(pos, len);
	} else {
		const size_t bs = (size_t)ch->block_size;
		for (int i = 0; i < count; i++)
			io->cache.put(block + i, (const unsigned char *)data + (size_t)i * bs);
	}
	if (ret < 0)
		return io_errcode(ret);
	io->stats.bytes_written += (unsigned long long)ret;
	return (size_t)ret < len ? EXT2_ET_SHORT_WRITE : 0;
}

errcode_t tav_write_blk64(io_channel ch, unsigned long long block, int count, const void *data)
{
	u64 pos;
	size_t len;
	io_range(ch, block, count, &pos, &len);
	return io_write_bytes(ch, pos, data, len, block, count);
}

errcode_t tav_write_blk(io_channel ch, unsigned long block, int count, const void *data)
{
	return tav_write_blk64(ch, block, count, data);
}

errcode_t tav_write_byte(io_channel ch, unsigned long offset, int count, const void *data)
{
	if (count < 0)
		return EXT2_ET_INVALID_ARGUMENT;
	return io_write_bytes(ch, offset, data, (size_t)count, 0, -1);
}

errcode_t tav_flush(io_channel ch)
{
	struct tav_io *io = chan_io(ch);
	if (!io->rw)
		return 0;
	int ret = blkdev_issue_flush(io->bdev);
	return ret && ret != -EOPNOTSUPP ? io_errcode(ret) : 0;
}

errcode_t tav_discard(io_channel ch, unsigned long long block, unsigned long long count)
{
	struct tav_io *io = chan_io(ch);
	struct request_queue *q = bdev_get_queue(io->bdev);
	if (!blk_queue_discard(q))
		return EXT2_ET_UNIMPLEMENTED;
	if (!io_may_write(ch))
		return EXT2_ET_RO_FILSYS;
	u64 pos = (u64)block * (u64)ch->block_size, len = (u64)count * (u64)ch->block_size;
	io->cache.drop_bytes(pos, len);
	u64 max = q->limits.max_discard_sectors ? (u64)q->limits.max_discard_sectors << 9 : 1u << 30;
	max = std::min<u64>(max, 1u << 30);
	while (len) {
		u64 n = std::min(len, max);
		struct bio *bio = bio_alloc(GFP_KERNEL, 0);
		if (!bio)
			return EXT2_ET_NO_MEMORY;
		bio_set_dev(bio, io->bdev);
		bio->bi_opf = REQ_OP_DISCARD;
		bio->bi_iter.bi_sector = pos >> 9;
		bio->bi_iter.bi_size = (unsigned int)n;
		int ret = submit_bio_wait(bio);
		bio_put(bio);
		if (ret)
			return io_errcode(ret);
		pos += n;
		len -= n;
	}
	return 0;
}

errcode_t tav_zeroout(io_channel ch, unsigned long long block, unsigned long long count)
{
	constexpr size_t chunk = 256 << 10;
	std::unique_ptr<unsigned char[]> zeros(new (std::nothrow) unsigned char[chunk]());
	if (!zeros)
		return EXT2_ET_NO_MEMORY;
	u64 pos = (u64)block * (u64)ch->block_size, len = (u64)count * (u64)ch->block_size;
	while (len) {
		size_t n = (size_t)std::min<u64>(len, chunk);
		errcode_t e = io_write_bytes(ch, pos, zeros.get(), n, 0, -1);
		if (e)
			return e;
		pos += n;
		len -= n;
	}
	return 0;
}

errcode_t tav_cache_readahead(io_channel ch, unsigned long long block, unsigned long long count) { return 0; }

errcode_t tav_set_option(io_channel ch, const char *option, const char *arg) { return EXT2_ET_INVALID_ARGUMENT; }

errcode_t tav_get_stats(io_channel ch, io_stats *stats)
{
	if (stats)
		*stats = &chan_io(ch)->stats;
	return 0;
}

struct struct_io_manager g_tav_io_manager = {
	.magic = EXT2_ET_MAGIC_IO_MANAGER,
	.name = "tav block layer I/O manager",
	.open = tav_open,
	.close = tav_close,
	.set_blksize = tav_set_blksize,
	.read_blk = tav_read_blk,
	.write_blk = tav_write_blk,
	.flush = tav_flush,
	.write_byte = tav_write_byte,
	.set_option = tav_set_option,
	.get_stats = tav_get_stats,
	.read_blk64 = tav_read_blk64,
	.write_blk64 = tav_write_blk64,
	.discard = tav_discard,
	.cache_readahead = tav_cache_readahead,
	.zeroout = tav_zeroout,
	.reserved = {},
};

unsigned long io_target_add(struct block_device *bdev, std::atomic<bool> *frozen)
{
	std::lock_guard<std::mutex> g(g_targets_lock);
	unsigned long id = g_next_target++;
	g_targets[id] = io_target{bdev, frozen};
	return id;
}

void io_target_del(unsigned long id)
{
	std::lock_guard<std::mutex> g(g_targets_lock);
	g_targets.erase(id);
}

// ---------------------------------------------------------------- super_operations

inline struct ext4_fs *sb_fs(struct super_block *sb) { return (struct ext4_fs *)sb->s_fs_info; }

bool fs_dirty(ext2_filsys efs) { return efs->flags & (EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY); }

int ext4_sync_fs(struct super_block *sb, int wait)
{
	struct ext4_fs *fs = sb_fs(sb);
	errcode_t e = 0;
	mutex_lock(&fs->lock);
	if (fs->efs) {
		if (fs_dirty(fs->efs))
			e = ext2fs_flush2(fs->efs, wait ? 0 : EXT2_FLAG_FLUSH_NO_SYNC);
		else if (wait)
			e = io_channel_flush(fs->efs->io);
	}
	mutex_unlock(&fs->lock);
	return e ? fs_error(fs, "sync", e) : 0;
}

// Writers are drained and the filesystem synced before this runs; what is left is to make
// sure nothing is held back, and to refuse every write from here to the thaw.
int ext4_freeze_fs(struct super_block *sb)
{
	struct ext4_fs *fs = sb_fs(sb);
	errcode_t e = 0;
	mutex_lock(&fs->lock);
	if (fs->efs && fs_dirty(fs->efs))
		e = ext2fs_flush2(fs->efs, 0);
	if (!e)
		fs->frozen.store(true);
	mutex_unlock(&fs->lock);
	return e ? fs_error(fs, "freeze", e) : 0;
}

int ext4_unfreeze_fs(struct super_block *sb)
{
	sb_fs(sb)->frozen.store(false);
	return 0;
}

void ext4_put_super(struct super_block *sb)
{
	struct ext4_fs *fs = sb_fs(sb);
	mutex_lock(&fs->lock);
	if (fs->efs) {
		ext2_filsys efs = fs->efs;
		efs->super->s_state = fs->mount_state;
		ext2fs_mark_super_dirty(efs);
		errcode_t e = ext2fs_close2(efs, 0);
		if (e) {
			// The close frees the handle only when its writes succeeded.
			fs->close_err = e;
			ext2fs_free(efs);
		}
		fs->efs = nullptr;
	}
	mutex_unlock(&fs->lock);
}

const struct super_operations ext4_sops = {
	ext4_put_super,   // put_super
	ext4_sync_fs,     // sync_fs
	nullptr,          // freeze_super
	ext4_freeze_fs,   // freeze_fs
	nullptr,          // thaw_super
	ext4_unfreeze_fs, // unfreeze_fs
};

// ---------------------------------------------------------------- operations

// Brackets of one operation: writers enter a write section (waiting while frozen) before the
// lock; readers only take the lock.
class fs_op {
public:
	fs_op(struct ext4_fs *fs, bool write) : fs_(fs), write_(write)
	{
		if (write_)
			sb_start_write(fs_->sb);
		mutex_lock(&fs_->lock);
	}
	~fs_op()
	{
		mutex_unlock(&fs_->lock);
		if (write_)
			sb_end_write(fs_->sb);
	}
	fs_op(const fs_op &) = delete;
	fs_op &operator=(const fs_op &) = delete;

private:
	struct ext4_fs *fs_;
	bool write_;
};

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

// On-disk times are the host's wall clock, not the (possibly dilated) simulated one: e2fsck
// compares them with the host's clock and reports times in the future.
u32 now_seconds(void) { return (u32)time(nullptr); }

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
		return fs_error(fs, "lookup", e);
	e = find_entry(efs, dir, name, &ino);
	if (e == EXT2_ET_FILE_NOT_FOUND && create) {
		e = create_file(efs, dir, name, &ino);
		if (e)
			return fs_error(fs, "create", e);
	} else if (e) {
		return fs_error(fs, "lookup", e);
	}
	struct ext2_inode inode;
	e = ext2fs_read_inode(efs, ino, &inode);
	if (e)
		return fs_error(fs, "read inode", e);
	int ret = check_regular(&inode);
	if (ret)
		return ret;
	e = ext2fs_file_open2(efs, ino, &inode, flags, file);
	return e ? fs_error(fs, "open", e) : 0;
}

// Closes the file; the first error of the operation and the close wins.
int close_file(struct ext4_fs *fs, ext2_file_t file, errcode_t e)
{
	errcode_t ce = ext2fs_file_close(file);
	if (!e)
		e = ce;
	return e ? fs_error(fs, "file", e) : 0;
}

errcode_t file_read_all(ext2_file_t file, void *buf, size_t len, size_t *done)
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

// ---------------------------------------------------------------- walking the tree

struct walk_item {
	std::string path;
	ext2_ino_t ino;
	struct ext2_inode inode;
};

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
errcode_t walk_dir(ext2_filsys efs, ext2_ino_t dir, const std::string &prefix, int depth, std::vector<walk_item> *out)
{
	if (depth > 512)
		return EXT2_ET_DIR_CORRUPTED;
	dir_names d;
	errcode_t e = ext2fs_dir_iterate2(efs, dir, 0, nullptr, collect_name, &d);
	if (e)
		return e;
	for (auto &n : d.names) {
		walk_item it;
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

errcode_t digest_fs(ext2_filsys efs, ext4_digest_map *out)
{
	std::vector<walk_item> items;
	errcode_t e = walk_dir(efs, EXT2_ROOT_INO, "/", 0, &items);
	if (e)
		return e;
	constexpr size_t chunk = 256 << 10;
	std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
	if (!buf)
		return EXT2_ET_NO_MEMORY;
	ext4_digest_map result;
	for (auto &it : items) {
		if (!LINUX_S_ISREG(it.inode.i_mode))
			continue;
		ext2_file_t file;
		e = ext2fs_file_open2(efs, it.ino, &it.inode, 0, &file);
		if (e)
			return e;
		struct ext4_hash_state st;
		ext4_hash_init(&st);
		for (;;) {
			size_t got = 0;
			e = file_read_all(file, buf.get(), chunk, &got);
			if (e || !got)
				break;
			ext4_hash_update(&st, buf.get(), got);
		}
		errcode_t ce = ext2fs_file_close(file);
		if (e || ce)
			return e ? e : ce;
		result[it.path] = ext4_hash_final(&st);
	}
	out->swap(result);
	return 0;
}

// ---------------------------------------------------------------- host programs

// Runs the host program prog (looked up in the system directories, then PATH) with args,
// stdin from /dev/null; stdout and stderr into *output when given. Its exit status, or a
// negative errno.
int run_host_program(const char *prog, const std::vector<std::string> &args, std::string *output)
{
	std::string path;
	for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
		std::string p = std::string(dir) + prog;
		if (access(p.c_str(), X_OK) == 0) {
			path = p;
			break;
		}
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(prog));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	int fds[2] = {-1, -1};
	if (output && pipe2(fds, O_CLOEXEC))
		return -errno;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (output) {
		posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
		posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
	}
	pid_t pid;
	int rc = path.empty() ? posix_spawnp(&pid, prog, &fa, nullptr, argv.data(), environ)
			      : posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (output)
		close(fds[1]);
	if (rc) {
		if (output)
			close(fds[0]);
		return -rc;
	}
	if (output) {
		output->clear();
		char buf[4096];
		for (;;) {
			ssize_t n = read(fds[0], buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			output->append(buf, (size_t)n);
		}
		close(fds[0]);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -errno;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -EIO;
}

} // namespace

// ---------------------------------------------------------------- hash (public)

void ext4_hash_init(struct ext4_hash_state *st)
{
	st->h = HP3;
	st->len = 0;
	st->tail = 0;
	st->tail_len = 0;
}

void ext4_hash_update(struct ext4_hash_state *st, const void *data, size_t len)
{
	auto *p = (const unsigned char *)data;
	st->len += len;
	while (len && st->tail_len) {
		st->tail |= (u64)*p++ << (8 * st->tail_len);
		len--;
		if (++st->tail_len == 8) {
			st->h = hash_round(st->h, st->tail);
			st->tail = 0;
			st->tail_len = 0;
		}
	}
	u64 h = st->h;
	for (; len >= 8; p += 8, len -= 8)
		h = hash_round(h, load_le64(p));
	st->h = h;
	for (; len; len--) {
		st->tail |= (u64)*p++ << (8 * st->tail_len);
		st->tail_len++;
	}
}

u64 ext4_hash_final(const struct ext4_hash_state *st)
{
	// The last round takes the 0..7 leftover bytes with their count in the free top byte.
	u64 h = hash_round(st->h, st->tail | (u64)st->tail_len << 56);
	h ^= st->len * HP3;
	h ^= h >> 33;
	h *= HP2;
	h ^= h >> 29;
	h *= HP3;
	h ^= h >> 32;
	return h;
}

u64 ext4_hash(const void *data, size_t len)
{
	struct ext4_hash_state st;
	ext4_hash_init(&st);
	ext4_hash_update(&st, data, len);
	return ext4_hash_final(&st);
}

// ---------------------------------------------------------------- host side

int ext4_mkfs(const char *image_path, u64 bytes, unsigned int blocksize)
{
	if (blocksize != 1024 && blocksize != 2048 && blocksize != 4096)
		return -EINVAL;
	int fd = open(image_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return -errno;
	int ret = ftruncate(fd, (off_t)(bytes / blocksize * blocksize)) ? -errno : 0;
	close(fd);
	if (ret)
		return ret;
	ret = run_host_program("mkfs.ext4",
			       {"-q", "-F", "-b", std::to_string(blocksize), "-O", "^has_journal", "-m", "0", image_path},
			       nullptr);
	return ret == 0 ? 0 : -EIO;
}

int ext4_fsck_image(const char *image_path, std::string *output)
{
	return run_host_program("e2fsck", {"-fn", image_path}, output);
}

// ---------------------------------------------------------------- mounting

struct ext4_fs *ext4_mount(dev_t dev, int *err)
{
	int ret = 0;
	std::call_once(g_error_table_once, initialize_ext2_error_table);
	auto *fs = new (std::nothrow) ext4_fs();
	if (!fs) {
		if (err)
			*err = -ENOMEM;
		return nullptr;
	}
	mutex_init(&fs->lock);
	// The block size is the filesystem's, known once its superblock is read; the mount starts
	// with the largest one every device allows.
	fs->m = mount_dev(dev, PAGE_SIZE, &ext4_sops, fs, &ret);
	if (!fs->m) {
		delete fs;
		if (err)
			*err = ret;
		return nullptr;
	}
	fs->sb = mount_super(fs->m);
	fs->bdev = mount_bdev(fs->m);
	fs->sb->s_magic = EXT2_SUPER_MAGIC;
	fs->io_id = io_target_add(fs->bdev, &fs->frozen);
	fs->io_name = io_prefix + std::to_string(fs->io_id);

	{
		// Marking the filesystem in use writes: a write section like any other.
		fs_op op(fs, true);
		ext2_filsys efs = nullptr;
		errcode_t e = ext2fs_open2(fs->io_name.c_str(), nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0,
					   &g_tav_io_manager, &efs);
		if (e) {
			ret = errcode_to_errno(e);
			if (ret == -EIO && (e <= 0 || e >= 4096))
				ret = -EINVAL;
		} else if (ext2fs_has_feature_journal_needs_recovery(efs->super) ||
			   !sb_set_blocksize(fs->sb, (int)efs->blocksize)) {
			ret = -EINVAL;
		} else if ((e = ext2fs_read_bitmaps(efs))) {
			ret = fs_error(fs, "read bitmaps", e);
		} else {
			fs->mount_state = efs->super->s_state;
			efs->super->s_state &= (__u16)~EXT2_VALID_FS;
			efs->super->s_mnt_count++;
			efs->super->s_mtime = now_seconds();
			ext2fs_mark_super_dirty(efs);
			e = ext2fs_flush2(efs, 0);
			if (e)
				ret = fs_error(fs, "mount", e);
		}
		if (ret && efs)
			ext2fs_free(efs);
		else
			fs->efs = efs;
	}
	if (ret) {
		umount_dev(fs->m);
		io_target_del(fs->io_id);
		delete fs;
		if (err)
			*err = ret;
		return nullptr;
	}
	if (err)
		*err = 0;
	return fs;
}

int ext4_umount(struct ext4_fs *fs)
{
	int ret = umount_dev(fs->m);
	if (ret)
		return ret;
	io_target_del(fs->io_id);
	ret = fs->close_err ? fs_error(nullptr, "unmount", fs->close_err) : 0;
	delete fs;
	return ret;
}

struct machine_mount *ext4_machine_mount(struct ext4_fs *fs) { return fs->m; }
struct super_block *ext4_super(struct ext4_fs *fs) { return fs->sb; }
struct block_device *ext4_bdev(struct ext4_fs *fs) { return fs->bdev; }
unsigned int ext4_blocksize(struct ext4_fs *fs) { return (unsigned int)fs->sb->s_blocksize; }
int ext4_sync(struct ext4_fs *fs) { return sync_filesystem(fs->sb); }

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
		e = file_read_all(file, buf, len, &done);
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
		e = file_read_all(file, data.data(), data.size(), &done);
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
		return fs_error(fs, "lookup", e);
	struct ext2_inode inode;
	e = ext2fs_read_inode(efs, ino, &inode);
	if (e)
		return fs_error(fs, "read inode", e);
	int ret = check_regular(&inode);
	if (ret)
		return ret;
	e = ext2fs_unlink(efs, dir, name.c_str(), ino, 0);
	if (e)
		return fs_error(fs, "unlink", e);
	inode.i_ctime = now_seconds();
	if (inode.i_links_count > 1) {
		inode.i_links_count--;
		e = ext2fs_write_inode(efs, ino, &inode);
		return e ? fs_error(fs, "write inode", e) : 0;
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
		return fs_error(fs, "free inode", e);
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
		return fs_error(fs, "lookup", e);
	e = find_entry(efs, dir, name, &ino);
	if (!e)
		return -EEXIST;
	if (e != EXT2_ET_FILE_NOT_FOUND)
		return fs_error(fs, "lookup", e);
	if (!blocks_available(efs, 2))
		return -ENOSPC;
	e = ext2fs_mkdir(efs, dir, 0, name.c_str());
	if (e == EXT2_ET_DIR_NO_SPACE) {
		e = ext2fs_expand_dir(efs, dir);
		if (!e)
			e = ext2fs_mkdir(efs, dir, 0, name.c_str());
	}
	return e ? fs_error(fs, "mkdir", e) : 0;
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
		return fs_error(fs, "stat", e);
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
	std::vector<walk_item> items;
	if (!e) {
		std::string prefix(dir);
		while (prefix.size() > 1 && prefix.back() == '/')
			prefix.pop_back();
		e = walk_dir(fs->efs, ino, prefix, 0, &items);
	}
	if (e)
		return fs_error(fs, "list", e);
	out->clear();
	for (auto &it : items)
		out->push_back(ext4_entry{it.path, LINUX_S_ISDIR(it.inode.i_mode), EXT2_I_SIZE(&it.inode)});
	std::sort(out->begin(), out->end(), [](const ext4_entry &a, const ext4_entry &b) { return a.path < b.path; });
	return 0;
}

// ---------------------------------------------------------------- digests

int ext4_digest(struct ext4_fs *fs, ext4_digest_map *out)
{
	might_sleep();
	fs_op op(fs, false);
	errcode_t e = digest_fs(fs->efs, out);
	return e ? fs_error(fs, "digest", e) : 0;
}

int ext4_digest_image(const char *image_path, ext4_digest_map *out)
{
	std::call_once(g_error_table_once, initialize_ext2_error_table);
	ext2_filsys efs = nullptr;
	errcode_t e = ext2fs_open2(image_path, nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &efs);
	if (e) {
		int ret = errcode_to_errno(e);
		return ret == -EIO && (e <= 0 || e >= 4096) ? -EINVAL : ret;
	}
	e = digest_fs(efs, out);
	ext2fs_close_free(&efs);
	return e ? fs_error(nullptr, "digest", e) : 0;
}
