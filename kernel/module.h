// Modules: a reference count that keeps a module loaded while its operation tables are in use.
//
// Context: try_module_get and module_put are safe in every context.
#pragma once

#include "kernel/atomic.h"

struct module {
	const char *name;
	atomic_t refcnt;
	bool live; // between a successful init and the start of removal
};

// false when mod is being removed (or not loaded); true with a reference taken. Null-safe (true).
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);
