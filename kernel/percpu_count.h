// A count that many threads change and few read, as the kernel keeps its per-CPU counters: each
// thread adds to a slot of its own, on its own cache line, and a read sums the slots. A read is
// exact whenever nothing changes the count meanwhile (a leak check at the end, a teardown after
// the last user); while it changes, a read is some value the count passed through or near it.
// A shared atomic instead makes every change take a cache line from another processor. All-zero
// bytes are a valid count of 0. The slots are cache-line aligned: a count lives in static storage
// or in an object made with new, never inside memory from kmalloc (16-byte aligned).
#pragma once

#include <atomic>

namespace percpu_detail {
constexpr int SLOTS = 64;
unsigned int my_slot(void);
} // namespace percpu_detail

struct percpu_count {
	struct alignas(64) slot_t {
		std::atomic<long> v{0};
	};
	slot_t slot[percpu_detail::SLOTS];

	// Release: what the caller did before a change is seen by a reader that sees the change.
	void add(long d) { slot[percpu_detail::my_slot()].v.fetch_add(d, std::memory_order_release); }
	long load() const
	{
		long n = 0;
		for (const slot_t &x : slot)
			n += x.v.load(std::memory_order_acquire);
		return n;
	}
	void reset()
	{
		for (slot_t &x : slot)
			x.v.store(0, std::memory_order_relaxed);
	}
	percpu_count &operator++(int) { add(1); return *this; }
	percpu_count &operator--(int) { add(-1); return *this; }
	percpu_count &operator+=(long d) { add(d); return *this; }
	percpu_count &operator-=(long d) { add(-d); return *this; }
};
