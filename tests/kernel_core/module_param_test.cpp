// Module parameters: load arguments over the initial values, writes while loaded, and the
// driver's bound on the copies a session holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "driver/cow.h"
#include "kernel/module.h"
#include "kernel/moduleparam.h"
#include "kernel/printk.h"
#include "machine/modules.h"

namespace {

struct module param_module = {"parmod", ATOMIC_INIT(0), false};
#undef THIS_MODULE
// Redefined ahead of the module_param lines, which register under whatever THIS_MODULE names at
// that point; the tests look these parameters up through param_module.
#define THIS_MODULE (&param_module)

unsigned long depth = 64;
module_param(depth, ulong, 0644);
int level = -1;
module_param(level, int, 0644);
bool verbose = false;
module_param(verbose, bool, 0644);
unsigned int fixed = 7;
// With no write bit, a load argument can still set this one, but a write while the module is
// loaded gets -EPERM.
module_param(fixed, uint, 0444);

int param_init(void) { return 0; }
void param_exit(void) {}

// A failed read comes back as text such as "error -2", so a comparison with the expected value
// fails visibly and the unfilled buffer is never read.
std::string get(const char *name)
{
	char buf[64];
	int n = module_param_get(&param_module, name, buf, sizeof(buf));
	return n < 0 ? "error " + std::to_string(n) : std::string(buf);
}

bool logged(u64 since, const std::string &line)
{
	for (const printk_record &r : printk_records_since(since))
		if (r.text.find(line) != std::string::npos)
			return true;
	return false;
}

// The rows share one set of variables, so each also shows that a load starts again from the
// initial values: depth is 4096 in the second row, yet 64 after the failed load of "depth=-1".
// Arguments apply from left to right and those before a bad one stay: "level=1 depth=12x" fails
// but leaves level at 1.
TEST(ModuleParam, LoadArgumentsSetParametersOverTheirInitialValues)
{
	const struct {
		const char *args;
		int ret;
		const char *depth, *level, *verbose, *fixed;
		const char *log; // a line the load logs, or null
	} cases[] = {
		{nullptr, 0, "64", "-1", "N", "7", nullptr},
		{"depth=4096 level=-3 verbose fixed=9", 0, "4096", "-3", "Y", "9", nullptr},
		{" depth=0x10  verbose=n ", 0, "16", "-1", "N", "7", nullptr},
		{"nosuch=1 depth=5", 0, "5", "-1", "N", "7", "parmod: unknown parameter 'nosuch' ignored"},
		{"depth=-1", -EINVAL, "64", "-1", "N", "7", "parmod: '-1' invalid for parameter 'depth'"},
		{"level=1 depth=12x", -EINVAL, "64", "1", "N", "7", "parmod: '12x' invalid for parameter 'depth'"},
		{"verbose=maybe", -EINVAL, "64", "-1", "N", "7", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args ? c.args : "(none)");
		// Taken before the load, so that a matching line logged earlier cannot satisfy the check.
		u64 since = printk_last_seq();
		EXPECT_EQ(machine_insmod(&param_module, param_init, c.args), c.ret);
		EXPECT_EQ(get("depth"), c.depth);
		EXPECT_EQ(get("level"), c.level);
		EXPECT_EQ(get("verbose"), c.verbose);
		EXPECT_EQ(get("fixed"), c.fixed);
		if (c.log)
			EXPECT_TRUE(logged(since, c.log)) << c.log;
		// Only a load that succeeded is undone, which leaves the module unloaded for the next row
		// either way.
		if (c.ret == 0)
			EXPECT_EQ(machine_rmmod(&param_module, param_exit), 0);
		else
			EXPECT_FALSE(module_is_live(&param_module)) << "a failed load runs no init";
	}
}

TEST(ModuleParam, WritesWhileLoadedHonourThePermissions)
{
	ASSERT_EQ(machine_insmod(&param_module, param_init, "fixed=3"), 0);
	EXPECT_EQ(module_param_set(&param_module, "depth", "128"), 0);
	EXPECT_EQ(depth, 128u);
	EXPECT_EQ(module_param_set(&param_module, "depth", "lots"), -EINVAL);
	EXPECT_EQ(depth, 128u) << "a refused write leaves the value";
	EXPECT_EQ(module_param_set(&param_module, "fixed", "4"), -EPERM) << "read-only once loaded";
	EXPECT_EQ(fixed, 3u);
	EXPECT_EQ(module_param_set(&param_module, "nosuch", "1"), -ENOENT);
	EXPECT_EQ(module_param_set(&tav_module, "depth", "1"), -ENOENT) << "another module's parameter";
	EXPECT_EQ(machine_rmmod(&param_module, param_exit), 0);
}

TEST(ModuleParam, TheDriversCopyBoundDefaultsTo64MiBAndIsSetAtLoad)
{
	char buf[32];
	// Read before this test loads the driver, so the value is the default: 64 * 1024 * 1024 =
	// 67108864.
	ASSERT_GT(module_param_get(&tav_module, "max_copy_queue_bytes", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "67108864");
	ASSERT_EQ(machine_insmod(&tav_module, tav_init, "max_copy_queue_bytes=1048576"), 0);
	EXPECT_EQ(READ_ONCE(max_copy_queue_bytes), 1048576ul);
	EXPECT_EQ(module_param_set(&tav_module, "max_copy_queue_bytes", "0"), 0) << "writable while loaded";
	EXPECT_EQ(READ_ONCE(max_copy_queue_bytes), 0ul);
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
	// The previous load ended with the bound at 0, so finding the default here shows that loading
	// without arguments resets it.
	ASSERT_EQ(machine_insmod(&tav_module, tav_init), 0);
	EXPECT_EQ(READ_ONCE(max_copy_queue_bytes), TAV_COPY_QUEUE_BYTES) << "a new load starts from the default";
	EXPECT_EQ(machine_rmmod(&tav_module, tav_exit), 0);
}

} // namespace
