// The machine with the driver loaded.
#include "testbed/machine.h"

#include <sys/stat.h>

#include <cerrno>

#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/tavdriver.h"
#include "machine/modules.h"
#include "machine/syscalls.h"

namespace testbed {

int machine::boot(const boot_options &opt)
{
	int ret = machine_insmod(&tav_module, tav_init, opt.module_args);
	if (ret)
		return ret;
	// Set before sys_mknod, because shutdown returns early while booted_ is false and could not
	// unload the module after a failure.
	booted_ = true;
	if (opt.control_node) {
		if (sys_mknod(control_node_path, S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 0)) != 0) {
			// Saved before shutdown, whose own calls may change errno.
			ret = -errno;
			shutdown();
			return ret;
		}
		node_ = true;
	}
	if (opt.default_request) {
		default_request_fn = opt.default_request;
		request_fn_ = true;
	}
	return 0;
}

int machine::shutdown()
{
	if (!booted_)
		return 0;
	booted_ = false;
	if (node_)
		sys_unlink(control_node_path);
	node_ = false;
	int ret = 0;
	if (tav_module.live)
		ret = machine_rmmod(&tav_module, tav_exit);
	// Reset only after the unload, so tav_exit still runs with default_request_fn in place.
	if (request_fn_)
		default_request_fn = nullptr;
	request_fn_ = false;
	return ret;
}

} // namespace testbed
