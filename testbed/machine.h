// The simulated machine with the driver loaded: what the tests, the benchmarks and tavctl start
// from. The machine itself (scheduler, memory, block layer) is there from the program's start;
// booting it here means loading the module, and optionally making the control device's node and
// naming the submit function for intercepted disks that have none of their own.
//
// Every function here may sleep and is for process context (a test's, bench's or tool's main
// task).
#pragma once

#include "kernel/bio.h"

namespace testbed {

inline constexpr const char *control_node_path = "/dev/tavctl";

struct boot_options {
	// Make the character node /dev/tavctl of the control device (removed again at shutdown).
	bool control_node = false;
	// What the driver passes the bios of an intercepted disk without a submit function of its
	// own on to (default_request_fn), as an agent hands it in; reset at shutdown. Null: none.
	blk_qc_t (*default_request)(struct bio *) = nullptr;
	// The module's load arguments ("name=value ..."); null: every parameter at its default.
	const char *module_args = nullptr;
};

// The module loaded for as long as the object lives (or until shutdown).
class machine {
public:
	machine() = default;
	~machine() { shutdown(); }
	machine(const machine &) = delete;
	machine &operator=(const machine &) = delete;

	// Loads the module: 0, the module init's result, or -errno of a failed mknod (the module is
	// unloaded again then).
	int boot(const boot_options &opt = {});
	// Removes the node and the default submit function and unloads the module if it is still
	// live (a test may have unloaded it itself): 0, or the unload's error. Safe to repeat.
	int shutdown();
	bool booted() const { return booted_; }

private:
	bool booted_ = false;
	bool node_ = false;
	bool request_fn_ = false;
};

} // namespace testbed
