// The bound on the copies a session holds for its IO thread: a writer whose copies would pass it
// waits until the thread has stored some, a failed or stopping session lets its waiters go, and
// the IO thread's own writes never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/cow_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/moduleparam.h"
#include "kernel/sched.h"
#include "machine/disks.h"

namespace {

// The bound of these tests, in copies.
constexpr unsigned int BOUND_COPIES = 16;
// Blocks the writer writes at once: four bounds' worth.
constexpr unsigned int WRITE_BLOCKS = 4 * BOUND_COPIES;

class CowBound : public cow_test {
protected:
	void SetUp() override
	{
		cow_test::SetUp();
		d = ramdisk_create("ramb", 0, 0, 8 << 20);
		ASSERT_TRUE(d);
		ASSERT_EQ(disk_add_partition(d, 1, 2048, 8192), 0);
		whole = blkdev_get_by_dev(disk_devt(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		std::vector<unsigned char> fill(8192 * SECTOR_SIZE);
		for (size_t i = 0; i < fill.size(); i++)
			fill[i] = (unsigned char)(i / 4096 + 1);
		write_bytes(whole, 2048 * SECTOR_SIZE, fill);
		std::string bound = std::to_string(BOUND_COPIES * COPY_COST);
		ASSERT_EQ(module_param_set(&tav_module, "max_copy_queue_bytes", bound.c_str()), 0);
		// No drainer: the test stores the copies itself, when it chooses.
		session_options o;
		o.drainer = false;
		s = start_session(disk_devt(d, 1), o);
		ASSERT_TRUE(s);
		store = std::make_unique<copy_drainer>(s->cs, true, false);
	}
	void TearDown() override
	{
		if (writer)
			EXPECT_EQ(task_join(writer), 0);
		store.reset();
		if (whole && !IS_ERR(whole))
			blkdev_put(whole, FMODE_READ | FMODE_WRITE);
		cow_test::TearDown();
	}

	struct io_thread *queue() { return s->cs->thread_info->io_threads[0]; }
	int queued() { return atomic_read(&queue()->bio_list_count); }
	long long held() { return atomic64_read(&queue()->copy_bytes); }

	// Starts a writer of WRITE_BLOCKS fresh blocks of partition 1 from block 0, in one write.
	void start_writer()
	{
		data.assign(WRITE_BLOCKS * 4096, 0xA5);
		writer = task_start(
			[this]() {
				int r = do_bio(whole, REQ_OP_WRITE, 2048, (unsigned int)data.size(), data.data());
				written = true;
				return r;
			},
			{});
	}
	// Waits for n copies on the queue; false when they did not come within 10 s.
	bool wait_queued(int n)
	{
		for (int i = 0; i < 2500 && queued() < n; i++)
			msleep(4);
		return queued() >= n;
	}
	// Gives the writer a while to go past the bound, which it must not: without the bound it
	// would have queued every copy by then.
	void let_writer_try()
	{
		for (int i = 0; i < 25 && !written; i++)
			msleep(4);
	}

	machine_disk *d = nullptr;
	struct block_device *whole = nullptr;
	test_session *s = nullptr;
	std::unique_ptr<copy_drainer> store;
	std::vector<unsigned char> data;
	struct task_struct *writer = nullptr;
	std::atomic<bool> written{false};
};

TEST_F(CowBound, AWriterWaitsAtTheBoundAndGoesOnAsTheThreadStores)
{
	start_writer();
	for (unsigned int stored = 0; stored < WRITE_BLOCKS; stored += BOUND_COPIES) {
		SCOPED_TRACE(testing::Message() << stored << " copies stored");
		ASSERT_TRUE(wait_queued((int)BOUND_COPIES)) << "the writer stopped short of the bound";
		let_writer_try();
		EXPECT_EQ(queued(), (int)BOUND_COPIES) << "copies past the bound were made";
		EXPECT_LE(held(), (long long)(BOUND_COPIES * COPY_COST));
		if (stored + BOUND_COPIES < WRITE_BLOCKS)
			EXPECT_FALSE(written) << "the write passed with blocks not preserved";
		store->drain_now();
	}
	EXPECT_EQ(task_join(writer), 0);
	writer = nullptr;
	EXPECT_TRUE(written);
	EXPECT_EQ(held(), 0) << "every stored copy gives its bytes back";
	std::vector<drained_copy> copies = store->copies();
	ASSERT_EQ(copies.size(), WRITE_BLOCKS) << "each block copied once";
	for (unsigned int i = 0; i < WRITE_BLOCKS; i++) {
		EXPECT_EQ(copies[i].blk, i);
		EXPECT_EQ(copies[i].data, std::vector<unsigned char>(4096, (unsigned char)(copies[i].blk + 1)))
			<< "block " << copies[i].blk << " holds its contents from before the write";
	}
	EXPECT_EQ(read_bytes(whole, 2048 * SECTOR_SIZE, data.size()), data);
}

TEST_F(CowBound, AFailedOrStoppingSessionLetsItsWaitersGo)
{
	for (bool stop : {false, true}) {
		SCOPED_TRACE(stop ? "the session stops" : "the session fails");
		if (stop) {
			// A fresh session for the second case.
			store.reset();
			stop_session(s);
			session_options o;
			o.drainer = false;
			s = start_session(disk_devt(d, 1), o);
			ASSERT_TRUE(s);
			written = false;
		}
		start_writer();
		ASSERT_TRUE(wait_queued((int)BOUND_COPIES));
		let_writer_try();
		ASSERT_FALSE(written) << "the writer did not wait at the bound";
		if (stop) {
			stop_session(s);
			s = nullptr;
		} else {
			invalidate_session(s->cs, "TEST FAILURE");
		}
		EXPECT_EQ(task_join(writer), 0);
		writer = nullptr;
		EXPECT_TRUE(written);
		EXPECT_EQ(read_bytes(whole, 2048 * SECTOR_SIZE, data.size()), data);
	}
}

TEST_F(CowBound, TheIoThreadsOwnWritesNeverWait)
{
	start_writer();
	ASSERT_TRUE(wait_queued((int)BOUND_COPIES));
	let_writer_try();
	ASSERT_FALSE(written);
	// A registered IO thread writes fresh blocks while the queue is at its bound.
	std::vector<unsigned char> own(8 * 4096, 0x3C);
	const sector_t at = 2048 + 2 * WRITE_BLOCKS * 8;
	struct task_struct *io = task_start(
		[&]() {
			EXPECT_EQ(add_cow_thread(), 0);
			int r = do_bio(whole, REQ_OP_WRITE, at, (unsigned int)own.size(), own.data());
			remove_cow_thread();
			return r;
		},
		{});
	EXPECT_EQ(task_join(io), 0);
	EXPECT_EQ(read_bytes(whole, at * SECTOR_SIZE, own.size()), own);
	EXPECT_EQ(queued(), (int)BOUND_COPIES) << "the IO thread's writes made no copy";
	EXPECT_LE(held(), (long long)(BOUND_COPIES * COPY_COST));
	// Stored, the queue lets the writer go.
	while (!written) {
		store->drain_now();
		msleep(1);
	}
}

} // namespace
