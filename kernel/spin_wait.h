// Short waits inside the platform's own primitives: a waiter looks for its condition for a while
// before it parks in the host (the budgets and why they exist: kernel/tuning.h). Not a kernel
// interface. Like every host header, include it before the kernel headers.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>

#include "kernel/tuning.h"

// One pause of a busy-wait loop; leaves the core to a sibling thread.
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

namespace spin_detail {

// Threads inside a spin_wait right now, over all of the platform's waits.
inline std::atomic<int> spinners{0};

// The processors this process may run on (at least 1), read once.
int usable_cpus(void);

// True while more than half of the processors are taken by threads inside a look. The parties
// they wait for (at most one each) cannot then all run, and a further look or yield only takes
// a processor from one of them: a poll that has something to park on parks instead
// (schedule_timeout in TASK_RUNNING).
static inline bool crowded(void)
{
	static const int limit = usable_cpus() / 2 > 1 ? usable_cpus() / 2 : 1;
	return spinners.load(std::memory_order_relaxed) > limit;
}

struct spinner_scope {
	spinner_scope() { spinners.fetch_add(1, std::memory_order_relaxed); }
	~spinner_scope() { spinners.fetch_sub(1, std::memory_order_relaxed); }
	spinner_scope(const spinner_scope &) = delete;
	spinner_scope &operator=(const spinner_scope &) = delete;
};

} // namespace spin_detail

// Looks for done() for up to budget.total: busily for the first budget.busy, then yielding
// between looks, so that whatever done() waits for gets a processor when processors are short.
// True as soon as done() is true; false once the budget is spent. The thread counts as a
// looking one meanwhile (spin_detail::crowded).
template <class Done> bool spin_wait(Done done, spin_budget budget)
{
	using clock = std::chrono::steady_clock;
	if (done())
		return true;
	spin_detail::spinner_scope looking;
	const auto start = clock::now();
	const auto until = start + budget.total, busy_until = start + budget.busy;
	bool busy = true;
	for (int i = 1;; i++) {
		if (done())
			return true;
		// While busy the clock is read only every so often: a look is a few nanoseconds.
		if (busy && (i & 15)) {
			cpu_relax();
			continue;
		}
		const auto now = clock::now();
		if (now >= until)
			return false;
		busy = now < busy_until;
		if (busy)
			cpu_relax();
		else
			sched_yield();
	}
}
