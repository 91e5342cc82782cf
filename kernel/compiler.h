// Fields that the kernel reads and writes with single, untorn pointer-sized accesses
// and no lock (READ_ONCE/WRITE_ONCE). In this layer they are relaxed atomics, so that
// a concurrent store and load are well defined and race detectors see them as intended.
#pragma once

#include <atomic>

template <typename T>
struct once_field {
	std::atomic<T> v{};

	once_field() = default;
	once_field(T x) : v(x) {}
	once_field(const once_field &o) : v(o.v.load(std::memory_order_acquire)) {}
	once_field &operator=(const once_field &o)
	{
		v.store(o.v.load(std::memory_order_acquire), std::memory_order_release);
		return *this;
	}
	once_field &operator=(T x)
	{
		v.store(x, std::memory_order_release);
		return *this;
	}
	operator T() const { return v.load(std::memory_order_acquire); }
	T operator->() const { return v.load(std::memory_order_acquire); }
};

// One untorn store or load of a plain field that another context may change at the same time
// (the kernel's WRITE_ONCE/READ_ONCE): a relaxed atomic access to the object where it lies.
template <typename T>
static inline void WRITE_ONCE(T &x, T v)
{
	std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}
template <typename T>
static inline T READ_ONCE(T &x)
{
	return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}
