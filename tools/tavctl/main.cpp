// tavctl: the command-line front end of the simulated machine and its driver.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/cow.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "machine/modules.h"
#include "machine/syscalls.h"

namespace {

// Boots the driver in the simulated machine, asks it for its version through the control device
// and prints the answer and the kernel log. Returns the process exit code.
int run_version_check(bool show_log)
{
	int rc = machine_insmod(&tav_module, tav_init);
	if (rc) {
		fprintf(stderr, "tavctl: loading the driver failed (%d)\n", rc);
		return 2;
	}
	if (sys_mknod("/dev/tavctl", S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 0)) && errno != EEXIST) {
		fprintf(stderr, "tavctl: mknod /dev/tavctl: %s\n", strerror(errno));
		return 2;
	}
	int fd = sys_open("/dev/tavctl", O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "tavctl: open /dev/tavctl: %s\n", strerror(errno));
		return 2;
	}
	void *mem = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	auto *vi = static_cast<version_info *>(mem);
	int status = 0;
	if (mem == MAP_FAILED || sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)vi) != 0) {
		fprintf(stderr, "tavctl: IOCTL_GET_VERSION: %s\n", strerror(errno));
		status = 1;
	} else {
		printf("driver version: %llu.%llu.%llu build %llu\n", (unsigned long long)vi->major,
		       (unsigned long long)vi->minor, (unsigned long long)vi->maint, (unsigned long long)vi->build);
	}
	sys_close(fd);
	if (machine_rmmod(&tav_module, tav_exit) != 0) {
		fprintf(stderr, "tavctl: unloading the driver failed\n");
		status = 1;
	}
	if (show_log) {
		printf("\nkernel log:\n%s", dmesg_text().c_str());
	}
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"tavctl - snapshots and change tracking with the tav driver in a simulated machine"};
	app.require_subcommand(1);

	bool quiet = false;
	auto *demo = app.add_subcommand("demo", "Boot the machine, load the driver and query it through /dev/tavctl");
	demo->add_flag("-q,--quiet", quiet, "Do not print the kernel log");
	auto *version = app.add_subcommand("version", "Print the version the driver answers");

	CLI11_PARSE(app, argc, argv);
	if (*demo)
		return run_version_check(!quiet);
	if (*version)
		return run_version_check(false);
	return 0;
}
