// The tracking state a clean stop saves and a start reads: encoder, parser, files and checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "backup/crypto.h"
#include "backup/format.h"
#include "backup/tracking_state.h"

namespace backup {

namespace {

const char state_magic[8] = {'T', 'A', 'V', 'T', 'R', 'A', 'C', 'K'};
const char run_magic[8] = {'T', 'A', 'V', 'D', '-', 'R', 'U', 'N'};
const uint32_t state_version = 1;
const size_t header_bytes = 56;
const size_t table_fixed = 18;
const size_t section_fixed = 48;
const size_t chain_fixed = 16;
const size_t disks_max = 4096;
const size_t chains_max = 256;
const size_t path_max = 4096;
const size_t point_max = 255;
// A state larger than this is refused unread: 64 million extents.
const uint64_t file_max = 1ull << 30;
const std::string file_op = "tracking state";

uint64_t xxh(std::span<const uint8_t> a, std::span<const uint8_t> b = {})
{
	XXH3_state_t st;
	XXH3_64bits_reset(&st);
	XXH3_64bits_update(&st, a.data(), a.size());
	XXH3_64bits_update(&st, b.data(), b.size());
	return XXH3_64bits_digest(&st);
}

std::string disk_op(const std::string &name) { return "state of " + name; }

bool no_nul(std::string_view s) { return s.find('\0') == std::string_view::npos; }

bool valid_text(std::string_view s, size_t max) { return !s.empty() && s.size() <= max && no_nul(s); }

// A point id: what valid_device_name allows (printable, no space), so any store's ids fit.
bool valid_point(std::string_view s) { return valid_device_name(s); }

uint64_t sectors_of(uint64_t bytes) { return bytes / 512 + (bytes % 512 != 0); }

// The rule every chain's extents keep; empty when they keep it.
std::string extents_problem(const std::vector<agent::extent> &x, uint64_t size)
{
	const uint64_t limit = sectors_of(size);
	for (size_t i = 0; i < x.size(); i++) {
		if (x[i].count == 0)
			return "extent " + std::to_string(i) + " is empty";
		if (x[i].start > limit || x[i].count > limit - x[i].start)
			return "extent " + std::to_string(i) + " passes the image's end";
		if (i > 0 && x[i].start <= x[i - 1].end())
			return "extent " + std::to_string(i) + " is out of order, or overlaps or touches the one before";
	}
	return {};
}

std::string disk_problem_of(const disk_state &d)
{
	if (!valid_device_name(d.name))
		return "bad disk name";
	if (!valid_text(d.image, path_max))
		return "bad image path";
	if (d.chains.size() > chains_max)
		return std::to_string(d.chains.size()) + " chains, more than " + std::to_string(chains_max);
	for (size_t i = 0; i < d.chains.size(); i++) {
		const tracking_chain &c = d.chains[i];
		const std::string which = "chain " + std::to_string(i) + ": ";
		if (!valid_text(c.repo, path_max))
			return which + "bad repository";
		if (!valid_point(c.point))
			return which + "bad point id";
		for (size_t j = 0; j < i; j++)
			if (d.chains[j].repo == c.repo)
				return which + "a second chain of repository " + c.repo;
		std::string e = extents_problem(c.sectors, d.identity.size);
		if (!e.empty())
			return which + e;
	}
	return {};
}

std::vector<uint8_t> encode_section(const disk_state &d)
{
	std::vector<uint8_t> b;
	put_le(b, d.identity.dev, 8);
	put_le(b, d.identity.ino, 8);
	put_le(b, d.identity.size, 8);
	put_le(b, (uint64_t)d.identity.mtime_ns, 8);
	put_le(b, (uint64_t)d.identity.ctime_ns, 8);
	put_le(b, d.name.size(), 2);
	put_le(b, d.image.size(), 2);
	put_le(b, d.chains.size(), 2);
	put_le(b, 0, 2);
	b.insert(b.end(), d.name.begin(), d.name.end());
	b.insert(b.end(), d.image.begin(), d.image.end());
	for (const tracking_chain &c : d.chains) {
		b.push_back(c.intact ? 1 : 0);
		b.push_back(0);
		put_le(b, c.repo.size(), 2);
		put_le(b, c.point.size(), 2);
		put_le(b, 0, 2);
		put_le(b, c.sectors.size(), 8);
		b.insert(b.end(), c.repo.begin(), c.repo.end());
		b.insert(b.end(), c.point.begin(), c.point.end());
		for (const agent::extent &x : c.sectors) {
			put_le(b, x.start, 8);
			put_le(b, x.count, 8);
		}
	}
	return b;
}

// A disk's section, whose checksum the table has already matched; the detail of a refusal.
result<disk_state> parse_section(std::span<const uint8_t> b, const std::string &name)
{
	const std::string op = disk_op(name);
	auto bad = [&](const std::string &why) -> error { return data_error(op, why); };
	if (b.size() < section_fixed)
		return bad("shorter than its fixed fields");
	disk_state d;
	d.identity.dev = get_le(b.data(), 8);
	d.identity.ino = get_le(b.data() + 8, 8);
	d.identity.size = get_le(b.data() + 16, 8);
	d.identity.mtime_ns = (int64_t)get_le(b.data() + 24, 8);
	d.identity.ctime_ns = (int64_t)get_le(b.data() + 32, 8);
	const size_t name_len = get_le(b.data() + 40, 2), path_len = get_le(b.data() + 42, 2),
		     chains = get_le(b.data() + 44, 2);
	if (get_le(b.data() + 46, 2) != 0)
		return bad("reserved field set");
	if (chains > chains_max)
		return bad(std::to_string(chains) + " chains, more than " + std::to_string(chains_max));
	size_t at = section_fixed;
	if (name_len + path_len > b.size() - at)
		return bad("names pass the section's end");
	d.name.assign((const char *)b.data() + at, name_len);
	d.image.assign((const char *)b.data() + at + name_len, path_len);
	at += name_len + path_len;
	// Texts from damaged bytes are quoted only when they are names.
	if (d.name != name)
		return bad(valid_device_name(d.name) ? "the section is of disk \"" + d.name + "\"" : "the section names another disk");
	for (size_t i = 0; i < chains; i++) {
		const std::string which = "chain " + std::to_string(i) + ": ";
		if (b.size() - at < chain_fixed)
			return bad(which + "passes the section's end");
		const uint8_t *c = b.data() + at;
		if (c[0] > 1 || c[1] != 0 || get_le(c + 6, 2) != 0)
			return bad(which + "bad verdict or reserved field");
		tracking_chain ch;
		ch.intact = c[0] == 1;
		const size_t repo_len = get_le(c + 2, 2), point_len = get_le(c + 4, 2);
		const uint64_t count = get_le(c + 8, 8);
		at += chain_fixed;
		if (repo_len + point_len > b.size() - at)
			return bad(which + "passes the section's end");
		ch.repo.assign((const char *)b.data() + at, repo_len);
		ch.point.assign((const char *)b.data() + at + repo_len, point_len);
		at += repo_len + point_len;
		if (count > (b.size() - at) / 16)
			return bad(which + std::to_string(count) + " extents pass the section's end");
		ch.sectors.resize(count);
		for (uint64_t k = 0; k < count; k++) {
			ch.sectors[k].start = get_le(b.data() + at, 8);
			ch.sectors[k].count = get_le(b.data() + at + 8, 8);
			at += 16;
		}
		d.chains.push_back(std::move(ch));
	}
	if (at != b.size())
		return bad(std::to_string(b.size() - at) + " bytes after the last chain");
	std::string e = disk_problem_of(d);
	if (!e.empty())
		return bad(e);
	return d;
}

result<std::vector<uint8_t>> read_small_file(const std::string &path, const std::string &op)
{
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return system_error(op, errno, "open " + path);
	struct stat st;
	if (fstat(fd, &st)) {
		int e = errno;
		close(fd);
		return system_error(op, e, "stat " + path);
	}
	if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size > file_max) {
		close(fd);
		return data_error(op, path + " is not a regular file of at most 1 GiB");
	}
	std::vector<uint8_t> b((size_t)st.st_size);
	size_t done = 0;
	while (done < b.size()) {
		ssize_t n = read(fd, b.data() + done, b.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			int e = n < 0 ? errno : 0;
			close(fd);
			if (e)
				return system_error(op, e, "read " + path);
			b.resize(done); // shrank while read: parsed as it is
			return b;
		}
		done += (size_t)n;
	}
	close(fd);
	return b;
}

status sync_dir(const std::string &dir, const std::string &op)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return system_error(op, errno, "open " + dir);
	int rc = fsync(fd), e = errno;
	close(fd);
	return rc ? status(system_error(op, e, "fsync " + dir)) : status();
}

// Replaces dir/name with bytes: temporary file (0600), fsync, rename, directory fsync.
status write_durably(const std::string &dir, const std::string &name, std::span<const uint8_t> bytes, const std::string &op)
{
	std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
	int fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0)
		return system_error(op, errno, "create a temporary file in " + dir);
	int e = fchmod(fd, 0600) ? errno : 0;
	size_t done = 0;
	while (!e && done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			e = errno;
		else
			done += (size_t)n;
	}
	if (!e && fsync(fd))
		e = errno;
	if (close(fd) && !e)
		e = errno;
	if (!e && rename(tmp.c_str(), (dir + "/" + name).c_str()))
		e = errno;
	if (e) {
		unlink(tmp.c_str());
		return system_error(op, e, "write " + dir + "/" + name);
	}
	return sync_dir(dir, op);
}

int64_t ns_of(const struct timespec &t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

std::string gen_text(uint64_t g)
{
	uint8_t b[8];
	for (int i = 0; i < 8; i++)
		b[i] = (uint8_t)(g >> (56 - 8 * i));
	return hex(b);
}

} // namespace

std::string disk_state_problem(const disk_state &d) { return disk_problem_of(d); }

// ------------------------------------------------------------------------------------ identity

image_identity identity_of(const struct stat &st)
{
	image_identity id;
	id.dev = (uint64_t)st.st_dev;
	id.ino = (uint64_t)st.st_ino;
	id.size = (uint64_t)st.st_size;
	id.mtime_ns = ns_of(st.st_mtim);
	id.ctime_ns = ns_of(st.st_ctim);
	return id;
}

result<image_identity> identity_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st))
		return system_error("stat " + path, errno);
	if (!S_ISREG(st.st_mode))
		return invalid_input("stat " + path, "not a regular file: its changes cannot be told from its times");
	return identity_of(st);
}

result<image_identity> settled_identity_of(const std::string &path)
{
	const std::string op = "identity of " + path;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return system_error(op, errno, "open");
	struct closer {
		int fd;
		~closer() { close(fd); }
	} c{fd};
	if (fsync(fd))
		return system_error(op, errno, "fsync");
	for (;;) {
		struct stat st;
		if (fstat(fd, &st))
			return system_error(op, errno, "stat");
		if (!S_ISREG(st.st_mode))
			return invalid_input(op, "not a regular file: its changes cannot be told from its times");
		const image_identity id = identity_of(st);
		// The filesystem's time granularity is not told; a ctime of whole seconds may be of one that
		// keeps seconds (or two, as some do), so the clock must pass two seconds beyond it.
		int64_t grain = 1;
		while (grain < 1000000000 && id.ctime_ns % (grain * 10) == 0)
			grain *= 10;
		if (grain == 1000000000)
			grain *= 2;
		// Files are stamped with the coarse clock: the one to compare with.
		struct timespec now;
		clock_gettime(CLOCK_REALTIME_COARSE, &now);
		const int64_t wait = id.ctime_ns + grain - ns_of(now);
		if (wait <= 0)
			return id;
		if (wait > 3000000000ll)
			return invalid_input(op, "its ctime is ahead of the clock (was the clock set back?): a later write "
						 "could be stamped with the same ctime");
		struct timespec d = {0, std::min<int64_t>(wait, 10000000)};
		nanosleep(&d, nullptr);
	}
}

// ------------------------------------------------------------------------------------ state file

result<std::vector<uint8_t>> encode_tracking_state(const tracking_state &s)
{
	const std::string op = "encode tracking state";
	if (s.generation == 0)
		return invalid_input(op, "generation 0");
	if (s.disks.size() > disks_max)
		return invalid_input(op, std::to_string(s.disks.size()) + " disks, more than " + std::to_string(disks_max));
	std::vector<std::vector<uint8_t>> sections;
	std::vector<uint8_t> table;
	for (size_t i = 0; i < s.disks.size(); i++) {
		const disk_state &d = s.disks[i];
		std::string e = disk_problem_of(d);
		if (!e.empty())
			return invalid_input(op, "disk " + d.name + ": " + e);
		for (size_t j = 0; j < i; j++)
			if (s.disks[j].name == d.name)
				return invalid_input(op, "disk " + d.name + " twice");
		sections.push_back(encode_section(d));
		put_le(table, sections.back().size(), 8);
		put_le(table, xxh(sections.back()), 8);
		put_le(table, d.name.size(), 2);
		table.insert(table.end(), d.name.begin(), d.name.end());
	}
	uint64_t total = header_bytes + table.size();
	for (auto &x : sections)
		total += x.size();
	if (total > file_max)
		return invalid_input(op, "more than 1 GiB");
	std::vector<uint8_t> b(state_magic, state_magic + 8);
	put_le(b, state_version, 4);
	put_le(b, s.disks.size(), 4);
	put_le(b, s.generation, 8);
	put_le(b, s.saved_ns, 8);
	put_le(b, table.size(), 8);
	put_le(b, total, 8);
	put_le(b, xxh(b, table), 8);
	b.reserve(total);
	b.insert(b.end(), table.begin(), table.end());
	for (auto &x : sections)
		b.insert(b.end(), x.begin(), x.end());
	return b;
}

result<parsed_tracking_state> parse_tracking_state(std::span<const uint8_t> b)
{
	auto bad = [](const std::string &why) -> error { return data_error(file_op, why); };
	if (b.size() < header_bytes)
		return bad("truncated (" + std::to_string(b.size()) + " bytes, shorter than its header)");
	if (memcmp(b.data(), state_magic, 8))
		return bad("not a tracking state (bad magic)");
	if (get_le(b.data() + 8, 4) != state_version)
		return bad("format version " + std::to_string(get_le(b.data() + 8, 4)) + " is not known");
	const uint64_t n = get_le(b.data() + 12, 4), table_bytes = get_le(b.data() + 32, 8),
		       file_bytes = get_le(b.data() + 40, 8);
	if (file_bytes > b.size())
		return bad("truncated (" + std::to_string(b.size()) + " of " + std::to_string(file_bytes) + " bytes)");
	if (file_bytes < b.size())
		return bad(std::to_string(b.size()) + " bytes where it says " + std::to_string(file_bytes));
	if (table_bytes > b.size() - header_bytes)
		return bad("checksum mismatch (its table passes the end)");
	if (get_le(b.data() + 48, 8) != xxh(b.first(48), b.subspan(header_bytes, table_bytes)))
		return bad("checksum mismatch");
	parsed_tracking_state p;
	p.generation = get_le(b.data() + 16, 8);
	p.saved_ns = get_le(b.data() + 24, 8);
	if (p.generation == 0)
		return bad("generation 0");
	if (n > disks_max)
		return bad(std::to_string(n) + " disks, more than " + std::to_string(disks_max));
	// The table, then the sections it describes, back to back.
	struct entry {
		uint64_t bytes, sum;
		std::string name;
	};
	std::vector<entry> table;
	const uint8_t *t = b.data() + header_bytes;
	size_t at = 0;
	for (uint64_t i = 0; i < n; i++) {
		if (table_bytes - at < table_fixed)
			return bad("table shorter than its " + std::to_string(n) + " disks");
		entry e{get_le(t + at, 8), get_le(t + at + 8, 8), {}};
		const size_t name_len = get_le(t + at + 16, 2);
		at += table_fixed;
		if (name_len > table_bytes - at)
			return bad("table shorter than its " + std::to_string(n) + " disks");
		e.name.assign((const char *)t + at, name_len);
		at += name_len;
		if (!valid_device_name(e.name))
			return bad("disk " + std::to_string(i) + " has a bad name");
		for (const entry &o : table)
			if (o.name == e.name)
				return bad("disk " + e.name + " twice");
		table.push_back(std::move(e));
	}
	if (at != table_bytes)
		return bad("table longer than its " + std::to_string(n) + " disks");
	uint64_t pos = header_bytes + table_bytes;
	for (const entry &e : table) {
		if (e.bytes > b.size() - pos)
			return bad("sections pass the end");
		pos += e.bytes;
	}
	if (pos != b.size())
		return bad(std::to_string(b.size() - pos) + " bytes after the last section");
	pos = header_bytes + table_bytes;
	for (const entry &e : table) {
		saved_disk sd;
		sd.name = e.name;
		auto sec = b.subspan(pos, e.bytes);
		pos += e.bytes;
		if (xxh(sec) != e.sum) {
			sd.refused = disk_op(e.name) + ": checksum mismatch";
		} else {
			auto d = parse_section(sec, e.name);
			if (d.ok())
				sd.state = std::move(*d);
			else
				sd.refused = d.err().message();
		}
		p.disks.push_back(std::move(sd));
	}
	return p;
}

std::vector<uint8_t> encode_run_record(uint64_t generation)
{
	std::vector<uint8_t> b(run_magic, run_magic + 8);
	put_le(b, state_version, 4);
	put_le(b, 0, 4);
	put_le(b, generation, 8);
	put_le(b, xxh(b), 8);
	return b;
}

result<uint64_t> parse_run_record(std::span<const uint8_t> b)
{
	const std::string op = "tracking run record";
	if (b.size() != run_record_bytes)
		return data_error(op, b.size() < run_record_bytes ? "truncated (" + std::to_string(b.size()) + " of 32 bytes)"
								   : std::to_string(b.size()) + " bytes, not 32");
	if (memcmp(b.data(), run_magic, 8))
		return data_error(op, "bad magic");
	if (get_le(b.data() + 8, 4) != state_version)
		return data_error(op, "format version " + std::to_string(get_le(b.data() + 8, 4)) + " is not known");
	if (get_le(b.data() + 24, 8) != xxh(b.first(24)))
		return data_error(op, "checksum mismatch");
	if (get_le(b.data() + 12, 4) != 0)
		return data_error(op, "reserved field set");
	const uint64_t g = get_le(b.data() + 16, 8);
	if (g == 0)
		return data_error(op, "generation 0");
	return g;
}

// ------------------------------------------------------------------------------------ files

status save_tracking_state(const std::string &dir, const tracking_state &s)
{
	auto b = encode_tracking_state(s);
	if (!b.ok())
		return b.err();
	return write_durably(dir, tracking_state_file, *b, "save tracking state");
}

result<restart> begin_run(const std::string &dir)
{
	restart r;
	const std::string state_path = dir + "/" + tracking_state_file, run_path = dir + "/" + tracking_run_file;
	auto run = read_small_file(run_path, "tracking run record");
	std::optional<uint64_t> last_run;
	std::string run_problem;
	if (run.ok()) {
		auto g = parse_run_record(*run);
		if (g.ok())
			last_run = *g;
		else
			run_problem = g.err().message();
	} else if (!is_absent(run)) {
		run_problem = run.err().message();
	}

	auto bytes = read_small_file(state_path, file_op);
	if (is_absent(bytes)) {
		r.refused = !run.ok() && run_problem.empty()
				    ? "no tracking state was saved (no earlier run with this state directory)"
				    : "no tracking state was saved: the last run of the service did not stop cleanly";
	} else if (!bytes.ok()) {
		r.refused = bytes.err().message();
	} else {
		auto p = parse_tracking_state(*bytes);
		if (!p.ok())
			r.refused = p.err().message();
		else if (!run_problem.empty())
			r.refused = file_op + ": generation cannot be checked: " + run_problem;
		else if (!last_run)
			r.refused = file_op + ": generation does not match: no run record, so it is of no run that started here";
		else if (*last_run != p->generation)
			r.refused = file_op + ": generation does not match: saved by run " + gen_text(p->generation) +
				    ", the last run to start was " + gen_text(*last_run) +
				    " (it did not stop cleanly, or the state is another run's)";
		else
			r.disks = std::move(p->disks);
	}

	// The new generation is durable before any image is served; the state it replaces can then
	// never match again, whether or not its removal below reaches the disk.
	do {
		uint8_t g[8];
		if (!random_bytes(g))
			return system_error("begin run", EIO, "no random generation");
		r.generation = get_le(g, 8);
	} while (r.generation == 0 || (last_run && r.generation == *last_run));
	status s = write_durably(dir, tracking_run_file, encode_run_record(r.generation), "begin run");
	if (!s.ok())
		return s.err();
	if (unlink(state_path.c_str()) == 0)
		(void)sync_dir(dir, "begin run");
	return r;
}

// ------------------------------------------------------------------------------------ checks

resume_decision check_image(const disk_state &saved, const std::string &image_path)
{
	const std::string op = disk_op(saved.name) + ": ";
	struct stat st;
	if (stat(image_path.c_str(), &st))
		return {nullptr, op + "image " + image_path + (errno == ENOENT ? " is missing" : ": " + std::string(strerror(errno)))};
	if (!S_ISREG(st.st_mode))
		return {nullptr, op + "image " + image_path + " is not a regular file: its changes cannot be told from its times"};
	const image_identity now = identity_of(st), &then = saved.identity;
	if (now.dev != then.dev || now.ino != then.ino)
		return {nullptr, op + "state of another image (" + image_path + " is not the file " + saved.image +
					 " was at the stop: device and inode differ)"};
	std::vector<std::string> differ;
	if (now.size != then.size)
		differ.push_back("size");
	if (now.mtime_ns != then.mtime_ns)
		differ.push_back("mtime");
	if (now.ctime_ns != then.ctime_ns)
		differ.push_back("ctime");
	if (!differ.empty()) {
		std::string what;
		for (size_t i = 0; i < differ.size(); i++)
			what += (i == 0 ? "" : i + 1 == differ.size() ? " and " : ", ") + differ[i];
		return {nullptr, op + "image changed since the stop: " + what + (differ.size() == 1 ? " differs" : " differ")};
	}
	return {&saved, continued_reason};
}

resume_decision resume_disk(const restart &r, const std::string &name, const std::string &image_path)
{
	if (!r.refused.empty())
		return {nullptr, r.refused};
	for (const saved_disk &d : r.disks) {
		if (d.name != name)
			continue;
		if (!d.state)
			return {nullptr, d.refused};
		return check_image(*d.state, image_path);
	}
	return {nullptr, disk_op(name) + ": not saved at the stop"};
}

} // namespace backup
