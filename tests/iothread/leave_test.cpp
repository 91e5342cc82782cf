// Producers that come after the session's IO thread has left: the thread closes its queue in its
// last look at it, and whatever is queued later is ended by its producer, so that no bio is ever
// left without an owner (a snapshot reader would wait for it for good, holding the snapshot
// device open, and neither the stop nor the unload could then complete).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/io_fixture.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/spin_wait.h"
#include "kernel/wait.h"

namespace {

class IoLeave : public io_test {
protected:
	io_lender *attach(struct cow_session *cs)
	{
		io_lend_options o;
		o.backing = backing_path("b" + std::to_string(cs->clone_id));
		return lend_attached(cs, o);
	}
	// A preserved copy as copy_block_endIO queues it: one page, freed when it ends.
	static struct bio *copy_bio(sector_t sector)
	{
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		struct page *page = alloc_page(GFP_KERNEL);
		bio_add_page(bio, page, 4096, 0);
		bio->bi_iter.bi_sector = sector;
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_end_io = write_block_endIO;
		return bio;
	}
	static struct io_thread *queue_of(struct cow_session *cs) { return cs->thread_info->io_threads[0]; }
	// Bios a test made: the ended ones are freed at the end of each round, one left queued by
	// a fault stays until the test's object goes, after the sessions.
	io_bio *keep(std::unique_ptr<io_bio> b)
	{
		kept_.push_back(std::move(b));
		return kept_.back().get();
	}
	void free_ended()
	{
		std::erase_if(kept_, [](const std::unique_ptr<io_bio> &b) { return b->ended(); });
	}
	std::vector<std::unique_ptr<io_bio>> kept_;
};

TEST_F(IoLeave, WhatIsQueuedAfterTheThreadLeftIsEndedByItsProducer)
{
	int id = 1;
	for (bool stop : {false, true}) {
		SCOPED_TRACE(stop ? "the thread left on a stop" : "the thread left on a session error");
		struct cow_session *cs = session(4096, id++);
		io_lender *l = attach(cs);
		io_queue_then(cs, {}, stop, stop ? nullptr : "FILE IO ERROR");
		ASSERT_EQ(l->wait(), 0);

		// A snapshot read and write that passed their session test before the thread left,
		// and a copy whose read completes only now.
		io_bio *r = keep(io_read_bio(0, 4096));
		io_bio *w = keep(io_write_bio(8, io_pattern(1, 4096)));
		submit(cs, queue_of(cs), r->bio);
		submit(cs, queue_of(cs), w->bio);
		submit(cs, queue_of(cs), copy_bio(16));
		EXPECT_EQ(r->ends.load(), 1);
		EXPECT_EQ(r->status.load(), BLK_STS_IOERR) << "an unfilled read must not pass for served";
		EXPECT_EQ(w->ends.load(), 1);
		EXPECT_EQ(w->status.load(), BLK_STS_IOERR);
		EXPECT_EQ(atomic_read(&queue_of(cs)->bio_list_count), 0);
		EXPECT_EQ(bio_list_peek(&queue_of(cs)->bio_list), nullptr) << "the copy was freed, not queued";
		free_ended();
	}
}

// The producer races the thread's last look: whoever wins, the read ends exactly once.
TEST_F(IoLeave, AProducerRacingTheThreadsLeaveNeverLeavesItsBioBehind)
{
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		struct cow_session *cs = session(4096, round + 1);
		attach(cs);
		io_bio *r = keep(io_read_bio(0, 4096));
		struct completion go;
		init_completion(&go);
		struct task_struct *producer = task_start(
			[&]() {
				wait_for_completion(&go);
				for (int i = 0; i < round * 50; i++)
					cpu_relax();
				submit(cs, queue_of(cs), r->bio);
				return 0;
			},
			{});
		complete(&go);
		io_queue_then(cs, {}, false, "FILE IO ERROR");
		task_join(producer);
		EXPECT_NE(wait_for_completion_timeout(&r->done, 10 * HZ), 0u) << "the read was left without an owner";
		EXPECT_EQ(r->ends.load(), 1);
		free_ended();
	}
}

} // namespace
