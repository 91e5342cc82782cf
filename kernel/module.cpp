#include "kernel/module.h"

// try_module_get raises the count before it looks at live; module_try_stop clears live before it
// looks at the count. With both sequentially consistent, at least one of the two sees the
// other, so a stop can never succeed while a get that it did not see goes on to use the module.

bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	atomic_inc(&mod->refcnt);
	if (likely(mod->live.load()))
		return true;
	atomic_dec(&mod->refcnt);
	return false;
}

void module_put(struct module *mod)
{
	if (mod)
		atomic_dec(&mod->refcnt);
}

int module_refcount(struct module *mod) { return mod ? atomic_read(&mod->refcnt) : 0; }

bool module_is_live(struct module *mod) { return mod && mod->live.load(); }

void module_set_live(struct module *mod) { mod->live.store(true); }

bool module_try_stop(struct module *mod)
{
	mod->live.store(false);
	if (atomic_read(&mod->refcnt) == 0)
		return true;
	mod->live.store(true);
	return false;
}
