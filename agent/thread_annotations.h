// Lock annotations that clang's -Wthread-safety checks, and a mutex it understands. Under other
// compilers the macros expand to nothing and agent::mutex is a plain std::mutex inside.
//
// Use agent::mutex with agent::lock_guard for a mutex that guards members (GUARDED_BY), and say
// the order of the mutexes where they are declared (ACQUIRED_BEFORE is checked only with
// -Wthread-safety-beta, so the comment is the rule). A mutex a condition variable waits on stays
// a std::mutex: its waits are not annotated.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TAV_TSA(x) __attribute__((x))
#else
#define TAV_TSA(x)
#endif

#define CAPABILITY(x) TAV_TSA(capability(x))
#define SCOPED_CAPABILITY TAV_TSA(scoped_lockable)
#define GUARDED_BY(x) TAV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TAV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAV_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAV_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAV_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAV_TSA(no_thread_safety_analysis)

namespace agent {

class CAPABILITY("mutex") mutex {
public:
	void lock() ACQUIRE() { m_.lock(); }
	void unlock() RELEASE() { m_.unlock(); }
	bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
	std::mutex m_;
};

class SCOPED_CAPABILITY lock_guard {
public:
	explicit lock_guard(mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
	~lock_guard() RELEASE() { m_.unlock(); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;

private:
	mutex &m_;
};

} // namespace agent
