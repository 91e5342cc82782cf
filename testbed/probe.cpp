// Read-only looks into the module's state.
#include "testbed/probe.h"

#include "driver/cow.h"
#include "driver/session.h"
#include "kernel/list.h"
#include "kernel/semaphore.h"

namespace testbed {

// Both lists are counted under one hold of session_list_lock, so sessions and records belong to
// the same moment; queued_changes is read after the release and may be newer.
leftovers probe_leftovers(void)
{
	leftovers l;
	if (!tav_module.live)
		return l;
	struct list_head *p;
	down(&session_list_lock);
	list_for_each(p, &session_list_head)
		l.sessions++;
	list_for_each(p, &ct_list_head)
		l.records++;
	up(&session_list_lock);
	l.queued_changes = atomic_read(&record_list_lenght);
	return l;
}

// Returns the address of IO thread 0's counter, not its value, so a caller can keep reading it;
// the lock no longer covers those reads, so the thread's structure must outlive the pointer.
const atomic_t *probe_io_queue(int session_id)
{
	if (!tav_module.live)
		return nullptr;
	const atomic_t *q = nullptr;
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(session_id);
	if (cs && cs->thread_info && cs->thread_info->io_threads[0])
		q = &cs->thread_info->io_threads[0]->bio_list_count;
	up(&session_list_lock);
	return q;
}

// Found as in probe_io_queue, with the same limit on the pointer's lifetime.
const atomic64_t *probe_copy_bytes(int session_id)
{
	if (!tav_module.live)
		return nullptr;
	const atomic64_t *b = nullptr;
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(session_id);
	if (cs && cs->thread_info && cs->thread_info->io_threads[0])
		b = &cs->thread_info->io_threads[0]->copy_bytes;
	up(&session_list_lock);
	return b;
}

} // namespace testbed
