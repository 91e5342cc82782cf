// The point writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "backup/ext4used.h"
#include "backup/point_writer.h"
#include "backup/tracking_state.h"

#include "agent/reader.h"
#include "machine/syscalls.h"

namespace backup {

// ------------------------------------------------------------------------ interval bookkeeping

interval_book::interval_book(std::vector<tracked_device> devices)
{
	agent::lock_guard g(m_);
	for (auto &d : devices)
		devices_[d.name].id = d.id;
}

// The pointer leads into devices_, so callers take m_ first and hold it for as long as they use
// the state.
interval_book::state *interval_book::find(const std::string &device)
{
	auto it = devices_.find(device);
	return it == devices_.end() ? nullptr : &it->second;
}

const interval_book::state *interval_book::find(const std::string &device) const
{
	auto it = devices_.find(device);
	return it == devices_.end() ? nullptr : &it->second;
}

// While a point is being taken, a change goes into both sets, because it is not known on which
// side of the freeze it fell. Counting it twice costs extra reading; leaving it out of either
// would lose it. Called with m_ held.
void interval_book::merge(const agent::change_set &cs)
{
	for (auto &[name, st] : devices_) {
		const agent::extent_set &took = cs.of(st.id);
		st.iv.written.insert(took);
		if (st.collecting)
			st.next.insert(took);
	}
}

// The next interval of a point being taken breaks only once the gather that ended its own ran.
void interval_book::break_all()
{
	for (auto &[name, st] : devices_) {
		st.iv.intact = false;
		if (st.collecting && st.ended)
			st.next_intact = false;
	}
}

// Takes the pending changes and adds them to each device's interval. gather_m_ keeps gathers one
// at a time, while m_ is released during take() so that starts and queries need not wait for it.
// The start flags and counter are therefore sampled before the take: a start that happens during
// it must not be credited to this gather.
status interval_book::gather(const take_fn &take)
{
	agent::lock_guard gg(gather_m_);
	bool window, returned;
	uint64_t seq;
	{
		agent::lock_guard g(m_);
		window = new_record_start_;
		returned = start_returned_;
		seq = starts_;
	}
	auto cs = take();
	if (!cs.ok()) {
		// What the failed take held is lost: every interval may miss a change.
		agent::lock_guard g(m_);
		break_all();
		return cs.err();
	}
	bool broken = !cs->tracking;
	std::optional<agent::change_set> second;
	// A newly started record makes one take report lost tracking without a change having been
	// missed. Inside that window a second take decides, and the changes of both are kept. Outside
	// it the first report stands.
	if (broken && window) {
		auto again = take();
		if (!again.ok()) {
			agent::lock_guard g(m_);
			merge(*cs);
			break_all();
			return again.err();
		}
		broken = !again->tracking;
		second = std::move(*again);
	}
	agent::lock_guard g(m_);
	merge(*cs);
	if (second)
		merge(*second);
	if (broken)
		break_all();
	// This comes after break_all() on purpose: the gather that ends the old interval may break
	// that interval but not the next one. Example: after_start sets end_seq to 5; a gather that
	// sampled 4 may have run before the start and ends nothing, one that sampled 5 does.
	for (auto &[name, st] : devices_)
		if (st.collecting && !st.ended && st.end_seq <= seq)
			st.ended = true;
	// This gather's take began after the start returned: the record's one report is behind.
	if (window && returned) {
		new_record_start_ = false;
		start_returned_ = false;
	}
	return {};
}

// Called before the record or snapshot is started, so that a gather running alongside the start
// already fills the next set and knows of the window.
void interval_book::before_start(const std::string &device, bool collect)
{
	agent::lock_guard g(m_);
	state *st = find(device);
	if (!st)
		return;
	// start_returned_ is cleared even if an earlier window is still open, so the window lasts
	// until a gather that begins after this newer start has returned.
	if (!st->has_record) {
		new_record_start_ = true;
		start_returned_ = false;
	}
	if (collect) {
		st->collecting = true;
		st->ended = false;
		// No sampled counter reaches this value before after_start() puts the real one in, so the
		// interval cannot end too early.
		st->end_seq = UINT64_MAX;
		st->next.clear();
		st->next_intact = true;
	}
}

void interval_book::after_start(const std::string &device, bool started)
{
	agent::lock_guard g(m_);
	state *st = find(device);
	if (!st)
		return;
	// Counted for failed starts too; the number only orders gathers against starts. On failure
	// collecting is dropped, and written has missed nothing because merge() fed it throughout.
	++starts_;
	if (started)
		st->has_record = true;
	else
		st->collecting = false;
	if (st->collecting)
		st->end_seq = starts_;
	if (new_record_start_)
		start_returned_ = true;
}

interval interval_book::interval_of(const std::string &device) const
{
	agent::lock_guard g(m_);
	const state *st = find(device);
	// An unknown device yields an interval that is not intact and has no starting point, so
	// decide() cannot choose an incremental from it.
	if (!st)
		return interval{{}, false, std::nullopt};
	return st->iv;
}

// The point is stored, so the changes collected since its start become the whole of the current
// interval. What was written before is in the point and is dropped. Until this call the old
// interval stays complete, which is why a failed backup needs only abandoned().
void interval_book::committed(const std::string &device, const point_link &at)
{
	agent::lock_guard g(m_);
	state *st = find(device);
	if (!st)
		return;
	st->iv.written = std::move(st->next);
	st->iv.intact = st->next_intact;
	st->iv.since = at;
	st->iv.restart_note.clear();
	st->next.clear();
	st->collecting = false;
}

void interval_book::abandoned(const std::string &device)
{
	agent::lock_guard g(m_);
	state *st = find(device);
	if (!st)
		return;
	st->collecting = false;
	st->next.clear();
}

bool interval_book::has_record(const std::string &device) const
{
	agent::lock_guard g(m_);
	const state *st = find(device);
	return st && st->has_record;
}

void interval_book::resume(const std::string &device, const interval &saved)
{
	agent::lock_guard g(m_);
	state *st = find(device);
	if (!st)
		return;
	// Added to what was gathered since the restart rather than replacing it, and intact only if
	// both parts are: one broken half spoils the union.
	st->iv.written.insert(saved.written);
	st->iv.intact = st->iv.intact && saved.intact;
	st->iv.since = saved.since;
	st->iv.restart_note = saved.restart_note;
}

void interval_book::note_discarded(const std::string &device, const std::string &why)
{
	agent::lock_guard g(m_);
	if (state *st = find(device))
		st->iv.restart_note = why;
}

// Two lowercase hex digits per byte, high half first: 0x3f gives "3f", and the 16 byte id gives 32
// characters.
std::string repo_identity(const repository &r)
{
	static const char hex[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : r.config().id) {
		s += hex[b >> 4];
		s += hex[b & 15];
	}
	return s;
}

// ------------------------------------------------------------------------ the decision

result<decision> decide(const device_facts &dev, const std::optional<point_index> &last, const interval &iv,
			const std::string &repo, const std::string &who)
{
	// The checks run from the one that rules out most to the one that rules out least: no usable
	// last point, then no usable records, then an incremental. The first that applies supplies the
	// reason.
	decision d;
	const std::string &n = dev.name;
	if (!last) {
		d.reason = "first backup of " + n + " in this repository";
		return d;
	}
	const std::string &id = last->id;
	if (last->device_bytes != dev.bytes) {
		d.reason = "the last point of " + n + " (" + id + ") is of another size";
		return d;
	}
	// Whatever keeps the records from being used, the last point's chunks still tell which of
	// the device's chunks need storing.
	auto compared = [&](const std::string &why) {
		d.kind = point_kind::compared;
		d.parent = id;
		d.reason = "content-compared with point " + id + ": " + why;
		return d;
	};
	// The note has two uses: this one text says that saved records were taken over, any other says
	// why they were discarded. Only the latter is reported as a discard.
	const bool continued = iv.restart_note == continued_reason;
	if (!iv.since) {
		std::string why = "no change records of " + n + " are kept since point " + id + " (it was not taken by " + who + ")";
		if (!iv.restart_note.empty() && !continued)
			why += "; the saved change records were discarded: " + iv.restart_note;
		return compared(why);
	}
	if (iv.since->repo != repo || iv.since->point != id)
		return compared("the change records of " + n + " kept since its last backup belong to point " +
				iv.since->point + (iv.since->repo != repo ? " of another repository" : "") + ", not to point " +
				id + ", the last of this repository");
	if (!iv.intact) {
		// Set before the call because compared() fills in and returns the same d, so the verdict
		// goes out with it.
		d.verdict = "broken";
		return compared("change tracking of " + n + " was broken since point " + id + ": a change may have been lost");
	}
	std::vector<agent::extent> ex = iv.written.extents();
	auto planned = agent::plan_ranges(ex, dev.bytes, dev.block_size ? dev.block_size : 4096);
	if (!planned)
		return planned.err();
	d.kind = point_kind::incremental;
	d.parent = id;
	d.verdict = "intact";
	d.tracking = true;
	d.extents = iv.written.size();
	// The extents are counted in 512 byte sectors: a total of 8 is 4096 bytes.
	d.changed_bytes = iv.written.total() * 512;
	for (auto &b : *planned)
		d.ranges.push_back(range{b.offset, b.length});
	d.reason = (continued ? std::string(continued_reason) + ": " : std::string()) + "change tracking of " + n +
		   " intact since point " + id + ": " + std::to_string(d.extents) + " extents, " +
		   std::to_string(d.changed_bytes) + " bytes written";
	return d;
}

// ------------------------------------------------------------------------ the snapshot reader

namespace {

uint64_t monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

} // namespace

result<std::unique_ptr<snapshot_reader>> snapshot_reader::open(const std::string &node, const job_callbacks &cb)
{
	// Held by the unique_ptr from the start, so each early return closes and unmaps through the
	// destructor whatever was already acquired.
	std::unique_ptr<snapshot_reader> r(new snapshot_reader());
	r->cb_ = cb;
	r->fd_ = sys_open(node.c_str(), O_RDONLY);
	if (r->fd_ < 0)
		return system_error("open " + node, errno);
	// The machine's reads land in memory of the calling process.
	r->buf_ = sys_mmap(nullptr, r->buf_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (r->buf_ == MAP_FAILED) {
		// The destructor unmaps any non-null buffer, and MAP_FAILED is not null.
		r->buf_ = nullptr;
		return system_error("reading " + node, ENOMEM, "no memory for the copy buffer");
	}
	return r;
}

snapshot_reader::~snapshot_reader()
{
	if (buf_)
		sys_munmap(buf_, buf_bytes_);
	if (fd_ >= 0)
		sys_close(fd_);
}

void snapshot_reader::report(bool final)
{
	if (!cb_.progress)
		return;
	const uint64_t now = monotonic_ns();
	// At most one report per 200 ms unless it is the final one. The monotonic clock keeps a change
	// of the wall time from stalling or flooding the reports.
	if (!final && now - last_note_ns_ < 200000000ull)
		return;
	last_note_ns_ = now;
	// The total is raised to the bytes read when the estimate was too low, so progress never
	// passes 100 percent.
	cb_.progress(read_, expected_ > read_ ? expected_ : read_);
}

void snapshot_reader::finish() { report(true); }

// Returns 0 or a negative errno. Cancellation is polled before each buffer-sized piece and also
// remembered in cancelled_, since callers further up may see only some failed read.
int snapshot_reader::read(uint64_t off, void *to, size_t len)
{
	char *p = static_cast<char *>(to);
	while (len) {
		if (cb_.cancelled && cb_.cancelled()) {
			cancelled_ = true;
			return -ECANCELED;
		}
		report(false);
		const size_t n = len < buf_bytes_ ? len : buf_bytes_;
		ssize_t got = sys_pread(fd_, buf_, n, (loff_t)off);
		if (got < 0)
			return -errno;
		// A short read, the end of the device included, is an error: the caller asked for bytes
		// that must exist.
		if ((size_t)got != n)
			return -EIO;
		memcpy(p, buf_, n);
		p += n;
		off += n;
		len -= n;
		read_ += n;
	}
	return 0;
}

read_fn snapshot_reader::fn()
{
	// The function holds a bare pointer to this reader, which must outlive every request it is
	// given to.
	return [this](uint64_t off, void *buf, size_t len) { return read(off, buf, len); };
}

// ------------------------------------------------------------------------ writing the point

result<point_outcome> write_point(repository &r, const point_job &j)
{
	snapshot_reader &rd = *j.reader;
	point_outcome out;
	point_request req;
	req.device = j.dev.name;
	req.device_bytes = j.dev.bytes;
	req.block_size = j.dev.block_size ? j.dev.block_size : 4096;
	req.time_ns = j.time_ns;
	req.tracking = j.d.tracking;
	req.reason = j.d.reason;
	req.kind = j.d.kind;
	req.parent = j.d.parent;
	req.group = j.group;
	req.read = rd.fn();
	if (j.d.kind == point_kind::incremental) {
		out.copied = "changed ranges";
		req.ranges = j.d.ranges;
		// Whole chunks are read where a range touches one.
		const uint64_t cb = r.config().chunk_bytes;
		uint64_t expected = 0, last_chunk = UINT64_MAX;
		// Neighbouring ranges can share a chunk, which is counted once as long as the ranges
		// ascend. With 4 MiB chunks, ranges at 3 MiB of 2 MiB and at 6 MiB of 1 MiB touch chunks 0
		// and 1, then 1 again: 8 MiB expected. The device's last chunk counts only up to its end.
		for (const range &x : j.d.ranges)
			for (uint64_t c = x.offset / cb; c * cb < x.offset + x.length; c++)
				if (c != last_chunk) {
					expected += std::min<uint64_t>(cb, j.dev.bytes - c * cb);
					last_chunk = c;
				}
		rd.expect(expected);
	} else {
		rd.expect(j.dev.bytes);
		// Only the blocks the snapshot's own bitmaps mark in use; the rest of the device is
		// named as zeros. Whatever keeps the bitmaps from being trusted means the whole device.
		auto used = ext4_used_ranges(rd.fn(), j.dev.bytes);
		if (used.ok()) {
			out.copied = "used blocks";
			uint64_t n = 0;
			for (const range &u : *used)
				n += u.length;
			out.used_bytes = n;
			// The bitmap reads are already in the reader's count, so they are added to the total
			// as well.
			rd.expect(rd.bytes_read() + n);
			// Checked before the fallback: a cancelled read also makes the bitmaps fail, and would
			// otherwise start a copy of the whole device.
			req.ranges = std::move(*used);
		} else if (rd.cancelled()) {
			return system_error("backup of " + j.dev.name, ECANCELED, "cancelled");
		} else {
			out.copied = "whole device (" + (used.err().detail.empty() ? used.err().message() : used.err().detail) + ")";
			req.whole = true;
			// The look for a superblock read what the whole copy reads again: the point's
			// figure is the copy's, never more than the device.
			rd.reset_count();
		}
	}
	auto p = r.take(req);
	if (!p.ok()) {
		// The reader's flag decides, so a cancelled job reports ECANCELED whatever error the
		// repository made of the failed read.
		if (rd.cancelled())
			return system_error("backup of " + j.dev.name, ECANCELED, "cancelled");
		return p.err();
	}
	rd.finish();
	out.point = std::move(*p);
	out.bytes_read = rd.bytes_read();
	return out;
}

} // namespace backup
