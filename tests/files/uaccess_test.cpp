// User memory: the fast path on known regions, the checked path elsewhere, exact partial
// copies, unmapped memory, kernel threads, fault injection, and munmap racing with copies.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fault.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// These cases copy to and from memory of the calling process and judge the result by the return
// value, the number of bytes left uncopied, and by the bytes that arrived. A counter of
// host-checked copies tells the direct path from the checked one, so it is compared as a
// difference around the copies of interest. Fault rules are shared state and are reset around each
// case. Mapped pages are not released by the fixture, so region counts are also taken relative to
// a starting value.
class UserCopy : public ::testing::Test {
protected:
	// Reset on both sides: no rule armed earlier can fail a copy here, and a case that stops at an
	// ASSERT leaves none behind.
	void SetUp() override { fault_reset(); }
	void TearDown() override { fault_reset(); }

	// Anonymous read-write memory of the calling process.
	char *map_pages(size_t pages, int prot = PROT_READ | PROT_WRITE)
	{
		// An ASSERT cannot be used in a function that returns a value, so after a failed mapping
		// the caller still gets MAP_FAILED back.
		void *p = sys_mmap(nullptr, pages * PAGE_SIZE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(MAP_FAILED, p);
		return (char *)p;
	}
};

// Fault-injection site: the function that calls copy_to_user.
unsigned long copy_out_for_test(void *to, const void *from, unsigned long n) { return copy_to_user(to, from, n); }

TEST_F(UserCopy, PathsByKindOfMemory)
{
	char *region = map_pages(1);
	std::vector<char> heap(256);
	char *gone = map_pages(1);
	// Unmapped only after the other two buffers exist, so neither of them can be placed at the
	// freed address.
	ASSERT_EQ(0, sys_munmap(gone, PAGE_SIZE));

	struct row {
		const char *name;
		char *addr;
		unsigned long expect_left;
		// Counted per copy; each row makes two, one in each direction. The kernel-half row expects
		// 0 because such an address is refused without asking the host.
		unsigned long expect_checked; // copies that had to be checked by the host
	} rows[] = {
		{"mapped region", region + 100, 0, 0},
		{"heap buffer", heap.data() + 10, 0, 1},
		{"unmapped region", gone + 100, 64, 1},
		{"kernel half", (char *)(TASK_SIZE_MAX + 4096), 64, 0},
	};
	char src[64], dst[64];
	// Values run from 1 to 64, never 0, so copied data cannot be mistaken for the zero fill of a
	// failed copy.
	for (int i = 0; i < 64; i++)
		src[i] = (char)(i + 1);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		unsigned long before = uaccess_checked_copies();
		EXPECT_EQ(r.expect_left, copy_to_user(r.addr, src, sizeof(src)));
		memset(dst, 0x5a, sizeof(dst));
		EXPECT_EQ(r.expect_left, copy_from_user(dst, r.addr, sizeof(dst)));
		EXPECT_EQ(2 * r.expect_checked, uaccess_checked_copies() - before);
		if (r.expect_left == 0) {
			EXPECT_EQ(0, memcmp(src, r.addr, sizeof(src)));
			EXPECT_EQ(0, memcmp(src, dst, sizeof(dst)));
		} else {
			// What could not be copied from user memory reads as zeroes.
			EXPECT_EQ(std::vector<char>(64, 0), std::vector<char>(dst, dst + 64));
		}
	}
}

TEST_F(UserCopy, PartialRangesStopExactlyAtTheFirstMissingPage)
{
	// Pages 0 and 1 mapped, page 2 unmapped, page 3 mapped.
	char *p = map_pages(4);
	ASSERT_EQ(0, sys_munmap(p + 2 * PAGE_SIZE, PAGE_SIZE));
	// In the first row 96 bytes fit before the hole, so 200 - 96 = 104 are left. In the fourth the
	// range starts on the last byte of the missing page: nothing is copied, although the second
	// byte is mapped. The fifth ends exactly at the hole and succeeds in full.
	struct row {
		unsigned long offset, len, expect_left;
	} rows[] = {
		{2 * PAGE_SIZE - 96, 200, 104},
		{PAGE_SIZE + 10, 2 * PAGE_SIZE, PAGE_SIZE + 10},
		{2 * PAGE_SIZE, 10, 10},
		{3 * PAGE_SIZE - 1, 2, 2},
		{10, 2 * PAGE_SIZE - 10, 0},
		{3 * PAGE_SIZE, PAGE_SIZE, 0},
	};
	std::vector<char> src(3 * PAGE_SIZE), dst(3 * PAGE_SIZE);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (char)(i * 7 + 3);
	for (const row &r : rows) {
		SCOPED_TRACE(r.offset);
		// The direct memset has to skip page 2, which would crash the test. Clearing keeps one
		// row's bytes from satisfying the next.
		memset(p, 0, 2 * PAGE_SIZE);
		memset(p + 3 * PAGE_SIZE, 0, PAGE_SIZE);
		EXPECT_EQ(r.expect_left, copy_to_user(p + r.offset, src.data(), r.len));
		unsigned long copied = r.len - r.expect_left;
		EXPECT_EQ(0, memcmp(p + r.offset, src.data(), copied));

		memset(dst.data(), 0x5a, dst.size());
		EXPECT_EQ(r.expect_left, copy_from_user(dst.data(), p + r.offset, r.len));
		EXPECT_EQ(0, memcmp(dst.data(), src.data(), copied));
		EXPECT_EQ(std::vector<char>(r.expect_left, 0),
			  std::vector<char>(dst.begin() + copied, dst.begin() + r.len));
		// The longest request is two pages and dst holds three, so this index stays in range.
		EXPECT_EQ(0x5a, dst[r.len]); // nothing written past the request
	}
	ASSERT_EQ(0, sys_munmap(p, 4 * PAGE_SIZE));
}

TEST_F(UserCopy, ProtectionIsHonoured)
{
	char *ro = map_pages(1, PROT_READ);
	char buf[32] = "payload";
	EXPECT_EQ(sizeof(buf), copy_to_user(ro, buf, sizeof(buf)));
	// Fresh anonymous memory reads as zeroes, so this overwrites "payload" and also shows that the
	// refused write left nothing behind.
	EXPECT_EQ(0u, copy_from_user(buf, ro, sizeof(buf)));
	EXPECT_EQ(std::vector<char>(32, 0), std::vector<char>(buf, buf + 32));
	EXPECT_EQ(sizeof(buf), clear_user(ro, sizeof(buf)));
}

TEST_F(UserCopy, KernelThreadHasNoUserMemory)
{
	char *region = map_pages(1);
	memset(region, 7, 16);
	std::vector<char> heap(16, 7);
	// The lambda refers to locals of the test, so the thread must be joined before they go away.
	// Its exit code carries the sum of the uncopied bytes: 3 * 16 = 48 when all three copies are
	// refused.
	struct task_struct *t = kthread_run_fn(
		[&]() -> int {
			char src[16] = {};
			char dst[16];
			unsigned long left = copy_to_user(region, src, 16) + copy_to_user(heap.data(), src, 16) +
					     copy_from_user(dst, region, 16);
			return (int)left;
		},
		"kcopy");
	ASSERT_NE(nullptr, t);
	EXPECT_EQ(48, task_join(t));
	// The source held zeroes, so the surviving sevens prove that nothing was written.
	EXPECT_EQ(std::vector<char>(16, 7), std::vector<char>(region, region + 16));
	EXPECT_EQ(std::vector<char>(16, 7), heap);
}

TEST_F(UserCopy, FaultInjectionFailsTheWholeCopyAtTheChosenSite)
{
	char *region = map_pages(1);
	char src[40];
	memset(src, 'x', sizeof(src));

	// This persistent rule stays armed for the rest of the case, showing that a rule for another
	// site never affects these copies.
	fault_rule other;
	other.kind = FAULT_USER_COPY;
	other.site = "some_other_function";
	other.persistent = true;
	int other_id = fault_arm(other);
	EXPECT_EQ(0u, copy_out_for_test(region, src, sizeof(src)));
	EXPECT_EQ(0u, fault_fired_rule(other_id));

	memset(region, 0, sizeof(src));
	fault_rule r;
	r.kind = FAULT_USER_COPY;
	r.site = "copy_out_for_test";
	// The first call passes, the second fails and the third passes again, as the rule is not
	// persistent.
	r.nth = 2;
	int id = fault_arm(r);
	EXPECT_EQ(0u, copy_out_for_test(region, src, sizeof(src)));
	// Clears what the first call wrote; otherwise its bytes would look like a partial copy by the
	// failing one.
	memset(region, 0, sizeof(src));
	EXPECT_EQ(sizeof(src), copy_out_for_test(region, src, sizeof(src)));
	EXPECT_EQ(std::vector<char>(40, 0), std::vector<char>(region, region + 40));
	EXPECT_EQ(0u, copy_out_for_test(region, src, sizeof(src)));
	EXPECT_EQ(1u, fault_fired_rule(id));
	EXPECT_EQ(1u, fault_fired(FAULT_USER_COPY));
}

TEST_F(UserCopy, StringsZeroingAndSingleValues)
{
	char *p = map_pages(2);
	ASSERT_EQ(0, sys_munmap(p + PAGE_SIZE, PAGE_SIZE));
	char out[32];

	strcpy(p, "tavctl");
	EXPECT_EQ(6, strncpy_from_user(out, p, sizeof(out)));
	EXPECT_STREQ("tavctl", out);
	EXPECT_EQ(3, strncpy_from_user(out, p, 3)); // no NUL within count
	// A string running into the missing page faults; one ending before it does not.
	char *tail = p + PAGE_SIZE - 4;
	memcpy(tail, "abcd", 4);
	EXPECT_EQ(-EFAULT, strncpy_from_user(out, tail, sizeof(out)));
	memcpy(tail, "abc", 4);
	EXPECT_EQ(3, strncpy_from_user(out, tail, sizeof(out)));
	std::string heap_str = "on the heap";
	EXPECT_EQ((long)heap_str.size(), strncpy_from_user(out, heap_str.c_str(), sizeof(out)));

	memset(p + PAGE_SIZE - 64, 0xff, 64);
	// 48 of the 64 bytes lie before the missing page, so 16 are left. The 16 bytes of 0xff in
	// front of the start must survive.
	EXPECT_EQ(16u, clear_user(p + PAGE_SIZE - 48, 64));
	EXPECT_EQ(std::vector<char>(16, (char)0xff), std::vector<char>(p + PAGE_SIZE - 64, p + PAGE_SIZE - 48));
	EXPECT_EQ(std::vector<char>(48, 0), std::vector<char>(p + PAGE_SIZE - 48, p + PAGE_SIZE));

	u64 v = 0;
	u64 *up = (u64 *)p;
	EXPECT_EQ(0, put_user((u64)0x1122334455667788ULL, up));
	EXPECT_EQ(0, get_user(v, up));
	EXPECT_EQ(0x1122334455667788ULL, v);
	EXPECT_EQ(-EFAULT, get_user(v, (u64 *)(p + PAGE_SIZE)));
	// v held the value read before, so zero here comes from the failed get_user.
	EXPECT_EQ(0u, v);
	EXPECT_EQ(-EFAULT, put_user(v, (u64 *)(p + PAGE_SIZE)));
}

TEST_F(UserCopy, MunmapSplitsRegionsAndRegistrationIsFast)
{
	struct mm_struct *mm = current->mm;
	// A baseline, as the process may already have regions, such as those left mapped by earlier
	// cases.
	unsigned long regions = mm_region_count(mm);
	char *p = map_pages(3);
	EXPECT_EQ(regions + 1, mm_region_count(mm));
	ASSERT_EQ(0, sys_munmap(p + PAGE_SIZE, PAGE_SIZE));
	// A hole in the middle turns one region into two.
	EXPECT_EQ(regions + 2, mm_region_count(mm));
	EXPECT_TRUE(mm_region_covers(mm, (unsigned long)p, PAGE_SIZE, UREGION_WRITE));
	EXPECT_TRUE(mm_region_covers(mm, (unsigned long)p + 2 * PAGE_SIZE, PAGE_SIZE, UREGION_WRITE));
	EXPECT_FALSE(mm_region_covers(mm, (unsigned long)p + PAGE_SIZE, 1, UREGION_READ));
	// One call spans both pieces and the hole between them, and removes both regions.
	ASSERT_EQ(0, sys_munmap(p, 3 * PAGE_SIZE));
	EXPECT_EQ(regions, mm_region_count(mm));

	// The first half of the buffer is registered: copies inside it are direct, a copy that
	// sticks out of it is checked (and still succeeds: the memory is valid).
	std::vector<char> heap(2000);
	ASSERT_EQ(0, sys_mem_register(heap.data(), 1000, PROT_READ | PROT_WRITE));
	// Bytes 10 to 19 overlap the region just registered, so the call is refused.
	EXPECT_EQ(-1, sys_mem_register(heap.data() + 10, 10, PROT_READ));
	EXPECT_EQ(EINVAL, errno);
	char src[100] = "registered";
	unsigned long before = uaccess_checked_copies();
	// 900 + 100 ends exactly at the registered 1000 bytes and stays direct; 950 + 100 reaches 1050
	// and costs one check.
	EXPECT_EQ(0u, copy_to_user(heap.data() + 900, src, 100));
	EXPECT_EQ(before, uaccess_checked_copies());
	EXPECT_EQ(0u, copy_to_user(heap.data() + 950, src, 100));
	EXPECT_EQ(before + 1, uaccess_checked_copies());
	ASSERT_EQ(0, sys_mem_unregister(heap.data(), 1000));
	EXPECT_EQ(0u, copy_to_user(heap.data(), src, 100)); // memory is still there: checked copy works
	EXPECT_STREQ("registered", heap.data());
}

TEST_F(UserCopy, ExitedProcessTakesItsMemoryWithIt)
{
	std::atomic<unsigned long> addr{0};
	sim_task child = spawn_process([&]() -> int {
		void *p = sys_mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return 1;
		addr = (unsigned long)p;
		char hello[8] = "child";
		return (int)copy_to_user(p, hello, sizeof(hello));
	});
	// Exit code 0 means the child's own copy succeeded, so the address was valid until it exited.
	ASSERT_EQ(0, child.wait());
	char buf[8];
	EXPECT_EQ(sizeof(buf), copy_from_user(buf, (void *)addr.load(), sizeof(buf)));
}

TEST_F(UserCopy, MunmapRacingWithCopiesNeverTearsOrCrashes)
{
	const unsigned long n = 2 * PAGE_SIZE;
	char *p = map_pages(2);
	std::vector<char> src(n, 'r');
	std::atomic<long> copies{0};
	std::atomic<bool> bad_result{false};
	sim_task copier = spawn_thread([&]() -> int {
		for (;;) {
			unsigned long left = copy_to_user(p, src.data(), n);
			// The single munmap covers the whole range, so a copy must see all of it or none; any
			// count in between is a torn copy.
			if (left != 0 && left != n)
				bad_result = true;
			copies++;
			// The copier stops only on a complete failure, so it ends once the munmap has taken
			// effect.
			if (left == n)
				return 0;
		}
	});
	// Waiting for 200 copies makes sure the copier is in full swing when the memory goes away.
	while (copies.load() < 200)
		sched_yield();
	ASSERT_EQ(0, sys_munmap(p, n));
	EXPECT_EQ(0, copier.wait());
	EXPECT_FALSE(bad_result.load());
	EXPECT_EQ(n, copy_to_user(p, src.data(), n));
}

} // namespace
