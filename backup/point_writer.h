// The point writer: how a backup of a live device becomes a point of a repository, for every
// program that takes one (the service, the in-run backup of the command-line tool).
//
//   interval_book  what the change records said of each device since its last point: the
//                  sectors written and whether the interval is intact (no delivery said a change
//                  may have been lost), with the point the interval starts at.
//   decide()       full, content-compared or incremental: the first point of a device in a
//                  repository is full (and so is one after a change of its size); one whose
//                  interval broke or does not start at the repository's last point of the
//                  device is content-compared with that point (the reason says which);
//                  otherwise an incremental of the changed ranges.
//   snapshot_reader the snapshot device read through the machine's system calls, counting what
//                  it read, with the caller's progress and cancel callbacks.
//   write_point()  the decision carried out: an incremental reads the chunks the ranges touch,
//                  a full or content-compared point of an ext4 reads only its used blocks
//                  (backup/ext4used.h) and names the zero chunk for the rest, any other reads
//                  every byte; a content-compared one stores only chunks its parent lacks.
//
// The order of one backup, with a change drainer running the whole time:
//
//   book.gather(take)           records of writes before the start: this point stores them
//   book.before_start(dev, true)
//   start the session
//   book.after_start(dev, ok)   (a failed start: nothing more)
//   book.gather(take)           every write before the freeze is in now; judges the interval
//   d = decide(..., book.interval_of(dev), ...)
//   write_point(repo, d, reader)
//   book.committed(dev, where, id) or book.abandoned(dev)
//
// Starts of sessions (of any device, also those not backed up) are serialised by the caller and
// announced with before_start()/after_start(): the book must know which start made a device's
// change-tracking record (see gather()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/drainer.h"
#include "agent/extent_set.h"
#include "backup/repository.h"
#include "backup/result.h"
#include "agent/thread_annotations.h"

namespace backup {

// ------------------------------------------------------------------------ interval bookkeeping

struct tracked_device {
	std::string name;     // as the points name it ("sda1")
	agent::device_id id;  // as the change records name it
};

// Where an interval begins: a point of a repository (repo_identity() of it).
struct point_link {
	std::string repo, point;
	bool operator==(const point_link &) const = default;
};

// The interval of one device as it stands.
struct interval {
	agent::extent_set written; // sectors written since (and possibly just before) its start
	bool intact = true;        // no delivery said a change may have been lost
	std::optional<point_link> since; // the point it begins at; none: not kept by this book
	// Set by a start of the service until the device's next point: continued_reason when the
	// records were taken back from the last clean stop, else why the saved ones were discarded.
	std::string restart_note;
};

// What one checkpoint of the drainer and the take after it returned.
using take_fn = std::function<result<agent::change_set>()>;

// The change records of every device since its last point. Thread-safe. The driver's verdict of
// a delivery is one bit for every device, so a break of one device breaks every interval, with
// one exception (see gather()).
class interval_book {
public:
	explicit interval_book(std::vector<tracked_device> devices);

	// Takes what take() returns into every device's interval, and into the next interval of a
	// device whose point is being taken. A delivery that says a change may have been lost breaks
	// every interval, except when the only start since the gather before it is one that made a
	// device's change-tracking record: such a record reports its lack of history once, on the
	// first delivery after that start. Then a second take decides: a real break keeps reporting
	// (the driver stops recording a broken device until its next start, and no other start ran),
	// so a second delivery that says intact clears the first. Gathers run one at a time.
	status gather(const take_fn &take);

	// Around every start of a session of device, with the gather of a backup's order before it.
	// collect: a point of device is being taken; what later gathers take also begins its next
	// interval, as records taken after the start may be of writes after the freeze.
	void before_start(const std::string &device, bool collect);
	void after_start(const std::string &device, bool started);

	interval interval_of(const std::string &device) const;
	// The point was stored: the next interval begins at it, with what was taken since the start
	// (and broken when a delivery since then said so).
	void committed(const std::string &device, const point_link &at);
	// No point was stored: the interval goes on from its old start.
	void abandoned(const std::string &device);

	// The devices whose change-tracking record a start has made.
	bool has_record(const std::string &device) const;

	// At the start of a run, before anything can write the device: its interval as the last
	// clean stop saved it (its records, verdict, point and restart_note), merged with what
	// gathers took so far.
	void resume(const std::string &device, const interval &saved);
	// At the start of a run: why the device's saved records were not taken back.
	void note_discarded(const std::string &device, const std::string &why);

private:
	struct state {
		agent::device_id id;
		interval iv;
		bool has_record = false;
		// Taking a point: what gathers took since just before its start begins the next
		// interval. The first delivery after the start speaks for the time before it, so a
		// break breaks the next interval only when a gather that began after the one that
		// ended this interval reports it (a real break is reported again and again until the
		// device's next start, so none is lost).
		bool collecting = false;
		bool ended = false;             // the gather that ends the interval has run
		uint64_t end_seq = UINT64_MAX;  // a gather that began at or after this start sequence ends it
		agent::extent_set next;
		bool next_intact = true;
	};
	state *find(const std::string &device) REQUIRES(m_);
	const state *find(const std::string &device) const REQUIRES(m_);
	void merge(const agent::change_set &cs) REQUIRES(m_);
	void break_all() REQUIRES(m_);

	// Lock order: gather_m_ before m_.
	agent::mutex gather_m_; // one gather at a time, so takes are merged in the order taken
	mutable agent::mutex m_;
	std::map<std::string, state> devices_ GUARDED_BY(m_);
	// A start that makes a device's record is under way or has not yet been followed by a gather
	// that began after it returned.
	bool new_record_start_ GUARDED_BY(m_) = false;
	bool start_returned_ GUARDED_BY(m_) = false;
	uint64_t starts_ GUARDED_BY(m_) = 0; // starts returned so far
};

// The identity of a repository that links an interval to it: its random id in hex.
std::string repo_identity(const repository &r);

// ------------------------------------------------------------------------ the decision

struct device_facts {
	std::string name;
	uint64_t bytes = 0;
	uint32_t block_size = 4096; // of the filesystem the session snapshots
};

struct decision {
	point_kind kind = point_kind::full;
	std::string parent;   // incremental: the point taken against
	std::string reason;   // why this kind, as stored and printed
	// "no history" (nothing to build on: a first point, or a full after a restart), "broken"
	// (the interval this book kept broke) or "intact".
	std::string verdict = "no history";
	bool tracking = false; // the verdict of the interval the point closes, as the index keeps it
	std::vector<range> ranges; // incremental: the changed byte ranges, block-aligned
	uint64_t changed_bytes = 0; // incremental: the sectors the records name, in bytes
	size_t extents = 0;
};

// last: the repository's newest point of the device; repo: repo_identity() of the repository;
// who: how the reason names the program that keeps the interval ("this run of the service").
result<decision> decide(const device_facts &dev, const std::optional<point_index> &last, const interval &iv,
			const std::string &repo, const std::string &who);

// ------------------------------------------------------------------------ the snapshot reader

// A device node read with the machine's system calls, from the thread of a task that may open
// it (for a snapshot device: the task that started its session or a descendant).
class snapshot_reader {
public:
	// cb.progress gets the bytes read so far and the bytes expected in all (expect()); it is
	// called at most every 200 ms while reading, and once by finish(). cb.cancelled is asked
	// before every piece: true makes the read fail with ECANCELED.
	static result<std::unique_ptr<snapshot_reader>> open(const std::string &node, const job_callbacks &cb);
	~snapshot_reader();
	snapshot_reader(const snapshot_reader &) = delete;
	snapshot_reader &operator=(const snapshot_reader &) = delete;

	// Reads exactly len bytes at offset: 0 or -errno.
	int read(uint64_t offset, void *buf, size_t len);
	read_fn fn();
	uint64_t bytes_read() const { return read_; }
	// Forgets what was read so far (a look at the superblock that a whole copy reads again).
	void reset_count() { read_ = 0; }
	void expect(uint64_t total) { expected_ = total; }
	bool cancelled() const { return cancelled_; }
	// The final progress call.
	void finish();

private:
	snapshot_reader() = default;
	void report(bool final);

	int fd_ = -1;
	void *buf_ = nullptr;
	size_t buf_bytes_ = 1 << 20;
	job_callbacks cb_;
	uint64_t read_ = 0, expected_ = 0;
	bool cancelled_ = false;
	uint64_t last_note_ns_ = 0;
};

// ------------------------------------------------------------------------ writing the point

struct point_job {
	device_facts dev;
	uint64_t time_ns = 0; // of the freeze
	decision d;
	snapshot_reader *reader = nullptr;
	group_mark group; // of a group backup
};

struct point_outcome {
	point_index point;
	std::string copied;     // "used blocks", "whole device (why)" or "changed ranges"
	uint64_t bytes_read = 0; // from the snapshot, the filesystem's metadata included
	std::optional<uint64_t> used_bytes; // a full of an ext4: the bytes of its used blocks
};

// Takes the point. A cancel (the reader's callback) fails with errno ECANCELED; no index is
// stored then, nor on any other failure.
result<point_outcome> write_point(repository &r, const point_job &j);

} // namespace backup
