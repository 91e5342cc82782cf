// Loading and unloading modules, as insmod and rmmod do.
//
// Both run in the calling task (its context is the module's init and exit context) and may
// sleep.
#pragma once

struct module;

// Sets the module's parameters from args ("name=value ...", kernel/moduleparam.h; null: none)
// over their initial values, then runs init; on success (0) the module is live: its operation tables can be opened.
// Returns init's result, -EEXIST when mod is already live, or -EINVAL when an argument's value
// does not parse (init is not run then).
int machine_insmod(struct module *mod, int (*init)(void), const char *args = nullptr);
// Unloads a live module: -ENOENT when it is not live, -EBUSY while any reference is held (an
// open file whose operations it owns, say) or when it has no exit function. Otherwise it stops
// being live (new references are refused from then on), exit runs, and 0 is returned.
int machine_rmmod(struct module *mod, void (*exit)(void));
