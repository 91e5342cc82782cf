// Memory of the calling process for what the agent hands to the driver: request records,
// change-record arrays, the lent IO-thread buffer and copy buffers. The driver reaches it only
// through its user-copy routines, so it is memory the process mapped (anonymous, read-write),
// as a real agent's would be, and copies into it run at memory speed.
//
// A mapping belongs to the address space of the process whose task made it: only tasks of that
// process (its threads) may hand it to the driver. Calls may sleep; process context only.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "agent/error.h"

namespace agent {

class user_mapping {
public:
	user_mapping() = default;
	// Zero-filled, bytes rounded up to whole pages (bytes 0 maps one page).
	static result<user_mapping> map(size_t bytes);
	user_mapping(user_mapping &&o) noexcept;
	user_mapping &operator=(user_mapping &&o) noexcept;
	user_mapping(const user_mapping &) = delete;
	user_mapping &operator=(const user_mapping &) = delete;
	~user_mapping();

	void *data() const { return p_; }
	size_t size() const { return len_; }
	unsigned long addr() const { return (unsigned long)p_; }
	std::span<unsigned char> bytes() const { return {(unsigned char *)p_, len_}; }
	template <typename T>
	T *as(size_t offset = 0) const
	{
		return reinterpret_cast<T *>((char *)p_ + offset);
	}
	explicit operator bool() const { return p_ != nullptr; }
	// Unmaps now (also done by the destructor).
	void reset();

private:
	user_mapping(void *p, size_t len) : p_(p), len_(len) {}
	void *p_ = nullptr;
	size_t len_ = 0;
};

// One record of type T in a mapping of its own, zero-filled or copied from a value.
template <typename T>
class user_record {
public:
	static result<user_record> make(const T *init = nullptr)
	{
		auto m = user_mapping::map(sizeof(T));
		if (!m)
			return m.err();
		user_record r(std::move(*m));
		if (init)
			std::memcpy(r.get(), init, sizeof(T));
		return r;
	}
	T *get() const { return m_.as<T>(); }
	T *operator->() const { return get(); }
	T &operator*() const { return *get(); }
	unsigned long addr() const { return m_.addr(); }

private:
	explicit user_record(user_mapping m) : m_(std::move(m)) {}
	user_mapping m_;
};

} // namespace agent
