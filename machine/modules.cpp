#include <mutex>

#include "kernel/context.h"
#include "kernel/module.h"
#include "kernel/moduleparam.h"
#include "kernel/types.h"
#include "machine/modules.h"

namespace {
// Loads and unloads one at a time, so that a module's init and exit never overlap.
std::mutex g_module_lock;
} // namespace

int machine_insmod(struct module *mod, int (*init)(void), const char *args)
{
	might_sleep();
	std::lock_guard<std::mutex> g(g_module_lock);
	if (module_is_live(mod))
		return -EEXIST;
	module_params_reset(mod);
	int rc = module_parse_args(mod, args);
	if (rc)
		return rc;
	rc = init ? init() : 0;
	if (rc == 0)
		module_set_live(mod);
	return rc;
}

int machine_rmmod(struct module *mod, void (*exit)(void))
{
	might_sleep();
	std::lock_guard<std::mutex> g(g_module_lock);
	if (!module_is_live(mod))
		return -ENOENT;
	if (!exit)
		return -EBUSY;
	if (!module_try_stop(mod))
		return -EBUSY;
	exit();
	return 0;
}
