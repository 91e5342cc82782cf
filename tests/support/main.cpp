// Test entry: every test program of the project starts here.
#include <gtest/gtest.h>

#include "kernel/fault.h"

namespace {
// Injected faults belong to the test that armed them, also when several tests share a process.
class fault_reset_listener : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override { fault_reset(); }
	void OnTestEnd(const testing::TestInfo &) override { fault_reset(); }
};
} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::UnitTest::GetInstance()->listeners().Append(new fault_reset_listener);
	return RUN_ALL_TESTS();
}
