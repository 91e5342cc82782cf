// Short waits inside the platform's own primitives: a waiter looks for its condition for a while
// before it parks in the host (the budgets and why they exist: kernel/tuning.h). Not a kernel
// interface. Like every host header, include it before the kernel headers.
#pragma once

#include <sched.h>

#include <chrono>

#include "kernel/tuning.h"

// One pause of a busy-wait loop; leaves the core to a sibling thread.
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

// Looks for done() for up to budget.total: busily for the first budget.busy, then yielding
// between looks, so that whatever done() waits for gets a processor when processors are short.
// True as soon as done() is true; false once the budget is spent.
template <class Done> bool spin_wait(Done done, spin_budget budget)
{
	using clock = std::chrono::steady_clock;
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
