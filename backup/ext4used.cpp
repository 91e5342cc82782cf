#include "backup/ext4used.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace backup {

namespace {

// The device behind an io channel: the caller's reader and the device's size, and the first
// error the reader returned (libext2fs reports its own code, the caller wants the reader's).
struct source {
	const read_fn *read;
	uint64_t bytes;
	int read_error;
};

// The sources channels can open, by the id in their name "ext4used:<id>". A channel is opened
// inside ext2fs_open2 on the caller's thread; the map lets calls on several threads run at once.
std::mutex g_sources_lock;
std::map<unsigned long, source *> g_sources;
unsigned long g_next_source = 1;
const char name_prefix[] = "ext4used:";

std::once_flag g_error_table_once;

struct channel_state {
	source *src;
	struct struct_io_stats stats;
};

source *chan_source(io_channel ch) { return static_cast<channel_state *>(ch->private_data)->src; }

errcode_t used_open(const char *name, int flags, io_channel *channel);

errcode_t used_close(io_channel ch)
{
	if (--ch->refcount > 0)
		return 0;
	delete static_cast<channel_state *>(ch->private_data);
	free(ch->name);
	free(ch);
	return 0;
}

errcode_t used_set_blksize(io_channel ch, int blksize)
{
	if (blksize <= 0)
		return EXT2_ET_INVALID_ARGUMENT;
	ch->block_size = blksize;
	return 0;
}

errcode_t used_read_blk64(io_channel ch, unsigned long long block, int count, void *data)
{
	source *src = chan_source(ch);
	const uint64_t bs = (uint64_t)ch->block_size;
	// count blocks, or -count bytes.
	const uint64_t len = count < 0 ? (uint64_t)-(int64_t)count : (uint64_t)count * bs;
	if (block > src->bytes / bs || block * bs > src->bytes || len > src->bytes - block * bs) {
		memset(data, 0, (size_t)len);
		return EXT2_ET_SHORT_READ;
	}
	int rc = (*src->read)(block * bs, data, (size_t)len);
	if (rc == 0) {
		static_cast<channel_state *>(ch->private_data)->stats.bytes_read += len;
		return 0;
	}
	if (rc > 0)
		rc = -EIO;
	if (!src->read_error)
		src->read_error = rc;
	return (errcode_t)-rc;
}

errcode_t used_read_blk(io_channel ch, unsigned long block, int count, void *data)
{
	return used_read_blk64(ch, block, count, data);
}

// The channel only ever reads: the device is a snapshot, or a file the caller only lent for reading.
errcode_t used_write_blk64(io_channel, unsigned long long, int, const void *) { return EROFS; }
errcode_t used_write_blk(io_channel, unsigned long, int, const void *) { return EROFS; }
errcode_t used_write_byte(io_channel, unsigned long, int, const void *) { return EROFS; }
errcode_t used_discard(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t used_zeroout(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t used_flush(io_channel) { return 0; }
errcode_t used_cache_readahead(io_channel, unsigned long long, unsigned long long) { return 0; }
errcode_t used_set_option(io_channel, const char *, const char *) { return EXT2_ET_INVALID_ARGUMENT; }

errcode_t used_get_stats(io_channel ch, io_stats *stats)
{
	if (stats)
		*stats = &static_cast<channel_state *>(ch->private_data)->stats;
	return 0;
}

struct struct_io_manager used_io_manager = {
	.magic = EXT2_ET_MAGIC_IO_MANAGER,
	.name = "read-only reader I/O manager",
	.open = used_open,
	.close = used_close,
	.set_blksize = used_set_blksize,
	.read_blk = used_read_blk,
	.write_blk = used_write_blk,
	.flush = used_flush,
	.write_byte = used_write_byte,
	.set_option = used_set_option,
	.get_stats = used_get_stats,
	.read_blk64 = used_read_blk64,
	.write_blk64 = used_write_blk64,
	.discard = used_discard,
	.cache_readahead = used_cache_readahead,
	.zeroout = used_zeroout,
	.reserved = {},
};

errcode_t used_open(const char *name, int flags, io_channel *channel)
{
	if (flags & IO_FLAG_RW)
		return EROFS;
	if (!name || strncmp(name, name_prefix, sizeof(name_prefix) - 1))
		return EXT2_ET_BAD_DEVICE_NAME;
	char *end = nullptr;
	unsigned long id = strtoul(name + sizeof(name_prefix) - 1, &end, 10);
	if (!end || *end)
		return EXT2_ET_BAD_DEVICE_NAME;
	source *src;
	{
		std::lock_guard<std::mutex> g(g_sources_lock);
		auto it = g_sources.find(id);
		if (it == g_sources.end())
			return EXT2_ET_BAD_DEVICE_NAME;
		src = it->second;
	}
	auto *st = new (std::nothrow) channel_state();
	auto *ch = static_cast<io_channel>(calloc(1, sizeof(struct struct_io_channel)));
	char *cname = strdup(name);
	if (!st || !ch || !cname) {
		delete st;
		free(ch);
		free(cname);
		return EXT2_ET_NO_MEMORY;
	}
	st->src = src;
	st->stats.num_fields = 2;
	ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
	ch->manager = &used_io_manager;
	ch->name = cname;
	ch->block_size = 1024;
	ch->refcount = 1;
	ch->private_data = st;
	*channel = ch;
	return 0;
}

// Registers a source for the life of the object.
class source_registration {
public:
	explicit source_registration(source *src)
	{
		std::lock_guard<std::mutex> g(g_sources_lock);
		id_ = g_next_source++;
		g_sources[id_] = src;
	}
	~source_registration()
	{
		std::lock_guard<std::mutex> g(g_sources_lock);
		g_sources.erase(id_);
	}
	std::string name() const { return name_prefix + std::to_string(id_); }

private:
	unsigned long id_;
};

struct fs_closer {
	ext2_filsys fs = nullptr;
	~fs_closer()
	{
		// Read-only: nothing is written back, the channel is closed.
		if (fs)
			ext2fs_free(fs);
	}
};

void add_range(std::vector<range> *out, uint64_t off, uint64_t len)
{
	if (!len)
		return;
	if (!out->empty() && off <= out->back().offset + out->back().length) {
		range &b = out->back();
		const uint64_t end = std::max(b.offset + b.length, off + len);
		b.length = end - b.offset;
		return;
	}
	out->push_back(range{off, len});
}

int fail(std::string *why, int rc, const std::string &what)
{
	if (why)
		*why = what;
	return rc;
}

// The caller's error when a read failed, else rc with the library's reason.
int lib_fail(const source &src, std::string *why, errcode_t e, int rc, const std::string &what)
{
	if (src.read_error)
		return fail(why, src.read_error,
			    what + ": reading the device: " + strerror(-src.read_error));
	return fail(why, rc, what + ": " + error_message(e));
}

int used_ranges_rc(const read_fn &read, uint64_t device_bytes, std::vector<range> *used, std::string *why)
{
	used->clear();
	std::call_once(g_error_table_once, initialize_ext2_error_table);
	source src{&read, device_bytes, 0};
	source_registration reg(&src);

	fs_closer fc;
	errcode_t e = ext2fs_open2(reg.name().c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0, &used_io_manager, &fc.fs);
	if (e) {
		fc.fs = nullptr;
		if (src.read_error)
			return lib_fail(src, why, e, -EINVAL, "opening the filesystem");
		if (e == EXT2_ET_BAD_MAGIC || (e == EXT2_ET_SHORT_READ && device_bytes < 2048))
			return fail(why, -EINVAL, "not an ext4 filesystem");
		// The superblock was there, the descriptors after it were not.
		if (e == EXT2_ET_SHORT_READ)
			return fail(why, -EINVAL, "the filesystem is larger than the device (" +
						     std::to_string(device_bytes) + " bytes)");
		return fail(why, -EINVAL, std::string("not an ext4 filesystem this can read: ") + error_message(e));
	}
	ext2_filsys fs = fc.fs;
	const uint64_t bs = fs->blocksize;
	const uint64_t blocks = ext2fs_blocks_count(fs->super);
	if (blocks == 0 || blocks > device_bytes / bs)
		return fail(why, -EINVAL,
			    "the filesystem (" + std::to_string(blocks) + " blocks of " + std::to_string(bs) +
				    " bytes) is larger than the device (" + std::to_string(device_bytes) + " bytes)");
	// A committed transaction that was not checkpointed yet allocated blocks whose bitmap
	// update is only in the journal, while their data (ordered mode) is in place already:
	// the on-disk bitmaps would leave that data out. Replaying the journal into a copy, or
	// walking its transactions, would make the bitmaps whole; refusing is the safe answer, and
	// a frozen filesystem never needs recovery (the freeze checkpoints the journal).
	if (ext2fs_has_feature_journal_needs_recovery(fs->super))
		return fail(why, -EUCLEAN, "the journal needs recovery");
	if (fs->super->s_state & EXT2_ERROR_FS)
		return fail(why, -EUCLEAN, "the filesystem has errors recorded");
	// The bitmaps are found through the group descriptors: a damaged one could point at any
	// block, and a bitmap read from there would leave used blocks out.
	if (ext2fs_has_group_desc_csum(fs)) {
		for (dgrp_t g = 0; g < fs->group_desc_count; g++)
			if (!ext2fs_group_desc_csum_verify(fs, g))
				return fail(why, -EUCLEAN, "group descriptor " + std::to_string(g) + " is damaged");
	}
	if ((e = ext2fs_check_desc(fs)))
		return lib_fail(src, why, e, -EUCLEAN, "the group descriptors");
	// Groups marked BLOCK_UNINIT have no bitmap on the device; the library builds theirs from
	// the group's superblock copy, descriptors, bitmaps and inode table.
	if ((e = ext2fs_read_block_bitmap(fs)))
		return lib_fail(src, why, e, -EUCLEAN, "reading the block bitmaps");

	std::vector<range> out;
	// The boot block (and, with 1 KiB blocks, everything before the first data block) is in no
	// bitmap; the primary superblock is at byte 1024 whatever the block size.
	const uint64_t first = fs->super->s_first_data_block;
	add_range(&out, 0, std::min<uint64_t>(device_bytes, std::max<uint64_t>(first * bs, 2048)));
	const blk64_t last = blocks - 1;
	for (blk64_t b = first; b <= last;) {
		blk64_t set = 0, clear = 0;
		e = ext2fs_find_first_set_block_bitmap2(fs->block_map, b, last, &set);
		if (e == ENOENT)
			break;
		if (e)
			return lib_fail(src, why, e, -EUCLEAN, "walking the block bitmaps");
		e = ext2fs_find_first_zero_block_bitmap2(fs->block_map, set, last, &clear);
		const blk64_t end = e == ENOENT ? last + 1 : clear;
		if (e && e != ENOENT)
			return lib_fail(src, why, e, -EUCLEAN, "walking the block bitmaps");
		add_range(&out, set * bs, (end - set) * bs);
		b = end;
	}
	*used = std::move(out);
	return 0;
}

} // namespace

result<std::vector<range>> ext4_used_ranges(const read_fn &read, uint64_t device_bytes)
{
	std::vector<range> used;
	std::string why;
	const int rc = used_ranges_rc(read, device_bytes, &used, &why);
	if (rc == 0)
		return used;
	const std::string op = "the used blocks of the device";
	if (rc == -EUCLEAN)
		return error{error_kind::data, op, EUCLEAN, why};
	if (rc == -EINVAL)
		return error{error_kind::invalid, op, EINVAL, why};
	return system_error(op, -rc, why);
}

} // namespace backup
