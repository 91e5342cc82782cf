// The lent IO thread: a thread of a simulated agent process enters the module with
// IOCTL_RUN_IO_THREAD on the control device, attaches to its session, serves the session's
// queue into the backing file, and comes back only when the session stops or fails.
#include <signal.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/io_fixture.h"

#include "driver/cow.h"
#include "driver/cow_io.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/trace.h"
#include "kernel/wait.h"
#include "machine/syscalls.h"

namespace {

bool registered_cow_thread(pid_t pid)
{
	struct cow_pid_tracker *t;
	unsigned long flags;
	bool found = false;
	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(t, &cow_pids_list, list)
	{
		if (t->pid == pid)
			found = true;
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}

std::string comm_of(struct task_struct *t)
{
	char b[TASK_COMM_LEN];
	return get_task_comm(b, t);
}

// Handlers of signals 1..64 that are not SIG_IGN in t's (process-wide) table.
std::vector<int> not_ignored(struct task_struct *t)
{
	std::vector<int> out;
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	for (int sig = 1; sig <= 64; sig++)
		if (t->sighand->action[sig - 1].sa.sa_handler != SIG_IGN)
			out.push_back(sig);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return out;
}

// Writes one block through the thread and reads it back through the thread.
void round_trip(struct cow_session *cs, u64 blk, u64 tag)
{
	sector_t sector = blk * cs->blk_size / SECTOR_SIZE;
	std::vector<unsigned char> data = io_pattern(tag, cs->blk_size);
	auto w = io_write_bio(sector, data);
	auto r = io_read_bio(sector, cs->blk_size);
	io_queue(cs, *w);
	io_queue(cs, *r);
	r->wait();
	EXPECT_TRUE(w->ended());
	EXPECT_EQ(w->status.load(), BLK_STS_OK);
	EXPECT_EQ(r->status.load(), BLK_STS_OK);
	EXPECT_EQ(r->bytes(), data);
}

class IoThread : public io_test {};

TEST_F(IoThread, TheLentThreadTakesItsPropertiesServesAndReturnsOnStop)
{
	struct {
		int id;
		const char *name; // "tav_io/<id>/0" cut to 15 characters
	} cases[] = {{7, "tav_io/7/0"}, {123456789, "tav_io/12345678"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = session(4096, c.id);
		printk_capture log;
		io_lend_options o;
		o.pending_signal = true; // cleared on the way in, or the interruptible sleep would spin
		o.backing = backing_path(std::to_string(c.id));
		io_lender *l = lend_attached(cs, o);
		struct task_struct *t = l->lending_thread();

		EXPECT_EQ(comm_of(t), c.name);
		EXPECT_EQ(task_nice(t), -19);
		EXPECT_FALSE(test_tsk_thread_flag(t, TIF_SIGPENDING));
		EXPECT_EQ(t->flags & 0x00108000u, 0x00108000u) << "PF_NOFREEZE and PF_LOCAL_THROTTLE";
		// The whole process ignores every signal it can: a kill of its main thread is
		// discarded. SIGKILL and SIGSTOP keep their defaults, so the agent can still be ended.
		EXPECT_EQ(not_ignored(l->main_thread()), (std::vector<int>{SIGKILL, SIGSTOP}));
		EXPECT_EQ(sys_kill(l->main_thread()->pid, SIGTERM), 0);
		EXPECT_EQ(l->main_thread()->pending_signals.load(), 0u);
		EXPECT_TRUE(registered_cow_thread(t->pid));
		EXPECT_EQ(get_users(cs), 1u);
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 1);
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->started), 1);
		std::string info = "tav: INFO: tav_io: Thread(0) with user space address " + io_ptr_text(l->buffer()) +
				   " + 8192\n";
		// The thread logs the line just after it signals the wait that lend_attached consumed.
		bool seen = false;
		for (int i = 0; i < 100000 && !seen; i++) {
			for (const printk_record &r : log.records())
				if (r.text == info && r.level == 6)
					seen = true;
			if (!seen)
				schedule_timeout_uninterruptible(1);
		}
		EXPECT_TRUE(seen) << info;

		round_trip(cs, 3, c.id);
		EXPECT_FALSE(l->returned());

		io_stop(cs);
		EXPECT_EQ(l->wait(), 0);
		// It keeps what it gave itself; it is no longer a registered copy thread and holds
		// the session no more.
		EXPECT_EQ(l->comm_after(), c.name);
		EXPECT_EQ(l->nice_after(), -19);
		EXPECT_FALSE(registered_cow_thread(t->pid));
		EXPECT_EQ(get_users(cs), 0u);
		EXPECT_FALSE(is_error(cs));
	}
}

TEST_F(IoThread, ASecondLenderIsRefusedAfterSignallingTheWaitAndSoIsOneAfterTheFirstLeft)
{
	struct cow_session *cs = session(4096, 3);
	struct completion *done = &cs->thread_info->io_thread_done;
	io_lender *first = lend_attached(cs);
	printk_capture log;

	io_lender *second = lend(cs);
	EXPECT_EQ(second->wait(), 0);
	EXPECT_TRUE(try_wait_for_completion(done)) << "the refused lender signals the wait";
	EXPECT_FALSE(try_wait_for_completion(done)) << "once";
	EXPECT_EQ(second->comm_after(), "lender") << "a refused lender takes no properties";
	EXPECT_EQ(second->nice_after(), 0);
	EXPECT_TRUE(io_error_lines(log).empty());
	EXPECT_EQ(log.count_containing("user space address " + io_ptr_text(second->buffer())), 0u);

	// The first is undisturbed.
	EXPECT_FALSE(first->returned());
	round_trip(cs, 40, 1);
	EXPECT_EQ(get_users(cs), 1u);

	io_stop(cs);
	EXPECT_EQ(first->wait(), 0);

	// The slot stays taken for good.
	io_lender *third = lend(cs);
	EXPECT_EQ(third->wait(), 0);
	EXPECT_TRUE(try_wait_for_completion(done));
	EXPECT_EQ(third->comm_after(), "lender");
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 3);
	EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(IoThread, ALenderForAnUnknownSessionReturnsAtOnceAndChangesNothing)
{
	struct cow_session *cs = session(4096, 1);
	printk_capture log;
	io_lend_options o;
	o.session_id = 42;
	io_lender *l = lend(cs, o);
	EXPECT_EQ(l->wait(), 0);
	EXPECT_EQ(io_error_lines(log),
		  std::vector<std::string>{"tav: ERROR: started new thread without a session, thread exiting.\n"});
	EXPECT_EQ(l->comm_after(), "lender");
	EXPECT_FALSE(registered_cow_thread(l->lending_thread()->pid));
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_FALSE(try_wait_for_completion(&cs->thread_info->io_thread_done));
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_FALSE(is_error(cs));
}

// Attachment that fails before the session is looked up: nothing is left registered or
// allocated, the wait is not signalled and the session can still get its thread.
TEST_F(IoThread, AllocationFailuresBeforeAttachmentLeaveNothingBehind)
{
	struct {
		const char *site;
		const char *line;
	} cases[] = {
		{"init_extent_map", "tav: ERROR: could not allocate extent map!\n"},
		{"add_cow_thread", "tav: ERROR: could not add thread!\n"},
	};
	struct cow_session *cs = session(4096, 2);
	for (auto &c : cases) {
		SCOPED_TRACE(c.site);
		fault_reset();
		fault_rule r;
		r.kind = FAULT_ALLOC;
		r.site = c.site;
		int rule = fault_arm(r);
		printk_capture log;
		io_lender *l = lend(cs);
		EXPECT_EQ(l->wait(), 0);
		EXPECT_EQ(fault_fired_rule(rule), 1u);
		EXPECT_EQ(io_error_lines(log), std::vector<std::string>{c.line});
		EXPECT_FALSE(registered_cow_thread(l->lending_thread()->pid));
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
		EXPECT_FALSE(try_wait_for_completion(&cs->thread_info->io_thread_done));
		EXPECT_EQ(get_users(cs), 0u);
	}
	fault_reset();
	io_lender *l = lend_attached(cs);
	round_trip(cs, 1, 2);
	io_stop(cs);
	EXPECT_EQ(l->wait(), 0);
}

// A buffer that cannot hold the read window and a write window of one block is turned away
// before the lender takes the session's slot: the session is untouched and a proper lender can
// still serve it.
TEST_F(IoThread, ABufferSmallerThanTwoBlocksIsRefusedAndTheSessionWaitsForAProperLender)
{
	struct {
		unsigned int blk;
		int size;
	} cases[] = {{4096, 0}, {4096, 4096}, {4096, 8191}, {4096, -1}, {512, 1023}};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.blk) + "/" + std::to_string(c.size));
		struct cow_session *cs = session(c.blk, id++);
		printk_capture log;
		io_lend_options o;
		o.buffer_size = c.size;
		io_lender *small = lend(cs, o);
		EXPECT_EQ(small->wait(), 0);
		std::string want = "tav: ERROR: tav_io: buffer of " + std::to_string(c.size) +
				   " bytes is too small for block size " + std::to_string(c.blk) + ", need at least " +
				   std::to_string(2 * c.blk) + "\n";
		EXPECT_EQ(io_error_lines(log), std::vector<std::string>{want});
		EXPECT_EQ(small->comm_after(), "lender");
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
		EXPECT_FALSE(try_wait_for_completion(&cs->thread_info->io_thread_done));
		EXPECT_FALSE(is_error(cs));
		EXPECT_EQ(get_users(cs), 0u);

		io_lend_options ok;
		ok.buffer_size = 2 * (int)c.blk;
		ok.backing = backing_path("b" + std::to_string(id));
		io_lender *proper = lend_attached(cs, ok);
		round_trip(cs, 9, id);
		io_stop(cs);
		EXPECT_EQ(proper->wait(), 0);
	}
}

TEST_F(IoThread, ABadDescriptorFailsTheSessionWithFileErrorAndTheThreadDrainsAndReturns)
{
	struct cow_session *cs = session(4096, 6);
	// Work queued before the thread comes: a copy and a read of the snapshot.
	auto w = io_write_bio(0, io_pattern(1, 4096));
	auto r = io_read_bio(0, 4096);
	io_queue(cs, *w);
	io_queue(cs, *r);
	printk_capture log;
	io_lend_options o;
	o.bad_fd = true;
	o.id = 5;
	io_lender *l = lend(cs, o);
	EXPECT_EQ(l->wait(), 0);

	std::vector<std::string> want = {
		"tav: ERROR: COW Thread (5) could not get file handle.\n",
		"tav: ERROR: Disabling TAV session (6) due to file error.\n",
	};
	EXPECT_EQ(io_error_lines(log), want);
	EXPECT_TRUE(is_error(cs));
	EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
	EXPECT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done)) << "it still attached";
	EXPECT_EQ(l->comm_after(), "tav_io/6/0");
	EXPECT_EQ(w->ends.load(), 1);
	EXPECT_EQ(w->status.load(), BLK_STS_IOERR) << "an unstored write must not look done";
	EXPECT_EQ(r->ends.load(), 1);
	EXPECT_EQ(r->status.load(), BLK_STS_IOERR) << "an unfilled read must not look served";
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
	EXPECT_EQ(get_users(cs), 0u);
}

// A kill cannot be ignored: it ends every interruptible sleep at once. The thread then sleeps
// uninterruptibly instead of polling its queue, is still woken by the producers, and serves on
// until the session stops.
// A kill ends the thread's service, so that its process can end: the session fails, since
// nobody will store its copies any more, and what is queued ends without transfer.
TEST_F(IoThread, AKillEndsTheThreadAndFailsItsSession)
{
	struct cow_session *cs = session(4096, 8);
	io_lender *l = lend_attached(cs);
	struct task_struct *t = l->lending_thread();
	while (task_state(t) != TASK_INTERRUPTIBLE)
		yield();
	printk_capture log;
	EXPECT_EQ(sys_tgkill(l->main_thread()->tgid, t->pid, SIGKILL), 0);
	EXPECT_EQ(l->wait(), 0);
	EXPECT_TRUE(is_error(cs));
	EXPECT_STREQ(cs->errorMsg, "IO THREAD KILLED");
	EXPECT_TRUE(log.contains("tav: ERROR: tav_io: Thread(0) of session 8 was killed.\n"));
	auto r = io_read_bio(0, 4096);
	io_queue(cs, *r);
	EXPECT_EQ(r->status.load(), BLK_STS_IOERR) << "nobody serves it any more";
}

// A stop signal pending (the one signal besides a kill the process does not ignore) neither
// ends the thread nor turns its sleep into a poll.
TEST_F(IoThread, AStopSignalNeitherEndsTheThreadNorTurnsItsSleepIntoAPoll)
{
	struct cow_session *cs = session(4096, 8);
	io_lender *l = lend_attached(cs);
	struct task_struct *t = l->lending_thread();
	while (task_state(t) != TASK_INTERRUPTIBLE)
		yield();
	EXPECT_EQ(sys_tgkill(l->main_thread()->tgid, t->pid, SIGSTOP), 0);
	while (task_state(t) != TASK_UNINTERRUPTIBLE)
		yield();
	EXPECT_TRUE(signal_pending(t));
	round_trip(cs, 12, 8);
	EXPECT_FALSE(l->returned());
	io_stop(cs);
	EXPECT_EQ(l->wait(), 0);
	EXPECT_FALSE(is_error(cs));
}

// Bios found queued once the session is stopping or failed are ended without any transfer;
// the thread returns only when the queue is empty.
TEST_F(IoThread, BiosQueuedAtStopOrErrorAreEndedUntransferredAndTheThreadReturns)
{
	struct {
		const char *what;
		bool stop;
		const char *error;
	} cases[] = {{"stop", true, nullptr}, {"error", false, "RAISED ELSEWHERE"}};
	int id = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct cow_session *cs = session(4096, id);
		io_lend_options o;
		o.backing = backing_path(c.what);
		io_lender *l = lend_attached(cs, o);
		std::vector<std::unique_ptr<io_bio>> bios;
		for (int i = 0; i < 40; i++)
			bios.push_back(i % 3 == 2 ? io_read_bio(i * 8, 4096) : io_write_bio(i * 8, io_pattern(i, 4096)));
		std::vector<io_bio *> raw;
		for (auto &b : bios)
			raw.push_back(b.get());
		io_queue_then(cs, raw, c.stop, c.error);
		EXPECT_EQ(l->wait(), 0);

		for (size_t i = 0; i < bios.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(bios[i]->ends.load(), 1);
			EXPECT_EQ(bios[i]->status.load(), BLK_STS_IOERR) << "neither an unfilled read nor an unstored write looks done";
		}
		EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
		EXPECT_EQ(file_write_calls(l->file()), 0u);
		EXPECT_EQ(file_fallocate_calls(l->file()), 0u);
		EXPECT_EQ(io_host_size(o.backing), 0);
		EXPECT_EQ(get_users(cs), 0u);
		id++;
	}
}

// A session error wakes nobody: the thread sees it at the end of its sleep, at most 1250 jiffies
// later. The clock runs 5 times faster than the host's, so the bound leaves the host a second of
// its own time for scheduling noise.
TEST_F(IoThread, AnErrorRaisedWhileTheThreadSleepsEndsItWithinOneSleep)
{
	time_set_dilation(5);
	struct cow_session *cs = session(4096, 2);
	io_lender *l = lend_attached(cs);
	while (task_state(l->lending_thread()) != TASK_INTERRUPTIBLE)
		yield();
	unsigned long j0 = jiffies;
	invalidate_session(cs, "RAISED ELSEWHERE");
	EXPECT_EQ(l->wait(), 0);
	unsigned long elapsed = jiffies - j0;
	EXPECT_LT(elapsed, 2 * 1250ul);
	EXPECT_STREQ(cs->errorMsg, "RAISED ELSEWHERE");
	EXPECT_EQ(get_users(cs), 0u);
}

// The write interception's copies reach the backing file through the thread: slots in the
// order in which chunks were first written, each block at its place in its slot.
TEST_F(IoThread, CopiesQueuedByTheWriteInterceptionLandInTheBackingFile)
{
	const unsigned int blk = 4096;
	std::vector<u64> blocks = {70, 3, 40, 71, 5}; // chunks 2, 0, 1, 2, 0
	std::map<u64, std::vector<unsigned char>> old;
	for (u64 b : blocks) {
		old[b] = io_pattern(1000 + b, blk);
		write_bytes(bdev_, b * blk, old[b]);
	}
	struct cow_session *cs = session(blk, 4);
	// A write window of one block: every block reaches the file at once.
	io_lender *l = lend_attached(cs);

	for (u64 b : blocks)
		write_bytes(bdev_, b * blk, io_pattern(2000 + b, blk));
	// The queue is served in order: when a read queued last has ended, every copy is stored.
	std::vector<std::unique_ptr<io_bio>> reads;
	for (u64 b : blocks) {
		reads.push_back(io_read_bio(b * blk / SECTOR_SIZE, blk));
		io_queue(cs, *reads.back());
	}
	for (size_t i = 0; i < blocks.size(); i++) {
		reads[i]->wait();
		EXPECT_EQ(reads[i]->status.load(), BLK_STS_OK);
		EXPECT_EQ(reads[i]->bytes(), old[blocks[i]]) << "block " << blocks[i];
	}
	EXPECT_FALSE(is_error(cs));

	std::vector<unsigned char> file = io_host_contents(backing_path());
	ASSERT_EQ(file.size(), 3u * 32 * blk) << "three slots, zeroed in full";
	struct {
		u64 blk;
		u64 offset; // (slot * 32 + place) * 4096
	} where[] = {{70, 6 * blk}, {71, 7 * blk}, {3, (32 + 3) * blk}, {5, (32 + 5) * blk}, {40, (64 + 8) * blk}};
	std::vector<unsigned char> want(file.size(), 0);
	for (auto &w : where)
		memcpy(&want[w.offset], old[w.blk].data(), blk);
	EXPECT_TRUE(file == want) << "the backing file holds exactly the copies at their places";

	io_stop(cs);
	EXPECT_EQ(l->wait(), 0);
}

} // namespace
