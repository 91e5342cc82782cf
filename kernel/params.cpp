// Module parameters.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "kernel/context.h"
#include "kernel/module.h"
#include "kernel/moduleparam.h"
#include "kernel/printk.h"

namespace {

// Constant-initialised, so that definitions that register before main find them ready.
std::mutex g_params_lock;
// Head of one list shared by the parameters of every module, newest registration first. The nodes
// are the kernel_param objects themselves, linked through next, so registering allocates nothing.
// Guarded by g_params_lock.
struct kernel_param *g_params = nullptr;

template <typename T> int set_signed(const char *val, void *arg)
{
	// The empty string needs its own test: strtoll returns 0 for it and leaves end at the
	// terminator, which would pass as a valid 0.
	if (!val || !*val)
		return -EINVAL;
	char *end = nullptr;
	// strtoll reports overflow through errno and never clears it, so a stale value would reject
	// good input.
	errno = 0;
	// Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
	long long v = strtoll(val, &end, 0);
	// A nonzero *end means trailing text, as in "12k". For int, "3000000000" parses as a long long
	// but exceeds 2147483647, so it is refused rather than cut down.
	if (errno || *end || v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())
		return -EINVAL;
	*(T *)arg = (T)v;
	return 0;
}

template <typename T> int set_unsigned(const char *val, void *arg)
{
	// strtoull accepts a leading minus and wraps: "-1" would become the largest unsigned long and
	// pass the range check below.
	if (!val || !*val || *val == '-')
		return -EINVAL;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(val, &end, 0);
	if (errno || *end || v > (unsigned long long)std::numeric_limits<T>::max())
		return -EINVAL;
	*(T *)arg = (T)v;
	return 0;
}

int set_bool(const char *val, void *arg)
{
	// A bare name means true, as on the kernel's command line.
	if (!val) {
		*(bool *)arg = true;
		return 0;
	}
	static const struct {
		const char *text;
		bool v;
	} words[] = {{"1", true}, {"y", true}, {"Y", true}, {"0", false}, {"n", false}, {"N", false}};
	for (const auto &w : words) {
		if (strcmp(val, w.text) == 0) {
			*(bool *)arg = w.v;
			return 0;
		}
	}
	return -EINVAL;
}

// The getters return what snprintf returns: the length of the whole text, which is len or more
// when buf was too small.
int get_int(char *buf, size_t len, const void *arg) { return snprintf(buf, len, "%d", *(const int *)arg); }
int get_uint(char *buf, size_t len, const void *arg) { return snprintf(buf, len, "%u", *(const unsigned int *)arg); }
int get_long(char *buf, size_t len, const void *arg) { return snprintf(buf, len, "%ld", *(const long *)arg); }
int get_ulong(char *buf, size_t len, const void *arg)
{
	return snprintf(buf, len, "%lu", *(const unsigned long *)arg);
}
int get_bool(char *buf, size_t len, const void *arg) { return snprintf(buf, len, "%c", *(const bool *)arg ? 'Y' : 'N'); }

// REQUIRES: g_params_lock.
struct kernel_param *__find(struct module *mod, const char *name, size_t name_len)
{
	// The length is compared first, so "deb" does not match a parameter "debug". Modules are told
	// apart by pointer, not by name.
	for (struct kernel_param *kp = g_params; kp; kp = kp->next)
		if (kp->mod == mod && strlen(kp->name) == name_len && strncmp(kp->name, name, name_len) == 0)
			return kp;
	return nullptr;
}

size_t param_size(const struct kernel_param *kp)
{
	// The address of the ops table serves as the type tag. A table not listed here is taken as
	// long-sized, so a new type of another size needs its own branch, and must fit the 8 bytes of
	// initial and of the buffer in __set.
	if (kp->ops == &param_ops_bool)
		return sizeof(bool);
	if (kp->ops == &param_ops_int || kp->ops == &param_ops_uint)
		return sizeof(int);
	return sizeof(long);
}

// REQUIRES: g_params_lock. Stores the value at tmp into the variable.
void __store(struct kernel_param *kp, const unsigned char *tmp)
{
	switch (param_size(kp)) {
	case sizeof(bool):
		__atomic_store(static_cast<bool *>(kp->arg), reinterpret_cast<const bool *>(tmp), __ATOMIC_SEQ_CST);
		break;
	case sizeof(int):
		__atomic_store(static_cast<int *>(kp->arg), reinterpret_cast<const int *>(tmp), __ATOMIC_SEQ_CST);
		break;
	default:
		__atomic_store(static_cast<long *>(kp->arg), reinterpret_cast<const long *>(tmp), __ATOMIC_SEQ_CST);
		break;
	}
}

// The variable is read by the module without a lock: writes go through an atomic reference of
// the variable's own size, so that a reader sees the old value or the new one.
int __set(struct kernel_param *kp, const char *val)
{
	// Parsing goes into a copy, so a value that fails leaves the variable untouched and the
	// setter's plain write never reaches memory the module is reading.
	alignas(8) unsigned char tmp[8] = {};
	memcpy(tmp, kp->arg, param_size(kp));
	int ret = kp->ops->set(val, tmp);
	if (ret)
		return ret;
	__store(kp, tmp);
	return 0;
}

} // namespace

const struct kernel_param_ops param_ops_int = {set_signed<int>, get_int};
const struct kernel_param_ops param_ops_uint = {set_unsigned<unsigned int>, get_uint};
const struct kernel_param_ops param_ops_long = {set_signed<long>, get_long};
const struct kernel_param_ops param_ops_ulong = {set_unsigned<unsigned long>, get_ulong};
const struct kernel_param_ops param_ops_bool = {set_bool, get_bool};

int __register_module_param(struct kernel_param *kp)
{
	std::lock_guard<std::mutex> g(g_params_lock);
	// The variable must already hold its initial value here, since module_params_reset restores
	// this snapshot.
	memcpy(kp->initial, kp->arg, param_size(kp));
	// Register each kp once: linking it again would close the list into a loop and __find might
	// never end.
	kp->next = g_params;
	g_params = kp;
	return 0;
}

void module_params_reset(struct module *mod)
{
	std::lock_guard<std::mutex> g(g_params_lock);
	for (struct kernel_param *kp = g_params; kp; kp = kp->next)
		if (kp->mod == mod)
			__store(kp, kp->initial);
}

int module_param_set(struct module *mod, const char *name, const char *val)
{
	might_sleep();
	std::lock_guard<std::mutex> g(g_params_lock);
	struct kernel_param *kp = __find(mod, name, strlen(name));
	if (!kp)
		return -ENOENT;
	// Any one write bit is enough: 0644 & 0222 is 0200 and passes, 0444 & 0222 is 0 and gives
	// -EPERM.
	if (!(kp->perm & 0222))
		return -EPERM;
	return __set(kp, val);
}

int module_param_get(struct module *mod, const char *name, char *buf, size_t len)
{
	might_sleep();
	std::lock_guard<std::mutex> g(g_params_lock);
	struct kernel_param *kp = __find(mod, name, strlen(name));
	if (!kp)
		return -ENOENT;
	return kp->ops->get(buf, len, kp->arg);
}

int module_parse_args(struct module *mod, const char *args)
{
	might_sleep();
	const char *modname = mod && mod->name ? mod->name : "?";
	const char *p = args ? args : "";
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\n')
			p++;
		if (!*p)
			return 0;
		const char *start = p;
		while (*p && *p != ' ' && *p != '\t' && *p != '\n')
			p++;
		std::string arg(start, (size_t)(p - start));
		// Only the first '=' splits: "a=b=c" is name "a" with value "b=c". Without one, substr(0,
		// npos) makes the whole word the name.
		size_t eq = arg.find('=');
		std::string name = arg.substr(0, eq);
		std::string val = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
		// Taken anew for each argument and dropped at the end of each pass, so another thread's
		// module_param_set may fall between two arguments.
		std::lock_guard<std::mutex> g(g_params_lock);
		struct kernel_param *kp = __find(mod, name.c_str(), name.size());
		if (!kp) {
			printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname, name.c_str());
			continue;
		}
		// A bare "name" passes null, which only the bool setter accepts; "name=" passes an empty
		// string, which all the setters reject.
		if (__set(kp, eq == std::string::npos ? nullptr : val.c_str())) {
			printk(KERN_ERR "%s: '%s' invalid for parameter '%s'\n", modname, val.c_str(), name.c_str());
			return -EINVAL;
		}
	}
}
