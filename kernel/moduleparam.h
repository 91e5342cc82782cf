// Module parameters: named values of a module that are set when it is loaded ("name=value" on
// the load command line) and, when their permissions allow writing, changed while it is loaded
// (as a write to the parameter's file under /sys/module/<module>/parameters does).
//
// module_param(name, type, perm) makes the variable `name` of the module THIS_MODULE names a
// parameter of that name; type is one of int, uint, long, ulong, bool. The variable keeps its
// initial value until a load argument or a write sets it. The module reads it where it needs it
// (READ_ONCE), so a change while loaded takes effect at its next use.
//
// Context: definitions register themselves before main runs. module_param_set, module_param_get
// and module_parse_args may sleep (process context).
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct module;

struct kernel_param_ops {
	// 0, or -EINVAL when val does not parse or does not fit.
	int (*set)(const char *val, void *arg);
	// Writes the value as text into buf (len bytes, terminated); the text's length.
	int (*get)(char *buf, size_t len, const void *arg);
};

struct kernel_param {
	struct module *mod;
	const char *name;
	const struct kernel_param_ops *ops;
	unsigned short perm; // the file's mode: without a write bit, only a load argument sets it
	void *arg;           // the variable
	struct kernel_param *next;
	// The variable's value when it registered (its initial value): a new load starts from it.
	alignas(8) unsigned char initial[8];
};

extern const struct kernel_param_ops param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong,
	param_ops_bool;

// Adds kp to the parameters of kp->mod. Used by module_param.
int __register_module_param(struct kernel_param *kp);

#define module_param_named(name, value, type, perm)                                                            \
	static struct kernel_param __param_##name = {THIS_MODULE, #name, &param_ops_##type, (perm), &(value),   \
						     nullptr, {}};                                              \
	[[maybe_unused]] static const int __param_reg_##name = __register_module_param(&__param_##name)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
// The description modinfo shows; here only kept beside the definition.
#define MODULE_PARM_DESC(name, text) [[maybe_unused]] static const char __param_desc_##name[] = #name ":" text

// Sets parameter name of mod from text, as a write to its parameter file: -ENOENT when mod has
// no such parameter, -EPERM when its permissions allow no writing, -EINVAL when val does not
// parse; 0 when set.
int module_param_set(struct module *mod, const char *name, const char *val);
// The parameter's value as text into buf (len bytes): its length, or -ENOENT.
int module_param_get(struct module *mod, const char *name, char *buf, size_t len);
// Puts every parameter of mod back to its initial value, as a fresh load of the module has it.
void module_params_reset(struct module *mod);
// Applies load arguments "name=value name2=value2" (blank-separated; a bare name sets a bool
// parameter to true) to mod's parameters, whatever their permissions. An argument that names no
// parameter of mod is logged ("<module>: unknown parameter '<name>' ignored") and skipped; a
// value that does not parse fails the load: logged ("<module>: '<value>' invalid for parameter
// '<name>'") and -EINVAL. Arguments before the failing one stay set.
int module_parse_args(struct module *mod, const char *args);
