// Snapshot sessions: start, lend the IO thread, stop.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "agent/session.h"
#include "agent/user_memory.h"
#include "machine/process.h"
#include "machine/syscalls.h"

namespace agent {

// What the lent thread needs while it is inside the driver. The session and the thread share
// it, so that a session left running by its destructor leaves the thread everything it uses;
// whoever lets go last gives it all back.
struct lent_thread_state {
	control ctl;
	user_mapping buffer;
	zu_thread_info ti = {};
	int backing_fd = -1;
	std::string backing_path; // removed on release when backing_fd was opened
	std::string node;         // removed on release when made by the session
	bool node_made = false;
	std::mutex m;
	status io_result; // REQUIRES: m

	~lent_thread_state()
	{
		if (backing_fd >= 0) {
			sys_close(backing_fd);
			sys_unlink(backing_path.c_str());
		}
		if (node_made)
			sys_unlink(node.c_str());
	}
};

namespace {

constexpr uint32_t default_block_size = 4096;

} // namespace

control &session::ctl() { return state_->ctl; }

result<std::unique_ptr<session>> session::start(const session_options &opt)
{
	const std::string op = "session start";
	if (opt.buffer_blocks < 2)
		return invalid_input(op, "the lent buffer must hold at least 2 blocks");
	auto ctl = control::open({opt.control_path});
	if (!ctl)
		return ctl.err();
	std::unique_ptr<session> s(new session());
	s->state_ = std::make_shared<lent_thread_state>();
	s->state_->ctl = std::move(*ctl);
	s->stop_attempts_ = opt.stop_attempts;

	auto rep = s->state_->ctl.start(opt.request);
	if (!rep)
		return rep.err();
	s->reply_ = *rep;
	s->running_ = true;
	s->node_ = opt.node_dir + "/tav" + std::to_string(s->reply_.id);

	status st = s->attach(opt);
	if (!st) {
		// Shut the session down again; the error of the attach is the one to report.
		status stopped = s->stop();
		if (!stopped)
			std::fprintf(stderr, "agent: session %d: %s\n", s->id(), stopped.message().c_str());
		return st.err();
	}
	return s;
}

status session::attach(const session_options &opt)
{
	lent_thread_state &ls = *state_;
	const int id = reply_.id;
	const std::string op = "session " + std::to_string(id);

	auto list = ls.ctl.list_sessions();
	if (!list)
		return list.err();
	for (const session_list &e : *list)
		if (e.id == id)
			block_size_ = (uint32_t)e.block_size;
	if (!block_size_)
		block_size_ = default_block_size;

	if (opt.backing_path.empty()) {
		auto name = ls.ctl.backing_file(id);
		if (!name)
			return name.err();
		backing_path_ = *name;
	} else {
		backing_path_ = opt.backing_path;
	}
	int fd = sys_open(backing_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return system_error("open backing file " + backing_path_, errno);
	ls.backing_fd = fd;
	ls.backing_path = backing_path_;

	buffer_bytes_ = (size_t)opt.buffer_blocks * block_size_;
	auto buf = user_mapping::map(buffer_bytes_);
	if (!buf)
		return buf.err();
	ls.buffer = std::move(*buf);
	ls.ti.id = opt.thread_index;
	ls.ti.session_id = id;
	ls.ti.file_fd = fd;
	ls.ti.buffer_size = (int32_t)buffer_bytes_;
	ls.ti.user_addr = ls.buffer.addr();

	std::shared_ptr<lent_thread_state> shared = state_;
	thread_ = thread_spawn(
		[shared]() mutable {
			status r = shared->ctl.run_io_thread(shared->ti);
			{
				std::lock_guard<std::mutex> g(shared->m);
				shared->io_result = r;
			}
			shared.reset();
			return r ? 0 : 1;
		},
		"tav_lend");
	if (!thread_)
		return error{error_kind::system, op + ": lending the IO thread", 0, "no thread could be made"};

	status waited = ls.ctl.thread_wait(id);
	if (!waited)
		return waited.err();
	attached_ = true;

	if (sys_mknod(node_.c_str(), S_IFBLK | 0600, MKDEV(TAV_CLONE_MAJOR, (unsigned int)id)) == 0) {
		ls.node = node_;
		ls.node_made = true;
	} else if (errno != EEXIST) {
		return system_error("mknod " + node_, errno);
	}
	return {};
}

status session::stop()
{
	if (!running_)
		return {};
	lent_thread_state &ls = *state_;
	bool done = false;
	if (!attached_) {
		// A session whose thread never joined: the driver marks it "NO THREADS" and stops it.
		auto r = ls.ctl.no_thread_shutdown(id());
		done = r && *r;
	}
	if (!done) {
		auto r = ls.ctl.stop(id());
		if (!r)
			return r.err();
		stopped_ = std::move(*r);
	}
	running_ = false;
	release();
	return {};
}

void session::release()
{
	if (thread_) {
		process_wait(thread_); // the lent thread leaves the driver once the session has stopped
		thread_ = nullptr;
		std::lock_guard<std::mutex> g(state_->m);
		io_result_ = state_->io_result;
	}
	state_.reset();
}

session::~session()
{
	if (!state_)
		return;
	status last;
	for (int i = 0; running_ && i < stop_attempts_; i++)
		last = stop();
	if (!running_)
		return;
	std::fprintf(stderr, "agent: session %d is left running: %s\n", id(), last.message().c_str());
	if (thread_)
		put_task_struct(thread_); // the thread keeps the shared state and gives it back itself
	thread_ = nullptr;
	state_.reset();
}

} // namespace agent
