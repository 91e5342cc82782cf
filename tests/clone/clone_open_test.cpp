// The snapshot devices' table, who may open a device, the open accounting and the shutdown that
// it holds back.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clone_fixture.h"

#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/fault.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/wait.h"
#include "machine/mount.h"
#include "machine/syscalls.h"

namespace {

std::string denied_line(pid_t pid, const char *comm)
{
	return "tav: INFO: denying open on pid: " + std::to_string(pid) + ", comm: " + comm + "\n";
}

// A process that opens a node and keeps it open until released.
class holder {
public:
	holder(const std::string &node, const char *comm, struct task_struct *parent = nullptr)
	{
		init_completion(&opened_);
		init_completion(&release_);
		process_options po;
		po.comm = comm;
		po.parent = parent;
		task_ = spawn_process(
			[this, node]() {
				pid_ = current->pid;
				fd_ = open_errno(node.c_str(), O_RDONLY);
				complete(&opened_);
				wait_for_completion(&release_);
				if (fd_ >= 0)
					sys_close(fd_);
				return 0;
			},
			po);
		wait_for_completion(&opened_);
	}
	~holder() { release(); }
	void release()
	{
		if (task_) {
			complete(&release_);
			task_.wait();
		}
	}
	int fd() const { return fd_; }
	pid_t pid() const { return pid_; }

private:
	struct completion opened_, release_;
	sim_task task_;
	int fd_ = -1;
	pid_t pid_ = 0;
};

class CloneOpen : public clone_test {
protected:
	void SetUp() override
	{
		clone_test::SetUp();
		d_ = pattern_disk("opendisk", 1 << 20, 5);
		ASSERT_TRUE(d_);
		snap_options so;
		so.lend = false;
		s_ = start_snap(disk_devt(d_, 0), so);
		ASSERT_TRUE(s_);
		rep_ = get_blkdev_replica(s_->id);
		ASSERT_TRUE(rep_);
	}
	struct machine_disk *d_ = nullptr;
	snap_dev *s_ = nullptr;
	struct blkdev_replica *rep_ = nullptr;
};

// ---------------------------------------------------------------- open policy

// The starting task and every process below it get in; a process outside its tree does not,
// whatever it is (every simulated process is root), and each refusal is logged.
TEST_F(CloneOpen, OnlyTheStartingTaskAndItsDescendantsMayOpen)
{
	struct opener {
		const char *who;
		const char *comm; // of the process that opens, for a refused one
		std::function<int(std::function<int()>)> run; // runs the open where the row says
	};
	const opener openers[] = {
		{"the starting task", nullptr, [](std::function<int()> open) { return open(); }},
		{"its child", nullptr, [](std::function<int()> open) { return run_process("agent-child", open); }},
		{"its grandchild", nullptr,
		 [](std::function<int()> open) {
			 return run_process("agent-child", [&]() { return run_process("agent-grandchild", open); });
		 }},
		{"an unrelated root process", "rootshell",
		 [](std::function<int()> open) { return run_unrelated("rootshell", open); }},
		{"a child of an unrelated process", "rootchild",
		 [](std::function<int()> open) {
			 return run_unrelated("rootshell", [&]() { return run_process("rootchild", open); });
		 }},
	};
	for (const opener &o : openers) {
		SCOPED_TRACE(o.who);
		printk_capture cap;
		pid_t pid = 0;
		int r = o.run([&]() {
			pid = current->pid;
			int fd = open_errno(s_->node.c_str(), O_RDONLY);
			if (fd < 0)
				return fd;
			sys_close(fd);
			return 0;
		});
		if (!o.comm) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(cap.count_containing("denying open"), 0u);
		} else {
			EXPECT_EQ(r, -EACCES);
			EXPECT_TRUE(cap.contains(denied_line(pid, o.comm))) << denied_line(pid, o.comm);
		}
		EXPECT_EQ(atomic_read(&rep_->users), 0) << "an open was left counted";
		EXPECT_EQ(device_users_head, nullptr);
	}
}

// Refused opens are logged every time, except for "multipathd", which probes new disks over and
// over: its first refusal and then one in every 51 are logged.
TEST_F(CloneOpen, MultipathdRefusalsAreLoggedOncePer51)
{
	struct prober {
		const char *comm;
		int opens;
		size_t lines;
	};
	const prober probers[] = {
		{"multipathd", 103, 3},
		{"multipathd", 50, 0}, // the count goes on from 103: the next line is due at the 154th
		{"multipathd", 1, 1},
		{"udevd", 5, 5},
	};
	for (const prober &p : probers) {
		SCOPED_TRACE(std::string(p.comm) + " x" + std::to_string(p.opens));
		printk_capture cap;
		pid_t pid = 0;
		int refused = run_unrelated(p.comm, [&]() {
			pid = current->pid;
			int n = 0;
			for (int i = 0; i < p.opens; i++)
				n += open_errno(s_->node.c_str(), O_RDONLY) == -EACCES;
			return n;
		});
		EXPECT_EQ(refused, p.opens);
		EXPECT_EQ(cap.count_containing("denying open"), p.lines);
		if (p.lines) {
			EXPECT_EQ(cap.count(denied_line(pid, p.comm)), p.lines);
		}
	}
}

// ---------------------------------------------------------------- accounting and shutdown

// A shutdown is refused while any process that is not a qel process holds the device open; the
// refusal logs the counts and every opener with its number of opens, oldest first. The last
// close lets it through; the removed device cannot be opened any more.
TEST_F(CloneOpen, ShutdownIsRefusedWhileOpenAndListsTheOpeners)
{
	const unsigned int src_minor = MINOR(s_->cs->dev);
	// The child first: a process starts with copies of its parent's open files.
	holder child(s_->node, "agent-reader");
	ASSERT_GE(child.fd(), 0);
	int a = open_errno(s_->node.c_str(), O_RDONLY);
	int b = open_errno(s_->node.c_str(), O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	const std::string me = std::to_string(src_minor) + "," + std::to_string(current->pid) + "," + comm;
	const std::string kid = std::to_string(src_minor) + "," + std::to_string(child.pid()) + ",agent-reader";

	{
		printk_capture cap;
		down(&workLock);
		EXPECT_EQ(blkdev_shutdown(s_->id), -EBUSY);
		up(&workLock);
		EXPECT_TRUE(cap.contains("tav: INFO: Shutdown request 1 on tav" + std::to_string(s_->id) +
					 " with 3 users and 0 qel users.\n"));
		std::vector<std::string> users;
		for (const std::string &t : cap.texts())
			if (t.find("DEVICE USER") != std::string::npos)
				users.push_back(t);
		ASSERT_EQ(users.size(), 2u);
		EXPECT_EQ(users[0], "tav: INFO: DEVICE USER: " + kid + " : 1\n");
		EXPECT_EQ(users[1], "tav: INFO: DEVICE USER: " + me + " : 2\n");
	}

	// Two opens and one close by one process leave its record with one open.
	sys_close(a);
	child.release();
	{
		printk_capture cap;
		down(&workLock);
		EXPECT_EQ(blkdev_shutdown(s_->id), -EBUSY);
		up(&workLock);
		EXPECT_TRUE(cap.contains("tav: INFO: Shutdown request 2 on tav" + std::to_string(s_->id) +
					 " with 1 users and 0 qel users.\n"));
		EXPECT_EQ(cap.count_containing("DEVICE USER"), 1u);
		EXPECT_TRUE(cap.contains("tav: INFO: DEVICE USER: " + me + " : 1\n"));
	}

	sys_close(b);
	EXPECT_EQ(device_users_head, nullptr);
	{
		printk_capture cap;
		down(&workLock);
		EXPECT_EQ(blkdev_shutdown(s_->id), 0);
		// Once more: the disk is gone already, nothing happens.
		EXPECT_EQ(blkdev_shutdown(s_->id), 0);
		up(&workLock);
		EXPECT_EQ(cap.count_containing("Shutdown request"), 0u);
	}
	EXPECT_EQ(rep_->disk, nullptr);
	EXPECT_EQ(get_blkdev_replica(s_->id), rep_) << "the slot stays taken until the device is uncloned";
	EXPECT_EQ(open_errno(s_->node.c_str(), O_RDONLY), -ENXIO);
	remove_snap(s_);
}

// Without memory for its record an open still succeeds and counts against the shutdown; only
// the per-process entry is lost, and its close takes nothing off the others' accounting.
TEST_F(CloneOpen, AnOpenWithoutItsRecordIsStillCounted)
{
	printk_capture cap;
	int rule = fault_arm({FAULT_ALLOC, 1, false, 0, 0, "", "inc_device_users"});
	int a = open_errno(s_->node.c_str(), O_RDONLY);
	ASSERT_GE(a, 0);
	EXPECT_EQ(fault_fired_rule(rule), 1u);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);
	EXPECT_TRUE(cap.contains("tav: ERROR: Could not create device_user for user: " +
				 std::to_string(MINOR(s_->cs->dev)) + "," + std::to_string(current->pid) + "," + comm + "\n"));
	EXPECT_EQ(atomic_read(&rep_->users), 1);
	EXPECT_EQ(device_users_head, nullptr);

	int b = open_errno(s_->node.c_str(), O_RDONLY);
	ASSERT_GE(b, 0);
	EXPECT_EQ(atomic_read(&rep_->users), 2);
	EXPECT_EQ(atomic_read(&device_users_count), 1);
	down(&workLock);
	EXPECT_EQ(blkdev_shutdown(s_->id), -EBUSY);
	up(&workLock);
	EXPECT_EQ(cap.count_containing("DEVICE USER"), 1u);

	sys_close(a);
	sys_close(b);
	EXPECT_EQ(atomic_read(&rep_->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0) << "a close of an uncounted open was taken off the count";
	EXPECT_EQ(device_users_head, nullptr);
}

// The table lookup of an open and a close must name this very disk; anything else is refused
// with its log line and counts nothing.
TEST_F(CloneOpen, OpensAndClosesThatMatchNoReplicaAreRefused)
{
	struct block_device *tav = blkdev_get_by_dev(MKDEV(TAV_CLONE_MAJOR, s_->id), FMODE_READ, nullptr);
	ASSERT_FALSE(IS_ERR(tav));
	struct gendisk *disk = tav->bd_disk;
	struct gendisk *other = disk_gendisk(d_);
	const int users = atomic_read(&rep_->users);
	struct mismatch {
		const char *what;
		std::function<int()> call; // an open's result, or 0 for a close
		const char *log;
		int result;
	};
	const mismatch cases[] = {
		{"open of a device of another major", [&]() { return clone_open_blkdev(s_->cs->bdev, FMODE_READ); },
		 "tav: INFO: Open without clone!\n", -ENODEV},
		{"open whose disk is not the replica's",
		 [&]() {
			 rep_->disk = other;
			 int r = clone_open_blkdev(tav, FMODE_READ);
			 rep_->disk = disk;
			 return r;
		 },
		 "tav: INFO: Open where disk do not match!\n", -ERESTARTSYS},
		{"open of a disk that does not point at its replica",
		 [&]() {
			 disk->private_data = nullptr;
			 int r = clone_open_blkdev(tav, FMODE_READ);
			 disk->private_data = rep_;
			 return r;
		 },
		 "tav: ERROR: Open where clone does not match!\n", -EPERM},
		{"close without a disk",
		 [&]() {
			 clone_close_blkdev_void(nullptr, FMODE_READ);
			 return 0;
		 },
		 "tav: ERROR: close without disk!\n", 0},
		{"close of a disk whose number has no replica",
		 [&]() {
			 clone_close_blkdev_void(other, FMODE_READ);
			 return 0;
		 },
		 "tav: ERROR: Close without clone!\n", 0},
	};
	for (const mismatch &m : cases) {
		SCOPED_TRACE(m.what);
		printk_capture cap;
		EXPECT_EQ(m.call(), m.result);
		EXPECT_TRUE(cap.contains(m.log));
		EXPECT_EQ(atomic_read(&rep_->users), users);
	}
	blkdev_put(tav, FMODE_READ);
	EXPECT_EQ(atomic_read(&rep_->users), 0);
}

// Opens by qel processes are counted apart and never hold a shutdown back; their later close is
// still counted against the removed device.
TEST_F(CloneOpen, QelOpensDoNotHoldTheShutdownBack)
{
	holder qel(s_->node, "qel-agent");
	ASSERT_GE(qel.fd(), 0);
	EXPECT_EQ(atomic_read(&rep_->users_qel), 1);
	EXPECT_EQ(atomic_read(&rep_->users), 0);
	down(&workLock);
	EXPECT_EQ(blkdev_shutdown(s_->id), 0);
	up(&workLock);
	EXPECT_EQ(rep_->disk, nullptr);
	qel.release();
	EXPECT_EQ(atomic_read(&rep_->users_qel), 0);
	EXPECT_EQ(device_users_head, nullptr);
	remove_snap(s_);
}

// A mount of the snapshot device opens it like any user: through the open policy, and holding
// the shutdown back until the unmount. Writes through the mount stay in the image.
TEST_F(CloneOpen, AMountHoldsTheDeviceOpenLikeAnyUser)
{
	snap_options so;
	snap_dev *s = start_snap(disk_devt(d_, 0), so); // with an IO thread, for the writes
	ASSERT_TRUE(s);
	const dev_t tav = MKDEV(TAV_CLONE_MAJOR, s->id);
	std::vector<unsigned char> before = read_bytes(s->cs->bdev, 0, 1 << 20);

	int err = 0;
	int outside = run_unrelated("mount", [&]() {
		struct machine_mount *m = mount_dev(tav, 4096, nullptr, nullptr, &err);
		if (m)
			umount_dev(m);
		return m ? 0 : err;
	});
	EXPECT_EQ(outside, -EACCES);

	struct machine_mount *m = mount_dev(tav, 4096, nullptr, nullptr, &err);
	ASSERT_NE(m, nullptr) << err;
	std::vector<unsigned char> data = io_pattern(9, 3 * 4096 + 100);
	EXPECT_EQ(mount_write(m, 4096 + 50, data.data(), data.size()), (ssize_t)data.size());
	std::vector<unsigned char> back(data.size());
	EXPECT_EQ(mount_read(m, 4096 + 50, back.data(), back.size()), (ssize_t)back.size());
	EXPECT_TRUE(back == data);
	EXPECT_EQ(mount_sync(m), 0);

	{
		printk_capture cap;
		down(&workLock);
		EXPECT_EQ(blkdev_shutdown(s->id), -EBUSY);
		up(&workLock);
		EXPECT_EQ(cap.count_containing("with 1 users and 0 qel users."), 1u);
	}
	EXPECT_EQ(umount_dev(m), 0);
	EXPECT_TRUE(read_bytes(s->cs->bdev, 0, 1 << 20) == before) << "a write through the mount reached the source";
	EXPECT_FALSE(is_error(s->cs)) << s->cs->errorMsg;
	remove_snap(s);
}

// ---------------------------------------------------------------- the table

// Devices take the lowest free number; the first one registers block major 121 ("clone") and
// the removal of the last one unregisters it. Each disk is tav<N>: one minor, no partition scan,
// the source's capacity, the replica's operations.
TEST_F(CloneOpen, NumbersAreTheLowestFreeAndTheMajorFollowsTheDevices)
{
	struct cow_session *cs = s_->cs;
	EXPECT_EQ(s_->id, 1);
	EXPECT_STREQ(blkdev_major_name(TAV_CLONE_MAJOR), TAV_CLONE_NAME);
	down(&workLock);
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(blkdev_clone(cs->dev, cs), 2);
	EXPECT_EQ(blkdev_clone(cs->dev, cs), 3);

	struct blkdev_replica *r2 = get_blkdev_replica(2);
	ASSERT_TRUE(r2);
	struct gendisk *disk = r2->disk;
	EXPECT_STREQ(disk->disk_name, "tav2");
	EXPECT_EQ(disk->major, TAV_CLONE_MAJOR);
	EXPECT_EQ(disk->first_minor, 2);
	EXPECT_EQ(disk->minors, 1);
	EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART_SCAN);
	EXPECT_EQ((const struct block_device_operations *)disk->fops, &clone_bd_op);
	EXPECT_EQ(disk->private_data, r2);
	EXPECT_EQ(disk->queue->queuedata, r2);
	EXPECT_EQ(get_capacity(disk), bdev_nr_sectors(cs->bdev));
	EXPECT_EQ(r2->nr_sects, bdev_nr_sectors(cs->bdev));
	EXPECT_EQ(r2->dev, cs->dev);
	EXPECT_EQ(r2->bdev, cs->bdev);
	EXPECT_EQ(r2->owner, current->pid);
	EXPECT_EQ(queue_max_sectors(disk->queue), 8u);
	EXPECT_EQ(queue_max_segments(disk->queue), 1);

	EXPECT_EQ(blkdev_unclone(2), 0);
	EXPECT_EQ(get_blkdev_replica(2), nullptr);
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(blkdev_clone(cs->dev, cs), 2);
	EXPECT_EQ(blkdev_unclone(3), 0);
	EXPECT_EQ(blkdev_unclone(2), 0);
	EXPECT_EQ(blkdev_unclone(1), 0);
	s_->removed = true;
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(blkdev_major_name(TAV_CLONE_MAJOR), nullptr);

	EXPECT_EQ(blkdev_clone(cs->dev, cs), 1);
	EXPECT_STREQ(blkdev_major_name(TAV_CLONE_MAJOR), TAV_CLONE_NAME);
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(blkdev_major_name(TAV_CLONE_MAJOR), nullptr);

	// Numbers without a device: removal logs and succeeds, shutdown just succeeds.
	for (int id : {-1, 0, 7, 255, 256}) {
		printk_capture cap;
		EXPECT_EQ(blkdev_unclone(id), 0);
		EXPECT_TRUE(cap.contains("tav: ERROR: [" + std::to_string(id) + "] not found in replicas\n"));
		EXPECT_EQ(blkdev_shutdown(id), 0);
		EXPECT_EQ(cap.records().size(), 1u);
	}
	up(&workLock);
}

// With all 255 numbers taken the next device is refused; removing any one makes room again.
TEST_F(CloneOpen, AFullTableRefusesTheNextDevice)
{
	struct cow_session *cs = s_->cs;
	down(&workLock);
	for (int id = 2; id < TAV_MAX_REPLICAS; id++)
		ASSERT_EQ(blkdev_clone(cs->dev, cs), id);
	EXPECT_EQ(next_replica(), TAV_MAX_REPLICAS);
	{
		printk_capture cap;
		EXPECT_EQ(blkdev_clone(cs->dev, cs), -ENOMEM);
		EXPECT_TRUE(cap.contains("tav: ERROR: max 256 writers supported\n"));
		EXPECT_TRUE(cap.contains("tav: ERROR: could not create new replica for device (" +
					 std::to_string(MAJOR(cs->dev)) + "," + std::to_string(MINOR(cs->dev)) + ").\n"));
	}
	EXPECT_EQ(blkdev_unclone(100), 0);
	EXPECT_EQ(blkdev_clone(cs->dev, cs), 100);
	for (int id = 2; id < TAV_MAX_REPLICAS; id++)
		EXPECT_EQ(blkdev_unclone(id), 0);
	up(&workLock);
	EXPECT_EQ(atomic_read(&clone_count), 1);
}

// Every way creation can fail ends in -ENOMEM with its log lines and leaves nothing behind: no
// allocation, no slot, no registered major. The next creation works.
TEST_F(CloneOpen, AFailedCreationLeavesNothingBehind)
{
	struct cow_session *cs = s_->cs;
	remove_snap(s_);
	struct failure {
		const char *what;
		const char *site; // allocation that fails, or null: major 121 is taken by another driver
		const char *log;
	};
	const failure failures[] = {
		{"no replica record", "clone_setup", nullptr},
		{"no disk", "__blk_alloc_disk", "tav: ERROR: clone_setup: failed to alloc_disk\n"},
		{"the disk cannot be added", "device_add_disk", nullptr},
		{"the major is taken", nullptr, "tav: ERROR: could not register clone device driver.\n"},
	};
	const std::string replica_line = "tav: ERROR: could not create new replica for device (" +
					 std::to_string(MAJOR(cs->dev)) + "," + std::to_string(MINOR(cs->dev)) + ").\n";
	for (const failure &f : failures) {
		SCOPED_TRACE(f.what);
		struct mem_stats before = mem_stats_now();
		printk_capture cap;
		int rule = 0;
		if (f.site)
			rule = fault_arm({FAULT_ALLOC, 1, false, 0, 0, "", f.site});
		else {
			ASSERT_EQ(__register_blkdev(TAV_CLONE_MAJOR, "other", nullptr), 0);
		}
		down(&workLock);
		EXPECT_EQ(blkdev_clone(cs->dev, cs), -ENOMEM);
		up(&workLock);
		if (rule) {
			EXPECT_EQ(fault_fired_rule(rule), 1u);
		} else {
			unregister_blkdev(TAV_CLONE_MAJOR, "other");
		}
		fault_reset();
		if (f.log) {
			EXPECT_TRUE(cap.contains(f.log));
		}
		EXPECT_EQ(cap.contains(replica_line), f.site != nullptr);
		EXPECT_EQ(atomic_read(&clone_count), 0);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
		EXPECT_EQ(blkdev_major_name(TAV_CLONE_MAJOR), nullptr);
		struct mem_stats after = mem_stats_now();
		EXPECT_EQ(after.kmalloc_objects, before.kmalloc_objects);
	}
	down(&workLock);
	EXPECT_EQ(blkdev_clone(cs->dev, cs), 1);
	EXPECT_EQ(blkdev_unclone(1), 0);
	up(&workLock);
}

} // namespace
