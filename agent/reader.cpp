// Copying snapshot devices to images and incrementals.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Header-only: the library needs nothing linked for it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "agent/reader.h"
#include "agent/user_memory.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace agent {

namespace {

constexpr char incremental_magic[8] = {'T', 'A', 'V', 'I', 'N', 'C', '0', '1'};
constexpr uint32_t incremental_v1 = 1;
constexpr uint32_t incremental_v2 = 2;
constexpr uint64_t header_bytes = 64;
constexpr uint64_t v1_entry_bytes = 16;
constexpr uint64_t v2_entry_bytes = 24;
// The size of the buffer the checksum passes read with.
constexpr size_t sum_piece_bytes = 1 << 20;
constexpr uint64_t data_alignment = 4096;
constexpr uint64_t sector_bytes = 512;
constexpr unsigned int max_queue_depth = 64;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void put64(unsigned char *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}
void put32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}
uint64_t get64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}
uint32_t get32(const unsigned char *p)
{
	uint32_t v = 0;
	for (int i = 3; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

constexpr uint64_t fnv_basis = 0xcbf29ce484222325ull;

uint64_t fnv1a(std::span<const unsigned char> b, uint64_t h = fnv_basis)
{
	for (unsigned char c : b) {
		h ^= c;
		h *= 0x100000001b3ull;
	}
	return h;
}

uint64_t entry_bytes_of(uint32_t version) { return version == incremental_v1 ? v1_entry_bytes : v2_entry_bytes; }

// Version 2: the header without its checksum field, then the table.
uint64_t v2_head_checksum(std::span<const unsigned char> head, uint64_t table_end)
{
	uint64_t h = fnv1a(head.subspan(0, 48));
	h = fnv1a(head.subspan(56, 8), h);
	return fnv1a(head.subspan(header_bytes, table_end - header_bytes), h);
}

bool all_zero(const unsigned char *p, size_t n)
{
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		std::memcpy(&w, p + i, 8);
		if (w)
			return false;
	}
	for (; i < n; i++)
		if (p[i])
			return false;
	return true;
}

status check_options(const std::string &op, const copy_options &opt)
{
	if (opt.align_bytes < sector_bytes || (opt.align_bytes & (opt.align_bytes - 1)))
		return invalid_input(op, "the alignment must be a power of two of at least 512 bytes");
	if (!opt.piece_bytes || opt.piece_bytes % opt.align_bytes)
		return invalid_input(op, "the piece size must be a non-zero multiple of the alignment");
	if (!opt.queue_depth || opt.queue_depth > max_queue_depth)
		return invalid_input(op, "the queue depth must be from 1 to " + std::to_string(max_queue_depth) +
						 " reads in flight");
	return {};
}

// A descriptor of the system-call surface, closed on scope exit.
class fd_guard {
public:
	fd_guard() = default;
	explicit fd_guard(int fd) : fd_(fd) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard()
	{
		if (fd_ >= 0)
			sys_close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_ = -1;
};

result<int> open_file(const std::string &path, int flags, unsigned int mode = 0644)
{
	int fd = sys_open(path.c_str(), flags, mode);
	if (fd < 0)
		return system_error("open " + path, errno);
	return fd;
}

status read_full(int fd, const std::string &name, unsigned char *buf, size_t len, uint64_t pos)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = sys_pread(fd, buf + done, len - done, (loff_t)(pos + done));
		if (n < 0)
			return system_error("read " + name + " at " + std::to_string(pos + done), errno);
		if (n == 0)
			return data_error("read " + name, "it ends at " + std::to_string(pos + done) + ", " +
								 std::to_string(len - done) + " bytes short");
		done += (size_t)n;
	}
	return {};
}

status write_full(int fd, const std::string &name, const unsigned char *buf, size_t len, uint64_t pos)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = sys_pwrite(fd, buf + done, len - done, (loff_t)(pos + done));
		if (n < 0)
			return system_error("write " + name + " at " + std::to_string(pos + done), errno);
		if (n == 0)
			return data_error("write " + name, "nothing written at " + std::to_string(pos + done));
		done += (size_t)n;
	}
	return {};
}

// One piece to move: len bytes from src_pos of the source to dst_pos of the destination.
struct move {
	uint64_t src_pos;
	uint64_t dst_pos;
	uint64_t len;
};

struct endpoint {
	int fd;
	const std::string &name;
};

// Consecutive moves whose destinations follow one another, at most piece_bytes in all: read one
// after another into one buffer and written with one call. An incremental's data region is
// written this way, so many small changed extents cost one write instead of one each.
struct batch {
	size_t first; // index of the first move
	size_t count;
	uint64_t len; // bytes of all its moves
};

std::vector<batch> make_batches(const std::vector<move> &moves, uint64_t limit, bool one_each)
{
	std::vector<batch> out;
	for (size_t i = 0; i < moves.size(); i++) {
		if (!out.empty() && !one_each) {
			batch &b = out.back();
			const move &last = moves[b.first + b.count - 1];
			if (last.dst_pos + last.len == moves[i].dst_pos && b.len + moves[i].len <= limit) {
				b.count++;
				b.len += moves[i].len;
				continue;
			}
		}
		out.push_back({i, 1, moves[i].len});
	}
	return out;
}

// Reads a batch into p and writes it, unless may_skip and it is all zeros; counts it in st.
status move_batch(endpoint src, endpoint dst, const std::vector<move> &moves, const batch &b, unsigned char *p,
		  bool may_skip, copy_stats &st)
{
	uint64_t at = 0;
	for (size_t k = 0; k < b.count; k++) {
		const move &m = moves[b.first + k];
		status r = read_full(src.fd, src.name, p + at, m.len, m.src_pos);
		if (!r)
			return r;
		st.bytes_read += m.len;
		at += m.len;
	}
	if (!(may_skip && all_zero(p, b.len))) {
		status w = write_full(dst.fd, dst.name, p, b.len, moves[b.first].dst_pos);
		if (!w)
			return w;
		st.bytes_written += b.len;
	}
	st.pieces += b.count;
	return {};
}

void add_stats(copy_stats &to, const copy_stats &from)
{
	to.bytes_read += from.bytes_read;
	to.bytes_written += from.bytes_written;
	to.pieces += from.pieces;
}

// The batches shared by the workers of one pump.
struct move_queue {
	const std::vector<move> &moves;
	const std::vector<batch> &batches;
	endpoint src, dst;
	const copy_options &opt;
	bool skip_zero;
	uint64_t total;
	std::atomic<size_t> next{0};
	std::atomic<bool> stop{false}; // set with the first error: take no more batches
	std::mutex lock;               // the fields below, and serializes progress calls
	std::optional<error> first;
	copy_stats sums;
	uint64_t done = 0;
};

// One worker: takes batches until they are gone or a worker failed.
void drain_moves(move_queue &q, unsigned char *p)
{
	copy_stats mine;
	const size_t n = q.batches.size();
	while (!q.stop.load(std::memory_order_relaxed)) {
		size_t i = q.next.fetch_add(1, std::memory_order_relaxed);
		if (i >= n)
			break;
		if (q.opt.cancelled && q.opt.cancelled()) {
			std::lock_guard<std::mutex> g(q.lock);
			if (!q.first)
				q.first = system_error(q.dst.name, ECANCELED, "the copy was cancelled");
			q.stop.store(true, std::memory_order_relaxed);
			break;
		}
		const batch &b = q.batches[i];
		// The last move is written even as zeros: it gives the destination its full size.
		status r = move_batch(q.src, q.dst, q.moves, b, p, q.skip_zero && i + 1 < n, mine);
		if (!r) {
			std::lock_guard<std::mutex> g(q.lock);
			if (!q.first)
				q.first = r.err();
			q.stop.store(true, std::memory_order_relaxed);
			break;
		}
		if (q.opt.progress) {
			std::lock_guard<std::mutex> g(q.lock);
			q.done += b.len;
			q.opt.progress(q.done, q.total);
		}
	}
	std::lock_guard<std::mutex> g(q.lock);
	add_stats(q.sums, mine);
}

// Moves the pieces, each from its source position to its own destination position, so they
// may be moved in any order; pieces whose destinations follow one another go in batches of up
// to piece_bytes, one write each. skip_zero: a piece of zeros is not written unless it is the
// last.
// With one worker the pieces go in order through one mapped buffer; with more, the calling
// task is one worker and the others are threads of its process, each with its own buffer
// (memory of the process, as the device's read path expects). A buffer or thread that cannot
// be had only means fewer workers.
status pump(endpoint src, endpoint dst, const std::vector<move> &moves, const copy_options &opt, bool skip_zero,
	    copy_stats &st)
{
	uint64_t total = 0, biggest = 0;
	for (const move &m : moves)
		total += m.len;
	// Pieces of zeros are judged one by one, so those copies do not batch.
	const std::vector<batch> batches = make_batches(moves, opt.piece_bytes, skip_zero);
	for (const batch &b : batches)
		biggest = std::max(biggest, b.len);
	const size_t workers = std::min<size_t>(reads_in_flight(opt), batches.size());
	std::vector<user_mapping> bufs;
	for (size_t w = 0; w < std::max<size_t>(workers, 1); w++) {
		auto buf = user_mapping::map(std::max<uint64_t>(biggest, 1));
		if (!buf) {
			if (bufs.empty())
				return buf.err();
			break;
		}
		bufs.push_back(std::move(*buf));
	}

	// With one buffer the calling task is the only worker: the batches go in order.
	move_queue q{moves, batches, src, dst, opt, skip_zero, total};
	{
		std::vector<sim_task> threads;
		for (size_t w = 1; w < bufs.size(); w++) {
			unsigned char *p = bufs[w].as<unsigned char>();
			sim_task t = spawn_thread([&q, p]() {
				drain_moves(q, p);
				return 0;
			}, "tav_reader");
			if (t)
				threads.push_back(std::move(t));
		}
		drain_moves(q, bufs[0].as<unsigned char>());
		for (sim_task &t : threads)
			t.wait();
	}
	if (q.first)
		return *q.first;
	add_stats(st, q.sums);
	return {};
}

std::vector<move> same_offsets(const std::vector<byte_range> &pieces)
{
	std::vector<move> out;
	out.reserve(pieces.size());
	for (const byte_range &p : pieces)
		out.push_back({p.offset, p.offset, p.length});
	return out;
}

result<copy_stats> copy_into(const std::string &op, const std::string &node, std::span<const extent> sectors,
			     bool whole, const std::string &image, const copy_options &opt)
{
	status ok = check_options(op, opt);
	if (!ok)
		return ok.err();
	auto src = open_file(node, O_RDONLY);
	if (!src)
		return src.err();
	fd_guard sg(*src);
	auto size = device_size(node);
	if (!size)
		return size.err();
	extent all{0, *size / sector_bytes + (*size % sector_bytes ? 1 : 0)};
	auto ranges = whole ? plan_ranges(std::span<const extent>(&all, 1), *size, opt.align_bytes)
			    : plan_ranges(sectors, *size, opt.align_bytes);
	if (!ranges)
		return ranges.err();
	auto dst = open_file(image, O_WRONLY | O_CREAT | (whole ? O_TRUNC : 0));
	if (!dst)
		return dst.err();
	fd_guard dg(*dst);
	copy_stats st;
	st.device_bytes = *size;
	st.ranges = ranges->size();
	status r = pump({*src, node}, {*dst, image}, same_offsets(split_pieces(*ranges, opt.piece_bytes)), opt,
			whole && opt.sparse, st);
	if (!r)
		return r.err();
	return st;
}

} // namespace

result<std::vector<byte_range>> plan_ranges(std::span<const extent> sectors, uint64_t device_bytes, uint32_t align)
{
	if (align < sector_bytes || (align & (align - 1)))
		return invalid_input("plan ranges", "the alignment must be a power of two of at least 512 bytes");
	extent_set merged; // in bytes
	for (const extent &e : sectors) {
		constexpr uint64_t max_sectors = UINT64_MAX / sector_bytes;
		if (!e.count || e.start > max_sectors)
			continue;
		uint64_t start = e.start * sector_bytes;
		if (start >= device_bytes)
			continue;
		uint64_t end = device_bytes;
		if (e.count < (device_bytes - start) / sector_bytes + 1)
			end = std::min(device_bytes, start + e.count * sector_bytes);
		start = start / align * align;
		end = std::min(round_up(end, align), device_bytes);
		merged.insert(start, end - start);
	}
	std::vector<byte_range> out;
	for (const extent &e : merged.extents())
		out.push_back({e.start, e.count});
	return out;
}

std::vector<byte_range> split_pieces(std::span<const byte_range> ranges, size_t piece)
{
	std::vector<byte_range> out;
	for (const byte_range &r : ranges) {
		uint64_t at = r.offset;
		while (at < r.end()) {
			uint64_t next = std::min<uint64_t>(r.end(), (at / piece + 1) * piece);
			out.push_back({at, next - at});
			at = next;
		}
	}
	return out;
}

unsigned int reads_in_flight(const copy_options &opt)
{
	cpu_set_t set;
	long cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
	// Readers of a snapshot device meet on its session lock for every block, a lock that is
	// handed to its waiters in turn. With more readers than processors each hand-off waits
	// until the next waiter gets a processor: copies get many times slower instead of faster.
	// Half the CPUs leaves room for the device's own threads.
	unsigned int cap = cpus >= 2 ? (unsigned int)(cpus / 2) : 1;
	return std::clamp(opt.queue_depth, 1u, cap);
}

result<uint64_t> device_size(const std::string &node)
{
	auto fd = open_file(node, O_RDONLY);
	if (!fd)
		return fd.err();
	fd_guard g(*fd);
	auto rec = user_record<uint64_t>::make();
	if (!rec)
		return rec.err();
	if (sys_ioctl(*fd, BLKGETSIZE64, rec->addr()) != 0)
		return system_error("BLKGETSIZE64 " + node, errno);
	return *rec->get();
}

result<copy_stats> copy_device(const std::string &node, const std::string &image, const copy_options &opt)
{
	return copy_into("copy " + node, node, {}, true, image, opt);
}

result<copy_stats> copy_extents(const std::string &node, std::span<const extent> sectors, const std::string &image,
				const copy_options &opt)
{
	return copy_into("copy extents of " + node, node, sectors, false, image, opt);
}

namespace {

std::vector<unsigned char> encode_head(uint32_t version, uint64_t device_bytes, std::span<const byte_range> ranges,
				       std::span<const uint64_t> checksums, uint64_t base_digest)
{
	const uint64_t entry = entry_bytes_of(version);
	uint64_t table_end = header_bytes + ranges.size() * entry;
	std::vector<unsigned char> head(round_up(table_end, data_alignment), 0);
	uint64_t data = 0;
	for (size_t i = 0; i < ranges.size(); i++) {
		put64(&head[header_bytes + i * entry], ranges[i].offset);
		put64(&head[header_bytes + i * entry + 8], ranges[i].length);
		if (version != incremental_v1)
			put64(&head[header_bytes + i * entry + 16], i < checksums.size() ? checksums[i] : 0);
		data += ranges[i].length;
	}
	unsigned char *h = head.data();
	std::memcpy(h, incremental_magic, sizeof(incremental_magic));
	put32(h + 8, version);
	put32(h + 12, (uint32_t)header_bytes);
	put64(h + 16, device_bytes);
	put64(h + 24, ranges.size());
	put64(h + 32, head.size());
	put64(h + 40, data);
	if (version == incremental_v1) {
		put64(h + 48, fnv1a(std::span<const unsigned char>(head).subspan(header_bytes, table_end - header_bytes)));
	} else {
		put64(h + 56, base_digest);
		put64(h + 48, v2_head_checksum(head, table_end));
	}
	return head;
}

} // namespace

std::vector<unsigned char> encode_incremental_head(uint64_t device_bytes, std::span<const byte_range> ranges)
{
	return encode_head(incremental_v1, device_bytes, ranges, {}, 0);
}

std::vector<unsigned char> encode_incremental_head(uint64_t device_bytes, std::span<const byte_range> ranges,
						   std::span<const uint64_t> checksums, uint64_t base_digest)
{
	return encode_head(incremental_v2, device_bytes, ranges, checksums, base_digest);
}

result<incremental_info> decode_incremental_head(std::span<const unsigned char> head, uint64_t file_bytes)
{
	const std::string op = "incremental";
	if (head.size() < header_bytes || file_bytes < header_bytes)
		return data_error(op, "shorter than its header");
	const unsigned char *h = head.data();
	if (std::memcmp(h, incremental_magic, sizeof(incremental_magic)) != 0)
		return data_error(op, "not an incremental (bad magic)");
	const uint32_t version = get32(h + 8);
	if ((version != incremental_v1 && version != incremental_v2) || get32(h + 12) != header_bytes)
		return data_error(op, "version " + std::to_string(version) + " is not known");
	const uint64_t entry = entry_bytes_of(version);
	incremental_info info;
	info.version = version;
	info.device_bytes = get64(h + 16);
	uint64_t n = get64(h + 24);
	info.data_offset = get64(h + 32);
	info.data_bytes = get64(h + 40);
	if (n > (file_bytes - header_bytes) / entry)
		return data_error(op, "its table of " + std::to_string(n) + " ranges does not fit the file");
	uint64_t table_end = header_bytes + n * entry;
	if (info.data_offset < table_end || info.data_offset % data_alignment)
		return data_error(op, "bad data offset " + std::to_string(info.data_offset));
	if (info.data_offset > file_bytes || file_bytes - info.data_offset != info.data_bytes)
		return data_error(op, "the file holds " + std::to_string(file_bytes) + " bytes, the header promises " +
					      std::to_string(info.data_offset) + " + " + std::to_string(info.data_bytes));
	if (head.size() < table_end)
		return data_error(op, "the table is cut short");
	const uint64_t want = version == incremental_v1 ? fnv1a(head.subspan(header_bytes, table_end - header_bytes))
							 : v2_head_checksum(head, table_end);
	if (want != get64(h + 48))
		return data_error(op, version == incremental_v1 ? "the range table is corrupt (checksum mismatch)"
								: "the header or range table is corrupt (checksum mismatch)");
	if (version != incremental_v1)
		info.base_digest = get64(h + 56);
	uint64_t sum = 0, prev_end = 0;
	for (uint64_t i = 0; i < n; i++) {
		byte_range r{get64(h + header_bytes + i * entry), get64(h + header_bytes + i * entry + 8)};
		if (version != incremental_v1)
			info.checksums.push_back(get64(h + header_bytes + i * entry + 16));
		if (!r.length || r.offset < prev_end || r.length > info.device_bytes ||
		    r.offset > info.device_bytes - r.length)
			return data_error(op, "range " + std::to_string(i) + " (" + std::to_string(r.offset) + " + " +
						      std::to_string(r.length) + ") is empty, out of order or outside the device");
		prev_end = r.end();
		sum += r.length;
		info.ranges.push_back(r);
	}
	if (sum != info.data_bytes)
		return data_error(op, "the ranges hold " + std::to_string(sum) + " bytes, the data " +
					      std::to_string(info.data_bytes));
	return info;
}

namespace {

result<uint64_t> file_size(int fd, const std::string &name)
{
	loff_t end = sys_lseek(fd, 0, SEEK_END);
	if (end < 0)
		return system_error("seek " + name, errno);
	return (uint64_t)end;
}

result<incremental_info> read_head(int fd, const std::string &path)
{
	auto size = file_size(fd, path);
	if (!size)
		return size.err();
	auto hdr = user_mapping::map(header_bytes);
	if (!hdr)
		return hdr.err();
	if (*size < header_bytes)
		return data_error("incremental " + path, "shorter than its header");
	status r = read_full(fd, path, hdr->as<unsigned char>(), header_bytes, 0);
	if (!r)
		return r.err();
	uint64_t n = get64(hdr->as<unsigned char>() + 24);
	const uint64_t entry = entry_bytes_of(get32(hdr->as<unsigned char>() + 8));
	if (n > (*size - header_bytes) / entry)
		return data_error("incremental " + path, "its table does not fit the file");
	uint64_t table_end = header_bytes + n * entry;
	auto head = user_mapping::map(table_end);
	if (!head)
		return head.err();
	r = read_full(fd, path, head->as<unsigned char>(), table_end, 0);
	if (!r)
		return r.err();
	auto info = decode_incremental_head(std::span<const unsigned char>(head->as<unsigned char>(), table_end), *size);
	if (!info) {
		error e = info.err();
		e.op += " " + path;
		return e;
	}
	return info;
}

// The XXH3-64 of each range's data, the ranges lying back to back from data_offset of the file.
result<std::vector<uint64_t>> range_checksums(int fd, const std::string &name, std::span<const byte_range> ranges,
					      uint64_t data_offset, const copy_options &opt)
{
	auto buf = user_mapping::map(sum_piece_bytes);
	if (!buf)
		return buf.err();
	std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> st(XXH3_createState(), XXH3_freeState);
	if (!st)
		return system_error("checksums of " + name, ENOMEM);
	std::vector<uint64_t> out;
	out.reserve(ranges.size());
	uint64_t at = data_offset;
	for (const byte_range &r : ranges) {
		XXH3_64bits_reset(st.get());
		for (uint64_t done = 0; done < r.length;) {
			if (opt.cancelled && opt.cancelled())
				return system_error(name, ECANCELED, "the copy was cancelled");
			const size_t n = (size_t)std::min<uint64_t>(sum_piece_bytes, r.length - done);
			status rd = read_full(fd, name, buf->as<unsigned char>(), n, at);
			if (!rd)
				return rd.err();
			XXH3_64bits_update(st.get(), buf->as<unsigned char>(), n);
			at += n;
			done += n;
		}
		out.push_back(XXH3_64bits_digest(st.get()));
	}
	return out;
}

} // namespace

result<uint64_t> image_digest(const std::string &image, const copy_options &opt)
{
	auto fd = open_file(image, O_RDONLY);
	if (!fd)
		return fd.err();
	fd_guard g(*fd);
	auto size = file_size(*fd, image);
	if (!size)
		return size.err();
	byte_range whole{0, *size};
	auto sums = range_checksums(*fd, image, std::span<const byte_range>(&whole, 1), 0, opt);
	if (!sums)
		return sums.err();
	return (*sums)[0];
}

result<copy_stats> write_incremental(const std::string &node, std::span<const extent> sectors,
				     const std::string &incremental, const copy_options &opt, uint64_t base_digest)
{
	const std::string op = "incremental of " + node;
	status ok = check_options(op, opt);
	if (!ok)
		return ok.err();
	auto src = open_file(node, O_RDONLY);
	if (!src)
		return src.err();
	fd_guard sg(*src);
	auto size = device_size(node);
	if (!size)
		return size.err();
	auto ranges = plan_ranges(sectors, *size, opt.align_bytes);
	if (!ranges)
		return ranges.err();
	auto dst = open_file(incremental, O_RDWR | O_CREAT | O_TRUNC);
	if (!dst)
		return dst.err();
	fd_guard dg(*dst);

	// The head's size does not depend on the checksums; the head itself is written last, once
	// the data is in and its checksums are known.
	const uint64_t data_offset = encode_incremental_head(*size, *ranges, {}, base_digest).size();
	copy_stats st;
	st.device_bytes = *size;
	st.ranges = ranges->size();
	// The data is back to back, but every piece has its computed place in the file and is
	// written there with pwrite, so the pieces may be moved in any order.
	std::vector<move> moves;
	uint64_t at = data_offset;
	for (const byte_range &p : split_pieces(*ranges, opt.piece_bytes)) {
		moves.push_back({p.offset, at, p.length});
		at += p.length;
	}
	status r = pump({*src, node}, {*dst, incremental}, moves, opt, false, st);
	if (!r)
		return r.err();
	// The checksums are of the data as the file holds it: what a later apply reads.
	auto sums = range_checksums(*dst, incremental, *ranges, data_offset, opt);
	if (!sums)
		return sums.err();
	std::vector<unsigned char> head = encode_incremental_head(*size, *ranges, *sums, base_digest);
	auto hm = user_mapping::map(head.size());
	if (!hm)
		return hm.err();
	std::memcpy(hm->data(), head.data(), head.size());
	status w = write_full(*dst, incremental, hm->as<unsigned char>(), head.size(), 0);
	if (!w)
		return w.err();
	st.bytes_written += head.size();
	return st;
}

result<incremental_info> read_incremental_info(const std::string &incremental)
{
	auto fd = open_file(incremental, O_RDONLY);
	if (!fd)
		return fd.err();
	fd_guard g(*fd);
	return read_head(*fd, incremental);
}

result<copy_stats> apply_incremental(const std::string &incremental, const std::string &image, const copy_options &opt)
{
	const std::string op = "apply " + incremental;
	status ok = check_options(op, opt);
	if (!ok)
		return ok.err();
	auto src = open_file(incremental, O_RDONLY);
	if (!src)
		return src.err();
	fd_guard sg(*src);
	auto info = read_head(*src, incremental);
	if (!info)
		return info.err();
	auto dst = open_file(image, O_WRONLY);
	if (!dst)
		return dst.err();
	fd_guard dg(*dst);
	auto isize = file_size(*dst, image);
	if (!isize)
		return isize.err();
	if (*isize != info->device_bytes)
		return data_error(op, "the image " + image + " holds " + std::to_string(*isize) +
					      " bytes, the incremental is of a device of " + std::to_string(info->device_bytes));
	if (info->version != incremental_v1) {
		// Everything is checked before the first byte of the image changes.
		auto sums = range_checksums(*src, incremental, info->ranges, info->data_offset, opt);
		if (!sums)
			return sums.err();
		for (size_t i = 0; i < sums->size(); i++)
			if ((*sums)[i] != info->checksums[i])
				return data_error(op, "the data of range " + std::to_string(i) + " (" +
							      std::to_string(info->ranges[i].offset) + " + " +
							      std::to_string(info->ranges[i].length) +
							      ") does not match its checksum");
		if (info->base_digest) {
			auto d = image_digest(image, opt);
			if (!d)
				return d.err();
			if (*d != info->base_digest)
				return data_error(op, "the image " + image +
							      " is not the full backup this incremental applies to (its digest "
							      "differs from the one the incremental names)");
		}
	}

	copy_stats st;
	st.device_bytes = info->device_bytes;
	st.ranges = info->ranges.size();
	std::vector<move> moves;
	uint64_t at = info->data_offset;
	for (const byte_range &p : split_pieces(info->ranges, opt.piece_bytes)) {
		moves.push_back({at, p.offset, p.length});
		at += p.length;
	}
	status r = pump({*src, incremental}, {*dst, image}, moves, opt, false, st);
	if (!r)
		return r.err();
	return st;
}

} // namespace agent
