// Module load and unload, the control device and the small commands, through the system calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "machine/modules.h"
#include "machine/process.h"
#include "machine/syscalls.h"
#include "testbed/machine.h"

namespace {

// Looks up minor 0 only, so a false result says nothing of other minors under the same major.
bool chrdev_120_registered()
{
	const char *name = nullptr;
	return chrdev_lookup(MKDEV(TAV_CONTROL_MAJOR, 0), &name) != nullptr;
}

// A user buffer the simulated process mapped, as an agent's records live in its own memory.
template <typename T>
T *user_alloc()
{
	// Rounds up to whole pages: a size of 1 to 4096 bytes takes one page, and 4097 gives (4097 +
	// 4095) / 4096 = 2.
	void *p = sys_mmap(nullptr, 4096 * ((sizeof(T) + 4095) / 4096), PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// A failed mmap is reported as MAP_FAILED, which is not null, so it is turned into null for
	// the callers.
	return p == MAP_FAILED ? nullptr : static_cast<T *>(p);
}

// Boot also loads the driver, so tests start with the module live and may remove it themselves;
// shutdown has to succeed in either state.
class Control : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Taken before boot, so the counts hold nothing of the driver's. Tests that remove the
		// module compare against them to show that load and removal together left nothing.
		base = mem_stats_now();
		ASSERT_EQ(machine_.boot({.control_node = true}), 0);
	}
	void TearDown() override { EXPECT_EQ(machine_.shutdown(), 0); }
	testbed::machine machine_;
	struct mem_stats base;
};

TEST_F(Control, VersionThroughTheSystemCalls)
{
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	auto *vi = user_alloc<version_info>();
	ASSERT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)vi), 0);
	EXPECT_EQ(vi->major, 4u);
	EXPECT_EQ(vi->minor, 6u);
	EXPECT_EQ(vi->maint, 513u);
	EXPECT_EQ(vi->build, 311u);

	// An unmapped reply address is a copy failure, not a crash.
	printk_capture log;
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, 8), -1);
	EXPECT_TRUE(log.contains("tav: ERROR: Could not copy version info to user space.\n"));
	EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(Control, UnknownCodesAreRejected)
{
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	// The last three keep the version command's number and change only the size, the direction
	// bits or the type character. A driver that matched on the number alone would accept them.
	unsigned int bad[] = {
		TAV_IOW(24, sizeof(int32_t)),
		TAV_IOW(43, sizeof(int32_t)),
		TAV_IOW(32, sizeof(struct version_info)), // the version number with another size
		IOCTL_GET_VERSION & ~0x40000000u,         // no direction bits
		(IOCTL_GET_VERSION & ~0xFF00u) | ('T' << 8), // another type character
	};
	for (unsigned int code : bad) {
		// A new capture for each code, so the exact comparison below sees the lines of this call
		// alone and also fails on an extra one.
		printk_capture log;
		// Cleared first because a successful call leaves errno as it was, and a value from the
		// previous code would then pass the check.
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd, code, 0), -1) << std::hex << code;
		EXPECT_EQ(errno, EPERM) << "-1 reaches the caller as an error number";
		EXPECT_EQ(log.texts(), std::vector<std::string>{"tav: ERROR: ioctl command not found.\n"});
	}
	sys_close(fd);
}

TEST_F(Control, SmallCommands)
{
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	{
		printk_capture log;
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd, IOCTL_START_TAV, 0), -1);
		// A negative return from the driver reaches the caller as -1 with its magnitude in errno.
		// 255 has no errno name, so the number itself is compared.
		EXPECT_EQ(errno, 255);
		EXPECT_TRUE(log.contains("tav: ERROR: The tavimo or qel-agent making this snapshot request is out of "
					 "date. Please update to the latest version.\n"));
	}
	EXPECT_EQ(sys_ioctl(fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 1);
	{
		printk_capture log;
		// A positive return passes through as the call's result, so a caller that tests only for
		// -1 takes this failure for success.
		EXPECT_EQ(sys_ioctl(fd, IOCTL_RUN_IO_THREAD, 16), 1) << "an unreadable argument is a positive 1";
		EXPECT_TRUE(log.contains("tav: ERROR: Could not get session ID from user space.\n"));
	}

	// The device's other operations do nothing and never fail.
	char buf[16];
	// Zero is success without data: none of the 16 bytes moves in either direction.
	EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(sys_poll(fd, POLLIN | POLLOUT), 0);
	// Only the mapping itself is checked; its memory is not touched before it is unmapped.
	void *m = sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
	EXPECT_NE(m, MAP_FAILED);
	if (m != MAP_FAILED)
		sys_munmap(m, 4096);
	sys_close(fd);
}

TEST_F(Control, EveryMinorReachesTheSameDevice)
{
	// 0 and 255 are the two ends of the region's 256 minors, with 1 and 77 taken from between
	// them.
	for (unsigned int minor : {0u, 1u, 77u, 255u}) {
		std::string path = "/dev/tavctl" + std::to_string(minor) + "x";
		ASSERT_EQ(sys_mknod(path.c_str(), S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, minor)), 0);
		int fd = sys_open(path.c_str(), O_RDWR);
		ASSERT_GE(fd, 0) << minor;
		// The count rises on open and returns to 0 on close, so a 1 here also shows that the
		// previous pass left no handle behind.
		EXPECT_EQ(atomic_read(&users), 1);
		auto *vi = user_alloc<version_info>();
		EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)vi), 0);
		EXPECT_EQ(vi->build, 311u);
		sys_close(fd);
		EXPECT_EQ(atomic_read(&users), 0);
		sys_unlink(path.c_str());
	}
	// Minor 256 is outside the region.
	ASSERT_EQ(sys_mknod("/dev/tavctl256", S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 256)), 0);
	EXPECT_EQ(sys_open("/dev/tavctl256", O_RDWR), -1);
	sys_unlink("/dev/tavctl256");
}

TEST_F(Control, OpenHandleKeepsTheModuleLoaded)
{
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	// The refused removal must change nothing: the region is still registered afterwards, and the
	// same call succeeds once the handle is closed.
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), -EBUSY);
	EXPECT_TRUE(chrdev_120_registered());
	sys_close(fd);
	printk_capture log;
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
	EXPECT_TRUE(log.contains("tav: INFO: driver unloaded.\n"));
	EXPECT_FALSE(chrdev_120_registered());
	struct mem_stats after = mem_stats_now();
	EXPECT_EQ(after.kmalloc_objects, base.kmalloc_objects);
	EXPECT_EQ(after.caches, base.caches);
}

TEST_F(Control, ThirtyTwoBitProcessesCannotIssueCommands)
{
	process_options opts;
	opts.compat_32bit = true;
	// The child reports through its exit status: 1 if the open failed, 2 for an unexpected ioctl
	// result, 0 if the command was refused with ENOTTY. That differs from the EPERM the driver
	// gives for unknown codes.
	sim_task t = spawn_process([] {
		int fd = sys_open("/dev/tavctl", O_RDWR);
		if (fd < 0)
			return 1;
		auto *vi = user_alloc<version_info>();
		errno = 0;
		int r = sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)vi);
		// Saved before the close, which may set errno itself.
		int e = errno;
		sys_close(fd);
		return r == -1 && e == ENOTTY ? 0 : 2;
	}, opts);
	EXPECT_EQ(t.wait(), 0);
}

// Teardown runs once through the ioctl and again through module exit. The second run has to cope
// with a hash and an extent-node cache that are already gone, and still release the record cache
// that the first one left.
TEST_F(Control, UnloadRunsTwiceReleasingNothingTwice)
{
	int fd = sys_open("/dev/tavctl", O_RDWR);
	ASSERT_GE(fd, 0);
	printk_capture log;
	EXPECT_EQ(sys_ioctl(fd, IOCTL_UNLOAD, 0), 0);
	EXPECT_EQ(atomic_read(&shutdown_requested), 1);
	EXPECT_EQ(mem_caches_named("zu_extent_node"), 0);
	EXPECT_EQ(sb_hash, nullptr);
	EXPECT_EQ(mem_caches_named("qel_record_cache"), 1) << "the record cache lives until removal";
	// Still answering after the unload.
	auto *vi = user_alloc<version_info>();
	EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)vi), 0);
	sys_close(fd);
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
	// One line from the ioctl and one from the exit; the capture was opened before both.
	EXPECT_EQ(log.count("tav: INFO: tav driver has been shutdown.\n"), 2u);
	EXPECT_EQ(mem_caches_named("qel_record_cache"), 0);
	struct mem_stats after = mem_stats_now();
	EXPECT_EQ(after.kmalloc_objects, base.kmalloc_objects);
	EXPECT_EQ(after.cache_objects, base.cache_objects);
	EXPECT_EQ(after.caches, base.caches);
}

// Each load step fails in turn; nothing may stay registered or allocated.
TEST(ControlLoad, FailureAtEachStepLeavesNothingBehind)
{
	static const struct file_operations squatter = {};
	// Lines must match in content and order. The take_major case fails because of an occupied
	// minor instead of an injected fault, so its rule names a cache that does not exist and is not
	// expected to fire.
	struct {
		const char *what;
		fault_rule rule;
		bool take_major;
		std::vector<std::string> lines;
	} cases[] = {
		{"extent-node cache", {.kind = FAULT_ALLOC, .cache = "zu_extent_node"}, false,
		 {"tav: ERROR: Failed to create extent_node slab!\n", "tav: ERROR: Failed to initialize spbm slabs!\n"}},
		{"submit_bio hash", {.kind = FAULT_ALLOC, .site = "init_sb_hash"}, false,
		 {"tav: ERROR: Failed to allocate submit_bio hash, size: 16.\n",
		  "tav: ERROR: Could not initialize submit_bio hash!\n", "tav: ERROR: failed to initialize tav driver\n"}},
		{"record cache", {.kind = FAULT_ALLOC, .cache = "qel_record_cache"}, false,
		 {"tav: ERROR: Could not create qel record cache.\n"}},
		{"character device", {.kind = FAULT_ALLOC, .cache = "no such cache"}, true,
		 {"tav: ERROR: could not register char device\n", "tav: ERROR: failed to initialize tav driver\n"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.take_major) {
			// One taken minor inside 0 to 255 is enough to make the driver's registration of the
			// whole range fail.
			ASSERT_EQ(__register_chrdev(TAV_CONTROL_MAJOR, 7, 1, "squatter", &squatter), 0);
		}
		// Counted after the squatter registers and compared before it is removed, so anything its
		// registration allocates is in both counts.
		struct mem_stats before = mem_stats_now();
		fault_reset();
		int id = fault_arm(c.rule);
		printk_capture log;
		EXPECT_EQ(machine_insmod(&tav_module, tav_init), -1);
		// Keeps only messages that begin with the driver's prefix, so lines from other parts of
		// the machine do not upset the comparison.
		std::vector<std::string> errors;
		for (auto &r : log.records())
			if (r.text.rfind("tav:", 0) == 0)
				errors.push_back(r.text);
		EXPECT_EQ(errors, c.lines);
		if (!c.take_major) {
			// Exactly one hit ties the failed load to the intended step and not to some other
			// error.
			EXPECT_EQ(fault_fired_rule(id), 1u);
		}
		fault_reset();
		struct mem_stats after = mem_stats_now();
		EXPECT_EQ(after.kmalloc_objects, before.kmalloc_objects);
		EXPECT_EQ(after.cache_objects, before.cache_objects);
		EXPECT_EQ(after.caches, before.caches);
		EXPECT_EQ(after.pages, before.pages);
		EXPECT_FALSE(tav_module.live);
		if (c.take_major) {
			__unregister_chrdev(TAV_CONTROL_MAJOR, 7, 1, "squatter");
		}
		EXPECT_FALSE(chrdev_120_registered());
		EXPECT_EQ(sb_hash, nullptr);
		EXPECT_EQ(extent_node_slab, nullptr);
	}
	// And a clean load after the failures works, with its line.
	printk_capture log;
	// Runs after all the failed loads without a reboot, so leftovers from any of them could make
	// it fail.
	ASSERT_EQ(machine_insmod(&tav_module, tav_init), 0);
	EXPECT_TRUE(log.contains("tav: INFO: tav driver loaded: 4.6.513 311, NR_CPUS: " + std::to_string(NR_CPUS) + "\n"));
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
}

} // namespace
