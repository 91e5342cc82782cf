// Modules: a reference count that keeps a module loaded while its operation tables are in use.
//
// A module is live between a successful init and the start of its removal. References are
// refused while it is not live, so once removal has begun (refcount seen at 0, live cleared)
// no new open can reach its operation tables. Loading and unloading are machine/'s business
// (machine/modules.h).
//
// Context: try_module_get, module_put, module_refcount and module_is_live are safe in every
// context and never sleep.
#pragma once

#include <atomic>

#include "kernel/atomic.h"

struct module {
	const char *name;
	atomic_t refcnt;
	std::atomic<bool> live; // between a successful init and the start of removal
};

// false when mod is being removed (or not loaded); true with a reference taken. Null-safe (true).
bool try_module_get(struct module *mod);
// Drops a reference taken by try_module_get. Null-safe.
void module_put(struct module *mod);
// References held now (0 for null).
int module_refcount(struct module *mod);
bool module_is_live(struct module *mod);
// For the loader: marks mod live, or begins its removal. Removal succeeds (true, mod no longer
// live) only when no reference is held; otherwise mod stays live and false is returned.
void module_set_live(struct module *mod);
bool module_try_stop(struct module *mod);
