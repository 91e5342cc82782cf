/*
 * Keeps three nesting counts per thread and answers every context query from them. The sleep check
 * reads the same counts, logs them when sleeping is forbidden, and shares its abort switch and
 * violation total between all threads. Two helpers apart from this set a host thread's nice value.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kernel/bug.h"
#include "kernel/context.h"
#include "kernel/printk.h"

namespace {
thread_local int tl_hardirq;
thread_local int tl_preempt;
thread_local int tl_irq_disabled;
std::atomic<bool> g_sleep_fatal{true};
std::atomic<unsigned long> g_sleep_violations{0};
} // namespace

void irq_enter(void) { tl_hardirq++; }
void irq_exit(void) { tl_hardirq--; }
bool in_interrupt(void) { return tl_hardirq > 0; }
bool in_irq(void) { return tl_hardirq > 0; }
// Interrupt context counts as interrupts disabled even when tl_irq_disabled is 0.
bool irqs_disabled(void) { return tl_irq_disabled > 0 || tl_hardirq > 0; }
bool in_atomic(void) { return tl_hardirq > 0 || tl_preempt > 0 || tl_irq_disabled > 0; }
void __preempt_count_add(int n) { tl_preempt += n; }
void __irq_disable_count_add(int n) { tl_irq_disabled += n; }
int preempt_count(void) { return tl_preempt; }

int host_thread_priority(int tid, int nice)
{
	// setpriority takes 0 to mean the caller, so a missing thread id must not reach it.
	if (tid <= 0)
		return -EINVAL;
	// On Linux a thread id names that thread alone for setpriority.
	if (setpriority(PRIO_PROCESS, (id_t)tid, nice) != 0)
		return -errno;
	return 0;
}

int irq_thread_priority(void) { return host_thread_priority((int)gettid(), -20); }

void sleep_check_set_fatal(bool fatal) { g_sleep_fatal = fatal; }
unsigned long sleep_check_violations(void) { return g_sleep_violations.load(); }

void __might_sleep(const char *where)
{
	if (!in_atomic())
		return;
	// Counted before the possible abort; with aborting off, the call returns and the caller goes
	// on.
	g_sleep_violations++;
	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s\n", where);
	printk(KERN_ERR "in_interrupt(): %d, irqs_disabled(): %d, spin locks held: %d\n", in_interrupt(),
	       irqs_disabled(), tl_preempt);
	if (g_sleep_fatal)
		BUG();
}
