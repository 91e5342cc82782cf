// The session queries and the two settings through the control device: exactly which bytes of
// the caller's records are written, kept or zeroed, and what each refusal answers.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "machine/disks.h"
#include "machine/syscalls.h"

namespace {

using namespace life;

// A value that is neither zero nor ASCII text, so a byte the driver left alone can be told from
// one it zeroed or filled with text.
constexpr unsigned char fill = 0xA5;

// Fixture with two mounted disks whose block sizes differ, 4096 and 1024, so a listed entry's
// block_size shows which disk its session belongs to. The tests count on sessions being numbered
// 1, 2, 3 in the order of start().
class Queries : public life_test {
protected:
	void SetUp() override
	{
		life_test::SetUp();
		d1_ = disk("q1", 8 << 20, 1);
		d2_ = disk("q2", 8 << 20, 2);
		mount(disk_devt(d1_, 0), 4096);
		mount(disk_devt(d2_, 0), 1024);
		a_ = agent();
	}
	// Starts a session of d (1 or 2); its reply.
	snap_shot_request start(int d, const std::string &name)
	{
		// The request doubles as the reply: the start writes its answer into r, and the copy kept
		// in replies_ is what the listings are compared with later. EXPECT is used because a gtest
		// ASSERT cannot stand in a function that returns a value.
		snap_shot_request r = life_agent::request(disk_devt(d == 1 ? d1_ : d2_, 0), backing(name));
		EXPECT_EQ(a_->start(r).rc, 0);
		replies_.push_back(r);
		return r;
	}
	// IOCTL_GET_TAV_LIST2 with size entries at the agent's memory (or at sl when given); the
	// entries come back in out, initialised to fill first.
	life_call list2(int size, std::vector<session_list> *out, unsigned long sl = 0)
	{
		life_call c;
		// The request and the array lie in the agent's memory, so the call is made inside the
		// agent. Results come back through the captured c and out.
		a_->run([&]() -> long {
			unsigned long base = a_->user_memory();
			auto *req = (session_list_request *)base;
			req->size = size;
			// Zero selects the array 4096 bytes after the request header, so a null array address
			// cannot be tested through this helper.
			req->sl = (session_list *)(sl ? sl : base + 4096);
			// With out given, size must not be negative and the entries must fit the agent's
			// memory: a size of -1 would become a huge length here. The refused sizes are
			// therefore tried with a null out.
			if (out)
				memset((void *)(base + 4096), fill, (size_t)size * sizeof(session_list));
			long rc = sys_ioctl(a_->ctl(), IOCTL_GET_TAV_LIST2, base);
			c = {rc, rc < 0 ? errno : 0};
			if (out)
				out->assign((session_list *)(base + 4096), (session_list *)(base + 4096) + size);
			return 0;
		});
		return c;
	}
	// The entry a session of reply r must have.
	static void expect_entry(const session_list &e, const snap_shot_request &r, int blk_size, int error)
	{
		EXPECT_EQ(e.id, r.id);
		EXPECT_EQ(e.time, r.time);
		EXPECT_EQ(e.block_size, (uint64_t)blk_size);
		EXPECT_EQ(e.sec_get_freez, r.sec_get_freez);
		EXPECT_EQ(e.nsec_get_freez, r.nsec_get_freez);
		EXPECT_EQ(e.sec_froze, r.sec_froze);
		EXPECT_EQ(e.nsec_froze, r.nsec_froze);
		EXPECT_EQ(e.mode, CHANGE_TRACKING | USER_SPACE_FILE) << "the session's mode, without the reply's bit";
		// Just the presence of an error is compared, so callers may pass any nonzero value for a
		// broken session.
		EXPECT_EQ(e.error != 0, error != 0);
	}
	// True for a length of 0, which the text query test needs when a field is expected to have no
	// untouched tail.
	static bool all(const void *p, size_t len, unsigned char v)
	{
		for (size_t i = 0; i < len; i++)
			if (((const unsigned char *)p)[i] != v)
				return false;
		return true;
	}
	machine_disk *d1_ = nullptr;
	machine_disk *d2_ = nullptr;
	life_agent *a_ = nullptr;
	// In order of start, so while nothing is stopped replies_[i] belongs to session i + 1.
	std::vector<snap_shot_request> replies_;
};

TEST_F(Queries, TheFixedListingWritesOnlyTheSessionsFieldsAndKeepsEveryOtherByte)
{
	start(1, "a");
	start(1, "b");
	start(2, "c");
	// Session 2 is entry 1 of the listing, hence the i == 1 passed as the expected error below.
	invalidate_session(by_id(2), "BROKEN");

	session_list sl[TAV_LIST_ENTRIES];
	memset(sl, fill, sizeof(sl));
	ASSERT_EQ(a_->command(IOCTL_GET_TAV_LIST, sl, sizeof(sl)).rc, 0);
	int blk[] = {4096, 4096, 1024};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		expect_entry(sl[i], replies_[i], blk[i], i == 1);
		EXPECT_TRUE(all(&sl[i].changed_blocks, sizeof(sl[i].changed_blocks), fill)) << "never filled in";
		// Bytes 4 to 7 of an entry, between the id and the next field. They would change if the
		// driver copied a whole structure of its own over the caller's entry.
		EXPECT_TRUE(all((const char *)&sl[i] + 4, 4, fill)) << "padding";
	}
	EXPECT_TRUE(all(&sl[3], sizeof(sl) - 3 * sizeof(sl[0]), fill)) << "entries past the last session";

	printk_capture log;
	EXPECT_EQ(a_->command_arg(IOCTL_GET_TAV_LIST, life_agent::bad_address()).rc, -1);
	EXPECT_TRUE(errors(log).empty()) << "a failed copy in is silent";
}

TEST_F(Queries, TheSizedListingFillsTheCallersSizeAndZeroesPastTheLastSession)
{
	// i % 2 alternates the disks: i = 0, 2, 4 start on d1 and i = 1, 3 on d2, which gives the
	// block sizes in blk.
	for (int i = 0; i < 5; i++)
		start(1 + i % 2, "s" + std::to_string(i));
	int blk[] = {4096, 1024, 4096, 1024, 4096};

	std::vector<session_list> out;
	// Fewer entries than sessions: the two oldest are answered, and the other three are dropped
	// without an error.
	ASSERT_EQ(list2(2, &out).rc, 0);
	ASSERT_EQ(out.size(), 2u);
	expect_entry(out[0], replies_[0], blk[0], 0);
	expect_entry(out[1], replies_[1], blk[1], 0);
	EXPECT_EQ(out[0].changed_blocks, 0u) << "the kernel's zeroed array, not the caller's bytes";

	// More entries than sessions: five are filled and the last three come back as zeros, where the
	// fixed listing would have kept the caller's bytes.
	ASSERT_EQ(list2(8, &out).rc, 0);
	for (int i = 0; i < 5; i++)
		expect_entry(out[i], replies_[i], blk[i], 0);
	EXPECT_TRUE(all(&out[5], 3 * sizeof(session_list), 0));

	// Size 0 copies nothing, so not even an unmapped array is touched.
	EXPECT_EQ(list2(0, nullptr, life_agent::bad_address()).rc, 0);

	// The first two sizes fail at the allocation, before the array is written. The third gets past
	// it and fails on the copy out to the array, which logs nothing.
	struct {
		int size;
		unsigned long sl;
		std::vector<std::string> lines;
	} refused[] = {
		{-1, 0, {"tav: ERROR: Could not allocate session list.\n"}},
		{100000, 0, {"tav: ERROR: Could not allocate session list.\n"}},
		{2, life_agent::bad_address(), {}},
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.size);
		printk_capture log;
		life_call r = list2(c.size, nullptr, c.sl);
		EXPECT_EQ(r.rc, -1);
		EXPECT_EQ(r.err, EPERM);
		EXPECT_EQ(errors(log), c.lines);
	}
	printk_capture log;
	// Here the request header itself is unreadable, not just the array it points to, and this
	// failure does have a message.
	EXPECT_EQ(a_->command_arg(IOCTL_GET_TAV_LIST2, life_agent::bad_address()).rc, -1);
	EXPECT_EQ(errors(log), std::vector<std::string>{"tav: ERROR: Could not copy session list requset from user space.\n"});

	// Starts at a value no count can have, so a call that succeeds without writing the answer is
	// noticed.
	int32_t count = -1;
	ASSERT_EQ(a_->command(IOCTL_GET_TAV_LIST_COUNT, &count, sizeof(count)).rc, 0);
	EXPECT_EQ(count, 5);
	EXPECT_EQ(a_->command_arg(IOCTL_GET_TAV_LIST_COUNT, life_agent::bad_address()).rc, -1);
}

TEST_F(Queries, TheDeviceLookupAnswersTheFirstSessionOfTheDeviceOrNothing)
{
	// The session on d2 starts first, so d1 owns ids 2 and 3. Looking up d1 must answer 2, which
	// neither the first session overall (1) nor the latest one of d1 (3) would satisfy. The third
	// case keeps d1's major with another minor, so a match on the major alone would fail it.
	start(2, "x");
	start(1, "y");
	start(1, "z");
	struct {
		dev_t dev;
		long rc;
		int id;
	} cases[] = {
		{disk_devt(d1_, 0), 0, 2},
		{disk_devt(d2_, 0), 0, 1},
		{MKDEV(MAJOR(disk_devt(d1_, 0)), 99), -1, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(dev_text(c.dev));
		snap_shot_request r;
		memset(&r, fill, sizeof(r));
		r.major = (int)MAJOR(c.dev);
		r.minor = (int)MINOR(c.dev);
		// The expected record: what was sent, with the id replaced if the lookup succeeds. After a
		// refusal it stays as sent, so the comparison also proves that nothing was written.
		snap_shot_request sent = r;
		printk_capture log;
		EXPECT_EQ(a_->command(IOCTL_GET_TAV_DEV, &r, sizeof(r)).rc, c.rc);
		EXPECT_TRUE(errors(log).empty());
		if (c.rc == 0) {
			EXPECT_EQ(r.id, c.id);
			sent.id = c.id;
		}
		EXPECT_EQ(memcmp(&r, &sent, sizeof(r)), 0) << "nothing but the id changes";
	}
}

TEST_F(Queries, TheTextQueriesCopyTheirTextWithItsEndAndPadTheErrorText)
{
	snap_shot_request sound = start(1, "sound");
	snap_shot_request failed = start(2, "failed");
	invalidate_session(by_id(failed.id), "FILE IO ERROR");
	std::string path1 = "/dev/block/" + std::to_string(MAJOR(disk_devt(d1_, 0))) + ":" +
			    std::to_string(MINOR(disk_devt(d1_, 0)));
	// What the 4096-byte field must hold afterwards: text, its end, then the caller's bytes
	// (fill) or zeros up to pad.
	struct expect_t {
		std::string text;
		size_t zero_to; // bytes 0 .. zero_to-1 are text then zeros; the rest stay fill
	};
	// The text plus its end sets zero_to: ".cow_tav2" has 9 characters and the terminator makes
	// 10. For error texts a longer stretch is zeroed: "FILE IO ERROR" takes bytes 0 to 12, zeros
	// follow up to 255, and fill remains from 256. An unknown id is refused by the first two
	// queries, but the error query answers it with a text and success.
	struct {
		const char *what;
		unsigned int cmd;
		int id;
		long rc;
		bool unchanged;
		expect_t field;
	} cases[] = {
		{"device path", IOCTL_GET_DEV_PATH, sound.id, 0, false, {path1, path1.size() + 1}},
		{"device path of nobody", IOCTL_GET_DEV_PATH, 9, -1, true, {}},
		{"backing file", IOCTL_GET_BACKING_FILE, failed.id, 0, false,
		 {backing("failed") + ".cow_tav2", backing("failed").size() + 10}},
		{"backing file of nobody", IOCTL_GET_BACKING_FILE, 9, -1, true, {}},
		{"error of a sound session", IOCTL_GET_SESSION_ERROR, sound.id, 0, false, {"", 256}},
		{"error of a failed session", IOCTL_GET_SESSION_ERROR, failed.id, 0, false, {"FILE IO ERROR", 256}},
		{"error of nobody", IOCTL_GET_SESSION_ERROR, 9, 0, false, {"NO ERROR", 4096}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		get_string gs;
		memset(&gs, fill, sizeof(gs));
		gs.id = c.id;
		printk_capture log;
		life_call r = a_->command(c.cmd, &gs, sizeof(gs));
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_TRUE(errors(log).empty());
		EXPECT_EQ(gs.id, c.id);
		if (c.unchanged) {
			EXPECT_TRUE(all(gs.string, sizeof(gs.string), fill)) << "copied back unchanged";
			continue;
		}
		// Compared by explicit length, since a missing terminator must show up in the next check
		// and not send this one past the text.
		EXPECT_EQ(std::string(gs.string, c.field.text.size()), c.field.text);
		EXPECT_TRUE(all(gs.string + c.field.text.size(), c.field.zero_to - c.field.text.size(), 0));
		EXPECT_TRUE(all(gs.string + c.field.zero_to, sizeof(gs.string) - c.field.zero_to, fill));
	}

	// The three commands share the wording for a request that cannot be read, so the log line does
	// not tell which one failed.
	for (unsigned int cmd : {IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR}) {
		printk_capture log;
		EXPECT_EQ(a_->command_arg(cmd, life_agent::bad_address()).rc, -1);
		EXPECT_EQ(errors(log), std::vector<std::string>{"tav: ERROR: Could not copy string request from user space.\n"});
	}
}

TEST_F(Queries, TheLockListingLogsOneLinePerStartedIoThread)
{
	time_set_dilation(100);
	// This session is started through start_session, which gives it an IO thread; the one after it
	// uses the plain start and has none. Comparing the whole log then proves that session 2 adds
	// no line.
	snap_shot_request with = life_agent::request(disk_devt(d1_, 0), backing("w"));
	ASSERT_EQ(a_->start_session(with), 1);
	start(2, "without");
	printk_capture log;
	EXPECT_EQ(a_->command_arg(IOCTL_LIST_LOCKS, 0).rc, 0);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"tav: INFO: SESSION 1: tid: 0, bio_list_count: 0\n"});
	EXPECT_EQ(a_->stop_session(1), 0);
}

TEST_F(Queries, OnlyTheFirstByteOfTheMultiQueueSubmitFunctionIsTakenAsDefault)
{
	ASSERT_EQ((submit_bio_fn)default_request_fn, &blk_mq_submit_bio) << "handed in by the fixture's agent";
	// One byte into the function still resolves to the name blk_mq_submit_bio, so a check by name
	// alone would accept it. That is why its refusal prints the same name twice. The addr of the
	// unreadable case is unused.
	struct {
		const char *what;
		unsigned long addr;
		bool readable;
		long rc;
		int err;
		std::string line;
	} cases[] = {
		{"null", 0, true, -1, EINVAL, "tav: ERROR: invalid default request function address\n"},
		{"another function", (unsigned long)&submit_bio_noacct, true, -1, EINVAL,
		 "tav: ERROR: invalid default request fn (submit_bio_noacct) instead of (blk_mq_submit_bio)\n"},
		{"inside the function", (unsigned long)&blk_mq_submit_bio + 1, true, -1, EINVAL,
		 "tav: ERROR: invalid default request fn (blk_mq_submit_bio) instead of (blk_mq_submit_bio)\n"},
		{"unreadable argument", 0, false, -1, ENOMEM,
		 "tav: ERROR: could not copy default_request_fn_addr from user space.\n"},
		{"the function", (unsigned long)&blk_mq_submit_bio, true, 0, 0, "tav: INFO: setting default request function\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		printk_capture log;
		life_call r = c.readable ? a_->set_default_request_fn(c.addr)
					 : a_->command_arg(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, life_agent::bad_address());
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
		// Holds for the accepted last case too, because it sets the function that was already in
		// place.
		EXPECT_EQ((submit_bio_fn)default_request_fn, &blk_mq_submit_bio) << "a refusal keeps the previous one";
	}
}

TEST_F(Queries, SettingABackingFileIsAlwaysRefusedWithOne)
{
	// No session exists in this test, and the request is well formed. It gets the same answer, 1,
	// as the unreadable one below; being positive, that is not an error return and sets no errno.
	set_cow_file f;
	memset(&f, 0, sizeof(f));
	f.id = 1;
	f.fd = 3;
	strcpy(f.backing_file, "/somewhere");
	EXPECT_EQ(a_->command(IOCTL_SET_COW_FILE, &f, sizeof(f)).rc, 1);
	printk_capture log;
	EXPECT_EQ(a_->command_arg(IOCTL_SET_COW_FILE, life_agent::bad_address()).rc, 1);
	EXPECT_EQ(errors(log), std::vector<std::string>{"tav: ERROR: Could not copy set file requset from user space.\n"});
}

} // namespace
