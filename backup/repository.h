// A chunk-store repository of backup points. Every point is an index: the ordered names of the
// device's fixed-size chunks. Chunks are named by their content (SHA-256 of the plaintext, or
// HMAC-SHA256 under the repository's naming key when encrypted), stored once however many
// points, devices or machines name them, zstd-compressed and, when encrypted, sealed with
// AES-256-GCM. The chunk of zeros is never stored. Any point restores by itself. Retention
// (forget) removes indexes, prune removes the chunks no index names. docs/store.md has the
// objects byte for byte and the rules that keep a prune from removing a chunk a backup running
// at the same time has just named.
//
// A repository object may be used from one thread at a time; several objects (in one process or
// many) may use one store at once. Callbacks (read, progress, cancelled) are called only from
// the thread that called the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/crypto.h"
#include "backup/format.h"
#include "backup/result.h"
#include "backup/retention.h"
#include "backup/store.h"

namespace backup {

// A byte range of a device.
struct range {
	uint64_t offset = 0, length = 0;
};

// Fills buf with exactly len bytes of the device at offset: 0, or -errno.
using read_fn = std::function<int(uint64_t offset, void *buf, size_t len)>;

struct job_callbacks {
	// Bytes of the device (or of the repository's chunks) done so far of total.
	std::function<void(uint64_t done, uint64_t total)> progress;
	// Asked between chunks; true stops the job with an error of errno ECANCELED.
	std::function<bool()> cancelled;
};

struct repo_options {
	const key *master = nullptr; // needed exactly when the repository is encrypted
	// Workers for hashing, compression, sealing, storing and restore; 0: one per CPU, up to 16. A store that
	// serves several calls at once (concurrency() above 1) gets that many more, so that its
	// requests stay in flight while the others work.
	unsigned threads = 0;
	int zstd_level = 1;
	bool wait_for_lock = true;   // stores with locks: wait for a prune (or a backup) to finish
	// The lockless rules (docs/store.md): a chunk is removed only after it was seen unreferenced
	// grace apart; margin covers clock differences between writers and the time a prune's sweep
	// may take; an in-progress marker older than expiry is a dead backup's.
	uint64_t grace_ns = 24ull * 3600 * 1000000000;
	uint64_t margin_ns = 10ull * 60 * 1000000000;
	uint64_t marker_expiry_ns = 7ull * 24 * 3600 * 1000000000;
	// CLOCK_REALTIME in ns and a wait until a time of that clock; tests pass a fake clock.
	std::function<uint64_t()> now_ns;
	std::function<void(uint64_t until_ns)> sleep_until;
};

struct create_options {
	uint32_t chunk_bytes = 4u << 20;
	bool encrypted = false; // with repo_options::master
};

// What a backup gives to take a point.
struct point_request {
	std::string device;
	uint64_t device_bytes = 0;
	uint32_t block_size = 4096;
	uint64_t time_ns = 0; // of the freeze; the point's id begins with it
	bool tracking = true;
	std::string reason;
	point_kind kind = point_kind::full;
	// incremental and compared: the point taken against (same device, size and chunk size). An
	// incremental's chunks the ranges do not touch keep its digests; a compared point only
	// compares with them and stores what differs.
	std::string parent;
	// full and compared: the ranges in use (the rest of the device reads as zeros and is not
	// read), or every byte when whole; incremental: the changed ranges. Any order, may overlap;
	// none may pass the device's end.
	bool whole = false;
	std::vector<range> ranges;
	group_mark group; // the group backup the point is of, if any
	read_fn read;
	job_callbacks cb;
};

struct damaged_index {
	std::string name, why;
};

struct point_listing {
	std::vector<point_index> points; // by freeze time, then id
	std::vector<damaged_index> damaged;
};

struct verify_options {
	bool quick = false; // only that every chunk named exists
	std::string point;  // one point's id; empty: all
	job_callbacks cb;
};

struct point_damage {
	std::string id, device;
	uint64_t time_ns = 0;
	std::vector<std::string> problems; // "chunk 3 (offset 12582912) is missing", "index: ..."
};

struct verify_report {
	size_t points = 0, chunks = 0;   // checked
	std::vector<point_damage> damaged; // only points with a problem; the others are restorable
	bool ok() const { return damaged.empty(); }
};

struct forget_result {
	std::vector<retention_decision> decisions; // kept and removed, see retention.h
	std::vector<damaged_index> damaged;        // left alone
};

struct prune_report {
	uint64_t referenced = 0, removed = 0, removed_bytes = 0;
	uint64_t marked = 0;    // lockless: newly marked as candidates
	uint64_t postponed = 0; // lockless: candidates left for a later prune
};

// A fresh point id for a freeze at time_ns (also names a group backup).
std::string new_point_id(uint64_t time_ns);

class repository {
public:
	static result<std::unique_ptr<repository>> create(std::shared_ptr<object_store> s, const create_options &c,
							   const repo_options &o);
	// Errors: "no repository at ..." (ENOENT), "repository ... is encrypted: its key is needed",
	// "wrong key for repository ...", "repository ... is not encrypted: no key is used".
	static result<std::unique_ptr<repository>> open(std::shared_ptr<object_store> s, const repo_options &o);
	~repository();

	const repo_config &config() const { return cfg_; }
	object_store &store() { return *store_; }

	result<point_listing> points();
	result<point_index> load(const std::string &id);
	// The newest point of the device that opens, or none.
	result<std::optional<point_index>> latest(const std::string &device);

	// Takes a point: the chunks to read are read on the calling thread in device order, hashed,
	// compressed, sealed and stored by the workers (at most 2 x threads + 2 chunks in memory, see
	// docs/store.md); the index is stored after every chunk it names. A failure or a cancel leaves no index (chunks
	// already stored are removed by a later prune).
	result<point_index> take(const point_request &r);
	// Removes one point's index (its chunks go with a later prune): a group backup that failed
	// after some of its points were stored takes them back.
	status remove_point(const std::string &id);

	// Writes the point's bytes into fd at their offsets, chunks fetched and checked by the
	// workers (2 x threads chunks in memory). A regular file is truncated to the device size first and zero chunks stay holes;
	// anything else (a block device) gets zeros written. The fd is the caller's: it has applied
	// its refusal rules to the path.
	status restore(const point_index &p, int fd, const job_callbacks &cb);
	// Restores into a temporary file ".NAME.tmp-XXXXXX" next to out, renamed to out once every
	// chunk checked, after refuse(out) (the tool's rules for output paths) returned success.
	status restore_file(const point_index &p, const std::string &out,
			    const std::function<status(const std::string &out)> &refuse, const job_callbacks &cb);

	result<verify_report> verify(const verify_options &o);
	// Removes (unless dry_run) the indexes of device (empty: every device) the policy does not keep.
	result<forget_result> forget(const retention_policy &p, const std::string &device, bool dry_run);
	// Removes the chunks no index names (docs/store.md: exclusive lock, or mark and sweep).
	// Refuses while an index is damaged: what it names is not known.
	result<prune_report> prune();

	// The content name of plain, and the object name of a chunk.
	digest name_of(std::span<const uint8_t> plain) const;
	static std::string chunk_object(const digest &d);
	static std::string index_object(const std::string &id) { return "points/" + id; }

private:
	repository() = default;
	uint64_t now() const;
	unsigned threads() const;
	// framed: object_header_bytes of room, then the chunk (see encode_object_into); scratch is the
	// worker's buffer for objects built apart from it.
	status store_chunk(std::span<uint8_t> framed, const digest &d, uint64_t *stored, struct take_state *ts,
			   std::vector<uint8_t> &scratch);
	// A worker's buffers, kept from chunk to chunk: the object as stored and the opened content.
	struct fetch_buffers {
		fetch_buffers();  // from the process's cache of chunk buffers
		~fetch_buffers(); // back to it
		std::vector<uint8_t> object, plain;
	};
	// The chunk's content, checked (docs/store.md), in b or pointing into it.
	result<std::span<const uint8_t>> fetch_chunk(const digest &d, uint64_t length, fetch_buffers &b);
	result<prune_report> prune_locked();
	result<prune_report> prune_lockless();

	std::shared_ptr<object_store> store_;
	repo_config cfg_;
	repo_options o_;
	std::optional<repo_keys> keys_;
};

} // namespace backup
