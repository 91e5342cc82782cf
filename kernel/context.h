// Execution-context accounting: interrupt context, spin locks held, interrupts disabled, and
// the loud check that anything that may sleep is not called where sleeping is forbidden.
//
// Every simulated task is a real thread, so these counts are per thread. Disk completion
// threads run their completions between irq_enter() and irq_exit().
#pragma once

#include "kernel/types.h"

void irq_enter(void);
void irq_exit(void);
bool in_interrupt(void);
bool in_irq(void);
bool irqs_disabled(void);
// True in interrupt context, with a spin lock held or with local interrupts disabled.
bool in_atomic(void);

// Held spin locks and disabled-interrupt sections of the calling thread (internal to the layer's
// spin locks, exposed so that the layer's own primitives can keep the count).
void __preempt_count_add(int n);
void __irq_disable_count_add(int n);
int preempt_count(void);

// Trips when called in atomic context: logs "BUG: sleeping function called from invalid
// context at <where>" with the context counts, counts the violation, and aborts the process
// unless a test turned aborting off. Every primitive that may sleep calls it first.
void __might_sleep(const char *where);
#define might_sleep() __might_sleep(__func__)

// Tests: turn aborting on a violation off or on, and read how many violations occurred.
void sleep_check_set_fatal(bool fatal);
unsigned long sleep_check_violations(void);

// The host priority of a thread that runs tasks (the layer's own, not a kernel interface): the
// host thread tid runs at nice in the host's fair class. Lowering nice needs privilege; without
// it the thread keeps its priority. 0, or the host's refusal as a negative error.
int host_thread_priority(int tid, int nice);
// Makes the calling host thread one that stands for a device's interrupts (a disk's completion
// thread): host_thread_priority at nice -20, so that tasks at nice 0 spinning on every processor
// cannot keep it from running, as no task keeps an interrupt from being taken. Not a real-time
// class: a real-time thread that spins would take its processor from the very task it waits for.
int irq_thread_priority(void);

// Scoped interrupt context, for tests and for the layer's completion threads.
struct irq_context_scope {
	irq_context_scope() { irq_enter(); }
	~irq_context_scope() { irq_exit(); }
	irq_context_scope(const irq_context_scope &) = delete;
	irq_context_scope &operator=(const irq_context_scope &) = delete;
};
