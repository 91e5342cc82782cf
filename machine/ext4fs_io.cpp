// The io channel of the ext4 mount: libext2fs's block transfers as blkdev_rw() on the mounted
// device, with the cache of recently used blocks that answers repeated reads.
#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "machine/ext4fs_internal.h"

using namespace ext4fs_internal;

namespace {

// The devices io channels can open, by the id in their name "tavbdev:<id>".
struct io_target {
	struct block_device *bdev;
	std::atomic<bool> *frozen;
};
std::mutex g_targets_lock;
std::unordered_map<unsigned long, io_target> g_targets;
// Ids only go up from 1, so the name of a removed target does not come to mean a later device.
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
		// At 1024-byte blocks this gives 8192 entries, at 4096 it gives 2048. The floor of 1 means
		// a full cache has an entry, so put() can take lru_.back().
		max_ = std::max<size_t>(1, io_cache_bytes / block_size);
	}
	// Returns null on a miss. A hit becomes the most recent block; its pointer lasts until the
	// block is evicted, dropped or the cache is reset.
	const unsigned char *get(u64 blk)
	{
		auto it = map_.find(blk);
		if (it == map_.end())
			return nullptr;
		// splice relinks the node without invalidating iterators, so the pos kept in the map entry
		// stays right.
		lru_.splice(lru_.begin(), lru_, it->second.pos);
		return it->second.data.get();
	}
	// Leaves the recency order alone, unlike get().
	bool has(u64 blk) const { return map_.count(blk) != 0; }
	void put(u64 blk, const void *data)
	{
		auto it = map_.find(blk);
		if (it != map_.end()) {
			memcpy(it->second.data.get(), data, bs_);
			lru_.splice(lru_.begin(), lru_, it->second.pos);
			return;
		}
		// A full cache hands the victim's buffer to the new block. That works because reset()
		// empties the cache whenever bs_ changes, so each buffer is bs_ bytes long.
		std::unique_ptr<unsigned char[]> buf;
		if (map_.size() >= max_) {
			u64 victim = lru_.back();
			auto v = map_.find(victim);
			buf = std::move(v->second.data);
			map_.erase(v);
			lru_.pop_back();
		} else {
			buf.reset(new (std::nothrow) unsigned char[bs_]);
			// Without memory the block just stays uncached; a later read goes to the device.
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
		// Blocks touched only in part count too: with bs_ 4096, pos 1024 and len 4096, first is 0
		// and last is 5119 / 4096 = 1, so both go.
		u64 first = pos / bs_, last = (pos + len - 1) / bs_;
		// When the range spans more blocks than are cached, walking the map is cheaper than
		// looking up each number. A 1 GiB discard at 4096 covers 262144 blocks, against at most
		// 2048 entries.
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


inline struct tav_io *chan_io(io_channel ch) { return (struct tav_io *)ch->private_data; }

// Turns a negative errno into a positive code, which ext4_errno() negates again: -EIO travels as 5
// and comes back as -EIO. -ENOMEM uses the library's own code, which ext4_errno() also maps back.
errcode_t io_errcode(ssize_t ret) { return ret == -ENOMEM ? EXT2_ET_NO_MEMORY : (errcode_t)-ret; }

// The byte range of a transfer: count blocks, or -count bytes.
inline void io_range(io_channel ch, unsigned long long block, int count, u64 *pos, size_t *len)
{
	*pos = (u64)block * (u64)ch->block_size;
	*len = count < 0 ? (size_t)-(long)count : (size_t)count * (size_t)ch->block_size;
}

// Gate for data writes and discards. ext4_freeze_fs() sets the flag under the mount's lock, which
// channel calls also hold, so a write that passed this test has finished before the freeze takes
// effect.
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
	// Trailing characters are refused here. A name with no digits parses as id 0, which the lookup
	// below rejects because ids start at 1.
	if (!end || *end)
		return EXT2_ET_BAD_DEVICE_NAME;
	io_target t;
	{
		std::lock_guard<std::mutex> g(g_targets_lock);
		auto it = g_targets.find(id);
		if (it == g_targets.end())
			return EXT2_ET_BAD_DEVICE_NAME;
		// Copied out so that the registry lock is not held beyond the lookup, and the channel no
		// longer depends on the map entry.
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
	// The cache's block size must equal ch->block_size, since put() and the copies in the read
	// path rely on both being the same length.
	io->cache.reset(1024);
	io->stats.num_fields = 2;
	ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
	ch->manager = &tav_io_manager;
	ch->name = cname;
	ch->block_size = 1024;
	ch->refcount = 1;
	ch->private_data = io;
	*channel = ch;
	return 0;
}

errcode_t tav_close(io_channel ch)
{
	// Only the last reference frees the channel. The cache needs no writing back, as writes have
	// already gone to the device.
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
	// Cached blocks are keyed by number, and a number means other bytes at another size: block 1
	// starts at byte 1024 or at byte 4096. Setting the same size again keeps the cache.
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
	// A negative count is a length in bytes, not whole blocks, so it bypasses the cache.
	const bool cached = count > 0 && count <= io_cache_max_run;
	auto *out = (unsigned char *)data;

	if (cached) {
		int i = 0;
		// A run is answered from the cache only as a whole; one missing block sends all of it to
		// the device. Checking first means the get() calls below cannot return null.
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
	// A short read zeroes the rest of the caller's buffer, reports the error and caches nothing.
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
	// After a failed or short write the device's contents are uncertain, and byte-sized writes may
	// cover only part of a block. In these cases, as for long runs, the overlapped blocks are
	// dropped and the next read fetches them anew.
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
	// The count of -1 only selects the dropping branch of io_write_bytes(); the length comes from
	// len, and block 0 is not used.
	return io_write_bytes(ch, offset, data, (size_t)count, 0, -1);
}

errcode_t tav_flush(io_channel ch)
{
	struct tav_io *io = chan_io(ch);
	if (!io->rw)
		return 0;
	int ret = blkdev_issue_flush(io->bdev);
	// A device that does not support flushes counts as flushed, so a sync on it can succeed.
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
	// Dropped before the first bio, so a discard that fails halfway leaves no stale blocks in the
	// cache.
	io->cache.drop_bytes(pos, len);
	// Sectors become bytes by the shift of 9; a limit of 0 means 1 GiB here. The cap keeps n
	// within the 32-bit bi_size: with no lower limit, 3 GiB goes out as three bios.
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
		// The reference is dropped before ret is tested, so the error path does not leak the bio.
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
		// Each chunk passes the frozen check and drops its cached blocks: 600 KiB goes as 256, 256
		// and 88 KiB. On an error the earlier chunks stay zeroed.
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
	// Hands out a pointer into the channel's own state, valid until the channel is freed.
	if (stats)
		*stats = &chan_io(ch)->stats;
	return 0;
}

} // namespace

namespace ext4fs_internal {

struct struct_io_manager tav_io_manager = {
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

// Stops later opens only: an open channel keeps its own copies of the pointers. Removing an
// unknown id does nothing.
void io_target_del(unsigned long id)
{
	std::lock_guard<std::mutex> g(g_targets_lock);
	g_targets.erase(id);
}

std::string io_target_name(unsigned long id) { return io_prefix + std::to_string(id); }

} // namespace ext4fs_internal
