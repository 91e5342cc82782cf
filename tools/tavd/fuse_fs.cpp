// Host headers first: kernel/types.h redefines dev_t, kernel/sched.h defines `current`.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <mutex>

#include "tools/tavd/fuse_fs.h"

#include "machine/process.h"
#include "machine/syscalls.h"

namespace tavd {

struct fuse_server::state {
	fuse_options opt;
	struct fuse_session *se = nullptr;
	std::atomic<bool> stopping{false};
	struct timespec born {};

	std::mutex m;
	std::map<std::string, fuse_ino_t> ino_of; // REQUIRES: m
	std::map<fuse_ino_t, std::string> name_of; // REQUIRES: m
	fuse_ino_t next_ino = FUSE_ROOT_ID + 1;    // REQUIRES: m

	// Requests handed to the owner and not yet answered: the session must outlive them.
	std::mutex am;
	std::condition_variable acv;
	int handed = 0; // REQUIRES: am

	// Opens the host has not released yet (a release may still be on its way at the stop).
	std::mutex om;
	std::set<void *> opens; // REQUIRES: om

	sim_task proc;
	bool stopped = false;
};

namespace {

using state = fuse_server::state;

state *state_of(fuse_req_t req) { return static_cast<state *>(fuse_req_userdata(req)); }

// A file of the filesystem as one of its opens sees it.
struct open_file {
	int fd = -1;        // in the file table of the process that serves it
	bool owner = false; // served by the owner's tasks
	std::string device; // the owner's key
};

// Memory of the serving task's process for the device's bytes: a system call moves data only
// between the device and memory its process has mapped.
void *bounce(size_t size)
{
	thread_local void *mem = nullptr;
	thread_local size_t have = 0;
	if (have >= size && mem)
		return mem;
	if (mem)
		sys_munmap(mem, have);
	mem = nullptr;
	have = 0;
	size_t want = (size + 65535) & ~(size_t)65535;
	void *p = sys_mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	mem = p;
	have = want;
	return mem;
}

void forget(state *s, open_file *f)
{
	{
		std::lock_guard<std::mutex> g(s->om);
		s->opens.erase(f);
	}
	delete f;
}

bool find_device(state *s, const std::string &name, served_device *out)
{
	for (auto &d : s->opt.devices()) {
		if (d.name == name) {
			*out = d;
			return true;
		}
	}
	return false;
}

fuse_ino_t ino_for(state *s, const std::string &name)
{
	std::lock_guard<std::mutex> g(s->m);
	auto it = s->ino_of.find(name);
	if (it != s->ino_of.end())
		return it->second;
	fuse_ino_t ino = s->next_ino++;
	s->ino_of[name] = ino;
	s->name_of[ino] = name;
	return ino;
}

bool name_for(state *s, fuse_ino_t ino, std::string *name)
{
	std::lock_guard<std::mutex> g(s->m);
	auto it = s->name_of.find(ino);
	if (it == s->name_of.end())
		return false;
	*name = it->second;
	return true;
}

void fill_attr(state *s, const served_device &d, fuse_ino_t ino, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = ino;
	st->st_mode = S_IFREG | (d.read_only || d.snapshot ? 0400 : 0600);
	st->st_nlink = 1;
	st->st_size = (off_t)d.bytes;
	st->st_blksize = 4096;
	st->st_blocks = (blkcnt_t)(d.bytes / 512);
	st->st_atim = st->st_mtim = st->st_ctim = s->born;
}

void fill_root(state *s, struct stat *st)
{
	memset(st, 0, sizeof(*st));
	st->st_ino = FUSE_ROOT_ID;
	st->st_mode = S_IFDIR | 0700;
	st->st_nlink = 2;
	st->st_atim = st->st_mtim = st->st_ctim = s->born;
}

// Runs fn where the open is served: at once, or on the owner's task (the reply then comes
// from there). False when the owner is gone: nothing ran and nothing was answered.
bool serve_on(state *s, bool owner, const std::string &device, std::function<void()> fn)
{
	if (!owner) {
		fn();
		return true;
	}
	{
		std::lock_guard<std::mutex> g(s->am);
		s->handed++;
	}
	bool posted = s->opt.run_as_owner(device, [s, fn] {
		fn();
		std::lock_guard<std::mutex> g(s->am);
		if (--s->handed == 0)
			s->acv.notify_all();
	});
	if (!posted) {
		std::lock_guard<std::mutex> g(s->am);
		if (--s->handed == 0)
			s->acv.notify_all();
	}
	return posted;
}

void op_init(void *userdata, struct fuse_conn_info *conn)
{
	// Large requests keep the host's direct I/O in few system calls of the machine.
	conn->max_write = 1 << 20;
	conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	state *s = state_of(req);
	served_device d;
	if (parent != FUSE_ROOT_ID || !find_device(s, name, &d)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	struct fuse_entry_param e;
	memset(&e, 0, sizeof(e));
	e.ino = ino_for(s, d.name);
	// Devices come and go (a snapshot lives as long as its session): nothing is cached.
	e.attr_timeout = 0;
	e.entry_timeout = 0;
	fill_attr(s, d, e.ino, &e.attr);
	fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	state *s = state_of(req);
	struct stat st;
	if (ino == FUSE_ROOT_ID) {
		fill_root(s, &st);
		fuse_reply_attr(req, &st, 0);
		return;
	}
	std::string name;
	served_device d;
	if (!name_for(s, ino, &name) || !find_device(s, name, &d)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	fill_attr(s, d, ino, &st);
	fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *)
{
	state *s = state_of(req);
	std::string name;
	served_device d;
	if (ino == FUSE_ROOT_ID || !name_for(s, ino, &name) || !find_device(s, name, &d)) {
		fuse_reply_err(req, ino == FUSE_ROOT_ID ? EPERM : ENOENT);
		return;
	}
	// A device's size is its own; times and modes are not kept.
	if ((to_set & FUSE_SET_ATTR_SIZE) && (uint64_t)attr->st_size != d.bytes) {
		fuse_reply_err(req, EPERM);
		return;
	}
	struct stat st;
	fill_attr(s, d, ino, &st);
	fuse_reply_attr(req, &st, 0);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
	state *s = state_of(req);
	if (ino != FUSE_ROOT_ID) {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
	for (auto &d : s->opt.devices())
		names.push_back({d.name, ino_for(s, d.name)});
	std::string buf(size, '\0');
	size_t used = 0;
	for (size_t i = (size_t)off; i < names.size(); i++) {
		struct stat st;
		memset(&st, 0, sizeof(st));
		st.st_ino = names[i].second;
		st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
		size_t n = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st, (off_t)(i + 1));
		if (n > size - used)
			break;
		used += n;
	}
	fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	state *s = state_of(req);
	std::string name;
	served_device d;
	if (ino == FUSE_ROOT_ID) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	if (!name_for(s, ino, &name) || !find_device(s, name, &d)) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	const int acc = fi->flags & O_ACCMODE;
	if ((d.read_only || d.snapshot) && acc != O_RDONLY) {
		fuse_reply_err(req, EACCES);
		return;
	}
	struct fuse_file_info copy = *fi;
	bool ran = serve_on(s, d.snapshot, d.owner_key, [s, req, d, acc, copy]() mutable {
		int fd = sys_open(d.node.c_str(), acc);
		if (fd < 0) {
			fuse_reply_err(req, errno);
			return;
		}
		auto *f = new open_file{fd, d.snapshot, d.owner_key};
		{
			std::lock_guard<std::mutex> g(s->om);
			s->opens.insert(f);
		}
		copy.fh = (uint64_t)(uintptr_t)f;
		// Every transfer reaches the device: the host keeps no cache of a device's bytes.
		copy.direct_io = 1;
		copy.keep_cache = 0;
		if (fuse_reply_open(req, &copy) != 0) {
			// The opener went away (interrupted): nobody will release this open.
			sys_close(fd);
			forget(s, f);
		}
	});
	if (!ran)
		fuse_reply_err(req, ENODEV);
}

open_file *file_of(struct fuse_file_info *fi) { return (open_file *)(uintptr_t)fi->fh; }

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
	state *s = state_of(req);
	open_file *f = file_of(fi);
	bool ran = serve_on(s, f->owner, f->device, [req, f, size, off] {
		void *b = bounce(size);
		if (!b) {
			fuse_reply_err(req, ENOMEM);
			return;
		}
		ssize_t n = sys_pread(f->fd, b, size, off);
		if (n < 0)
			fuse_reply_err(req, errno);
		else
			fuse_reply_buf(req, (const char *)b, (size_t)n);
	});
	// The snapshot's session ended: its owner's files were closed with it.
	if (!ran)
		fuse_reply_err(req, ENODEV);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	open_file *f = file_of(fi);
	if (f->owner) {
		fuse_reply_err(req, EACCES);
		return;
	}
	void *b = bounce(size);
	if (!b) {
		fuse_reply_err(req, ENOMEM);
		return;
	}
	memcpy(b, buf, size);
	ssize_t n = sys_pwrite(f->fd, b, size, off);
	if (n < 0)
		fuse_reply_err(req, errno);
	else
		fuse_reply_write(req, (size_t)n);
}

void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *) { fuse_reply_err(req, 0); }

void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *fi)
{
	state *s = state_of(req);
	open_file *f = file_of(fi);
	if (!serve_on(s, f->owner, f->device, [req, f] { fuse_reply_err(req, sys_fsync(f->fd) == 0 ? 0 : errno); }))
		fuse_reply_err(req, ENODEV);
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
	state *s = state_of(req);
	open_file *f = file_of(fi);
	bool ran = serve_on(s, f->owner, f->device, [s, req, f] {
		sys_close(f->fd);
		forget(s, f);
		fuse_reply_err(req, 0);
	});
	if (!ran) {
		forget(s, f);
		fuse_reply_err(req, 0);
	}
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
	struct statvfs sv;
	memset(&sv, 0, sizeof(sv));
	sv.f_bsize = 4096;
	sv.f_frsize = 4096;
	sv.f_namemax = 255;
	fuse_reply_statfs(req, &sv);
}

const struct fuse_lowlevel_ops served_ops = [] {
	struct fuse_lowlevel_ops o;
	memset(&o, 0, sizeof(o));
	o.init = op_init;
	o.lookup = op_lookup;
	o.getattr = op_getattr;
	o.setattr = op_setattr;
	o.readdir = op_readdir;
	o.open = op_open;
	o.read = op_read;
	o.write = op_write;
	o.flush = op_flush;
	o.fsync = op_fsync;
	o.release = op_release;
	o.statfs = op_statfs;
	return o;
}();

// One serving task: the session's descriptor is non-blocking, so a task that another beat to a
// request goes back to waiting, and every task sees the stop within a poll interval.
int serve(state *s)
{
	struct fuse_buf buf;
	memset(&buf, 0, sizeof(buf));
	const int fd = fuse_session_fd(s->se);
	while (!s->stopping.load() && !fuse_session_exited(s->se)) {
		struct pollfd p = {fd, POLLIN, 0};
		int r = poll(&p, 1, 100);
		if (r <= 0)
			continue;
		int n = fuse_session_receive_buf(s->se, &buf);
		if (n == -EINTR || n == -EAGAIN)
			continue;
		if (n <= 0)
			break;
		fuse_session_process_buf(s->se, &buf);
	}
	free(buf.mem);
	return 0;
}

} // namespace

std::unique_ptr<fuse_server> fuse_server::start(const fuse_options &opt, std::string *err)
{
	auto s = std::make_shared<state>();
	s->opt = opt;
	clock_gettime(CLOCK_REALTIME, &s->born);
	struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, "tavd");
	fuse_opt_add_arg(&args, "-o");
	fuse_opt_add_arg(&args, "fsname=tavd,subtype=tavd");
	s->se = fuse_session_new(&args, &served_ops, sizeof(served_ops), s.get());
	fuse_opt_free_args(&args);
	if (!s->se) {
		*err = "could not make a FUSE session";
		return nullptr;
	}
	if (fuse_session_mount(s->se, opt.mount_dir.c_str()) != 0) {
		*err = "could not mount the FUSE filesystem at " + opt.mount_dir + " (needs /dev/fuse and root)";
		fuse_session_destroy(s->se);
		return nullptr;
	}
	int fd = fuse_session_fd(s->se);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	const unsigned int threads = opt.threads ? opt.threads : 1;
	process_options po;
	po.comm = "tavd-fuse";
	state *sp = s.get();
	s->proc = spawn_process(
		[sp, threads] {
			std::vector<sim_task> more;
			for (unsigned int i = 1; i < threads; i++)
				more.push_back(spawn_thread([sp] { return serve(sp); }, "tavd-fuse"));
			serve(sp);
			for (auto &t : more)
				if (t)
					t.wait();
			return 0;
		},
		po);
	if (!s->proc) {
		*err = "could not start the FUSE serving process";
		fuse_session_unmount(s->se);
		fuse_session_destroy(s->se);
		return nullptr;
	}
	std::unique_ptr<fuse_server> fs(new fuse_server);
	fs->s_ = std::move(s);
	return fs;
}

void fuse_server::stop()
{
	if (!s_ || s_->stopped)
		return;
	s_->stopped = true;
	s_->stopping.store(true);
	if (s_->proc)
		s_->proc.wait();
	{
		std::unique_lock<std::mutex> g(s_->am);
		s_->acv.wait(g, [this] { return s_->handed == 0; });
	}
	fuse_session_unmount(s_->se);
	fuse_session_destroy(s_->se);
	s_->se = nullptr;
	// Their descriptors closed with the serving processes.
	std::lock_guard<std::mutex> g(s_->om);
	for (void *f : s_->opens)
		delete static_cast<open_file *>(f);
	s_->opens.clear();
}

fuse_server::~fuse_server() { stop(); }

const std::string &fuse_server::mount_dir() const { return s_->opt.mount_dir; }

} // namespace tavd
