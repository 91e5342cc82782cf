// Short waits inside the platform's own primitives. On these machines a host sleep and wake-up
// costs far more than most of the waits it would cover (a completion thread answering, a lock
// handed over), so a waiter first looks for its condition for a while. Not a kernel interface.
// Like every host header, include it before the kernel headers.
#pragma once

#include <sched.h>

#include <chrono>

// One pause of a busy-wait loop; leaves the core to a sibling thread.
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

// Looks for done() for up to budget: busily for the first two microseconds, then yielding
// between looks, so that whatever done() waits for gets a processor when processors are short.
// True as soon as done() is true; false once the budget is spent.
template <class Done> bool spin_wait(Done done, std::chrono::nanoseconds budget)
{
	using clock = std::chrono::steady_clock;
	const auto start = clock::now();
	const auto until = start + budget, busy_until = start + std::chrono::microseconds(2);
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
