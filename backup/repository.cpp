// The chunk-store repository: points, restore, verify, retention and garbage collection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "backup/repository.h"

namespace backup {

namespace {

const char config_object[] = "config";
const char points_prefix[] = "points/";
const char chunks_prefix[] = "chunks/";
const char markers_prefix[] = "inprogress/";
const char candidates_prefix[] = "candidates/";

std::string time_digits(uint64_t t)
{
	char b[32];
	snprintf(b, sizeof(b), "%020llu", (unsigned long long)t);
	return b;
}

std::string random_hex(size_t bytes)
{
	std::vector<uint8_t> r(bytes);
	random_bytes(r);
	return hex(r);
}

bool all_zero(const uint8_t *p, size_t n)
{
	// Word at a time; chunks of free space are the common case of a full backup.
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		if (w)
			return false;
	}
	for (; i < n; i++)
		if (p[i])
			return false;
	return true;
}

struct digest_hash {
	size_t operator()(const digest &d) const
	{
		size_t h;
		memcpy(&h, d.data(), sizeof(h));
		return h;
	}
};

// Sorted, merged ranges, or an error when one passes the end of the device.
result<std::vector<range>> normalize(std::vector<range> r, uint64_t device_bytes)
{
	std::sort(r.begin(), r.end(), [](const range &a, const range &b) { return a.offset < b.offset; });
	std::vector<range> out;
	for (const range &x : r) {
		if (x.length == 0)
			continue;
		if (x.offset > device_bytes || x.length > device_bytes - x.offset)
			return invalid_input("take point", "range " + std::to_string(x.offset) + "+" + std::to_string(x.length) +
								   " passes the end of the device");
		if (!out.empty() && x.offset <= out.back().offset + out.back().length)
			out.back().length = std::max(out.back().offset + out.back().length, x.offset + x.length) - out.back().offset;
		else
			out.push_back(x);
	}
	return out;
}

// The first error of a parallel job; later ones are dropped.
class first_error {
public:
	void set(error e)
	{
		std::lock_guard<std::mutex> g(m_);
		if (!e_)
			e_ = std::move(e);
		failed_.store(true);
	}
	bool failed() const { return failed_.load(); }
	std::optional<error> get()
	{
		std::lock_guard<std::mutex> g(m_);
		return e_;
	}

private:
	std::mutex m_;
	std::optional<error> e_;
	std::atomic<bool> failed_{false};
};

// Workers that say when the last of them is done, so that the calling thread can report progress
// and ask for a cancel meanwhile without waiting longer than needed.
class worker_group {
public:
	template <typename F>
	worker_group(unsigned n, F fn) : active_(n)
	{
		for (unsigned i = 0; i < n; i++)
			t_.emplace_back([this, fn, i] {
				fn(i);
				std::lock_guard<std::mutex> g(m_);
				if (--active_ == 0)
					cv_.notify_all();
			});
	}
	~worker_group() { join(); }
	// Waits up to the period; true when every worker is done.
	bool wait_for(std::chrono::milliseconds period)
	{
		std::unique_lock<std::mutex> g(m_);
		return cv_.wait_for(g, period, [&] { return active_ == 0; });
	}
	void join()
	{
		for (auto &t : t_)
			if (t.joinable())
				t.join();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	unsigned active_;
	std::vector<std::thread> t_;
};

error cancelled(const std::string &op) { return system_error(op, ECANCELED, "cancelled"); }

// Chunk buffers of the process, kept between operations. Memory a backup or a restore has just
// let go of costs nothing to use again, while fresh memory is faulted in page by page (on a
// virtual machine the host may have to supply each page again), which for a small device costs
// as much as the chunks' own work. At most max_kept bytes are kept; the rest is freed.
class buffer_cache {
public:
	static constexpr size_t max_kept = 160u << 20;
	// A buffer of at least n bytes (its size; the bytes are whatever they were).
	std::vector<uint8_t> take(size_t n)
	{
		std::vector<uint8_t> v;
		{
			std::lock_guard<std::mutex> g(m_);
			if (!free_.empty()) {
				v = std::move(free_.back());
				free_.pop_back();
				kept_ -= v.capacity();
			}
		}
		if (v.size() < n)
			v.resize(n);
		return v;
	}
	void give(std::vector<uint8_t> &&v)
	{
		std::lock_guard<std::mutex> g(m_);
		if (v.capacity() == 0 || kept_ + v.capacity() > max_kept)
			return; // freed as v goes
		kept_ += v.capacity();
		free_.push_back(std::move(v));
	}

private:
	std::mutex m_;
	std::vector<std::vector<uint8_t>> free_;
	size_t kept_ = 0;
};

buffer_cache &buffers()
{
	static buffer_cache c;
	return c;
}

} // namespace

// What the workers of one take() share.
struct take_state {
	std::mutex m;
	std::unordered_set<digest, digest_hash> known; // stored or found present by this backup
	std::vector<digest> touched;                   // lockless: candidates this backup brought back
	uint64_t last_touch_ns = 0;
};

repository::~repository() = default;

uint64_t repository::now() const
{
	if (o_.now_ns)
		return o_.now_ns();
	return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::system_clock::now().time_since_epoch())
		.count();
}

unsigned repository::threads() const
{
	// One per CPU: hashing and compressing a chunk costs several times what reading it does, so
	// the reader keeps that many busy. At most 16, and no more than keep a take's buffers (2 x
	// workers + 2 chunks) within 512 MiB: large chunk sizes get fewer workers.
	const uint64_t fit = (512ull << 20) / cfg_.chunk_bytes;
	const uint64_t by_memory = fit >= 6 ? (fit - 2) / 2 : 1;
	const unsigned cpu = o_.threads ? o_.threads
					: (unsigned)std::max<uint64_t>(1, std::min<uint64_t>({16, std::thread::hardware_concurrency(), by_memory}));
	// Workers block in the store's calls. A store that serves several calls at once (a remote
	// one) gets that many workers on top of the CPU's: while some wait on their requests the
	// others hash, compress and check, so the store is kept busy with concurrency() requests (it
	// bounds them itself) and the CPUs with the rest.
	const unsigned io = store_->concurrency();
	return io > 1 ? cpu + io : cpu;
}

digest repository::name_of(std::span<const uint8_t> plain) const
{
	return keys_ ? hmac_sha256(keys_->naming, plain) : sha256(plain);
}

std::string repository::chunk_object(const digest &d)
{
	const std::string h = hex(d);
	return chunks_prefix + h.substr(0, 2) + "/" + h;
}

result<std::unique_ptr<repository>> repository::create(std::shared_ptr<object_store> s, const create_options &c,
							const repo_options &o)
{
	const std::string op = "create repository " + s->where();
	if (c.chunk_bytes < chunk_bytes_min || c.chunk_bytes > chunk_bytes_max || (c.chunk_bytes & (c.chunk_bytes - 1)))
		return invalid_input(op, "chunk size " + std::to_string(c.chunk_bytes) + " is not a power of two in 4 KiB..1 GiB");
	if (c.encrypted != (o.master != nullptr))
		return invalid_input(op, c.encrypted ? "an encrypted repository needs a key" : "a key was given for a repository that is not encrypted");
	std::unique_ptr<repository> r(new repository());
	r->store_ = s;
	r->o_ = o;
	r->cfg_.chunk_bytes = c.chunk_bytes;
	r->cfg_.encrypted = c.encrypted;
	if (!random_bytes(r->cfg_.id))
		return system_error(op, EIO, "the random generator failed");
	if (c.encrypted) {
		r->keys_ = derive_keys(*o.master, r->cfg_.id);
		r->cfg_.key_check = key_check_value(*r->keys_, r->cfg_.id);
	}
	auto w = s->put_if_absent(config_object, encode_config(r->cfg_));
	if (!w.ok())
		return w.err();
	if (!*w)
		return system_error(op, EEXIST, "a repository is there already");
	r->keys_.reset();
	return open(s, o);
}

result<std::unique_ptr<repository>> repository::open(std::shared_ptr<object_store> s, const repo_options &o)
{
	const std::string op = "open repository " + s->where();
	auto b = s->get(config_object);
	if (!b.ok()) {
		if (is_absent(b))
			return system_error(op, ENOENT, "no repository at " + s->where());
		return b.err();
	}
	auto c = parse_config(*b);
	if (!c.ok())
		return data_error(op, c.err().detail);
	std::unique_ptr<repository> r(new repository());
	r->store_ = s;
	r->o_ = o;
	r->cfg_ = *c;
	if (c->encrypted) {
		if (!o.master)
			return invalid_input(op, "repository " + s->where() + " is encrypted: its key is needed");
		r->keys_ = derive_keys(*o.master, c->id);
		if (key_check_value(*r->keys_, c->id) != c->key_check)
			return invalid_input(op, "wrong key for repository " + s->where());
	} else if (o.master) {
		return invalid_input(op, "repository " + s->where() + " is not encrypted: no key is used");
	}
	return r;
}

result<point_index> repository::load(const std::string &id)
{
	const std::string op = "point " + id;
	if (!valid_point_id(id))
		return invalid_input(op, "not a point id");
	const std::string name = index_object(id);
	auto b = store_->get(name);
	if (!b.ok())
		return is_absent(b) ? result<point_index>(system_error(op, ENOENT, "no such point")) : b.err();
	auto plain = open_object(*b, object_kind::index, name, keys_ ? &*keys_ : nullptr);
	if (!plain.ok())
		return data_error(op, plain.err().detail);
	auto p = parse_index(*plain);
	if (!p.ok())
		return data_error(op, p.err().detail);
	if (p->id != id)
		return data_error(op, "the index names point " + p->id);
	if (p->chunk_bytes != cfg_.chunk_bytes)
		return data_error(op, "chunk size " + std::to_string(p->chunk_bytes) + " is not the repository's");
	return p;
}

result<point_listing> repository::points()
{
	auto names = store_->list(points_prefix);
	if (!names.ok())
		return names.err();
	point_listing l;
	for (const std::string &n : *names) {
		const std::string id = n.substr(sizeof(points_prefix) - 1);
		auto p = load(id);
		if (p.ok())
			l.points.push_back(std::move(*p));
		else if (is_absent(p))
			continue; // forgotten since the listing
		else
			l.damaged.push_back({id, p.err().detail});
	}
	std::sort(l.points.begin(), l.points.end(), [](const point_index &a, const point_index &b) {
		return a.time_ns != b.time_ns ? a.time_ns < b.time_ns : a.id < b.id;
	});
	return l;
}

result<std::optional<point_index>> repository::latest(const std::string &device)
{
	auto l = points();
	if (!l.ok())
		return l.err();
	std::optional<point_index> best;
	for (auto &p : l->points)
		if (p.device == device)
			best = std::move(p);
	return best;
}

status repository::store_chunk(std::span<uint8_t> framed, const digest &d, uint64_t *stored, take_state *ts,
				 std::vector<uint8_t> &scratch)
{
	{
		std::lock_guard<std::mutex> g(ts->m);
		if (ts->known.count(d))
			return {};
	}
	const std::string name = chunk_object(d);
	auto present = store_->exists(name);
	if (!present.ok())
		return present.err();
	bool touch = false;
	if (*present && !store_->has_locks()) {
		// A chunk this backup did not write may be a prune's candidate: it is brought back (written
		// again, its mark removed) and checked again before the index names it.
		auto cand = store_->exists(candidates_prefix + hex(d));
		if (!cand.ok())
			return cand.err();
		touch = *cand;
	}
	if (!*present || touch) {
		auto obj = encode_object_into(object_kind::chunk, framed, name, keys_ ? &*keys_ : nullptr, o_.zstd_level, scratch);
		if (!obj.ok())
			return obj.err();
		if (touch) {
			status s = store_->put(name, *obj);
			if (!s.ok())
				return s;
			s = store_->remove(candidates_prefix + hex(d));
			if (!s.ok())
				return s;
			*stored += obj->size();
		} else {
			// Absent a moment ago: a plain put, since the name is the content's, so a writer that
			// stores it meanwhile stores the same content, and asking the store again would cost
			// a remote store another round trip per chunk.
			status s = store_->put(name, *obj);
			if (!s.ok())
				return s;
			*stored += obj->size();
		}
	}
	std::lock_guard<std::mutex> g(ts->m);
	ts->known.insert(d);
	if (touch) {
		ts->touched.push_back(d);
		ts->last_touch_ns = now();
	}
	return {};
}

result<point_index> repository::take(const point_request &r)
{
	const std::string op = "take point of " + r.device;
	if (!valid_device_name(r.device))
		return invalid_input(op, "bad device name");
	if (r.device_bytes == 0 || !r.block_size || (r.block_size & (r.block_size - 1)))
		return invalid_input(op, "device size 0 or block size not a power of two");
	if (r.reason.size() > 4096 || r.reason.find('\0') != std::string::npos)
		return invalid_input(op, "reason longer than 4096 bytes or holding a NUL");
	if (!r.read)
		return invalid_input(op, "no reader");
	if ((r.kind == point_kind::full) != r.parent.empty())
		return invalid_input(op, r.kind == point_kind::full ? "a full point has no parent" : "an incremental or compared point needs its parent");
	auto ranges = normalize(r.ranges, r.device_bytes);
	if (!ranges.ok())
		return ranges.err();

	// Held until the index is stored: a prune cannot run meanwhile (stores with locks), or sees
	// this backup's marker (stores without).
	std::unique_ptr<store_lock> lock;
	std::string marker;
	if (store_->has_locks()) {
		auto l = store_->lock(lock_mode::shared, o_.wait_for_lock);
		if (!l.ok())
			return l.err();
		lock = std::move(*l);
	} else {
		marker = markers_prefix + time_digits(now()) + "-" + random_hex(8);
		const uint8_t one = 1;
		status s = store_->put(marker, std::span<const uint8_t>(&one, 1));
		if (!s.ok())
			return s.err();
	}
	struct marker_guard {
		object_store *s;
		std::string name;
		~marker_guard()
		{
			if (!name.empty())
				(void)s->remove(name);
		}
	} mg{store_.get(), marker};

	point_index p;
	p.device = r.device;
	p.device_bytes = r.device_bytes;
	p.block_size = r.block_size;
	p.chunk_bytes = cfg_.chunk_bytes;
	p.time_ns = r.time_ns;
	p.tracking = r.tracking;
	p.kind = r.kind;
	p.parent = r.parent;
	p.reason = r.reason;
	p.group = r.group;
	p.id = new_point_id(r.time_ns);
	const uint64_t cb = cfg_.chunk_bytes;
	const size_t n = (size_t)((r.device_bytes - 1) / cb + 1);
	p.chunks.assign(n, zero_digest);
	if (r.kind != point_kind::full) {
		auto par = load(r.parent);
		if (!par.ok())
			return par.err();
		if (par->device != r.device || par->device_bytes != r.device_bytes)
			return invalid_input(op, "parent " + r.parent + " is of another device or device size");
		if (par->time_ns >= r.time_ns)
			return invalid_input(op, "parent " + r.parent + " is not older than this point");
		p.chunks = par->chunks;
	}
	const std::vector<digest> parent_chunks = p.chunks;
	// A compared point is the device's whole content like a full: a chunk no range touches is
	// free space now, whatever the parent held there.
	const bool like_full = r.kind != point_kind::incremental;
	if (r.kind == point_kind::compared)
		p.chunks.assign(n, zero_digest);

	// The chunks to read and, for a full of used ranges, the parts of each to read.
	struct job {
		size_t chunk;
		std::vector<range> parts; // relative to the chunk
	};
	std::vector<job> jobs;
	if (like_full && r.whole) {
		for (size_t i = 0; i < n; i++)
			jobs.push_back({i, {{0, p.chunk_length(i)}}});
	} else {
		for (const range &x : *ranges) {
			for (uint64_t c = x.offset / cb; c * cb < x.offset + x.length; c++) {
				if (jobs.empty() || jobs.back().chunk != c)
					jobs.push_back({(size_t)c, {}});
				if (!like_full)
					continue;
				const uint64_t lo = std::max(x.offset, c * cb), hi = std::min(x.offset + x.length, (c + 1) * cb);
				jobs.back().parts.push_back({lo - c * cb, hi - lo});
			}
		}
		if (!like_full)
			for (job &j : jobs)
				j.parts = {{0, p.chunk_length(j.chunk)}};
	}

	// The calling thread reads chunks into buffers of a bounded pool and hands them to the workers,
	// which name, encode and store them and give the buffers back. A buffer holds a chunk behind
	// room for its object header, so a chunk stored raw reaches the store without a copy; each
	// worker keeps one buffer of its own for compressed objects. The pool has at most nt + 2
	// buffers, made as the reader first needs them: enough that the reader fills the next while
	// every worker is busy, so memory is bounded by (2 nt + 2) chunks whatever the device's size.
	const unsigned nt = threads();
	const size_t pool_max = nt + 2;
	struct task {
		size_t chunk;
		std::vector<uint8_t> buf;
		size_t len;
	};
	std::mutex m;
	std::condition_variable cv_ready, cv_free;
	std::deque<task> ready;
	std::vector<std::vector<uint8_t>> free_bufs;
	size_t made = 0;
	bool closed = false;
	first_error fe;
	take_state ts;
	std::atomic<uint64_t> stored{0};
	auto worker = [&](unsigned) {
		std::vector<uint8_t> scratch = buffers().take(0);
		struct give_back {
			std::vector<uint8_t> &v;
			~give_back() { buffers().give(std::move(v)); }
		} gb{scratch};
		while (true) {
			task t;
			{
				std::unique_lock<std::mutex> g(m);
				cv_ready.wait(g, [&] { return !ready.empty() || closed; });
				if (ready.empty())
					return;
				t = std::move(ready.front());
				ready.pop_front();
			}
			if (!fe.failed()) {
				std::span<uint8_t> framed(t.buf.data(), object_header_bytes + t.len);
				std::span<const uint8_t> plain = framed.subspan(object_header_bytes);
				digest d = zero_digest;
				if (!all_zero(plain.data(), plain.size())) {
					d = name_of(plain);
					if (is_zero_digest(d))
						fe.set(data_error(op, "a chunk's name is the reserved name of zeros"));
				}
				uint64_t s = 0;
				// A compared point stores only what differs from its parent.
				if (!is_zero_digest(d) && !(r.kind == point_kind::compared && d == parent_chunks[t.chunk])) {
					status st = store_chunk(framed, d, &s, &ts, scratch);
					if (!st.ok())
						fe.set(st.err());
				}
				stored += s;
				p.chunks[t.chunk] = d; // each chunk is one task's: no two workers write one entry
			}
			std::lock_guard<std::mutex> g(m);
			free_bufs.push_back(std::move(t.buf));
			cv_free.notify_one();
		}
	};
	std::vector<std::thread> pool;
	for (unsigned i = 0; i < nt; i++)
		pool.emplace_back(worker, i);

	uint64_t bytes_read = 0, covered = 0;
	const uint64_t total = jobs.empty() ? 0 : (uint64_t)jobs.size() * cb;
	for (const job &j : jobs) {
		if (fe.failed())
			break;
		if (r.cb.cancelled && r.cb.cancelled()) {
			fe.set(cancelled(op));
			break;
		}
		std::vector<uint8_t> buf;
		bool make = false;
		{
			std::unique_lock<std::mutex> g(m);
			if (free_bufs.empty() && made < pool_max) {
				made++;
				make = true;
			} else {
				cv_free.wait(g, [&] { return !free_bufs.empty(); });
				buf = std::move(free_bufs.back());
				free_bufs.pop_back();
			}
		}
		if (make)
			buf = buffers().take(object_header_bytes + cb);
		uint8_t *data = buf.data() + object_header_bytes;
		const size_t len = (size_t)p.chunk_length(j.chunk);
		bool ok = true;
		uint64_t at = 0; // the end of what is filled
		for (const range &part : j.parts) {
			// Bytes between the parts read are free space: zeros.
			if (part.offset > at)
				memset(data + at, 0, (size_t)(part.offset - at));
			int rc = r.read(j.chunk * cb + part.offset, data + part.offset, (size_t)part.length);
			if (rc) {
				fe.set(system_error(op, -rc, "read of the device at " + std::to_string(j.chunk * cb + part.offset) + " failed"));
				ok = false;
				break;
			}
			bytes_read += part.length;
			at = part.offset + part.length;
		}
		if (ok && at < len)
			memset(data + at, 0, (size_t)(len - at));
		std::lock_guard<std::mutex> g(m);
		if (ok) {
			ready.push_back({j.chunk, std::move(buf), len});
			cv_ready.notify_one();
		} else {
			free_bufs.push_back(std::move(buf));
		}
		covered += cb;
		if (r.cb.progress)
			r.cb.progress(std::min(covered, total), total);
	}
	{
		std::lock_guard<std::mutex> g(m);
		closed = true;
		cv_ready.notify_all();
	}
	for (auto &t : pool)
		t.join();
	for (auto &b : free_bufs)
		buffers().give(std::move(b));
	free_bufs.clear();
	if (auto e = fe.get())
		return *e;

	if (!ts.touched.empty()) {
		// A prune's sweep that listed a touched chunk as a candidate deletes only within margin of
		// its start: once that has passed, a chunk still present stays.
		const uint64_t until = ts.last_touch_ns + o_.margin_ns;
		if (now() < until) {
			if (o_.sleep_until)
				o_.sleep_until(until);
			else
				std::this_thread::sleep_for(std::chrono::nanoseconds(until - now()));
		}
		for (const digest &d : ts.touched) {
			auto e = store_->exists(chunk_object(d));
			if (!e.ok())
				return e.err();
			if (!*e)
				return system_error(op, EAGAIN, "chunk " + hex(d) + " was removed by a prune running at the same time; take the point again");
		}
	}

	p.bytes_read = bytes_read;
	p.bytes_stored = stored.load();
	const std::string name = index_object(p.id);
	auto obj = encode_object(object_kind::index, encode_index(p), name, keys_ ? &*keys_ : nullptr, o_.zstd_level);
	if (!obj.ok())
		return obj.err();
	auto w = store_->put_if_absent(name, *obj);
	if (!w.ok())
		return w.err();
	if (!*w)
		return system_error(op, EEXIST, "point " + p.id + " exists");
	return p;
}

status repository::remove_point(const std::string &id)
{
	if (!valid_point_id(id))
		return data_error("point " + id, "not a point id");
	return store_->remove(index_object(id));
}

std::string new_point_id(uint64_t time_ns) { return time_digits(time_ns) + "-" + random_hex(8); }

repository::fetch_buffers::fetch_buffers() : object(buffers().take(0)), plain(buffers().take(0)) {}

repository::fetch_buffers::~fetch_buffers()
{
	buffers().give(std::move(object));
	buffers().give(std::move(plain));
}

result<std::span<const uint8_t>> repository::fetch_chunk(const digest &d, uint64_t length, fetch_buffers &b)
{
	const std::string name = chunk_object(d);
	const std::string op = "chunk " + hex(d);
	auto obj = store_->get_into(name, b.object);
	if (!obj.ok())
		return is_absent(obj) ? result<std::span<const uint8_t>>(data_error(op, "missing")) : obj.err();
	auto plain = open_object_into(*obj, object_kind::chunk, name, keys_ ? &*keys_ : nullptr, b.plain);
	if (!plain.ok())
		return data_error(op, plain.err().detail);
	if (plain->size() != length)
		return data_error(op, std::to_string(plain->size()) + " bytes where the point has " + std::to_string(length));
	if (name_of(*plain) != d)
		return data_error(op, "its content does not hash to its name");
	return plain;
}

status repository::restore(const point_index &p, int fd, const job_callbacks &cb)
{
	const std::string op = "restore point " + p.id;
	struct stat st;
	if (fstat(fd, &st))
		return system_error(op, errno);
	const bool holes = S_ISREG(st.st_mode);
	if (holes && ftruncate(fd, (off_t)p.device_bytes))
		return system_error(op, errno, "truncate of the output");
	std::atomic<size_t> next{0}, done{0};
	first_error fe;
	std::atomic<bool> stop{false};
	std::vector<uint8_t> zeros(holes ? 0 : p.chunk_bytes);
	std::mutex write_m;
	auto work = [&](unsigned) {
		fetch_buffers bufs; // kept from chunk to chunk: memory is bounded by workers x 2 chunks
		while (!stop.load() && !fe.failed()) {
			const size_t i = next++;
			if (i >= p.chunks.size())
				return;
			const uint64_t len = p.chunk_length(i);
			const uint8_t *src = zeros.data();
			if (!is_zero_digest(p.chunks[i])) {
				auto c = fetch_chunk(p.chunks[i], len, bufs);
				if (!c.ok()) {
					fe.set(error{c.err().kind, op, c.err().err,
						     "chunk " + std::to_string(i) + " (offset " + std::to_string(i * (uint64_t)p.chunk_bytes) +
							     "): " + c.err().message()});
					return;
				}
				src = c->data();
			} else if (holes) {
				done++;
				continue;
			}
			// One write into the output at a time: a file's writes are serialised by the kernel
			// anyway, and workers queued there spin on its lock, taking CPUs from the others.
			std::unique_lock<std::mutex> wg(write_m, std::defer_lock);
			if (holes)
				wg.lock();
			size_t off = 0;
			while (off < len) {
				ssize_t w = pwrite(fd, src + off, len - off, (off_t)(i * (uint64_t)p.chunk_bytes + off));
				if (w < 0 && errno == EINTR)
					continue;
				if (w <= 0) {
					fe.set(system_error(op, w < 0 ? errno : EIO, "write of the output"));
					return;
				}
				off += (size_t)w;
			}
			done++;
		}
	};
	{
		worker_group pool(threads(), work);
		// The calling thread reports progress and asks for a cancel while the workers run.
		do {
			if (cb.cancelled && cb.cancelled()) {
				fe.set(cancelled(op));
				stop = true;
				break;
			}
			if (cb.progress)
				cb.progress(std::min<uint64_t>((uint64_t)done.load() * p.chunk_bytes, p.device_bytes), p.device_bytes);
		} while (!pool.wait_for(std::chrono::milliseconds(100)));
	}
	if (auto e = fe.get())
		return *e;
	if (cb.progress)
		cb.progress(p.device_bytes, p.device_bytes);
	return {};
}

status repository::restore_file(const point_index &p, const std::string &out,
				const std::function<status(const std::string &)> &refuse, const job_callbacks &cb)
{
	const std::string op = "restore point " + p.id + " to " + out;
	if (refuse) {
		status s = refuse(out);
		if (!s.ok())
			return s;
	}
	const size_t slash = out.rfind('/');
	const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
	const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
	std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
	int fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0)
		return system_error(op, errno, "temporary file in " + dir);
	status s = restore(p, fd, cb);
	if (s.ok() && fsync(fd))
		s = system_error(op, errno, "fsync");
	if (close(fd) && s.ok())
		s = system_error(op, errno, "close");
	if (s.ok() && rename(tmp.c_str(), out.c_str()))
		s = system_error(op, errno, "rename into place");
	if (!s.ok()) {
		unlink(tmp.c_str());
		return s;
	}
	int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		int rc = fsync(dfd);
		int e = errno;
		close(dfd);
		if (rc)
			return system_error(op, e, "fsync of " + dir);
	}
	return {};
}

result<verify_report> repository::verify(const verify_options &o)
{
	verify_report rep;
	std::vector<point_index> pts;
	if (!o.point.empty()) {
		auto p = load(o.point);
		if (!p.ok()) {
			if (is_absent(p))
				return p.err();
			rep.points = 1;
			rep.damaged.push_back({o.point, "", 0, {"index: " + p.err().detail}});
			return rep;
		}
		pts.push_back(std::move(*p));
	} else {
		auto l = points();
		if (!l.ok())
			return l.err();
		for (const damaged_index &d : l->damaged)
			rep.damaged.push_back({d.name, "", 0, {"index: " + d.why}});
		pts = std::move(l->points);
	}
	rep.points = pts.size() + rep.damaged.size();

	// Each distinct chunk (and length) is checked once, however many points name it.
	std::map<std::pair<digest, uint64_t>, std::string> problem;
	for (const point_index &p : pts)
		for (size_t i = 0; i < p.chunks.size(); i++)
			if (!is_zero_digest(p.chunks[i]))
				problem.emplace(std::make_pair(p.chunks[i], p.chunk_length(i)), "");
	rep.chunks = problem.size();
	std::vector<std::pair<const std::pair<digest, uint64_t>, std::string> *> todo;
	for (auto &e : problem)
		todo.push_back(&e);
	std::atomic<size_t> next{0}, done{0};
	std::atomic<bool> stop{false};
	first_error fe;
	auto work = [&](unsigned) {
		fetch_buffers bufs;
		while (!stop.load()) {
			const size_t k = next++;
			if (k >= todo.size())
				return;
			auto &[key, why] = *todo[k];
			if (o.quick) {
				auto e = store_->exists(chunk_object(key.first));
				if (!e.ok())
					fe.set(e.err());
				else if (!*e)
					why = "missing";
			} else {
				auto c = fetch_chunk(key.first, key.second, bufs);
				if (!c.ok()) {
					if (c.err().kind == error_kind::data)
						why = c.err().detail;
					else
						fe.set(c.err());
				}
			}
			done++;
		}
	};
	{
		worker_group pool(threads(), work);
		do {
			if (o.cb.cancelled && o.cb.cancelled()) {
				fe.set(cancelled("verify"));
				stop = true;
				break;
			}
			if (o.cb.progress)
				o.cb.progress(done.load(), todo.size());
		} while (!pool.wait_for(std::chrono::milliseconds(100)));
	}
	if (auto e = fe.get())
		return *e;

	for (const point_index &p : pts) {
		point_damage d{p.id, p.device, p.time_ns, {}};
		for (size_t i = 0; i < p.chunks.size(); i++) {
			if (is_zero_digest(p.chunks[i]))
				continue;
			const std::string &why = problem[{p.chunks[i], p.chunk_length(i)}];
			if (!why.empty())
				d.problems.push_back("chunk " + std::to_string(i) + " (offset " +
						     std::to_string(i * (uint64_t)p.chunk_bytes) + ", " + hex(p.chunks[i]) + "): " + why);
		}
		if (!d.problems.empty())
			rep.damaged.push_back(std::move(d));
	}
	return rep;
}

result<forget_result> repository::forget(const retention_policy &pol, const std::string &device, bool dry_run)
{
	if (!pol.any())
		return invalid_input("forget", "no keep rule given: it would forget every point");
	auto l = points();
	if (!l.ok())
		return l.err();
	std::vector<retention_point> rp;
	for (const point_index &p : l->points)
		if (device.empty() || p.device == device)
			rp.push_back({p.id, p.device, p.time_ns});
	forget_result fr;
	fr.decisions = apply_retention(std::move(rp), pol);
	fr.damaged = l->damaged;
	if (dry_run)
		return fr;
	for (const retention_decision &d : fr.decisions) {
		if (d.keep)
			continue;
		status s = store_->remove(index_object(d.point.id));
		if (!s.ok())
			return s.err();
	}
	return fr;
}

namespace {

// The chunks the listed indexes name, or an error when an index is damaged.
result<std::unordered_set<digest, digest_hash>> referenced(const point_listing &l)
{
	if (!l.damaged.empty())
		return data_error("prune", "index " + l.damaged.front().name + " is damaged (" + l.damaged.front().why +
						   "): what it names is not known, so nothing is removed");
	std::unordered_set<digest, digest_hash> r;
	for (const point_index &p : l.points)
		for (const digest &d : p.chunks)
			if (!is_zero_digest(d))
				r.insert(d);
	return r;
}

// The digest of a chunk object name, or false when it is none.
bool chunk_digest(const std::string &name, digest *d)
{
	const size_t pre = sizeof(chunks_prefix) - 1 + 3;
	return name.size() == pre + 64 && parse_hex(std::string_view(name).substr(pre), *d);
}

} // namespace

result<prune_report> repository::prune()
{
	return store_->has_locks() ? prune_locked() : prune_lockless();
}

result<prune_report> repository::prune_locked()
{
	auto lk = store_->lock(lock_mode::exclusive, o_.wait_for_lock);
	if (!lk.ok())
		return lk.err();
	auto l = points();
	if (!l.ok())
		return l.err();
	auto ref = referenced(*l);
	if (!ref.ok())
		return ref.err();
	auto names = store_->list(chunks_prefix);
	if (!names.ok())
		return names.err();
	prune_report rep;
	rep.referenced = ref->size();
	for (const std::string &n : *names) {
		digest d;
		if (!chunk_digest(n, &d) || ref->count(d))
			continue;
		status s = store_->remove(n);
		if (!s.ok())
			return s.err();
		rep.removed++;
	}
	return rep;
}

result<prune_report> repository::prune_lockless()
{
	const uint64_t start = now();
	// Markers first: a backup that starts after this listing writes its marker later and checks
	// the candidates it reuses, which are all written by now.
	auto markers = store_->list(markers_prefix);
	if (!markers.ok())
		return markers.err();
	std::vector<uint64_t> live;
	for (const std::string &m : *markers) {
		const std::string t = m.substr(sizeof(markers_prefix) - 1, 20);
		const uint64_t s = strtoull(t.c_str(), nullptr, 10);
		if (s + o_.marker_expiry_ns < start) {
			(void)store_->remove(m); // a dead backup's
			continue;
		}
		live.push_back(s);
	}
	auto l = points();
	if (!l.ok())
		return l.err();
	auto ref = referenced(*l);
	if (!ref.ok())
		return ref.err();
	auto chunk_names = store_->list(chunks_prefix);
	if (!chunk_names.ok())
		return chunk_names.err();
	std::unordered_set<digest, digest_hash> present;
	for (const std::string &n : *chunk_names) {
		digest d;
		if (chunk_digest(n, &d))
			present.insert(d);
	}
	auto cands = store_->list(candidates_prefix);
	if (!cands.ok())
		return cands.err();
	prune_report rep;
	rep.referenced = ref->size();
	std::unordered_set<digest, digest_hash> marked;
	for (const std::string &cn : *cands) {
		digest d;
		if (!parse_hex(std::string_view(cn).substr(sizeof(candidates_prefix) - 1), d))
			continue;
		if (!present.count(d) || ref->count(d)) {
			// Gone, or named again: no longer a candidate.
			(void)store_->remove(cn);
			continue;
		}
		auto b = store_->get(cn);
		if (!b.ok()) {
			if (is_absent(b))
				continue; // touched by a backup since the listing
			return b.err();
		}
		const uint64_t mark = b->size() == 8 ? get_le(b->data(), 8) : 0;
		marked.insert(d);
		const bool old_enough = mark && start >= mark + o_.grace_ns;
		// A backup that began before the mark (with margin for clocks) may name it without having
		// seen the mark.
		const bool backup_before = std::any_of(live.begin(), live.end(), [&](uint64_t s) { return s < mark + o_.margin_ns; });
		// Past start + margin a backup that touched the chunk may already count on it.
		if (!old_enough || backup_before || now() >= start + o_.margin_ns) {
			rep.postponed++;
			continue;
		}
		status s = store_->remove(chunk_object(d));
		if (!s.ok())
			return s.err();
		(void)store_->remove(cn);
		rep.removed++;
	}
	for (const digest &d : present) {
		if (ref->count(d) || marked.count(d))
			continue;
		std::vector<uint8_t> t;
		put_le(t, now(), 8);
		status s = store_->put(candidates_prefix + hex(d), t);
		if (!s.ok())
			return s.err();
		rep.marked++;
	}
	return rep;
}

} // namespace backup
