// The ext4 tools: the content hash, digests of a mount and of an image with libext2fs, and
// mkfs.ext4 and e2fsck run as host programs.
#include <ext2fs/ext2fs.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kernel/host_call.h"

#include "machine/ext4fs.h"
#include "machine/ext4fs_lib.h"
#include "tools/tavctl/ext4_tools.h"

// Fingerprints the regular files of an ext4 file system and runs host programs that make or check
// images. The digest of a mount and that of an image file both go through digest_fs, which walks
// the tree and feeds file contents to the hash in chunks, so the two maps can be compared path by
// path. The hash is a stream: init, any number of updates, then final, with the state held by the
// caller. Making and checking spawn a child with this process's environment and wait for it.
extern char **environ;

namespace {

// ---------------------------------------------------------------- hash

constexpr u64 HP1 = 0x9E3779B185EBCA87ULL;
constexpr u64 HP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr u64 HP3 = 0x165667B19E3779F9ULL;
constexpr u64 HP4 = 0x85EBCA77C2B2AE63ULL;

// r must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline u64 rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }
inline u64 hash_round(u64 h, u64 w)
{
	h ^= rotl64(w * HP2, 31) * HP1;
	return rotl64(h, 27) * HP1 + HP4;
}
inline u64 load_le64(const unsigned char *p)
{
	u64 w;
	// Copied, not dereferenced, because p may have any alignment; the swap below keeps hashes
	// equal across byte orders.
	memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	w = __builtin_bswap64(w);
#endif
	return w;
}

// ---------------------------------------------------------------- digests

errcode_t digest_fs(ext2_filsys efs, ext4_digest_map *out)
{
	std::vector<ext4_walk_item> items;
	errcode_t e = ext4_walk_dir(efs, EXT2_ROOT_INO, "/", &items);
	if (e)
		return e;
	constexpr size_t chunk = 256 << 10;
	std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
	if (!buf)
		return EXT2_ET_NO_MEMORY;
	ext4_digest_map result;
	for (auto &it : items) {
		// Directories, links and device nodes get no entry, so a difference in them does not show
		// in the map.
		if (!LINUX_S_ISREG(it.inode.i_mode))
			continue;
		ext2_file_t file;
		e = ext2fs_file_open2(efs, it.ino, &it.inode, 0, &file);
		if (e)
			return e;
		struct ext4_hash_state st;
		ext4_hash_init(&st);
		for (;;) {
			size_t got = 0;
			e = ext4_file_read_all(file, buf.get(), chunk, &got);
			if (e || !got)
				break;
			ext4_hash_update(&st, buf.get(), got);
		}
		// Closed after a failed read too; the read's error then wins over that of the close.
		errcode_t ce = ext2fs_file_close(file);
		if (e || ce)
			return e ? e : ce;
		result[it.path] = ext4_hash_final(&st);
	}
	// Reached only when every file was read, so a failure leaves the caller's map as it was.
	out->swap(result);
	return 0;
}

errcode_t digest_fs_op(ext2_filsys efs, void *out) { return digest_fs(efs, (ext4_digest_map *)out); }

// ---------------------------------------------------------------- host programs

// Runs the host program prog (looked up in the system directories, then PATH) with args,
// stdin from /dev/null; stdout and stderr into *output when given. Its exit status, or a
// negative errno.
int run_host_program(const char *prog, const std::vector<std::string> &args, std::string *output)
{
	std::string path;
	for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
		std::string p = std::string(dir) + prog;
		// When no directory matches, path stays empty and posix_spawnp searches PATH instead.
		if (access(p.c_str(), X_OK) == 0) {
			path = p;
			break;
		}
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(prog));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	int fds[2] = {-1, -1};
	if (output) {
		int err = host_call([&] { return pipe2(fds, O_CLOEXEC); });
		if (err)
			return err;
	}
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (output) {
		// The pipe's own descriptors are close-on-exec; the copies made by dup2 are not, so the
		// child keeps just 1 and 2.
		posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
		posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
	}
	pid_t pid;
	int rc = host_call([&] {
		// posix_spawn returns its error instead of setting errno.
		int err = path.empty() ? posix_spawnp(&pid, prog, &fa, nullptr, argv.data(), environ)
				       : posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
		errno = err;
		return err ? -1 : 0;
	});
	posix_spawn_file_actions_destroy(&fa);
	// While the parent holds the write end, the read loop below would never see end of file.
	if (output)
		close(fds[1]);
	if (rc) {
		if (output)
			close(fds[0]);
		return rc;
	}
	// Drained before waitpid: a child that fills the pipe would block, and both sides would wait
	// for each other.
	if (output) {
		output->clear();
		char buf[4096];
		for (;;) {
			ssize_t n = host_call([&] { return read(fds[0], buf, sizeof(buf)); });
			if (n <= 0)
				break;
			output->append(buf, (size_t)n);
		}
		close(fds[0]);
	}
	int status = 0;
	pid_t r = host_call([&] { return waitpid(pid, &status, 0); });
	if (r < 0)
		return r;
	// A child ended by a signal has no exit status and gives -EIO.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -EIO;
}

} // namespace

// ---------------------------------------------------------------- hash (public)

void ext4_hash_init(struct ext4_hash_state *st)
{
	st->h = HP3;
	st->len = 0;
	st->tail = 0;
	st->tail_len = 0;
}

void ext4_hash_update(struct ext4_hash_state *st, const void *data, size_t len)
{
	auto *p = (const unsigned char *)data;
	st->len += len;
	// Completes a word left over from the last call, so the result does not depend on how the
	// input is split. After 3 bytes, an update of 10 uses 5 to finish the word and leaves 5 in the
	// tail, as one update of 13 would.
	while (len && st->tail_len) {
		st->tail |= (u64)*p++ << (8 * st->tail_len);
		len--;
		if (++st->tail_len == 8) {
			st->h = hash_round(st->h, st->tail);
			st->tail = 0;
			st->tail_len = 0;
		}
	}
	u64 h = st->h;
	for (; len >= 8; p += 8, len -= 8)
		h = hash_round(h, load_le64(p));
	st->h = h;
	// The tail is empty here if bytes remain, and fewer than 8 do, so tail_len ends at 7 at most.
	for (; len; len--) {
		st->tail |= (u64)*p++ << (8 * st->tail_len);
		st->tail_len++;
	}
}

u64 ext4_hash_final(const struct ext4_hash_state *st)
{
	// The last round takes the 0..7 leftover bytes with their count in the free top byte.
	u64 h = hash_round(st->h, st->tail | (u64)st->tail_len << 56);
	h ^= st->len * HP3;
	h ^= h >> 33;
	h *= HP2;
	h ^= h >> 29;
	h *= HP3;
	h ^= h >> 32;
	return h;
}

u64 ext4_hash(const void *data, size_t len)
{
	struct ext4_hash_state st;
	ext4_hash_init(&st);
	ext4_hash_update(&st, data, len);
	return ext4_hash_final(&st);
}

// ---------------------------------------------------------------- host side

int ext4_mkfs(const char *image_path, u64 bytes, unsigned int blocksize)
{
	if (blocksize != 1024 && blocksize != 2048 && blocksize != 4096)
		return -EINVAL;
	int fd = host_call([&] { return open(image_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
	if (fd < 0)
		return fd;
	// Rounds down to whole blocks: 10000 bytes at 4096 give 8192.
	int ret = host_call([&] { return ftruncate(fd, (off_t)(bytes / blocksize * blocksize)); });
	close(fd);
	if (ret)
		return ret;
	ret = run_host_program("mkfs.ext4",
			       {"-q", "-F", "-b", std::to_string(blocksize), "-O", "^has_journal", "-m", "0", image_path},
			       nullptr);
	return ret == 0 ? 0 : -EIO;
}

int ext4_fsck_image(const char *image_path, std::string *output)
{
	// -f checks even a file system marked clean, -n changes nothing. The result is e2fsck's exit
	// status, or a negative errno if it could not be run.
	return run_host_program("e2fsck", {"-fn", image_path}, output);
}

int xfs_repair_check_image(const char *image_path, std::string *output)
{
	return run_host_program("xfs_repair", {"-n", "-f", image_path}, output);
}

// ---------------------------------------------------------------- digests (public)

int ext4_digest(struct ext4_fs *fs, ext4_digest_map *out)
{
	return ext4_read_op(fs, "digest", digest_fs_op, out);
}

int ext4_digest_image(const char *image_path, ext4_digest_map *out)
{
	ext4_lib_init();
	ext2_filsys efs = nullptr;
	errcode_t e = ext2fs_open2(image_path, nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &efs);
	if (e) {
		int ret = ext4_errno(e);
		// A plain errno (1 to 4095) keeps -EIO as a real read error; a libext2fs code that maps to
		// -EIO becomes -EINVAL.
		return ret == -EIO && (e <= 0 || e >= 4096) ? -EINVAL : ret;
	}
	e = digest_fs(efs, out);
	ext2fs_close_free(&efs);
	return e ? ext4_fs_error(nullptr, "digest", e) : 0;
}
