// Regular files backed by host files: the iter and plain operations against an independent
// reading of the host file, zero-range allocation, the no-fallocate file, a real full disk,
// short reads, bad user buffers, fault injection, host-call counters and file tables.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fault.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/trace.h"
#include "kernel/uaccess.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace {

// Each test works in its own temporary host directory and starts with no armed faults and no path
// state. Files are opened through the layer, while host_contents reads the same files with plain
// host calls as an independent check.
class RegularFile : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override
	{
		fault_reset();
		// Flags and counters kept by path outlive the files, so they are cleared before and after
		// each test.
		regular_file_reset_path_state();
		// mkdtemp writes the chosen name over the X characters, so this must be a writable array.
		char tmpl[] = "/tmp/tavfiles.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
	}
	void TearDown() override
	{
		fault_reset();
		regular_file_reset_path_state();
		std::error_code ec;
		// The error_code form does not throw when something cannot be removed.
		std::filesystem::remove_all(dir, ec);
	}

	std::string path(const char *name) const { return dir + "/" + name; }

	struct file *open_file(const std::string &p, unsigned int flags = O_RDWR | O_CREAT)
	{
		struct file *f = regular_file_open(p.c_str(), flags, 0600);
		// A failed open comes back as an error code inside the pointer, not as null. It is turned
		// into null here so that callers have a single value to check.
		EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		return IS_ERR(f) ? nullptr : f;
	}

	// The host file read independently of the layer.
	static std::vector<char> host_contents(const std::string &p)
	{
		std::vector<char> out;
		int fd = ::open(p.c_str(), O_RDONLY);
		// A file that cannot be opened looks the same as an empty one to the caller.
		if (fd < 0)
			return out;
		char buf[4096];
		ssize_t n;
		while ((n = ::read(fd, buf, sizeof(buf))) > 0)
			out.insert(out.end(), buf, buf + n);
		::close(fd);
		return out;
	}

	static char *user_pages(size_t pages)
	{
		// Buffers for the user side of a transfer must come from the task's own mappings, because
		// the copy routines check addresses against them.
		void *p = sys_mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(MAP_FAILED, p);
		return (char *)p;
	}

	// A positional transfer the way the driver makes one: a synchronous control block and a
	// one-segment user iterator on the file's own iter operation.
	static ssize_t iter_rw(struct file *f, bool write, void *buf, size_t len, loff_t *pos)
	{
		struct iovec iov = {buf, len};
		struct iov_iter it;
		iov_iter_init(&it, write ? WRITE : READ, &iov, 1, len);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, f);
		// The position travels in the control block, so the file's own f_pos plays no part.
		kiocb.ki_pos = *pos;
		ssize_t r = write ? f->f_op->write_iter(&kiocb, &it) : f->f_op->read_iter(&kiocb, &it);
		// On an error or at end of file the caller's position stays where it was.
		if (r > 0)
			*pos = kiocb.ki_pos;
		return r;
	}
};

TEST_F(RegularFile, IterAndPlainOperationsRoundTrip)
{
	std::string p = path("data");
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	char *ubuf = user_pages(3);
	// The expected file image: it starts as zeros and gets the same writes as the file, so ranges
	// not written must read back as zeros.
	std::vector<char> model(3 * PAGE_SIZE + 100, 0);
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		ubuf[i] = (char)(i * 31 + 1);

	// Two segments in one write_iter; the position advances by the whole count.
	struct iovec iov[2] = {{ubuf, 1000}, {ubuf + 2000, 3000}};
	struct iov_iter it;
	iov_iter_init(&it, WRITE, iov, 2, 4000);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, f);
	kiocb.ki_pos = 100;
	ASSERT_EQ(4000, f->f_op->write_iter(&kiocb, &it));
	EXPECT_EQ(4100, kiocb.ki_pos);
	// The iterator is used up: its count fell from 4000 to 0.
	EXPECT_EQ(0u, iov_iter_count(&it));
	// From position 100, the first segment fills bytes 100 to 1099 and the second 1100 to 4099.
	memcpy(&model[100], ubuf, 1000);
	memcpy(&model[1100], ubuf + 2000, 3000);
	EXPECT_EQ(1u, file_write_calls(f)); // one host call for both segments

	// The plain write operation at another position.
	loff_t pos = 3 * PAGE_SIZE;
	// Starts past the 4100 bytes written so far, leaving a hole that the host reads as zeros.
	ASSERT_EQ(100, f->f_op->write(f, ubuf + 5, 100, &pos));
	EXPECT_EQ((loff_t)(3 * PAGE_SIZE + 100), pos);
	memcpy(&model[3 * PAGE_SIZE], ubuf + 5, 100);
	std::vector<char> host = host_contents(p);
	model.resize(host.size() > model.size() ? host.size() : model.size());
	std::vector<char> expect(model.begin(), model.begin() + (long)host.size());
	EXPECT_EQ(expect, host);

	// Read everything back through read_iter and through read.
	memset(ubuf, 0, 3 * PAGE_SIZE);
	pos = 100;
	// The buffer was cleared just before, so a match can come only from the file.
	ASSERT_EQ(4000, iter_rw(f, false, ubuf, 4000, &pos));
	EXPECT_EQ(0, memcmp(ubuf, &model[100], 4000));
	pos = 3 * PAGE_SIZE;
	ASSERT_EQ(100, f->f_op->read(f, ubuf + 8000, 100, &pos));
	EXPECT_EQ(0, memcmp(ubuf + 8000, &model[3 * PAGE_SIZE], 100));

	// Kernel buffers go through kernel_read/kernel_write.
	char kbuf[64] = "kernel bytes";
	pos = 10;
	EXPECT_EQ(64, kernel_write(f, kbuf, sizeof(kbuf), &pos));
	// Bytes 10 to 73 were written: 10 + 64 = 74.
	EXPECT_EQ(74, pos);
	char back[64] = {};
	pos = 10;
	EXPECT_EQ(64, kernel_read(f, back, sizeof(back), &pos));
	EXPECT_STREQ("kernel bytes", back);
	fput(f);
}

TEST_F(RegularFile, ShortReadsAtEndOfFile)
{
	std::string p = path("short");
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	char *ubuf = user_pages(2);
	memset(ubuf, 'a', 100);
	loff_t pos = 0;
	ASSERT_EQ(100, iter_rw(f, true, ubuf, 100, &pos));
	struct row {
		loff_t pos;
		ssize_t expect;
	} rows[] = {{0, 100}, {50, 50}, {99, 1}, {100, 0}, {5000, 0}};
	// The file holds 100 bytes and the request is two pages, so the result is what remains: 50
	// from position 50, 1 from 99, and 0, not an error, at or past the end.
	for (const row &r : rows) {
		SCOPED_TRACE(r.pos);
		pos = r.pos;
		EXPECT_EQ(r.expect, iter_rw(f, false, ubuf, 2 * PAGE_SIZE, &pos));
		EXPECT_EQ(r.pos + r.expect, pos);
		// The iter read moved the position, so it is set again for the plain read.
		pos = r.pos;
		EXPECT_EQ(r.expect, f->f_op->read(f, ubuf, 2 * PAGE_SIZE, &pos));
	}
	fput(f);
}

TEST_F(RegularFile, BadUserBuffersGiveShortCountsOrEfault)
{
	std::string p = path("bad");
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	char *ubuf = user_pages(2);
	memset(ubuf, 'z', 2 * PAGE_SIZE);
	loff_t pos = 0;
	ASSERT_EQ((ssize_t)(2 * PAGE_SIZE), iter_rw(f, true, ubuf, 2 * PAGE_SIZE, &pos));
	// Keeps the first page and drops the second, so a buffer can start in valid memory and run
	// into a hole.
	ASSERT_EQ(0, sys_munmap(ubuf + PAGE_SIZE, PAGE_SIZE));

	// Into memory whose second page is gone: the bytes before it move, then the copy stops.
	pos = 0;
	EXPECT_EQ(100, iter_rw(f, false, ubuf + PAGE_SIZE - 100, 1000, &pos));
	pos = 0;
	EXPECT_EQ(100, f->f_op->read(f, ubuf + PAGE_SIZE - 100, 1000, &pos));
	pos = 0;
	// With no byte copied the result is the error rather than a count of 0, and the position does
	// not move.
	EXPECT_EQ(-EFAULT, iter_rw(f, false, ubuf + PAGE_SIZE, 1000, &pos));
	EXPECT_EQ(0, pos);
	pos = 4 * PAGE_SIZE;
	EXPECT_EQ(-EFAULT, f->f_op->write(f, ubuf + PAGE_SIZE, 10, &pos));

	// A kernel thread has no user memory at all.
	struct task_struct *t = kthread_run_fn(
		[&]() -> int {
			loff_t kpos = 0;
			// The address is valid in the test's process, so the failure comes from the thread
			// having no user memory, not from a bad pointer.
			return (int)iter_rw(f, false, ubuf, 10, &kpos);
		},
		"kread");
	// The thread uses f and ubuf by reference, so it must finish before the file is dropped.
	EXPECT_EQ(-EFAULT, task_join(t));
	fput(f);
}

TEST_F(RegularFile, ZeroRangeZeroesAndGrowsTheFile)
{
	std::string p = path("zero");
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	std::vector<char> pattern(3 * PAGE_SIZE, (char)0xab);
	loff_t pos = 0;
	ASSERT_EQ((ssize_t)pattern.size(), kernel_write(f, pattern.data(), pattern.size(), &pos));
	// Clears the second of the three pattern pages, inside the file.
	long r = f->f_op->fallocate(f, FALLOC_FL_ZERO_RANGE, PAGE_SIZE, PAGE_SIZE);
	if (r == -EOPNOTSUPP)
		GTEST_SKIP() << "the host file system of " << dir << " has no zero-range allocation";
	ASSERT_EQ(0, r);
	// Beyond the end without keep-size: the file grows.
	ASSERT_EQ(0, vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 4 * PAGE_SIZE, PAGE_SIZE));
	// Pages 0 and 2 keep the pattern. Page 1 was zeroed, page 3 is the gap after the old end, and
	// page 4 was added by the second call.
	std::vector<char> expect(5 * PAGE_SIZE, 0);
	std::fill(expect.begin(), expect.begin() + PAGE_SIZE, (char)0xab);
	std::fill(expect.begin() + 2 * PAGE_SIZE, expect.begin() + 3 * PAGE_SIZE, (char)0xab);
	EXPECT_EQ(expect, host_contents(p));
	// Taken before the bad offset below; two calls have gone to the host so far.
	EXPECT_EQ(2u, file_fallocate_calls(f));
	EXPECT_EQ(-EINVAL, vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, -1, 10));
	fput(f);
}

TEST_F(RegularFile, NoFallocateFilesReportNotSupported)
{
	std::string flagged = path("flagged"), by_path = path("nofalloc-by-path"), plain = path("plain");
	// Set before the file is opened. The name is just the last part of the full path that
	// open_file passes.
	regular_file_set_path_flags("nofalloc-by-path", O_NOFALLOC_K);
	struct file *a = open_file(flagged, O_RDWR | O_CREAT | O_NOFALLOC_K);
	struct file *b = open_file(by_path);
	struct file *c = open_file(plain);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(-EOPNOTSUPP, a->f_op->fallocate(a, FALLOC_FL_ZERO_RANGE, 0, PAGE_SIZE));
	EXPECT_EQ(-EOPNOTSUPP, b->f_op->fallocate(b, FALLOC_FL_ZERO_RANGE, 0, PAGE_SIZE));
	// Refused inside the layer, before a host call was made.
	EXPECT_EQ(0u, file_fallocate_calls(a) + file_fallocate_calls(b));
	EXPECT_EQ(0u, std::filesystem::file_size(flagged));
	// The flag is the layer's: the host file was opened normally and works otherwise.
	char k[10] = "abc";
	loff_t pos = 0;
	EXPECT_EQ(10, kernel_write(a, k, sizeof(k), &pos));
	long r = c->f_op->fallocate(c, FALLOC_FL_KEEP_SIZE, 0, PAGE_SIZE);
	// Whether the host supports this depends on its file system, but the call is counted either
	// way.
	EXPECT_TRUE(r == 0 || r == -EOPNOTSUPP) << r;
	EXPECT_EQ(1u, file_fallocate_calls(c));
	fput(a);
	fput(b);
	fput(c);
}

TEST_F(RegularFile, FullDiskGivesShortWriteThenEnospc)
{
	std::string mnt = path("mnt");
	ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
	// Mounting needs privileges, so the test is skipped where they are lacking.
	if (mount("tavtmp", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
	struct unmount_guard {
		std::string m;
		// Runs when the test body is left, even by a failed assertion, and so before TearDown
		// removes the directory. MNT_DETACH lets the unmount go ahead while a file there is still
		// open.
		~unmount_guard() { umount2(m.c_str(), MNT_DETACH); }
	} guard{mnt};

	std::string p = mnt + "/backing";
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	// With 4 KiB pages this is 131072 bytes against a limit of 65536.
	const size_t len = 32 * PAGE_SIZE; // twice the file system
	char *ubuf = user_pages(32);
	memset(ubuf, 'f', len);
	loff_t pos = 0;
	// Some of the data fits, so this call reports a count; the error appears on the next call,
	// which can write nothing.
	ssize_t r = iter_rw(f, true, ubuf, len, &pos);
	EXPECT_GT(r, 0);
	EXPECT_LT(r, (ssize_t)len);
	EXPECT_EQ(r, pos);
	EXPECT_EQ(-ENOSPC, iter_rw(f, true, ubuf + r, len - (size_t)r, &pos));
	EXPECT_EQ(-ENOSPC, f->f_op->write(f, ubuf, PAGE_SIZE, &pos));
	fput(f);
}

TEST_F(RegularFile, FaultInjectionOnFileIoByPath)
{
	std::string victim = path("victim"), other = path("other");
	struct file *v = open_file(victim);
	struct file *o = open_file(other);
	ASSERT_TRUE(v && o);
	char k[16] = "before";
	loff_t pos = 0;
	ASSERT_EQ(16, kernel_write(v, k, sizeof(k), &pos));
	unsigned long writes = file_write_calls(v);

	fault_rule rule;
	rule.kind = FAULT_FILE_IO;
	// Part of the full path, so it matches the victim file and not the other one.
	rule.site = "/victim";
	// Stays armed after firing, so all five operations below fail.
	rule.persistent = true;
	rule.error = -ENOSPC;
	int id = fault_arm(rule);
	char *ubuf = user_pages(1);
	strcpy(ubuf, "after");
	// The operations run while the table is being filled, from top to bottom, and each transfer
	// first sets the position back to 0.
	struct row {
		const char *op;
		long result;
	} rows[] = {
		{"write_iter", (pos = 0, iter_rw(v, true, ubuf, 16, &pos))},
		{"read_iter", (pos = 0, iter_rw(v, false, ubuf, 16, &pos))},
		{"write", (pos = 0, v->f_op->write(v, ubuf, 16, &pos))},
		{"read", (pos = 0, v->f_op->read(v, ubuf, 16, &pos))},
		{"fallocate", v->f_op->fallocate(v, FALLOC_FL_ZERO_RANGE, 0, 16)},
	};
	for (const row &r : rows)
		EXPECT_EQ(-ENOSPC, r.result) << r.op;
	EXPECT_EQ(5u, fault_fired_rule(id));
	EXPECT_EQ(writes, file_write_calls(v)); // the host was never asked
	// The file holds 16 bytes, "before" followed by zeros, so its contents end as a C string.
	EXPECT_STREQ("before", host_contents(victim).data());
	pos = 0;
	EXPECT_EQ(16, iter_rw(o, true, ubuf, 16, &pos)); // another path is untouched

	// The user-memory side of a file transfer is a fault point of its own.
	fault_disarm(id);
	fault_rule copy;
	copy.kind = FAULT_USER_COPY;
	copy.site = "hostfile:write";
	// Not persistent: it fires for the first write below, and the second one succeeds.
	fault_arm(copy);
	pos = 0;
	EXPECT_EQ(-EFAULT, iter_rw(o, true, ubuf, 16, &pos));
	EXPECT_EQ(16, iter_rw(o, true, ubuf, 16, &pos));
	fput(v);
	fput(o);
}

TEST_F(RegularFile, HostCallCountersPerFileAndPath)
{
	std::string p = path("counted");
	struct file *f = open_file(p);
	ASSERT_NE(nullptr, f);
	char *ubuf = user_pages(1);
	loff_t pos = 0;
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(512, iter_rw(f, true, ubuf, 512, &pos));
	// The comma expression sets the position back to 0 before its address is passed, so the read
	// starts at the beginning.
	ASSERT_EQ(512, iter_rw(f, false, ubuf, 512, (pos = 0, &pos)));
	EXPECT_EQ(3u, file_write_calls(f));
	EXPECT_EQ(1u, file_read_calls(f));
	fput(f);
	// A second open of the same path adds to the path's counters, which outlive the files.
	f = open_file(p);
	pos = 0;
	ASSERT_EQ(512, iter_rw(f, true, ubuf, 512, &pos));
	// The per-file counter starts again with the new open, while the path's total becomes 3 + 1 =
	// 4.
	EXPECT_EQ(1u, file_write_calls(f));
	fput(f);
	EXPECT_EQ(4u, path_write_calls(p.c_str()));
	EXPECT_EQ(1u, path_read_calls(p.c_str()));
	EXPECT_EQ(0u, path_write_calls(path("never").c_str()));
}

TEST_F(RegularFile, SystemCallsOnHostFiles)
{
	std::string p = path("sys");
	// This flag gives a table without the plain read, so the read calls below have to go through
	// read_iter.
	int fd = sys_open(p.c_str(), O_RDWR | O_CREAT | O_ITER_ONLY_K, 0600);
	ASSERT_GE(fd, 0);
	struct file *f = fget((unsigned int)fd);
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(nullptr, f->f_op->read); // the iter-only table
	EXPECT_NE(nullptr, f->f_op->read_iter);
	fput(f);

	EXPECT_EQ(5, sys_write(fd, "hello", 5));
	EXPECT_EQ(6, sys_write(fd, " world", 6));
	// A positional write leaves the file position at 11, and replaces only the first three bytes.
	EXPECT_EQ(3, sys_pwrite(fd, "HEL", 3, 0));
	char buf[32] = {};
	EXPECT_EQ(0, sys_lseek(fd, 0, SEEK_SET));
	EXPECT_EQ(11, sys_read(fd, buf, sizeof(buf)));
	// The buffer began as zeros and 11 of its 32 bytes were filled, so the text is terminated.
	EXPECT_STREQ("HELlo world", buf);
	EXPECT_EQ(0, sys_read(fd, buf, sizeof(buf)));
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(5, sys_pread(fd, buf, 5, 6));
	EXPECT_STREQ("world", buf);
	EXPECT_EQ(0, sys_fsync(fd));
	EXPECT_EQ(-1, sys_ioctl(fd, 0x1234, 0));
	EXPECT_EQ(ENOTTY, errno);
	// Regular files report ready for reading and writing; the requested POLLPRI is left out.
	EXPECT_EQ(POLLIN | POLLOUT, sys_poll(fd, POLLIN | POLLOUT | POLLPRI));

	int ro = sys_open(p.c_str(), O_RDONLY);
	ASSERT_GE(ro, 0);
	// The access mode of the open refuses this, though the host file itself is writable.
	EXPECT_EQ(-1, sys_write(ro, "x", 1));
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ(0, sys_close(ro));

	EXPECT_EQ(-1, sys_open(path("missing").c_str(), O_RDONLY));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(0, sys_close(fd));
	EXPECT_EQ(-1, sys_close(fd));
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ(nullptr, fget((unsigned int)fd));
	EXPECT_EQ(-1, sys_read(fd, buf, 1));
	EXPECT_EQ(EBADF, errno);
}

TEST_F(RegularFile, ChildProcessesShareOpenFilesUntilBothClose)
{
	std::string p = path("shared");
	long live = files_live();
	int fd = sys_open(p.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(3, sys_write(fd, "abc", 3));
	// The child starts with a copy of the descriptor table whose entry points to the same open
	// file.
	sim_task child = spawn_process([&]() -> int {
		// Same open file: the position is shared with the parent.
		if (sys_write(fd, "def", 3) != 3)
			return 1;
		// Closing empties the slot in the child's table only; the parent's descriptor still works.
		return sys_close(fd) == 0 && fget((unsigned int)fd) == nullptr ? 0 : 2;
	});
	ASSERT_EQ(0, child.wait());
	// The child's reference is gone and the parent's remains, so one more file is live than at the
	// start.
	EXPECT_EQ(live + 1, files_live());
	struct file *f = fget((unsigned int)fd);
	ASSERT_NE(nullptr, f);
	// The parent wrote 3 bytes and the child 3 more, both moving the one shared position.
	EXPECT_EQ(6, f->f_pos);
	fput(f);
	EXPECT_EQ(0, sys_close(fd));
	EXPECT_EQ(live, files_live());
	EXPECT_EQ("abcdef", std::string(host_contents(p).data(), 6));
}

} // namespace
