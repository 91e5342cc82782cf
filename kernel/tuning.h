// The platform's spin and park budgets: how long each of its own waits looks for its condition
// on a processor before it parks the thread in the host (a futex, a condition variable, a host
// sleep). Not a kernel interface.
//
// Why the platform spins at all: on these machines a host sleep and its wake-up cost tens of
// microseconds, far more than most waits they would cover (a lock handed over within a
// microsecond, a simulated disk answering within a few). A look that finds its condition saves
// both sides that cost; a look that does not wastes its budget once per wait. The budgets below
// are sized to the waits they stand for; change them together with the benchmarks that show
// why.
#pragma once

#include <chrono>

// A timed look (kernel/spin_wait.h): busily (pausing between looks) for the first busy part,
// then yielding the processor between looks for the rest of total. Yielding gives whatever the
// waiter waits for a processor when runnable threads outnumber processors.
struct spin_budget {
	std::chrono::nanoseconds total;
	std::chrono::nanoseconds busy;
};

namespace tuning {

using namespace std::chrono_literals;

// The ordinary busy part of a timed look: a few hundred looks, the time a hand-over on another
// processor takes when that processor is running.
inline constexpr std::chrono::nanoseconds SPIN_BUSY = 2us;

// A lock word (spin locks, and the guards of the sleeping primitives' own fields): pauses before
// the waiter parks on the word. Holders keep these locks for well under a microsecond.
inline constexpr int LOCK_WORD_SPINS = 256;

// A semaphore or mutex with nobody queued on it: rounds of SEM_SPIN_PAUSES pauses, the count
// looked at after each, before the task queues. A holder usually lets go within a microsecond
// or two.
inline constexpr int SEM_SPIN_ROUNDS = 64;
inline constexpr int SEM_SPIN_PAUSES = 32;

// The first SEM_AWAKE_WAITERS tasks queued on a semaphore stay awake, each for up to
// SEM_QUEUED_LOOK at a time, looking for their turn. Holders let go within microseconds, and a
// hand-over to a sleeping waiter costs a host wake-up that is far longer: with only the first
// waiter awake, everyone queued behind it would wait out one wake-up per hand-over (a convoy).
// A few awake keep the next ones ready while the one before them holds the semaphore.
inline constexpr int SEM_AWAKE_WAITERS = 4;
inline constexpr spin_budget SEM_QUEUED_LOOK = {100us, SPIN_BUSY};

// A semaphore's first waiter that has waited this long is handed the next count directly
// instead of competing for it with tasks that arrive meanwhile.
inline constexpr std::chrono::nanoseconds SEM_HANDOFF_AFTER = 100ms;

// A task about to sleep in schedule_timeout looks for its wake-up this long first (never longer
// than its timeout): most sleeps on the I/O paths end within microseconds (a completion thread
// answering, the IO thread handing back a block).
inline constexpr spin_budget SLEEP_LOOK = {20us, SPIN_BUSY};

// A task waiting for the layer's own synchronous bios (io_waiter_wait) looks this long before it
// sleeps: simulated devices complete within microseconds.
inline constexpr spin_budget IO_WAIT_LOOK = {20us, SPIN_BUSY};

// A task that calls schedule() while running (a poll: nothing to sleep for) and has bios of its
// own in flight on a device with completion threads: it looks this long for one of them to
// complete, then parks for at most RUNNING_YIELD_PARK until one does. A poll on the I/O paths
// waits for a completion (a write held until its copy has been read); one that waits for
// something else still polls again within the park's bound.
inline constexpr spin_budget RUNNING_YIELD_LOOK = {5us, SPIN_BUSY};
inline constexpr std::chrono::nanoseconds RUNNING_YIELD_PARK = 200us;

// A simulated disk's completion thread, after its queue ran empty, looks for more work this
// long before it sleeps, which saves a wake-up per bio under a steady stream. Busy throughout:
// the thread stands for a device, which yields to nobody, and the submitter it would yield to
// is the one about to give it work.
inline constexpr spin_budget DISK_IDLE_LOOK = {30us, 30us};

} // namespace tuning
