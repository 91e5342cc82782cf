// The session control commands through the control device: the refusals of start, stop with its
// retries on a busy snapshot device, the wait for the IO thread, the no-thread shutdown, the stop
// of all sessions in the unload sequence, and what happens when a reply cannot be delivered or a
// lock wait is interrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/life_fixture.h"
#include "tests/support/life_util.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "driver/tavdriver.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/super.h"
#include "machine/disks.h"
#include "machine/mount.h"
#include "machine/syscalls.h"

namespace {

using namespace life;

// Does nothing, but having a handler matters: SIGUSR1 then interrupts a wait, where its default
// action would end the process.
void on_signal(int) {}

class SessionControl : public life_test {
protected:
	void SetUp() override
	{
		life_test::SetUp();
		d_ = disk("ctl", 8 << 20);
		dev_ = disk_devt(d_, 0);
		mnt_ = mount(dev_, 4096);
		a_ = agent();
	}
	// Builds a request for the fixture's device. Tests pass a different name for each session,
	// because a backing file in use by an active session is refused.
	snap_shot_request req(const std::string &name, int mode = CHANGE_TRACKING | USER_SPACE_FILE)
	{
		return life_agent::request(dev_, backing(name), mode);
	}
	machine_disk *d_ = nullptr;
	dev_t dev_ = 0;
	life_mount *mnt_ = nullptr;
	life_agent *a_ = nullptr;
};

TEST_F(SessionControl, TheSeventeenthSessionIsRefused)
{
	// Sixteen sessions of one device, each with its own backing file.
	for (int i = 1; i <= TAV_MAX_SESSIONS; i++) {
		snap_shot_request r = req("s" + std::to_string(i));
		ASSERT_EQ(a_->start(r).rc, 0);
		// Ids are given out from 1 upward, so with no session stopped in between the id equals the
		// number of sessions.
		EXPECT_EQ(r.id, i);
		EXPECT_EQ(r.active_sessions, i);
	}
	snap_shot_request r = req("s17");
	printk_capture log;
	EXPECT_EQ(a_->start(r).rc, -1);
	EXPECT_EQ(errors(log),
		  std::vector<std::string>{"tav: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n"});
	// The record is copied back on a refusal as well, carrying the current number of sessions.
	EXPECT_EQ(r.active_sessions, 16);
	EXPECT_EQ(listed().size(), 16u);

	snap_shot_request reply;
	ASSERT_EQ(a_->stop(5, &reply).rc, 0);
	EXPECT_EQ(reply.active_sessions, 15);
	r = req("s17");
	ASSERT_EQ(a_->start(r).rc, 0);
	EXPECT_EQ(r.id, 5) << "the lowest free number again";
	// Session 17's request took over id 5, so the ids are 1 to 16 without a gap and the loop
	// reaches them all.
	for (int i = 1; i <= TAV_MAX_SESSIONS; i++)
		ASSERT_EQ(a_->stop(i).rc, 0);
	EXPECT_EQ(counted(), 0);
}

TEST_F(SessionControl, StartsAreRefusedForSnapshotDevicesForBusyBackingFilesAndAfterAnUnload)
{
	snap_shot_request first = req("taken");
	ASSERT_EQ(a_->start(first).rc, 0);
	std::string taken = backing("taken") + ".cow_tav1";

	snap_shot_request on_tav = req("other");
	on_tav.major = TAV_CLONE_MAJOR;
	on_tav.minor = 1;
	snap_shot_request conflict = req("x");
	// Asks for the file session 1 really uses, which is the requested name with .cow_tav and the
	// id appended, not the name first passed in.
	snprintf(conflict.backing_file, sizeof(conflict.backing_file), "%s", taken.c_str());
	struct {
		const char *what;
		snap_shot_request *r;
		int id;
		std::string line;
	} cases[] = {
		{"snapshot device", &on_tav, 0, "tav: ERROR: Can not take snapshot of Tavimo Device!\n"},
		{"backing file in use", &conflict, -2,
		 "tav: ERROR: Backing file `" + taken + "' is already in use by another active session.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		printk_capture log;
		EXPECT_EQ(a_->start(*c.r).rc, -1);
		// Both refusals return -1; the id in the record tells them apart, -2 for the file conflict
		// and 0 for the snapshot device.
		EXPECT_EQ(c.r->id, c.id);
		EXPECT_EQ(c.r->active_sessions, 1);
		EXPECT_EQ(errors(log), std::vector<std::string>{c.line});
	}

	// The unload stops the running session; from then on starts are refused, stops still work.
	ASSERT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, 0);
	EXPECT_TRUE(listed().empty());
	snap_shot_request late = req("late");
	printk_capture log;
	EXPECT_EQ(a_->start(late).rc, -1);
	EXPECT_EQ(errors(log),
		  std::vector<std::string>{"tav: ERROR: Driver is currently not accepting new Tavimo sessions request.\n"});
	// The unload has already removed session 1, so this is a stop of an id without session, which
	// counts as success.
	EXPECT_EQ(a_->stop(1).rc, 0);
}

TEST_F(SessionControl, StoppingAnIdWithoutSessionSucceedsAndLeavesTheRecordAlone)
{
	snap_shot_request r;
	memset(&r, 0, sizeof(r));
	r.id = 7;
	// Filled in beforehand so that any write to the field by the stop would show.
	strcpy(r.backing_file, "untouched");
	printk_capture log;
	life_call c = a_->command(IOCTL_STOP_TAV, &r, sizeof(r));
	EXPECT_EQ(c.rc, 0);
	EXPECT_STREQ(r.backing_file, "untouched");
	EXPECT_EQ(r.active_sessions, 0);
	// The stop looks for the snapshot device first, using the id as its minor. -6 is -ENXIO, no
	// such device, and the command ends there with success.
	EXPECT_TRUE(log.contains("tav: INFO: failed to get (121, 7) block device: -6\n"));
	EXPECT_EQ(log.count_containing("tav: INFO: stopping"), 0u);
}

int failing_sync_fs(struct super_block *, int) { return -EIO; }

// The flushes of a start, an undo and a stop: a start whose flush before the freeze fails takes
// no snapshot and leaves nothing behind; the flushes of the undo and of the stop go on but say
// what failed.
TEST_F(SessionControl, AFailedFlushFailsTheStartAndIsLoggedAtTheUndoAndTheStop)
{
	time_set_dilation(1000);
	std::string at = dev_text(dev_);
	struct block_device *src = mount_bdev(mnt_->mount());
	{
		struct fault_rule r;
		r.kind = FAULT_BIO;
		r.site = "ctl";
		r.op = REQ_OP_FLUSH;
		int rule = fault_arm(r);
		snap_shot_request bad = req("flush");
		printk_capture log;
		EXPECT_EQ(a_->start(bad).rc, -1);
		EXPECT_EQ(fault_fired_rule(rule), 1u);
		fault_reset();
		EXPECT_TRUE(log.contains("tav: ERROR: could not flush block device " + at + " before the freeze: -5\n"));
		EXPECT_TRUE(log.contains("tav: ERROR: could not start new session for device:" + at + ".\n"));
		EXPECT_EQ(mnt_->freezes(), 0);
		EXPECT_EQ(src->bd_fsfreeze_count, 0) << "the device is not left frozen";
		EXPECT_TRUE(listed().empty());
		EXPECT_TRUE(records().empty());
		EXPECT_EQ(find_ssb(disk_gendisk(d_)), nullptr);
		EXPECT_FALSE(intercepted(d_));
	}

	// The stop flushes the snapshot device, and the undo every minor of the disk.
	snap_shot_request ok = req("flush2");
	int id = a_->start_session(ok);
	ASSERT_EQ(id, 1);
	int err = 0;
	struct machine_mount *snap = a_->mount_tav(id, 4096, &err);
	ASSERT_NE(snap, nullptr) << err;
	struct super_block *sb = mount_super(snap);
	const struct super_operations *ops = sb->s_op;
	struct super_operations failing = ops ? *ops : super_operations{};
	failing.sync_fs = failing_sync_fs;
	sb->s_op = &failing;
	printk_capture stop_log;
	EXPECT_EQ(a_->stop(id).rc, -1) << "still mounted";
	EXPECT_EQ(stop_log.count("tav: ERROR: could not flush device (121,1): -5\n"), 5u) << "once an attempt";
	sb->s_op = ops;
	ASSERT_EQ(a_->umount_tav(snap), 0);

	// Only the record's mapping is left after the stop; the unload drops it and flushes.
	ASSERT_EQ(a_->stop_session(id), 0);
	struct fault_rule r;
	r.kind = FAULT_BIO;
	r.site = "ctl";
	r.op = REQ_OP_FLUSH;
	r.persistent = true;
	fault_arm(r);
	printk_capture undo;
	EXPECT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, 0);
	fault_reset();
	EXPECT_TRUE(undo.contains("tav: ERROR: could not flush device " + at + ": -5\n"));
	EXPECT_TRUE(undo.contains("tav: INFO: Done flushing devices.\n"));
	EXPECT_FALSE(intercepted(d_));
}

TEST_F(SessionControl, AStopWhileTheSnapshotIsMountedGivesUpAfterFiveAttemptsAndTheSessionRuns)
{
	time_set_dilation(1000);
	snap_shot_request r = req("busy");
	int id = a_->start_session(r);
	ASSERT_EQ(id, 1);
	int err = 0;
	// The mount keeps the snapshot device open, which is the one user that every shutdown attempt
	// below reports.
	struct machine_mount *snap = a_->mount_tav(id, 4096, &err);
	ASSERT_NE(snap, nullptr) << err;

	printk_capture log;
	snap_shot_request reply;
	EXPECT_EQ(a_->stop(id, &reply).rc, -1);
	for (int sd = 1; sd <= 5; sd++)
		EXPECT_EQ(log.count("tav: INFO: Shutdown request " + std::to_string(sd) + " on tav1 with 1 users and 0 qel users.\n"), 1u)
			<< "attempt " << sd;
	// The total rules out a sixth attempt, which the loop over 1 to 5 would not notice.
	EXPECT_EQ(log.count_containing("tav: INFO: Shutdown request"), 5u);
	EXPECT_EQ(errors(log), std::vector<std::string>{
				       "tav: ERROR: Can not stop mounted tav session tav1, please unmount and try again.\n"});
	EXPECT_EQ(reply.active_sessions, 1);
	// A failed stop returns no file name. The successful one further down returns the path, which
	// user space needs for the file it is left with.
	EXPECT_EQ(reply.backing_file[0], '\0');

	// The session still runs: it is listed, healthy, served by its thread, and its image reads.
	struct cow_session *cs = by_id(id);
	ASSERT_NE(cs, nullptr);
	EXPECT_FALSE(is_error(cs));
	EXPECT_FALSE(is_shutdown(cs));
	EXPECT_FALSE(a_->lent_returned(id));
	// Taken before the write below. That write covers bytes 40960 to 49151, blocks 10 and 11 of
	// 4096 bytes, and the snapshot must still return their old content.
	std::vector<unsigned char> image = mnt_->oracle();
	std::vector<unsigned char> data = life_pattern(5, 8192);
	ASSERT_EQ(mount_write(mnt_->mount(), 40960, data.data(), data.size()), (ssize_t)data.size());
	life_call o = a_->open_tav(id);
	ASSERT_GE(o.rc, 0);
	std::vector<unsigned char> got(8192);
	ASSERT_EQ(a_->pread((int)o.rc, got.data(), got.size(), 40960).rc, 8192);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 40960));
	a_->close((int)o.rc);

	// So does the unload: it gives up on the same session and changes nothing.
	printk_capture unload;
	EXPECT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, -1);
	EXPECT_TRUE(unload.contains("tav: ERROR: could not stop all tav sessions!\n"));
	EXPECT_EQ(by_id(id), cs);

	// Once the mount is gone the same stop succeeds, so the failed attempts left nothing behind
	// that blocks a later one.
	ASSERT_EQ(a_->umount_tav(snap), 0);
	EXPECT_EQ(a_->stop_session(id, &reply), 0);
	EXPECT_EQ(std::string(reply.backing_file), backing("busy") + ".cow_tav1");
	EXPECT_EQ(a_->command_arg(IOCTL_UNLOAD, 0).rc, 0);
}

TEST_F(SessionControl, TheThreadWaitGivesUpAfterThirtySecondsAndIsAnsweredByAJoiningThread)
{
	time_set_dilation(1000);
	snap_shot_request r = req("wait");
	// start creates the session without giving it a thread, unlike start_session, so the wait
	// below has nothing to end it but its timeout.
	ASSERT_EQ(a_->start(r).rc, 0);

	printk_capture log;
	EXPECT_EQ(a_->thread_wait(r.id).rc, -1);
	EXPECT_EQ(errors(log), std::vector<std::string>{
				       "tav: ERROR: Backing thread for session 1 did not start after 30000 msecs!\n"});
	EXPECT_EQ(get_users(by_id(r.id)), 0u) << "the session was held only during the wait";

	printk_capture quiet;
	// An unknown id fails like a timeout does, but without logging an error.
	EXPECT_EQ(a_->thread_wait(9).rc, -1) << "no such session";
	EXPECT_TRUE(errors(quiet).empty());

	std::string name;
	ASSERT_EQ(a_->text(IOCTL_GET_BACKING_FILE, r.id, &name).rc, 0);
	// Lending a thread needs the name of the backing file, which is why it is asked for first.
	// With the thread in place the same wait returns 0.
	a_->lend(r.id, name);
	EXPECT_EQ(a_->thread_wait(r.id).rc, 0);
	EXPECT_EQ(a_->stop_session(r.id), 0);
}

TEST_F(SessionControl, AStopWaitsForTheThreadWaitThatHoldsItsSession)
{
	time_set_dilation(100);
	snap_shot_request r = req("held");
	ASSERT_EQ(a_->start(r).rc, 0);
	struct cow_session *cs = by_id(r.id);
	printk_capture log;
	// Runs on the agent's own task while the test goes on, so the wait and the stop overlap.
	std::future<long> waiting = a_->run_async([&]() -> long {
		snap_shot_request w;
		memset(&w, 0, sizeof(w));
		w.id = r.id;
		// Through the agent's own memory, as the other commands.
		memcpy((void *)a_->user_memory(), &w, sizeof(w));
		return sys_ioctl(a_->ctl(), IOCTL_THREAD_WAIT_TIMEOUT, a_->user_memory());
	});
	// Spins until the waiter has taken its hold on the session. Without this the stop could run
	// first and nothing would be held yet.
	while (get_users(cs) == 0)
		std::this_thread::sleep_for(std::chrono::microseconds(100));

	// Another program stops it (it may not open the snapshot device, which does not matter).
	life_agent *other = agent({"other"});
	EXPECT_EQ(other->stop(r.id).rc, 0);
	EXPECT_EQ(waiting.get(), -1);
	long timed_out = position(log, "did not start after 30000 msecs");
	long stopped = position(log, "tav session tav1 stopped.");
	// A missing line gives a negative position, which would make the comparison below pass or fail
	// for the wrong reason.
	ASSERT_GE(timed_out, 0);
	ASSERT_GE(stopped, 0);
	EXPECT_LT(timed_out, stopped) << "the stop waited for the waiter to let go";
	EXPECT_TRUE(log.contains("tav: INFO: denying open on pid: " + std::to_string(other->pid()) + ", comm: other\n"));
}

TEST_F(SessionControl, TheNoThreadShutdownStopsOnlyASessionWithoutThread)
{
	time_set_dilation(1000);
	snap_shot_request with = req("with");
	ASSERT_EQ(a_->start_session(with), 1);
	snap_shot_request without = req("without");
	ASSERT_EQ(a_->start(without).rc, 0);
	ASSERT_EQ(without.id, 2);

	printk_capture log;
	// A session with a running thread is left alone and the result is 0, the same as for an id
	// that does not exist.
	EXPECT_EQ(a_->no_thread_shutdown(with.id).rc, 0);
	EXPECT_EQ(a_->no_thread_shutdown(9).rc, 0) << "nothing to do";
	EXPECT_TRUE(errors(log).empty());
	EXPECT_FALSE(is_error(by_id(with.id)));

	// -1 reports that the session had no thread, even though stopping it succeeded, as the checks
	// below show.
	EXPECT_EQ(a_->no_thread_shutdown(without.id).rc, -1);
	EXPECT_TRUE(log.contains("tav: ERROR: tavimo session tav2 had no threads running, shutting down!\n"));
	EXPECT_TRUE(log.contains("tav: INFO: tav session tav2 stopped.\n"));
	EXPECT_EQ(by_id(without.id), nullptr);
	EXPECT_EQ(listed().size(), 1u);

	// With its snapshot device busy the session stays, in error, and the result is still -1.
	snap_shot_request busy = req("busy");
	ASSERT_EQ(a_->start(busy).rc, 0);
	int err = 0;
	struct machine_mount *snap = a_->mount_tav(busy.id, 4096, &err);
	ASSERT_NE(snap, nullptr) << err;
	// The mounted snapshot device keeps the session from being removed, so the error set on it
	// remains and can be read back as text.
	EXPECT_EQ(a_->no_thread_shutdown(busy.id).rc, -1);
	struct cow_session *cs = by_id(busy.id);
	ASSERT_NE(cs, nullptr);
	EXPECT_TRUE(is_error(cs));
	std::string text;
	EXPECT_EQ(a_->text(IOCTL_GET_SESSION_ERROR, busy.id, &text).rc, 0);
	EXPECT_EQ(text, "NO THREADS");
	ASSERT_EQ(a_->umount_tav(snap), 0);
	// An errored session can still be removed by an ordinary stop once its device is free.
	EXPECT_EQ(a_->stop(busy.id).rc, 0);
	EXPECT_EQ(a_->stop_session(with.id), 0);
}

TEST_F(SessionControl, AStartWhoseReplyCannotBeDeliveredLeavesNoSession)
{
	struct fault_rule f;
	f.kind = FAULT_USER_COPY;
	f.site = "handle_ioctlStartTav2";
	int rule = fault_arm(f);
	snap_shot_request r = req("lost", USER_SPACE_FILE);
	printk_capture log;
	EXPECT_EQ(a_->start(r).rc, -1);
	EXPECT_EQ(fault_fired_rule(rule), 1u);
	// This line shows that the session was already running when the copy failed, so the start has
	// to undo all of it: the list entry, the count, the snapshot device and the interception.
	EXPECT_TRUE(log.contains("tav: INFO: session started for device:" + dev_text(dev_) + " with session id: tav1\n"));
	EXPECT_TRUE(log.contains("tav: ERROR: Could not copy snapshot request to user space.\n"));
	EXPECT_TRUE(listed().empty());
	EXPECT_EQ(counted(), 0);
	EXPECT_EQ(get_blkdev_replica(1), nullptr);
	EXPECT_FALSE(intercepted(d_));
	EXPECT_EQ(r.id, 0) << "nothing reached the caller";
}

TEST_F(SessionControl, UnreadableRequestsAndInterruptedLockWaitsChangeNothing)
{
	unsigned int cmds[] = {IOCTL_START_TAV2, IOCTL_STOP_TAV, IOCTL_THREAD_WAIT_TIMEOUT, IOCTL_NO_THREAD_SHUTDOWN};
	for (unsigned int cmd : cmds) {
		printk_capture log;
		EXPECT_EQ(a_->command_arg(cmd, life_agent::bad_address()).rc, -1);
		EXPECT_EQ(errors(log), std::vector<std::string>{
					       "tav: ERROR: Could not copy snapshot request from user space.\n"});
	}

	// A start and a stop waiting for workLock give up on a signal, without a message.
	snap_shot_request running = req("run");
	ASSERT_EQ(a_->start(running).rc, 0);
	// Signal handlers belong to the task that installs them, so this runs on the agent's task, the
	// one that will be waiting.
	a_->run([]() -> long { return sys_signal(SIGUSR1, on_signal) == SIG_ERR; });
	for (unsigned int cmd : {IOCTL_START_TAV2, IOCTL_STOP_TAV}) {
		snap_shot_request r = cmd == IOCTL_START_TAV2 ? req("blocked") : running;
		// Holding workLock here makes the command block on it.
		down(&workLock);
		printk_capture log;
		std::future<long> f = a_->run_async([&]() -> long {
			memcpy((void *)a_->user_memory(), &r, sizeof(r));
			return sys_ioctl(a_->ctl(), cmd, a_->user_memory());
		});
		// Sent until it lands in the wait (a signal before it would do the same).
		while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
			sys_kill(a_->pid(), SIGUSR1);
		// Released after the command has returned, which proves that it gave up and did not get
		// the lock.
		up(&workLock);
		EXPECT_EQ(f.get(), -1);
		// Back in user space the signal is delivered.
		a_->run([]() -> long {
			// A signal still pending would interrupt the agent's next lock wait at once.
			flush_signals(current);
			return 0;
		});
		EXPECT_TRUE(errors(log).empty());
		// One session in both rounds: the interrupted start added none and the interrupted stop
		// removed none.
		EXPECT_EQ(listed().size(), 1u);
	}
	// Also shows that workLock can still be taken after the two abandoned waits.
	EXPECT_EQ(a_->stop(running.id).rc, 0);
}

} // namespace
