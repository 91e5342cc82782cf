/*
 * Decides, call by call, whether an instrumented operation should fail or be delayed, according to
 * rules armed at run time. should_fail first checks for a pause, then for an empty rule set, and
 * only then takes the mutex to match the call against the rules. The rules and their counts live
 * in one shared state under that mutex, while calls made with nothing armed go to separate atomic
 * slots. The query functions read these counts back by rule or by kind.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/fault.h"

namespace {
struct armed_rule {
	fault_rule rule;
	unsigned long seen = 0;
	unsigned long fired = 0;
	std::string first_site;
};

struct fault_state {
	std::mutex m;
	std::map<int, armed_rule> rules;
	// Ids are not reused, even after fault_reset, so a stale id finds no rule.
	int next_id = 1;
	unsigned long calls[FAULT_KIND_COUNT] = {};
	unsigned long fired[FAULT_KIND_COUNT] = {};
	unsigned long delayed = 0;
	// Mirrors rules.size(): stored under m whenever the map changes, read without it in
	// should_fail.
	std::atomic<int> armed_count{0};
	std::atomic<int> paused{0};
};

// Calls that found nothing armed are counted in per-thread slots: one shared counter would be
// written by every allocation on every thread.
constexpr int CALL_SLOTS = 64;
// The alignment keeps two slots from sharing a 64-byte cache line.
struct alignas(64) call_slot {
	std::atomic<unsigned long> n[FAULT_KIND_COUNT] = {};
};
call_slot g_fast_calls[CALL_SLOTS];
std::atomic<unsigned int> g_next_slot{0};

call_slot &my_slot()
{
	// Slots go round robin to threads on first use. The 65th thread shares slot 0 with the first,
	// so the counters must be atomic.
	thread_local call_slot *slot = &g_fast_calls[g_next_slot.fetch_add(1, std::memory_order_relaxed) % CALL_SLOTS];
	return *slot;
}

fault_state &fs()
{
	// Never deleted, so threads still running during process exit can use it.
	static fault_state *s = new fault_state();
	return *s;
}

bool matches(const fault_rule &r, enum fault_kind kind, const char *site, gfp_t gfp, const char *cache, int op)
{
	if (r.kind != kind)
		return false;
	// A negative op accepts every operation.
	if (r.op >= 0 && r.op != op)
		return false;
	// One common bit with gfp_any is enough, whereas a single bit of gfp_none rules the call out.
	if (r.gfp_any && !(gfp & r.gfp_any))
		return false;
	if (r.gfp_none && (gfp & r.gfp_none))
		return false;
	if (!r.cache.empty() && (!cache || r.cache != cache))
		return false;
	// The site matches as a substring, unlike the cache name, which must be equal.
	if (!r.site.empty() && (!site || !strstr(site, r.site.c_str())))
		return false;
	return true;
}

int default_error(enum fault_kind kind)
{
	switch (kind) {
	case FAULT_ALLOC:
		return -ENOMEM;
	case FAULT_USER_COPY:
		return -EFAULT;
	case FAULT_DEVICE_OPEN:
		return -ENXIO;
	case FAULT_FREEZE:
		return -EBUSY;
	case FAULT_FGET:
		return -EBADF;
	default:
		return -EIO;
	}
}
} // namespace

int fault_arm(const struct fault_rule &rule)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	int id = s.next_id++;
	s.rules[id].rule = rule;
	s.armed_count.store((int)s.rules.size());
	return id;
}

void fault_disarm(int id)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	s.rules.erase(id);
	s.armed_count.store((int)s.rules.size());
}

// Leaves paused alone: a pause in force outlasts the reset.
void fault_reset(void)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	s.rules.clear();
	s.armed_count.store(0);
	s.delayed = 0;
	for (int k = 0; k < FAULT_KIND_COUNT; k++) {
		s.calls[k] = 0;
		s.fired[k] = 0;
		for (call_slot &c : g_fast_calls)
			c.n[k].store(0, std::memory_order_relaxed);
	}
}

// Disarming drops the rule's counts, so read them first; an unknown id gives 0.
unsigned long fault_fired_rule(int id)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	auto it = s.rules.find(id);
	return it == s.rules.end() ? 0 : it->second.fired;
}

unsigned long fault_seen_rule(int id)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	auto it = s.rules.find(id);
	return it == s.rules.end() ? 0 : it->second.seen;
}

unsigned long fault_fired(enum fault_kind kind)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	return s.fired[kind];
}

unsigned long fault_fired_total(void)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	unsigned long n = 0;
	for (unsigned long f : s.fired)
		n += f;
	return n;
}

unsigned long fault_delayed(void)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	return s.delayed;
}

unsigned long fault_calls(enum fault_kind kind)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	// An unpaused call is counted either here or in a slot, depending on whether a rule was armed,
	// so the total needs both.
	unsigned long n = s.calls[kind];
	for (const call_slot &c : g_fast_calls)
		n += c.n[kind].load(std::memory_order_relaxed);
	return n;
}

std::string fault_fired_site(int id)
{
	fault_state &s = fs();
	std::lock_guard<std::mutex> g(s.m);
	auto it = s.rules.find(id);
	return it == s.rules.end() ? std::string() : it->second.first_site;
}

// Pauses nest and hold for all threads; calls made meanwhile are not counted at all.
void fault_pause(void) { fs().paused.fetch_add(1); }

void fault_resume(void) { fs().paused.fetch_sub(1); }

int should_fail(enum fault_kind kind, const char *site, gfp_t gfp, const char *cache, int op)
{
	fault_state &s = fs();
	if (s.paused.load(std::memory_order_acquire) > 0)
		return 0;
	// The common case, nothing armed, stays off the lock.
	if (s.armed_count.load(std::memory_order_acquire) == 0) {
		my_slot().n[kind].fetch_add(1, std::memory_order_relaxed);
		return 0;
	}
	int err = 0;
	unsigned int delay_us = 0;
	{
		std::lock_guard<std::mutex> g(s.m);
		s.calls[kind]++;
		bool decided = false;
		// The map iterates by ascending id, so among rules due on the same call the one armed
		// first wins.
		for (auto &[id, a] : s.rules) {
			if (!matches(a.rule, kind, site, gfp, cache, op))
				continue;
			a.seen++;
			// With nth 3, the third matching call fires; a persistent rule also fires on the
			// fourth and later ones. A one-shot rule whose turn falls on a call already decided
			// has passed it and does not fire later.
			bool fire = a.seen == a.rule.nth || (a.rule.persistent && a.seen > a.rule.nth);
			if (!fire || decided)
				continue;
			// The first rule that fires decides; the others still count the call.
			decided = true;
			if (!a.fired++)
				a.first_site = site ? site : "";
			if (a.rule.delay_us) {
				// A delay leaves err at 0, so the call is slowed but succeeds, and it adds to
				// delayed rather than to the kind's fired count.
				s.delayed++;
				delay_us = a.rule.delay_us;
			} else {
				s.fired[kind]++;
				err = a.rule.error ? a.rule.error : default_error(kind);
			}
		}
	}
	// Outside the lock: other threads' fault points go on meanwhile.
	if (delay_us)
		std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
	return err;
}
