// The local-directory object store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "backup/crypto.h"
#include "backup/store.h"

namespace backup {

bool valid_object_name(std::string_view name)
{
	if (name.empty() || name.size() > 1024)
		return false;
	size_t start = 0;
	while (true) {
		size_t end = name.find('/', start);
		std::string_view c = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
		if (c.empty() || c[0] == '.')
			return false;
		for (char ch : c)
			if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
			      ch == '_' || ch == '-'))
				return false;
		if (end == std::string_view::npos)
			return true;
		start = end + 1;
	}
}

result<std::span<const uint8_t>> object_store::get_into(std::string_view name, std::vector<uint8_t> &buf)
{
	auto b = get(name);
	if (!b.ok())
		return b.err();
	buf = std::move(*b);
	return std::span<const uint8_t>(buf);
}

namespace {

class flock_lock : public store_lock {
public:
	explicit flock_lock(int fd) : fd_(fd) {}
	~flock_lock() override { close(fd_); }

private:
	int fd_;
};

class local_store : public object_store {
public:
	local_store(std::string dir, const local_store_options &o) : dir_(std::move(dir)), o_(o) {}

	const std::string &where() const override { return dir_; }

	status put(std::string_view name, std::span<const uint8_t> data) override
	{
		auto r = write(name, data, false);
		if (!r.ok())
			return r.err();
		return {};
	}
	result<bool> put_if_absent(std::string_view name, std::span<const uint8_t> data) override { return write(name, data, true); }

	result<std::vector<uint8_t>> get(std::string_view name) override
	{
		std::vector<uint8_t> b;
		auto r = get_into(name, b);
		if (!r.ok())
			return r.err();
		b.resize(r->size());
		return b;
	}

	result<std::span<const uint8_t>> get_into(std::string_view name, std::vector<uint8_t> &b) override
	{
		const std::string op = "get " + std::string(name);
		if (!valid_object_name(name))
			return invalid_input(op, "not an object name");
		int fd = open(path(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return system_error(op, errno);
		struct stat st;
		if (fstat(fd, &st)) {
			int e = errno;
			close(fd);
			return system_error(op, e);
		}
		if (!S_ISREG(st.st_mode)) {
			close(fd);
			return system_error(op, EINVAL, "not a regular file");
		}
		const size_t size = (size_t)st.st_size;
		if (b.size() < size)
			b.resize(size);
		size_t got = 0;
		while (got < size) {
			ssize_t n = pread(fd, b.data() + got, size - got, (off_t)got);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				int e = n < 0 ? errno : EIO;
				close(fd);
				return system_error(op, e, n == 0 ? "shorter than its size" : "");
			}
			got += (size_t)n;
		}
		close(fd);
		return std::span<const uint8_t>(b.data(), size);
	}

	result<bool> exists(std::string_view name) override
	{
		if (!valid_object_name(name))
			return invalid_input("exists " + std::string(name), "not an object name");
		struct stat st;
		if (fstatat(AT_FDCWD, path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
			return true;
		if (errno == ENOENT || errno == ENOTDIR)
			return false;
		return system_error("exists " + std::string(name), errno);
	}

	result<std::vector<std::string>> list(std::string_view prefix) override
	{
		// Walks from the deepest directory the prefix names whole.
		std::string p(prefix);
		size_t slash = p.rfind('/');
		std::string base = slash == std::string::npos ? "" : p.substr(0, slash);
		std::vector<std::string> out;
		status s = walk(base, p, &out);
		if (!s.ok())
			return s.err();
		std::sort(out.begin(), out.end());
		return out;
	}

	status remove(std::string_view name) override
	{
		if (!valid_object_name(name))
			return invalid_input("remove " + std::string(name), "not an object name");
		if (unlink(path(name).c_str()) && errno != ENOENT)
			return system_error("remove " + std::string(name), errno);
		return {};
	}

	bool has_locks() const override { return o_.locks; }

	result<std::unique_ptr<store_lock>> lock(lock_mode mode, bool wait) override
	{
		const std::string op = "lock " + dir_;
		if (!o_.locks)
			return invalid_input(op, "this store has no locks");
		int fd = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			return system_error(op, errno);
		int how = (mode == lock_mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
		int rc;
		do
			rc = flock(fd, how);
		while (rc && errno == EINTR);
		if (rc) {
			int e = errno;
			close(fd);
			return system_error(op, e == EWOULDBLOCK ? EWOULDBLOCK : e,
					    e == EWOULDBLOCK ? "the repository is in use" : "");
		}
		return std::unique_ptr<store_lock>(new flock_lock(fd));
	}

private:
	std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

	status make_parents(std::string_view name)
	{
		size_t pos = 0;
		while ((pos = name.find('/', pos)) != std::string_view::npos) {
			std::string d = path(name.substr(0, pos));
			if (mkdir(d.c_str(), 0700) && errno != EEXIST)
				return system_error("mkdir " + d, errno);
			pos++;
		}
		return {};
	}

	status sync_dir(const std::string &d)
	{
		if (!o_.sync)
			return {};
		int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return system_error("open " + d, errno);
		int rc = fsync(fd);
		int e = errno;
		close(fd);
		return rc ? status(system_error("fsync " + d, e)) : status();
	}

	// Writes the object through a temporary file of its directory.
	result<bool> write(std::string_view name, std::span<const uint8_t> data, bool if_absent)
	{
		const std::string op = "put " + std::string(name);
		auto fail = [](error e) -> result<bool> { return e; };
		if (!valid_object_name(name))
			return fail(invalid_input(op, "not an object name"));
		const std::string final_path = path(name);
		const std::string dir = final_path.substr(0, final_path.rfind('/'));
		uint8_t rnd[8];
		random_bytes(rnd);
		const std::string tmp = dir + "/.tmp-" + hex(rnd);
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0 && errno == ENOENT) {
			status s = make_parents(name);
			if (!s.ok())
				return fail(s.err());
			fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		}
		if (fd < 0)
			return fail(system_error(op, errno));
		size_t done = 0;
		int e = 0;
		while (done < data.size()) {
			ssize_t n = ::write(fd, data.data() + done, data.size() - done);
			if (n < 0) {
				if (errno == EINTR)
					continue;
				e = errno;
				break;
			}
			done += (size_t)n;
		}
		if (!e && o_.sync && fsync(fd))
			e = errno;
		if (close(fd) && !e)
			e = errno;
		if (e) {
			unlink(tmp.c_str());
			return fail(system_error(op, e));
		}
		bool written = true;
		if (if_absent) {
			// link refuses an existing name, which rename would replace.
			if (link(tmp.c_str(), final_path.c_str())) {
				e = errno;
				unlink(tmp.c_str());
				if (e != EEXIST)
					return fail(system_error(op, e));
				written = false;
			} else {
				unlink(tmp.c_str());
			}
		} else if (rename(tmp.c_str(), final_path.c_str())) {
			e = errno;
			unlink(tmp.c_str());
			return fail(system_error(op, e));
		}
		if (written) {
			status s = sync_dir(dir);
			if (!s.ok())
				return fail(s.err());
		}
		return written;
	}

	status walk(const std::string &rel, const std::string &prefix, std::vector<std::string> *out)
	{
		const std::string d = rel.empty() ? dir_ : path(rel);
		DIR *dp = opendir(d.c_str());
		if (!dp) {
			if (errno == ENOENT || errno == ENOTDIR)
				return {};
			return system_error("list " + d, errno);
		}
		status s;
		while (struct dirent *de = readdir(dp)) {
			std::string n = de->d_name;
			if (n[0] == '.' || (rel.empty() && n == "lock"))
				continue;
			std::string name = rel.empty() ? n : rel + "/" + n;
			// Only what can still lead to the prefix is walked.
			const size_t k = std::min(name.size(), prefix.size());
			if (name.compare(0, k, prefix, 0, k) != 0)
				continue;
			bool is_dir = de->d_type == DT_DIR;
			if (de->d_type == DT_UNKNOWN) {
				struct stat st;
				is_dir = fstatat(dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
			}
			if (is_dir) {
				s = walk(name, prefix, out);
				if (!s.ok())
					break;
			} else if (name.size() >= prefix.size()) {
				out->push_back(name);
			}
		}
		closedir(dp);
		return s;
	}

	std::string dir_;
	local_store_options o_;
};

} // namespace

result<std::shared_ptr<object_store>> open_local_store(const std::string &dir, const local_store_options &o)
{
	const std::string op = "open store " + dir;
	if (o.create) {
		std::string acc;
		size_t pos = 0;
		while (pos != std::string::npos) {
			pos = dir.find('/', pos + 1);
			acc = dir.substr(0, pos);
			if (!acc.empty() && mkdir(acc.c_str(), 0700) && errno != EEXIST)
				return system_error(op, errno);
		}
	}
	struct stat st;
	if (stat(dir.c_str(), &st))
		return system_error(op, errno);
	if (!S_ISDIR(st.st_mode))
		return system_error(op, ENOTDIR);
	return std::shared_ptr<object_store>(new local_store(dir, o));
}

} // namespace backup
