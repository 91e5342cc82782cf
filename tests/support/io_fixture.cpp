// Test support for the backing store.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/io_fixture.h"

#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "machine/process.h"
#include "machine/syscalls.h"

// ---------------------------------------------------------------- bios

io_bio::io_bio(unsigned int opf, sector_t sector, const std::vector<io_piece> &pieces,
	       const std::vector<unsigned char> &data)
{
	init_completion(&done);
	bio = bio_alloc(GFP_KERNEL, (unsigned short)pieces.size());
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	bio->bi_end_io = end_io;
	bio->bi_private = this;
	size_t at = 0;
	for (const io_piece &p : pieces) {
		struct page *pg = alloc_pages(GFP_KERNEL, p.order);
		unsigned char *base = (unsigned char *)page_address(pg);
		// Filled for writes too, so bytes of the page outside the piece hold 0xEE and not
		// leftovers.
		memset(base, 0xEE, PAGE_SIZE << p.order);
		if (op_is_write(opf)) {
			EXPECT_LE(at + p.len, data.size());
			memcpy(base + p.offset, data.data() + at, p.len);
		}
		// The pieces take consecutive parts of data, whatever their offsets within their own
		// pages.
		at += p.len;
		EXPECT_EQ(bio_add_page(bio, pg, p.len, p.offset), (int)p.len);
		// bio_put does not free these pages, so they are recorded with their order for the
		// destructor.
		pages.emplace_back(pg, p.order);
	}
}

io_bio::~io_bio()
{
	if (bio)
		bio_put(bio);
	for (auto &[pg, order] : pages)
		__free_pages(pg, order);
}

void io_bio::end_io(struct bio *bio)
{
	auto *b = (io_bio *)bio->bi_private;
	b->status.store(bio->bi_status);
	b->ends.fetch_add(1);
	// This comes last: a waiter may read status and ends as soon as it wakes, and may then destroy
	// the io_bio, so b must not be touched afterwards.
	complete(&b->done);
}

std::vector<unsigned char> io_bio::bytes() const
{
	std::vector<unsigned char> out;
	// Walks the whole vector and not bi_iter, which moves on as a bio is processed, so the bytes
	// can also be read after the end.
	for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
		const struct bio_vec &bv = bio->bi_io_vec[i];
		const unsigned char *p = (const unsigned char *)page_address(bv.bv_page) + bv.bv_offset;
		out.insert(out.end(), p, p + bv.bv_len);
	}
	return out;
}

std::unique_ptr<io_bio> io_write_bio(sector_t sector, const std::vector<unsigned char> &data)
{
	std::vector<io_piece> pieces;
	// The last piece takes the remainder: 10000 bytes become pieces of 4096, 4096 and 1808.
	for (size_t at = 0; at < data.size(); at += PAGE_SIZE)
		pieces.push_back({(unsigned int)std::min<size_t>(PAGE_SIZE, data.size() - at)});
	return std::make_unique<io_bio>(REQ_OP_WRITE, sector, pieces, data);
}

std::unique_ptr<io_bio> io_read_bio(sector_t sector, unsigned int bytes)
{
	std::vector<io_piece> pieces;
	for (unsigned int at = 0; at < bytes; at += PAGE_SIZE)
		pieces.push_back({std::min<unsigned int>(PAGE_SIZE, bytes - at)});
	return std::make_unique<io_bio>(REQ_OP_READ, sector, pieces);
}

std::vector<unsigned char> io_pattern(u64 tag, size_t len)
{
	std::vector<unsigned char> v(len);
	// The remainder plus 1 lies in 1..251, so no byte is zero. The i / 512 term shifts the
	// sequence at each sector: for tag 1, byte 0 is 132 and byte 512 is 203. Tags that differ by a
	// multiple of 251 give the same bytes.
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)(1 + ((tag * 131 + i * 7 + i / 512) % 251));
	return v;
}

void io_queue(struct cow_session *cs, io_bio &b) { submit(cs, cs->thread_info->io_threads[0], b.bio); }

void io_queue_then(struct cow_session *cs, const std::vector<io_bio *> &bios, bool stop, const char *error)
{
	struct io_thread_info *ti = cs->thread_info;
	struct io_thread *iot = ti->io_threads[0];
	unsigned long flags;
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	for (io_bio *b : bios) {
		bio_list_add(&iot->bio_list, b->bio);
		// Raised with each append under the lock, so that the count stays in step with the list.
		atomic_inc(&iot->bio_list_count);
	}
	if (stop)
		atomic_inc(&ti->io_threads_stop);
	if (error)
		invalidate_session(cs, error);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	// Woken after the unlock, so the thread does not start by spinning on a lock still held here.
	wake_up(&iot->io_wait);
}

void io_stop(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;
	// The request is raised before the wake-up, so a thread that wakes finds it already set.
	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&ti->io_threads[0]->started) > 0)
		wake_up(&ti->io_threads[0]->io_wait);
}

// ---------------------------------------------------------------- the lending process

io_lender::io_lender(const io_lend_options &opt) : opt_(opt)
{
	init_completion(&ready_);
	process_options po;
	po.comm = "agent";
	process_ = spawn_process([this]() { return process_main(); }, po);
	EXPECT_TRUE(process_);
	// process_main completes ready_ after it has set the tasks, the file and the buffer address,
	// so the accessors for these can be used once the constructor returns.
	wait_for_completion(&ready_);
}

io_lender::~io_lender()
{
	// The process works on this object's members, so it must have ended before anything is
	// released.
	if (!waited_)
		wait();
	if (file_)
		fput(file_);
	if (thread_)
		put_task_struct(thread_);
	if (main_)
		put_task_struct(main_);
	if (placeholder_)
		::munmap(placeholder_, buffer_len_);
}

int io_lender::wait()
{
	if (!waited_) {
		// Only the first call waits for the process; later calls, the destructor's check included,
		// use the stored result.
		waited_ = true;
		process_.wait();
	}
	return result_;
}

int io_lender::process_main()
{
	main_ = current;
	// The reference keeps the task structure valid for main_thread() after the process has exited.
	get_task_struct(main_);
	ctl_fd_ = sys_open("/dev/tavctl", O_RDWR);
	EXPECT_GE(ctl_fd_, 0) << strerror(errno);

	int fd = 900; // not open
	if (!opt_.bad_fd) {
		fd = sys_open(opt_.backing.c_str(), O_RDWR | O_CREAT | (int)opt_.open_flags, 0600);
		EXPECT_GE(fd, 0) << opt_.backing << ": " << strerror(errno);
		if (fd >= 0)
			file_ = fget((unsigned int)fd);
	}

	// Rounded up to whole pages, at least one: 5000 gives 8192, and 0 or a negative size gives
	// 4096, so the mapping never has length zero.
	buffer_len_ = ((size_t)std::max(opt_.buffer_size, 1) + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
	void *buf = sys_mmap(nullptr, buffer_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_NE(buf, MAP_FAILED);
	buffer_ = (unsigned long)buf;
	void *rec = sys_mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_NE(rec, MAP_FAILED);
	ti_addr_ = (unsigned long)rec;
	auto *ti = (struct zu_thread_info *)rec;
	ti->id = opt_.id;
	ti->session_id = opt_.session_id;
	ti->file_fd = fd;
	// The record carries the size as the test gave it, not the rounded length, so odd sizes reach
	// the driver unchanged.
	ti->buffer_size = opt_.buffer_size;
	ti->user_addr = buffer_;
	if (opt_.unmapped_buffer) {
		EXPECT_EQ(sys_munmap(buf, buffer_len_), 0);
		// A host placeholder without access keeps the range from being handed out again by a
		// later mapping, so that it stays a bad address of the process.
		placeholder_ = ::mmap(buf, buffer_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		EXPECT_EQ(placeholder_, buf);
		// Null tells the destructor that there is no placeholder to unmap.
		if (placeholder_ == MAP_FAILED)
			placeholder_ = nullptr;
	}

	sim_task th = spawn_thread([this]() { return lend(); }, "lender");
	EXPECT_TRUE(th);
	thread_ = th.task();
	get_task_struct(thread_);
	// The lending thread may be before, in or past its request at this point; lend_attached is the
	// call that waits for the attachment.
	complete(&ready_);
	// The buffer, the record and the descriptors have to outlive the request, so they are given up
	// only after the thread has ended.
	result_ = th.wait();

	if (!opt_.unmapped_buffer)
		sys_munmap(buf, buffer_len_);
	sys_munmap(rec, PAGE_SIZE);
	if (!opt_.bad_fd && fd >= 0)
		sys_close(fd);
	sys_close(ctl_fd_);
	return result_;
}

int io_lender::lend()
{
	// Sent by the thread to itself before the request, so the signal is there when the ioctl is
	// entered.
	if (opt_.pending_signal)
		sys_tgkill(sys_getpid(), sys_gettid(), SIGUSR1);
	int rc = sys_ioctl(ctl_fd_, IOCTL_RUN_IO_THREAD, ti_addr_);
	char name[TASK_COMM_LEN];
	sys_get_comm(name);
	comm_after_ = name;
	nice_after_ = task_nice(current);
	// Stored after the name and the nice value, so a test that sees returned() true can read both.
	returned_.store(true);
	return rc;
}

// ---------------------------------------------------------------- fixture

void io_test::SetUp()
{
	cow_test::SetUp();
	regular_file_reset_path_state();
	disk_ = ramdisk_create("ioram", 0, 0, 32 << 20);
	ASSERT_TRUE(disk_);
	bdev_ = blkdev_get_by_dev(disk_devt(disk_, 0), FMODE_READ | FMODE_WRITE, nullptr);
	ASSERT_FALSE(IS_ERR(bdev_));
	ASSERT_EQ(sys_mknod("/dev/tavctl", S_IFCHR | 0600, MKDEV(TAV_CONTROL_MAJOR, 0)), 0);
	// mkdtemp writes the final name into its argument, so this must be a writable array.
	char tmpl[] = "/tmp/taviot.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir_ = tmpl;
}

void io_test::TearDown()
{
	// The requests must be over before cow_test::TearDown frees the sessions, because io_stop and
	// the lent threads use them.
	for (auto &[l, cs] : lenders_) {
		if (!l->returned())
			io_stop(cs);
		l->wait();
	}
	// The lenders hold file and task references, which are dropped here ahead of the base's leak
	// checks.
	for (auto &[l, cs] : lenders_)
		delete l;
	lenders_.clear();
	sys_unlink("/dev/tavctl");
	// SetUp may have stopped early, leaving null or an error pointer here. The device is released
	// before the base destroys the disks.
	if (bdev_ && !IS_ERR(bdev_))
		blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
	bdev_ = nullptr;
	cow_test::TearDown();
	// Unmounted before remove_all, which would otherwise descend into a file system mounted below
	// the directory.
	if (!mnt_.empty())
		umount2(mnt_.c_str(), MNT_DETACH);
	regular_file_reset_path_state();
	std::error_code ec;
	if (!dir_.empty())
		std::filesystem::remove_all(dir_, ec);
}

struct cow_session *io_test::session(unsigned int blk_size, int id)
{
	session_options o;
	o.blk_size = blk_size;
	o.drainer = false;
	o.id = id;
	test_session *s = start_session(disk_devt(disk_, 0), o);
	return s ? s->cs : nullptr;
}

io_lender *io_test::lend(struct cow_session *cs, io_lend_options opt)
{
	if (opt.session_id == -1)
		opt.session_id = cs->clone_id;
	// With bad_fd no file is opened, so the path may stay empty.
	if (opt.backing.empty() && !opt.bad_fd)
		opt.backing = backing_path();
	auto *l = new io_lender(opt);
	// The fixture owns the lender from here and deletes it in TearDown; cs is kept beside it so
	// that the right session is told to stop.
	lenders_.emplace_back(l, cs);
	return l;
}

io_lender *io_test::lend_attached(struct cow_session *cs, io_lend_options opt)
{
	io_lender *l = lend(cs, opt);
	wait_for_completion(&cs->thread_info->io_thread_done);
	return l;
}

std::vector<unsigned char> io_host_contents(const std::string &path)
{
	std::vector<unsigned char> out;
	// A missing file and an empty one both give an empty vector; io_host_size tells them apart
	// with -1 and 0.
	int h = ::open(path.c_str(), O_RDONLY);
	if (h < 0)
		return out;
	unsigned char buf[65536];
	ssize_t n;
	while ((n = ::read(h, buf, sizeof(buf))) > 0)
		out.insert(out.end(), buf, buf + n);
	::close(h);
	return out;
}

long io_host_size(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		return -1;
	return (long)st.st_size;
}

// ---------------------------------------------------------------- direct calls

io_direct::io_direct(struct cow_session *cs_, const std::string &path, int write_window, unsigned int open_flags)
	: cs(cs_)
{
	fd = sys_open(path.c_str(), O_RDWR | O_CREAT | (int)open_flags, 0600);
	EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
	if (fd >= 0)
		file = fget((unsigned int)fd);
	// One mapping holds both windows, the write window directly after the read window: blocks of
	// 4096 with a write window of 6000 need 10096 bytes, rounded up to 12288.
	mem_len = ((size_t)cs->blk_size + write_window + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
	mem = (char *)sys_mmap(nullptr, mem_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	EXPECT_NE((void *)mem, MAP_FAILED);
	ubread.addr = (unsigned long)mem;
	ubread.size = (int)cs->blk_size;
	ubwrite.addr = (unsigned long)mem + cs->blk_size;
	ubwrite.size = write_window;
	// Success is 1 here, not 0.
	EXPECT_EQ(init_extent_map(&em), 1);
}

io_direct::~io_direct()
{
	// The write window is not flushed on destruction; a test that wants its dirty bytes in the
	// file calls flush() first.
	if (em)
		free_extent_map(em);
	kernel_close_file(file);
	if (fd >= 0)
		sys_close(fd);
	if (mem && (void *)mem != MAP_FAILED)
		sys_munmap(mem, mem_len);
}

void io_direct::run(io_bio &b)
{
	// The slot counter, both windows and the extent map live in this object, so each run continues
	// from the state the previous one left.
	processBIO(cs, &pos, &ubread, &ubwrite, em, file, b.bio);
	EXPECT_TRUE(b.ended());
}

std::vector<std::string> io_error_lines(const printk_capture &cap)
{
	std::vector<std::string> out;
	// Level 3 is KERN_ERR; the match is exact, so more severe levels are left out as well.
	for (const printk_record &r : cap.records())
		if (r.level == 3)
			out.push_back(r.text);
	return out;
}

std::string io_ptr_text(unsigned long p)
{
	char b[32];
	// No padding, and zero keeps its prefix: 4096 gives 0x1000 and 0 gives 0x0.
	snprintf(b, sizeof(b), "0x%lx", p);
	return b;
}
