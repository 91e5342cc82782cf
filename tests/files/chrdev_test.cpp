// Character devices and modules: region registration, opening through nodes, the last
// reference releasing once, open failures leaving nothing, rmmod against open handles and
// mappings, ioctl from 64-bit and 32-bit processes, poll, and releases deferred from atomic
// context.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kernel/context.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"
#include "machine/modules.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// The region covers minors 0 to 15; the fixture also makes a node for minor 16, the first one
// outside it.
constexpr unsigned int TEST_MAJOR = 200;
constexpr unsigned int TEST_MINORS = 16;

// Owner of both operation tables below, so an open file on either one holds a reference that makes
// rmmod fail with EBUSY.
struct module test_module = {"testmod", ATOMIC_INIT(0), false};

// State shared by the file operations and the tests. The fields are atomic because a release can
// run in a kernel worker while the test task looks on. SetUp leaves release_pid and
// release_in_kthread alone, so they mean something only after a release in the current test.
struct device_state {
	std::atomic<int> opens{0};
	std::atomic<int> releases{0};
	// Zero lets opens through; a negative errno makes test_open fail with that value.
	std::atomic<int> open_error{0};
	std::atomic<int> mmaps{0};
	std::atomic<pid_t> release_pid{0};
	std::atomic<bool> release_in_kthread{false};
	struct completion released;
} dev;

int test_open(struct inode *inode, struct file *file)
{
	// Returns before the counter, so a failed open is not counted in opens.
	if (dev.open_error)
		return dev.open_error;
	dev.opens++;
	// The minor is stored in the pointer itself, so there is nothing to free on release.
	file->private_data = (void *)(unsigned long)iminor(inode);
	return 0;
}

int test_release(struct inode *inode, struct file *file)
{
	// Running this in atomic context would add to the count that sleep_check_violations returns.
	might_sleep();
	dev.releases++;
	dev.release_pid = current->pid;
	dev.release_in_kthread = (current->flags & PF_KTHREAD) != 0;
	// Signalled last, so a task woken by it finds the counter, pid and thread flag already set.
	complete(&dev.released);
	return 0;
}

// Returns the minor the file was opened with plus the command, or an error for command 0xdead.
long test_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd == 0xdead)
		return -EPERM;
	// The system call turns this code into ENOTTY for the caller.
	if (cmd == 0xbeef)
		return -ENOIOCTLCMD;
	if (cmd == 0xc0de) {
		u32 v = 0x12345678;
		return copy_to_user((void __user *)arg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	// Puts minor and command in one result: minor 15 with command 7 gives 15007.
	return (long)(unsigned long)file->private_data * 1000 + cmd;
}

// The base of 32000 marks results that came through the compat entry: command 7 gives 32007 here
// but 7 from test_ioctl on minor 0.
long test_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 32000 + cmd; }

unsigned int test_poll(struct file *file, struct poll_table_struct *wait) { return POLLIN | POLLRDNORM; }

int test_mmap(struct file *file, struct vm_area_struct *vma)
{
	// Counted before the size check, so refused mappings count too. On success no page is
	// installed, and a later access to the range finds nothing.
	dev.mmaps++;
	return vma->vm_end - vma->vm_start == PAGE_SIZE ? 0 : -EINVAL;
}

// Has no compat_ioctl, so ioctls from 32-bit processes are refused with ENOTTY.
const struct file_operations test_fops = {
	.owner = &test_module,
	.poll = test_poll,
	.unlocked_ioctl = test_ioctl,
	.mmap = test_mmap,
	.open = test_open,
	.release = test_release,
};

// Has a compat entry but no poll, for the two cases the first table cannot show.
const struct file_operations test_fops_compat = {
	.owner = &test_module,
	.unlocked_ioctl = test_ioctl,
	.compat_ioctl = test_compat_ioctl,
	.open = test_open,
	.release = test_release,
};

int test_module_init(void) { return __register_chrdev(TEST_MAJOR, 0, TEST_MINORS, "testdev", &test_fops); }
// The range and name must match those given in test_module_init, or the region would stay
// registered after the unload.
void test_module_exit(void) { __unregister_chrdev(TEST_MAJOR, 0, TEST_MINORS, "testdev"); }

// Loads the module and makes the nodes before each test, then unloads it. Since the unload must
// return 0, it also catches a test that leaves a file or mapping of the device behind.
class CharDevice : public ::testing::Test {
protected:
	void SetUp() override
	{
		dev.opens = 0;
		dev.releases = 0;
		dev.open_error = 0;
		dev.mmaps = 0;
		// Earlier tests may have completed this already; without a new start a wait could return
		// before the release it is meant for.
		init_completion(&dev.released);
		ASSERT_EQ(0, machine_insmod(&test_module, test_module_init));
		ASSERT_EQ(0, sys_mknod("/dev/test0", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 0)));
		ASSERT_EQ(0, sys_mknod("/dev/test15", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 15)));
		ASSERT_EQ(0, sys_mknod("/dev/test16", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 16)));
	}
	void TearDown() override
	{
		// RmmodWaitsForHandlesAndMappings unloads the module itself, and a second rmmod would give
		// -ENOENT.
		if (module_is_live(&test_module)) {
			EXPECT_EQ(0, machine_rmmod(&test_module, test_module_exit));
		}
		sys_unlink("/dev/test0");
		sys_unlink("/dev/test15");
		sys_unlink("/dev/test16");
	}
};

TEST_F(CharDevice, RegionsRefuseOverlaps)
{
	struct row {
		unsigned int major, base, count;
		int expect;
	} rows[] = {
		{TEST_MAJOR, 0, 1, -EBUSY},            // first minor
		{TEST_MAJOR, 15, 5, -EBUSY},           // last minor
		{TEST_MAJOR, 8, 1, -EBUSY},            // inside
		{TEST_MAJOR, 16, 4, 0},                // right after the range
		{TEST_MAJOR + 1, 0, TEST_MINORS, 0},   // another major
		{TEST_MAJOR, 18, 10, -EBUSY},          // overlaps the region added above
		{TEST_MAJOR, 30, 0, -EINVAL},          // empty
	};
	// The order of the rows matters, because a region that registers stays. The fourth row takes
	// minors 16 to 19, which the sixth (18 to 27) then hits, and which the lookups of 17 and 20
	// below rely on.
	for (const row &r : rows) {
		SCOPED_TRACE(r.base);
		EXPECT_EQ(r.expect, __register_chrdev(r.major, r.base, r.count, "other", &test_fops_compat));
	}
	const char *name = nullptr;
	EXPECT_EQ(&test_fops, chrdev_lookup(MKDEV(TEST_MAJOR, 15), &name));
	EXPECT_STREQ("testdev", name);
	EXPECT_EQ(&test_fops_compat, chrdev_lookup(MKDEV(TEST_MAJOR, 17), nullptr));
	EXPECT_EQ(nullptr, chrdev_lookup(MKDEV(TEST_MAJOR, 20), nullptr));

	// Major 0 asks for a free major, which comes back as the result; with a fixed major success is
	// 0.
	int dyn = __register_chrdev(0, 0, 4, "dynamic", &test_fops_compat);
	EXPECT_GE(dyn, 1);
	EXPECT_NE((int)TEST_MAJOR, dyn);
	EXPECT_EQ(&test_fops_compat, chrdev_lookup(MKDEV(dyn, 3), nullptr));

	// The fixture's unload removes only the module's own region, so those added here must go
	// before the next test registers the same numbers.
	__unregister_chrdev(TEST_MAJOR, 16, 4, "other");
	__unregister_chrdev(TEST_MAJOR + 1, 0, TEST_MINORS, "other");
	__unregister_chrdev(dyn, 0, 4, "dynamic");
	EXPECT_EQ(nullptr, chrdev_lookup(MKDEV(TEST_MAJOR, 17), nullptr));
	EXPECT_EQ(nullptr, chrdev_lookup(MKDEV(dyn, 3), nullptr));
}

TEST_F(CharDevice, EveryMinorOfTheRangeReachesTheSameOperations)
{
	int a = sys_open("/dev/test0", O_RDWR);
	int b = sys_open("/dev/test15", O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	EXPECT_EQ(2, dev.opens.load());
	// One module reference for each open file.
	EXPECT_EQ(2, module_refcount(&test_module));
	EXPECT_EQ(7, sys_ioctl(a, 7, 0));
	EXPECT_EQ(15007, sys_ioctl(b, 7, 0));
	EXPECT_EQ(-1, sys_open("/dev/test16", O_RDWR)); // outside the region
	EXPECT_EQ(ENXIO, errno);
	EXPECT_EQ(0, sys_close(a));
	EXPECT_EQ(0, sys_close(b));
	EXPECT_EQ(2, dev.releases.load());
	EXPECT_EQ(0, module_refcount(&test_module));
}

TEST_F(CharDevice, LastReferenceReleasesOnce)
{
	long live = files_live();
	int fd = sys_open("/dev/test0", O_RDWR);
	ASSERT_GE(fd, 0);
	// Takes a reference besides the one held by the descriptor table.
	struct file *extra = fget((unsigned int)fd);
	ASSERT_NE(nullptr, extra);
	// A child process holds the file too, through its copy of the table.
	sim_task child = spawn_process([&]() -> int { return sys_ioctl(fd, 1, 0) == 1 ? 0 : 1; });
	// The child's exit drops its copy of the table, yet the parent's references keep the file
	// open.
	ASSERT_EQ(0, child.wait());
	EXPECT_EQ(0, dev.releases.load());
	ASSERT_EQ(0, sys_close(fd));
	// The descriptor is free at once although the file itself lives on through extra.
	EXPECT_EQ(nullptr, fget((unsigned int)fd));
	EXPECT_EQ(0, dev.releases.load());
	EXPECT_EQ(1, module_refcount(&test_module));
	fput(extra);
	EXPECT_EQ(1, dev.releases.load());
	// Outside atomic context the last fput runs the release directly in the calling task.
	EXPECT_EQ(current->pid, dev.release_pid.load());
	EXPECT_EQ(0, module_refcount(&test_module));
	EXPECT_EQ(live, files_live());
}

TEST_F(CharDevice, FailedOpenLeavesNothing)
{
	// Baselines for files and descriptors, so the checks below show that the failed open gave back
	// both.
	long live = files_live();
	unsigned int open_fds = files_open_count(current->files);
	dev.open_error = -EBUSY;
	EXPECT_EQ(-1, sys_open("/dev/test0", O_RDWR));
	EXPECT_EQ(EBUSY, errno);
	// A file whose open failed gets no release call, but its module reference must still be
	// dropped.
	EXPECT_EQ(0, dev.releases.load());
	EXPECT_EQ(0, module_refcount(&test_module));
	EXPECT_EQ(live, files_live());
	EXPECT_EQ(open_fds, files_open_count(current->files));
}

TEST_F(CharDevice, RmmodWaitsForHandlesAndMappings)
{
	int fd = sys_open("/dev/test0", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(-EBUSY, machine_rmmod(&test_module, test_module_exit));
	EXPECT_TRUE(module_is_live(&test_module));
	EXPECT_EQ(7, sys_ioctl(fd, 7, 0)); // the refused unload disturbed nothing

	// A mapping of the device holds the file, and so the module, after the descriptor closes.
	void *m = sys_mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_NE(MAP_FAILED, m);
	EXPECT_EQ(1, dev.mmaps.load());
	// test_mmap refuses two pages. The refused mapping must also drop its hold on the file, or the
	// munmap below would not bring the release.
	EXPECT_EQ(MAP_FAILED, sys_mmap(nullptr, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0));
	EXPECT_EQ(EINVAL, errno);
	char probe[8];
	// copy_from_user returns the number of bytes it could not copy, so 8 means that none were.
	EXPECT_EQ(sizeof(probe), copy_from_user(probe, m, sizeof(probe))); // nothing was mapped in it
	ASSERT_EQ(0, sys_close(fd));
	EXPECT_EQ(0, dev.releases.load());
	EXPECT_EQ(-EBUSY, machine_rmmod(&test_module, test_module_exit));
	ASSERT_EQ(0, sys_munmap(m, PAGE_SIZE));
	// Unmapping dropped the last reference, and the release ran before munmap returned.
	EXPECT_EQ(1, dev.releases.load());

	EXPECT_EQ(0, machine_rmmod(&test_module, test_module_exit));
	EXPECT_FALSE(module_is_live(&test_module));
	EXPECT_EQ(-ENOENT, machine_rmmod(&test_module, test_module_exit));
	EXPECT_EQ(-1, sys_open("/dev/test0", O_RDWR));
	EXPECT_EQ(ENXIO, errno);
}

TEST_F(CharDevice, ModuleGoingAwayRefusesOpens)
{
	// Between the start of removal and the unregistering in exit, the region is still there
	// but the module takes no new references.
	ASSERT_TRUE(module_try_stop(&test_module));
	EXPECT_EQ(-1, sys_open("/dev/test0", O_RDWR));
	EXPECT_EQ(ENXIO, errno);
	EXPECT_EQ(0, dev.opens.load());
	EXPECT_EQ(0, module_refcount(&test_module));
	// TearDown unloads only a live module; left stopped, its region would stay registered and make
	// the next test's load fail.
	module_set_live(&test_module);
}

TEST_F(CharDevice, IoctlResultsFor64And32BitProcesses)
{
	int fd = sys_open("/dev/test15", O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, __register_chrdev(TEST_MAJOR + 1, 0, 1, "compat", &test_fops_compat));
	ASSERT_EQ(0, sys_mknod("/dev/compat", S_IFCHR | 0600, MKDEV(TEST_MAJOR + 1, 0)));
	int cfd = sys_open("/dev/compat", O_RDWR);
	ASSERT_GE(cfd, 0);

	EXPECT_EQ(-1, sys_ioctl(fd, 0xdead, 0));
	EXPECT_EQ(EPERM, errno);
	EXPECT_EQ(-1, sys_ioctl(fd, 0xbeef, 0));
	EXPECT_EQ(ENOTTY, errno);
	u32 out = 0;
	EXPECT_EQ(0, sys_ioctl(fd, 0xc0de, (unsigned long)&out));
	EXPECT_EQ(0x12345678u, out);
	// The driver's copy_to_user fails at this address, and its -EFAULT reaches the caller as
	// errno.
	EXPECT_EQ(-1, sys_ioctl(fd, 0xc0de, 16)); // a bad user address
	EXPECT_EQ(EFAULT, errno);

	process_options opts;
	opts.compat_32bit = true;
	// The child uses the parent's descriptors through its copy of the table, so the same open
	// files are driven by callers of both widths.
	sim_task child = spawn_process(
		[&]() -> int {
			// Each failed check sets its own bit, so the exit code names it: 1 no compat entry, 2
			// compat entry, 4 thread width.
			int bad = 0;
			// No compat entry: refused before the driver sees it.
			errno = 0;
			if (sys_ioctl(fd, 7, 0) != -1 || errno != ENOTTY)
				bad |= 1;
			if (sys_ioctl(cfd, 7, 0) != 32007)
				bad |= 2;
			// A thread of a 32-bit process is 32-bit too.
			sim_task t = spawn_thread([&]() -> int { return current->compat_32bit ? 0 : 4; });
			bad |= t.wait();
			return bad;
		},
		opts);
	EXPECT_EQ(0, child.wait());
	EXPECT_EQ(15007, sys_ioctl(fd, 7, 0));
	EXPECT_EQ(7, sys_ioctl(cfd, 7, 0)); // a 64-bit caller uses unlocked_ioctl
	EXPECT_EQ(15000, sys_ioctl(fd, 0, 0));

	// The driver's mask is cut to the requested events: POLLIN | POLLRDNORM against POLLIN |
	// POLLOUT leaves POLLIN.
	EXPECT_EQ(POLLIN, sys_poll(fd, POLLIN | POLLOUT));
	EXPECT_EQ(POLLOUT, sys_poll(cfd, POLLOUT)); // no poll entry: the default mask
	EXPECT_EQ(POLLNVAL, sys_poll(999, POLLIN));

	EXPECT_EQ(0, sys_close(fd));
	EXPECT_EQ(0, sys_close(cfd));
	sys_unlink("/dev/compat");
	__unregister_chrdev(TEST_MAJOR + 1, 0, 1, "compat");
}

TEST_F(CharDevice, FinalPutInAtomicContextIsDeferred)
{
	unsigned long violations = sleep_check_violations();
	int fd = sys_open("/dev/test0", O_RDWR);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	// After this close, f is the last reference.
	ASSERT_EQ(0, sys_close(fd));
	DEFINE_SPINLOCK(lock);
	spin_lock_init(&lock);
	// Holding a spinlock makes the context atomic, so the fput below has to hand the release to a
	// worker thread.
	spin_lock(&lock);
	fput(f); // the release may sleep: it must not run here
	spin_unlock(&lock);
	wait_for_completion(&dev.released);
	EXPECT_EQ(1, dev.releases.load());
	EXPECT_TRUE(dev.release_in_kthread.load());
	EXPECT_NE(current->pid, dev.release_pid.load());
	EXPECT_EQ(violations, sleep_check_violations());
	// The completion fires inside the release, while the reference is still held. Without this
	// wait the rmmod in TearDown could still see it and fail with EBUSY.
	while (module_refcount(&test_module) != 0) // the worker drops it right after release
		sched_yield();
}

TEST_F(CharDevice, NodesAreAMachineWideTable)
{
	// The name alone decides: a different device number does not help.
	EXPECT_EQ(-1, sys_mknod("/dev/test0", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 1)));
	EXPECT_EQ(EEXIST, errno);
	EXPECT_EQ(-1, sys_mknod("/dev/fifo", S_IFIFO | 0600, 0));
	EXPECT_EQ(EINVAL, errno);
	// A node made by another process is visible here.
	sim_task child = spawn_process([]() -> int { return sys_mknod("/dev/test3", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 3)); });
	ASSERT_EQ(0, child.wait());
	int fd = sys_open("/dev/test3", O_RDONLY);
	ASSERT_GE(fd, 0);
	// Minor 3 and command 7 give 3007, so the child's node leads to the right device.
	EXPECT_EQ(3007, sys_ioctl(fd, 7, 0));
	EXPECT_EQ(0, sys_unlink("/dev/test3"));
	EXPECT_EQ(3008, sys_ioctl(fd, 8, 0)); // an open file outlives its node
	EXPECT_EQ(0, sys_close(fd));
	EXPECT_EQ(-1, sys_open("/dev/test3", O_RDONLY));
	EXPECT_EQ(ENOENT, errno);
}

} // namespace
