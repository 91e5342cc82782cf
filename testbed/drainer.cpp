// The copy drainer.
#include "testbed/drainer.h"

#include "kernel/bio.h"
#include "kernel/mm.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

namespace testbed {

// Empties the queue of the session's first IO thread and completes the bios, either from a kernel
// thread that loops over drain_now or from direct calls. A take moves the list under
// io_threads_lock and, with keep_ set, records the copies before m_ is released. queued_or_drained
// holds m_ as well, so it finds such a block either on the queue or in the record.
copy_drainer::copy_drainer(struct cow_session *cs, bool keep_copies, bool run) : cs_(cs), keep_(keep_copies)
{
	if (!run)
		return;
	struct io_thread *iot = cs->thread_info->io_threads[0];
	task_ = kthread_run_fn(
		[this, iot]() {
			while (!kthread_should_stop()) {
				// The timeout makes the loop look again after 20 ms even when no wake-up comes.
				wait_event_interruptible_timeout(
					iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || kthread_should_stop(),
					msecs_to_jiffies(20));
				drain_now();
			}
			return 0;
		},
		"drainer");
}

copy_drainer::~copy_drainer() { stop(); }

void copy_drainer::stop()
{
	if (task_) {
		kthread_stop(task_);
		task_ = nullptr;
	}
}

void copy_drainer::drain_now()
{
	struct io_thread_info *ti = cs_->thread_info;
	struct io_thread *iot = ti->io_threads[0];
	struct bio_list taken;
	unsigned long flags;
	struct bio *bio;
	{
		std::lock_guard<std::mutex> g(m_);
		// The whole queue at once: producers queue under the same lock.
		spin_lock_irqsave(&ti->io_threads_lock, flags);
		taken = iot->bio_list;
		bio_list_init(&iot->bio_list);
		unsigned long n = 0;
		for (bio = taken.head; bio; bio = bio->bi_next)
			n++;
		atomic_sub((int)n, &iot->bio_list_count);
		taken_ += n;
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
		// The contents are copied here because completing the bio below frees its pages.
		for (bio = taken.head; keep_ && bio; bio = bio->bi_next) {
			drained_copy c;
			// From 512-byte sectors to session blocks: sector 24 with 4096-byte blocks is 24 * 512
			// / 4096 = block 3.
			c.blk = bio->bi_iter.bi_sector * SECTOR_SIZE / cs_->blk_size;
			struct bio_vec bv = bio_iovec(bio);
			const unsigned char *p = (const unsigned char *)page_address(bv.bv_page) + bv.bv_offset;
			c.data.assign(p, p + bio->bi_iter.bi_size);
			drained_.insert(c.blk);
			copies_.push_back(std::move(c));
		}
	}
	// The list is private to this call by now, so completion runs with neither lock held.
	while ((bio = bio_list_pop(&taken)) != nullptr)
		bio_endio(bio);
}

std::vector<drained_copy> copy_drainer::copies()
{
	std::lock_guard<std::mutex> g(m_);
	return copies_;
}

bool copy_drainer::queued_or_drained(u64 blk)
{
	// m_ comes before io_threads_lock, as in drain_now; the opposite order could deadlock.
	std::lock_guard<std::mutex> g(m_);
	if (drained_.count(blk))
		return true;
	struct io_thread_info *ti = cs_->thread_info;
	unsigned long flags;
	bool found = false;
	struct bio *bio;
	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio_list_for_each(bio, &ti->io_threads[0]->bio_list)
	{
		if (bio->bi_iter.bi_sector * SECTOR_SIZE / cs_->blk_size == blk) {
			found = true;
			break;
		}
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return found;
}

} // namespace testbed
