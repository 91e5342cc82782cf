// Object stores: where a repository keeps its objects. A store is a flat name space of immutable
// objects; names are 1..1024 bytes of components of [A-Za-z0-9._-] (none empty, none beginning
// with '.') joined by '/'. The repository needs only what every object store can do: whole-object
// put, get, exists, list by prefix and delete, and, where the store can, locks.
//
// A put is atomic: a reader sees the old object, the new one, or none, never a part; an object
// that was put is durable when put returns. Stores that cannot lock (has_locks() false: an object
// store reached over HTTP, say) leave the repository to its lockless rules (docs/store.md).
//
// A store object may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/result.h"

namespace backup {

enum class lock_mode { shared, exclusive };

// A held lock; released when destroyed.
class store_lock {
public:
	virtual ~store_lock() = default;
};

class object_store {
public:
	virtual ~object_store() = default;
	// A short text that names the store in messages ("/srv/backup").
	virtual const std::string &where() const = 0;

	// Stores data under name, replacing an object of that name.
	virtual status put(std::string_view name, std::span<const uint8_t> data) = 0;
	// Stores data under name unless an object of that name exists: true when written, false when
	// it existed (and is left as it was).
	virtual result<bool> put_if_absent(std::string_view name, std::span<const uint8_t> data) = 0;
	// The object's bytes; an error with errno ENOENT when there is none.
	virtual result<std::vector<uint8_t>> get(std::string_view name) = 0;
	// The same bytes into buf, which the caller keeps from call to call so that reading many large
	// objects costs no fresh allocation each: the object is buf's first bytes (buf is grown when
	// too small, never shrunk). The default takes get()'s vector.
	virtual result<std::span<const uint8_t>> get_into(std::string_view name, std::vector<uint8_t> &buf);
	virtual result<bool> exists(std::string_view name) = 0;
	// The names that begin with prefix, in ascending byte order.
	virtual result<std::vector<std::string>> list(std::string_view prefix) = 0;
	// Deletes the object; no object of that name is no error.
	virtual status remove(std::string_view name) = 0;

	// Whether lock() works. Without locks the repository relies on markers and a grace period.
	virtual bool has_locks() const = 0;
	// Takes the store's one lock, shared or exclusive; without wait, an error with errno
	// EWOULDBLOCK when another holder is in the way.
	virtual result<std::unique_ptr<store_lock>> lock(lock_mode mode, bool wait) = 0;

	// How many calls the store serves well at once (1: as fast one at a time). Each call blocks
	// until it is done, so a store whose calls wait on a network asks the repository for this
	// many workers more than it runs for its CPUs; such a store bounds the calls in flight to
	// this many itself, and the others wait their turn.
	virtual unsigned concurrency() const { return 1; }
};

bool valid_object_name(std::string_view name);

struct local_store_options {
	bool create = false; // make the directory (and its parents) when missing
	bool sync = true;    // fsync objects and directories: off only for tests on scratch space
	bool locks = true;   // offer flock locks; off, the store behaves as a store without locks
};

// A directory of the local filesystem: an object is a file at its name below the directory
// (files of mode 0600), written as ".tmp-*" in the target's directory and renamed into place
// (put_if_absent links instead, which refuses an existing name). The lock is flock on the file
// "lock" in the directory. Temporary files are never listed.
result<std::shared_ptr<object_store>> open_local_store(const std::string &dir, const local_store_options &o);

} // namespace backup
