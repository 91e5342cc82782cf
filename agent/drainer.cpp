// The change-record drainer.
#include <chrono>
#include <utility>

#include "agent/drainer.h"
#include "machine/process.h"

namespace agent {

const extent_set &change_set::of(device_id d) const
{
	static const extent_set none;
	auto it = devices.find(d);
	return it == devices.end() ? none : it->second;
}

void change_set::add(const change_record &r)
{
	records++;
	if (r.num_sectors)
		devices[{r.major, r.minor}].insert(r.start_sector, r.num_sectors);
}

result<std::unique_ptr<change_drainer>> change_drainer::start(const drainer_options &opt)
{
	if (opt.batch <= 0)
		return invalid_input("change drainer", "the batch must hold at least one record");
	auto ctl = control::open({opt.control_path});
	if (!ctl)
		return ctl.err();
	auto scratch = user_mapping::map(64 + (size_t)opt.batch * sizeof(change_record_usr_v2));
	if (!scratch)
		return scratch.err();
	std::unique_ptr<change_drainer> d(new change_drainer());
	d->opt_ = opt;
	d->ctl_ = std::move(*ctl);
	d->scratch_ = std::move(*scratch);
	change_drainer *self = d.get();
	d->thread_ = thread_spawn([self]() { return self->loop(); }, "tav_drain");
	if (!d->thread_)
		return error{error_kind::system, "change drainer", 0, "no thread could be made"};
	return d;
}

// A pass that takes fewer records than it asked for took everything queued when it took them.
// A checkpoint asked for before the pass began (and after the pass's own release was raised) is
// therefore done by it. The pass raises that release itself: a release raised by the checkpoint
// may already have been consumed by the pass before.
int change_drainer::loop()
{
	for (;;) {
		uint64_t asked;
		bool pending;
		{
			std::lock_guard<std::mutex> g(m_);
			asked = requested_;
			pending = asked > satisfied_;
		}
		status released = pending ? ctl_.unblock_change_records() : status();
		auto r = released ? ctl_.changed_records_v2(opt_.batch, &scratch_) : result<record_batch>(released.err());

		std::lock_guard<std::mutex> g(m_);
		if (!r) {
			// Records may have been lost with the failed request.
			failure_ = r.err();
			set_.tracking = false;
			ended_ = true;
			cv_.notify_all();
			return 1;
		}
		for (const change_record &rec : r->records)
			set_.add(rec);
		if (!r->tracking)
			set_.tracking = false;
		if ((int)r->records.size() < opt_.batch && asked > satisfied_) {
			// After this pass's own verdict: it still spoke for the time before the start.
			if (begin_at_ && begin_at_ <= asked) {
				set_.tracking = true;
				begin_at_ = 0;
			}
			satisfied_ = asked;
			cv_.notify_all();
		}
		if (stop_at_ && satisfied_ >= stop_at_) {
			ended_ = true;
			cv_.notify_all();
			return 0;
		}
	}
}

status change_drainer::checkpoint() { return wait_pass(false); }

status change_drainer::begin_interval() { return wait_pass(true); }

status change_drainer::wait_pass(bool begin)
{
	uint64_t mine;
	{
		std::lock_guard<std::mutex> g(m_);
		if (ended_)
			return failure_ ? *failure_ : error{error_kind::invalid, "change drainer", 0, "stopped"};
		mine = ++requested_;
		if (begin)
			begin_at_ = mine;
	}
	// Releases the pass that may be waiting for a full batch now.
	status u = ctl_.unblock_change_records();
	if (!u)
		return u;
	std::unique_lock<std::mutex> lk(m_);
	cv_.wait(lk, [&] { return satisfied_ >= mine || ended_; });
	if (satisfied_ >= mine)
		return {};
	return failure_ ? *failure_ : error{error_kind::invalid, "change drainer", 0, "stopped"};
}

change_set change_drainer::take()
{
	std::lock_guard<std::mutex> g(m_);
	return std::exchange(set_, change_set{});
}

change_set change_drainer::peek() const
{
	std::lock_guard<std::mutex> g(m_);
	return set_;
}

std::optional<error> change_drainer::failure() const
{
	std::lock_guard<std::mutex> g(m_);
	return failure_;
}

status change_drainer::stop()
{
	if (!thread_)
		return {};
	{
		std::lock_guard<std::mutex> g(m_);
		if (!ended_)
			stop_at_ = ++requested_;
	}
	// The pass may sleep for a full batch, and only a release ends that sleep (the agent's process
	// ignores signals once it lends a thread). A release that cannot be sent (no file left to
	// reach the control handle with) is tried again until the pass has ended, instead of
	// waiting for a thread nothing would wake.
	status u;
	for (;;) {
		u = ctl_.unblock_change_records();
		std::unique_lock<std::mutex> lk(m_);
		if (cv_.wait_for(lk, u ? std::chrono::seconds(1) : std::chrono::milliseconds(20), [&] { return ended_; }))
			break;
	}
	process_wait(thread_);
	thread_ = nullptr;
	ctl_.close();
	scratch_.reset();
	std::lock_guard<std::mutex> g(m_);
	if (failure_)
		return *failure_;
	return u;
}

change_drainer::~change_drainer()
{
	status s = stop();
	(void)s;
}

} // namespace agent
