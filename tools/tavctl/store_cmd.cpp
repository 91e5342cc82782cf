/*
 * Runs the commands that work on a backup repository directly: making a key file, listing,
 * restoring, verifying, forgetting and pruning. Each repository command opens it through locate,
 * works through the repository object and prints text or, with the json flag, one JSON object,
 * then returns an exit code. Restores to a user's file go through restore_into, which checks and
 * locks the target, fills a temporary file and puts it in place last. Restores and verification
 * poll stop_signal through callbacks, so a signal comes back as a cancelled error that the caller
 * turns into an "interrupted" message.
 */
#include "tools/tavctl/store_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/repo/repository.h"
#include "tools/tavctl/exit_code.h"
#include "tools/tavctl/repo_check.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/safety.h"
#include "tools/tavctl/verify.h"

namespace tavctl {

namespace {

using backup::error;
using backup::error_kind;
using backup::point_index;

// Damage means the command ran but found something broken in the store; setup means it could not
// do its work.
constexpr int exit_ok = 0, exit_damage = 1, exit_setup = 2;
// The id's random part follows the 20 digits of the time and the '-'.
constexpr size_t id_random_at = 21, short_id_min = 6, short_id_shown = 8;

// Paths and device names may hold bytes that are not UTF-8; the default handler would throw on
// them, this one writes a replacement character.
std::string dump(const nlohmann::json &j)
{
	return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Damage in what the store holds is a failed verification; every other failure is of the setup.
int code_of(const error &e)
{
	return exit_code_of(e);
}

// The message goes to stderr in both modes; with json a failure object also goes to out, so a
// script reading it gets an answer. The code is handed back so that callers can report and return
// in one statement.
int fail_text(int code, const std::string &what, bool json, FILE *out)
{
	fprintf(stderr, "tavctl: %s\n", what.c_str());
	if (json)
		print_json_failure(what, out);
	return code;
}

int fail(const error &e, bool json, FILE *out)
{
	return fail_text(code_of(e), e.message(), json, out);
}

// A cancelled job alone is not enough: a signal must also have been caught. Callers test this
// before fail, which would report the stop as an ordinary error.
bool stopped_by_signal(const error &e)
{
	return e.kind == error_kind::system && e.err == ECANCELED && stop_signal();
}

// Fractions of a second are cut, not rounded: 1500000000 gives "1970-01-01 00:00:01 UTC". A time
// that cannot be converted gives "-".
std::string utc_time(uint64_t ns)
{
	time_t t = (time_t)(ns / 1000000000u);
	struct tm tm;
	char b[40];
	if (!gmtime_r(&t, &tm) || !strftime(b, sizeof(b), "%Y-%m-%d %H:%M:%S UTC", &tm))
		return "-";
	return b;
}

// "no history" for a point that closes no interval (the device's first), otherwise whether the
// change tracking held over the interval since its parent.
std::string tracking_word(const point_index &p)
{
	// All three conditions are needed: a full point without a parent whose tracking flag is false
	// still reads "broken".
	if (p.kind == backup::point_kind::full && p.parent.empty() && p.tracking)
		return "no history";
	return p.tracking ? "intact" : "broken";
}

// The raw values stand beside the forms derived from them, such as time_ns and time. The group key
// is there for each point and is null for one made outside a group. window_ms is the nanosecond
// difference divided by 1e6, so a window of 2500000 ns gives 2.5.
nlohmann::json point_json(const point_index &p)
{
	return {{"id", p.id},
		{"short_id", short_id(p.id)},
		{"device", p.device},
		{"device_bytes", p.device_bytes},
		{"block_size", p.block_size},
		{"chunk_bytes", p.chunk_bytes},
		{"time_ns", p.time_ns},
		{"time", utc_time(p.time_ns)},
		{"kind", backup::kind_name(p.kind)},
		{"parent", p.parent},
		{"tracking", p.tracking},
		{"tracking_verdict", tracking_word(p)},
		{"reason", p.reason},
		{"bytes_read", p.bytes_read},
		{"bytes_stored", p.bytes_stored},
		{"group", p.group.id.empty() ? nlohmann::json(nullptr)
					     : nlohmann::json{{"id", p.group.id},
							      {"short_id", short_id(p.group.id)},
							      {"devices", p.group.size},
							      {"window_ms", (double)(p.group.window_end_ns - p.group.window_start_ns) / 1e6},
							      {"window_start_ns", p.group.window_start_ns},
							      {"window_end_ns", p.group.window_end_ns}}}};
}

// Lower case only, since the digits are later compared byte by byte with ids. An empty string
// passes, so callers check the length first.
bool is_hex(const std::string &s)
{
	for (char c : s)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	return true;
}

// The point a user named: empty is the newest; an id; or a unique beginning of an id's random part.
backup::result<point_index> pick_point(backup::repository &r, const std::string &where, const std::string &name)
{
	const std::string op = "repository " + where;
	// A full id is loaded directly, without listing the repository, so neither the listing nor the
	// search for an ambiguous name is needed.
	if (!name.empty() && backup::valid_point_id(name))
		return r.load(name);
	auto l = r.points();
	if (!l.ok())
		return l.err();
	if (name.empty()) {
		if (l->points.empty())
			return backup::system_error(op, ENOENT, "no points" + std::string(l->damaged.empty() ? "" : " that can be read"));
		// The newest is taken from the end of the list, so this relies on points() giving the
		// points in order of time.
		return l->points.back();
	}
	// Six to sixteen digits are accepted: "3fa9c" has five and is refused before any search.
	if (name.size() < short_id_min || name.size() > 16 || !is_hex(name))
		return backup::invalid_input(op, "\"" + name + "\" is no point: give its id or at least " +
						 std::to_string(short_id_min) + " hex digits of its short id (tavctl points)");
	std::vector<std::string> ids;
	// The comparison starts behind the time and the '-': for an id of 20 digits, '-' and
	// "abcdef0123456789", the name "abcdef" is compared with characters 21 to 26.
	for (const auto &p : l->points)
		if (p.id.compare(id_random_at, name.size(), name) == 0)
			ids.push_back(p.id);
	// Damaged indexes are matched as well. A beginning shared by a good and a damaged point is
	// then ambiguous instead of quietly meaning the good one, and one that fits only a damaged
	// point goes on to load instead of being called unknown. The size test comes first because
	// compare throws when its start lies beyond the end of the string.
	for (const auto &d : l->damaged)
		if (d.name.size() > id_random_at && d.name.compare(id_random_at, name.size(), name) == 0)
			ids.push_back(d.name);
	if (ids.empty())
		return backup::system_error(op, ENOENT, "no point " + name);
	if (ids.size() > 1)
		return backup::invalid_input(op, name + " names " + std::to_string(ids.size()) + " points: give more digits");
	return r.load(ids[0]);
}

// ------------------------------------------------------------ restore's output

// Why out must not be written, or the lock of a regular file that --force replaces, held until
// the rename: the refusals of the old repository's restore.
struct output_guard {
	// Stays -1 for a new file. Otherwise closing it gives up the lock, so the guard must live
	// until the new file is in place.
	int fd = -1;
	bool existed = false;
	// Taken from the open descriptor; restore_into compares its device and inode with the path
	// again before replacing the file.
	struct stat st {};
	~output_guard()
	{
		if (fd >= 0)
			close(fd);
	}
};

// 0, or the exit code with the message in *why.
int guard_output(const std::string &out, bool force, const std::string &local_dir, output_guard *g, std::string *why)
{
	// An empty local_dir means the repository is not a local directory, so the output cannot lie
	// inside it.
	if (!local_dir.empty()) {
		// Files of the store are its objects: a restore over one, or beside them, would damage it.
		std::error_code ec;
		// weakly_canonical resolves links and dots in the part of a path that exists and accepts a
		// missing rest, which the target needs as it may not exist yet.
		const auto dir = std::filesystem::weakly_canonical(std::filesystem::absolute(local_dir), ec);
		const auto target = std::filesystem::weakly_canonical(std::filesystem::absolute(out), ec);
		if (!ec) {
			auto rel = target.lexically_relative(dir);
			// Seen from /repo, the target /repo/x.img is "x.img" and is refused, while /srv/x.img
			// is "../srv/x.img" and goes on to the next checks.
			if (!rel.empty() && rel.native().rfind("..", 0) != 0) {
				*why = out + " lies in the repository " + local_dir;
				return exit_setup;
			}
		}
	}
	struct stat lst;
	// With nothing found under the name there is nothing to lock, and existed stays false. lstat
	// looks at a link itself, so a dangling link counts as an existing file.
	if (lstat(out.c_str(), &lst) != 0)
		return 0;
	g->existed = true;
	const std::string kind = repo::not_replaceable(out, lst.st_mode);
	if (!kind.empty()) {
		*why = kind;
		return exit_setup;
	}
	if (!force) {
		*why = out + " already exists (give --force to replace it)";
		return exit_setup;
	}
	// O_NOFOLLOW refuses a link put there since the lstat, and O_NONBLOCK keeps the open from
	// hanging if the name has become a FIFO.
	g->fd = open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (g->fd < 0 || fstat(g->fd, &g->st) < 0) {
		*why = "opening " + out + " to replace it: " + strerror(errno);
		return exit_setup;
	}
	// The kind was judged from the lstat, so the opened file must be that same one; otherwise the
	// checks above would speak for another file.
	if (!S_ISREG(g->st.st_mode) || g->st.st_dev != lst.st_dev || g->st.st_ino != lst.st_ino) {
		*why = out + " changed while it was checked";
		return exit_setup;
	}
	// The result is 0 or a negated errno; -EWOULDBLOCK means another holder has the lock and gets
	// its own advice.
	const int rc = lock_image_exclusive(g->fd);
	if (rc) {
		*why = rc == -EWOULDBLOCK ? out + " is in use by a running service or backup (it is locked); stop it or "
						  "restore to another file"
					  : "locking " + out + ": " + strerror(-rc);
		return exit_setup;
	}
	return 0;
}

// The bar is captured as a pointer and must outlive the job; null leaves progress out. The
// cancelled callback is what turns a caught signal into the error that stopped_by_signal
// recognises.
backup::job_callbacks stop_callbacks(progress_bar *bar)
{
	backup::job_callbacks cb;
	if (bar)
		cb.progress = [bar](uint64_t done, uint64_t total) { bar->update(done, total); };
	cb.cancelled = [] { return stop_signal() != 0; };
	return cb;
}

// An image in a scratch directory, removed with it.
struct scratch_dir {
	// Set only after the directory was made, so the destructor never removes a path this object
	// did not create.
	std::string path;
	bool make()
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tavctl-verify.XXXXXX";
		// mkdtemp writes the chosen name over the X's, so it needs the string's own writable
		// buffer.
		if (!mkdtemp(tmpl.data()))
			return false;
		path = tmpl;
		return true;
	}
	~scratch_dir()
	{
		// With an error code remove_all reports a failure there instead of throwing out of a
		// destructor.
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

// Each repository command below starts here, so none goes on with a store in the old format; what
// names the command in the refusal.
backup::result<backup::located> locate(const store_flags &f, const char *what)
{
	auto l = backup::open_repository(f.repo, locate_options_of(f));
	if (l.ok() && l->old_format)
		return backup::old_format_refusal(f.repo, what);
	return l;
}

} // namespace

// An id of 20 digits, '-' and "abcdef0123456789" gives "abcdef01". A name of 21 characters or
// fewer has no random part and is returned whole, which matters for damaged entries whose names
// need not be ids.
std::string short_id(const std::string &id)
{
	return id.size() > id_random_at ? id.substr(id_random_at, short_id_shown) : id;
}

backup::locate_options locate_options_of(const store_flags &f)
{
	backup::locate_options o;
	o.key_file = f.key;
	o.s3.client.endpoint = f.endpoint;
	o.s3.client.region = f.region;
	return o;
}

int run_key_create(const std::string &path, bool json, FILE *out)
{
	auto s = backup::create_key_file(path);
	if (!s.ok()) {
		// An existing file gets an added hint that the refusal is meant; other errors show their
		// own message alone.
		const bool exists = s.err().kind == error_kind::system && s.err().err == EEXIST;
		return fail_text(exit_setup, s.err().message() + (exists ? " (a key file is never replaced)" : ""), json, out);
	}
	if (json)
		fprintf(out, "%s\n", dump({{"ok", true}, {"key_file", path}}).c_str());
	else
		fprintf(out, "made key file %s (mode 0600): keep a copy elsewhere, without it an encrypted repository "
			     "cannot be read\n",
			path.c_str());
	return exit_ok;
}

int run_store_points(const store_flags &f, FILE *out)
{
	auto l = locate(f, "points");
	if (!l.ok())
		return fail(l.err(), f.json, out);
	auto pts = l->repo->points();
	if (!pts.ok())
		return fail(pts.err(), f.json, out);
	// A damaged index does not stop the listing: it is named on stderr, which keeps out free for
	// the table or the JSON object, and turns the exit code into 1.
	for (const auto &d : pts->damaged)
		fprintf(stderr, "tavctl: point %s: damaged index: %s\n", d.name.c_str(), d.why.c_str());
	const int code = pts->damaged.empty() ? exit_ok : exit_damage;
	if (f.json) {
		nlohmann::json arr = nlohmann::json::array(), dam = nlohmann::json::array();
		for (const auto &p : pts->points)
			arr.push_back(point_json(p));
		for (const auto &d : pts->damaged)
			dam.push_back({{"id", d.name}, {"short_id", short_id(d.name)}, {"error", d.why}});
		fprintf(out, "%s\n",
			dump({{"ok", code == exit_ok}, {"repo", f.repo}, {"points", arr}, {"damaged", dam}}).c_str());
		return code;
	}
	// A store whose indexes are all damaged also ends here, still with the damage code.
	if (pts->points.empty()) {
		fprintf(out, "repository %s has no points\n", f.repo.c_str());
		return code;
	}
	table t;
	t.header = {"point", "device", "time", "kind", "parent", "tracking", "read", "stored", "group", "id"};
	// The group cell holds the short id and the number of points the group was made with, such as
	// "abcdef01 (3)".
	for (const auto &p : pts->points)
		t.add({short_id(p.id), p.device, utc_time(p.time_ns), backup::kind_name(p.kind),
		       p.parent.empty() ? "-" : short_id(p.parent), tracking_word(p), human_bytes(p.bytes_read),
		       human_bytes(p.bytes_stored),
		       p.group.id.empty() ? "-" : short_id(p.group.id) + " (" + std::to_string(p.group.size) + ")", p.id});
	t.print(out, "");
	// Why a point did not build on the records kept since its parent.
	for (const auto &p : pts->points)
		if (p.kind == backup::point_kind::compared)
			fprintf(out, "%s %s: %s\n", short_id(p.id).c_str(), backup::kind_name(p.kind), p.reason.c_str());
	return code;
}

namespace {

// Restores p into path under the output rules (a new file, or with force a regular file no one
// holds). 0, or the exit code after the failure was reported.
int restore_into(backup::located &l, const store_flags &f, const point_index &p, const std::string &path, bool force,
		 bool progress, FILE *out)
{
	// Declared before the staged file and kept to the end of the function, so a lock taken on the
	// old file covers the whole restore and the commit.
	output_guard g;
	std::string why;
	if (int c = guard_output(path, force, l.s3 ? "" : f.repo, &g, &why))
		return fail_text(c, why, f.json, out);
	// The data goes to a temporary file first, so a restore that fails or is interrupted leaves
	// the file at path as it was.
	staged_file staged;
	if (staged.create(path, &why))
		return fail_text(exit_setup, why, f.json, out);
	const int fd = open(staged.temp().c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return fail_text(exit_setup, "opening " + staged.temp() + ": " + strerror(errno), f.json, out);
	progress_bar bar("restore of " + p.device, progress);
	// A signal makes this return a cancelled error through the callbacks; the descriptor is closed
	// and the bar ended before the outcome is looked at.
	backup::status s = l.repo->restore(p, fd, stop_callbacks(&bar));
	close(fd);
	bar.finish();
	if (!s.ok()) {
		// Discarded before anything is reported, because the message for an interruption says that
		// the temporary file is removed.
		staged.discard();
		if (stopped_by_signal(s.err())) {
			const std::string kept = path + " is left as it was (the temporary file is removed)";
			if (f.json)
				print_json_failure("interrupted: " + kept, out);
			return interrupted_exit(stop_signal(), kept);
		}
		return fail(s.err(), f.json, out);
	}
	// A replaced file must still be the one that was checked and locked; a new name must still be free.
	if (g.existed) {
		struct stat now;
		// The lock belongs to the opened file, not to its name: another program may have moved a
		// different file to path meanwhile, and a commit would then destroy that one.
		if (lstat(path.c_str(), &now) != 0 || now.st_dev != g.st.st_dev || now.st_ino != g.st.st_ino) {
			staged.discard();
			return fail_text(exit_setup, path + " changed while the restore ran: it is not replaced", f.json, out);
		}
	}
	// existed, not force, is passed on: if no file was there at the check, one that has appeared
	// since was neither checked nor locked, even when force was given.
	if (staged.commit(g.existed, &why))
		return fail_text(exit_setup, why, f.json, out);
	return exit_ok;
}

void print_restored(const point_index &p, const std::string &path, FILE *out)
{
	fprintf(out, "restored point %s (%s of %s, %s, %s) to %s\n", short_id(p.id).c_str(), backup::kind_name(p.kind),
		p.device.c_str(), human_bytes(p.device_bytes).c_str(), utc_time(p.time_ns).c_str(), path.c_str());
}

// The points of the group a user named (its id, or a unique beginning of its random part), one
// per device, all of them: a group missing a point (forgotten) is refused, as it is no longer
// of one instant.
backup::result<std::vector<point_index>> pick_group(backup::repository &r, const std::string &where,
						    const std::string &name)
{
	const std::string op = "repository " + where;
	const bool full = backup::valid_point_id(name);
	// The same bounds as for a point, but an empty name is refused here: there is no newest group
	// to fall back on.
	if (!full && (name.size() < short_id_min || name.size() > 16 || !is_hex(name)))
		return backup::invalid_input(op, "\"" + name + "\" is no group: give its id or at least " +
						 std::to_string(short_id_min) + " hex digits of its short id (tavctl points)");
	auto l = r.points();
	if (!l.ok())
		return l.err();
	// A set, so that the points of one group count once: three points of a single group leave one
	// entry, and a size above 1 means the beginning fits several groups.
	std::set<std::string> groups;
	// The test for an empty group id must come first: for a point outside a group, compare would
	// start beyond the end of the string and throw.
	for (const auto &p : l->points)
		if (!p.group.id.empty() && (full ? p.group.id == name : p.group.id.compare(id_random_at, name.size(), name) == 0))
			groups.insert(p.group.id);
	if (groups.empty())
		return backup::system_error(op, ENOENT, "no group " + name);
	if (groups.size() > 1)
		return backup::invalid_input(op, name + " names " + std::to_string(groups.size()) + " groups: give more digits");
	std::vector<point_index> out;
	for (const auto &p : l->points)
		if (p.group.id == *groups.begin())
			out.push_back(p);
	// The size was recorded with the points, so a gap shows: two points found of a size of 3 are
	// refused. front() is valid because the group id came from a point of this same list.
	const uint32_t size = out.front().group.size;
	if (out.size() != size)
		return backup::data_error(op, "group " + *groups.begin() + " has " + std::to_string(out.size()) + " of its " +
						 std::to_string(size) + " points" +
						 (l->damaged.empty() ? " (the others were forgotten)" : " that can be read"));
	// Each device name becomes a file name in the output directory. Two points of a device "sda1"
	// would both go to sda1.img, and a name with a slash could leave the directory, so the whole
	// group is refused before any image is written.
	std::set<std::string> devs;
	for (const auto &p : out)
		if (!devs.insert(p.device).second || p.device.find('/') != std::string::npos || p.device == "." ||
		    p.device == "..")
			return backup::data_error(op, "group " + *groups.begin() + ": device " + p.device +
							 " cannot name a file of its own");
	return out;
}

} // namespace

int run_store_restore(const store_flags &f, const restore_flags &rf, FILE *out)
{
	auto l = locate(f, "restore");
	if (!l.ok())
		return fail(l.err(), f.json, out);
	// A group takes precedence: when it is given, the single point and output file are not looked
	// at.
	if (!rf.group.empty()) {
		auto g = pick_group(*l->repo, f.repo, rf.group);
		if (!g.ok())
			return fail(g.err(), f.json, out);
		// Checked before the first image, so a wrong directory fails without any restore; it is
		// not created here. stat follows links, so a link to a directory will do.
		struct stat st;
		if (stat(rf.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			return fail_text(exit_setup, "--out-dir " + rf.out_dir + " is not a directory", f.json, out);
		nlohmann::json done = nlohmann::json::array();
		// The images are restored one after another, each with its own check, lock and temporary
		// file. The first failure ends the loop; the group is not undone as a whole.
		for (const point_index &p : *g) {
			const std::string path = rf.out_dir + "/" + p.device + ".img";
			if (int c = restore_into(*l, f, p, path, rf.force, rf.progress, out)) {
				// Images already in place are kept, so they are named on stderr to tell the user
				// which files belong to the unfinished restore.
				if (!done.empty())
					fprintf(stderr, "tavctl: the group's images restored before the failure stay: %s\n",
						done.dump().c_str());
				return c;
			}
			done.push_back(path);
			// Text is printed as each image is finished, while JSON waits for the end so that out
			// holds a single object.
			if (!f.json)
				print_restored(p, path, out);
		}
		if (f.json) {
			nlohmann::json pts = nlohmann::json::array();
			// done[i] belongs to (*g)[i], because each pass of the loop above either adds one path
			// or returns.
			for (size_t i = 0; i < g->size(); i++)
				pts.push_back({{"point", point_json((*g)[i])}, {"out", done[i]}});
			fprintf(out, "%s\n", dump({{"ok", true}, {"group", g->front().group.id}, {"restored", pts}}).c_str());
		}
		return exit_ok;
	}
	auto p = pick_point(*l->repo, f.repo, rf.point);
	if (!p.ok())
		return fail(p.err(), f.json, out);
	if (int c = restore_into(*l, f, *p, rf.out, rf.force, rf.progress, out))
		return c;
	if (f.json)
		fprintf(out, "%s\n",
			dump({{"ok", true}, {"point", point_json(*p)}, {"out", rf.out}, {"bytes", p->device_bytes}}).c_str());
	else
		print_restored(*p, rf.out, out);
	return exit_ok;
}

// Works in two stages. The repository first checks the chunks of one point or of all; then, unless
// quick, each point that came through is restored to a scratch image and its filesystem is
// checked. Findings collect as verdicts and do not stop the run; a signal or an error that is not
// damage does.
int run_store_verify(const store_flags &f, const std::string &point, bool quick, FILE *out)
{
	// With json, out must carry nothing but the JSON object, so the introduction goes to stderr.
	FILE *log = f.json ? stderr : out;
	auto l = locate(f, "verify");
	if (!l.ok())
		return fail(l.err(), f.json, out);
	std::string id;
	if (!point.empty()) {
		auto p = pick_point(*l->repo, f.repo, point);
		// A damaged index is a finding of the verification, not a reason to stop before it.
		if (!p.ok() && p.err().kind != error_kind::data)
			return fail(p.err(), f.json, out);
		id = p.ok() ? p->id : point;
	}
	fprintf(log, "tavctl verify: repository %s, %s, %s\n", f.repo.c_str(),
		id.empty() ? "every point" : ("point " + short_id(id)).c_str(),
		quick ? "quick (every chunk named exists)" : "full (every chunk opened and hashed, a filesystem check of each point)");
	fflush(log);
	progress_bar bar("chunks", !f.json);
	backup::verify_options vo;
	vo.quick = quick;
	// Empty asks for every point; the code below tells the two cases apart by this same field.
	vo.point = backup::valid_point_id(id) ? id : "";
	vo.cb = stop_callbacks(&bar);
	auto rep = l->repo->verify(vo);
	bar.finish();
	if (!rep.ok()) {
		if (stopped_by_signal(rep.err())) {
			if (f.json)
				print_json_failure("interrupted: nothing written", out);
			return interrupted_exit(stop_signal(), "nothing written");
		}
		return fail(rep.err(), f.json, out);
	}
	std::vector<verdict> verdicts;
	// Ids with chunk findings, kept to leave those points out of the second stage.
	std::set<std::string> damaged;
	for (const auto &d : rep->damaged) {
		damaged.insert(d.id);
		verdict v{"point " + short_id(d.id) + (d.device.empty() ? "" : " (" + d.device + ", " + utc_time(d.time_ns) + ")") +
				  ": its chunks",
			  false, std::to_string(d.problems.size()) + " problem(s); not restorable", d.problems};
		verdicts.push_back(v);
	}
	// The points that go on to the second stage. A finding on a single named point leaves this
	// empty; for the whole store, damaged points are left out one by one.
	std::vector<point_index> intact;
	if (!vo.point.empty() && damaged.empty()) {
		auto p = l->repo->load(vo.point);
		if (p.ok())
			intact.push_back(*p);
	} else if (vo.point.empty()) {
		auto pts = l->repo->points();
		if (!pts.ok())
			return fail(pts.err(), f.json, out);
		for (auto &p : pts->points)
			if (!damaged.count(p.id))
				intact.push_back(std::move(p));
	}
	std::string error;
	scratch_dir scratch;
	// Made only when there is an image to restore: a quick run, or one without an intact point,
	// needs no scratch space.
	if (!quick && !intact.empty() && !scratch.make())
		return fail_text(exit_setup, std::string("making a scratch directory: ") + strerror(errno), f.json, out);
	progress_bar steps("filesystem checks", !f.json && !quick);
	uint64_t step = 0;
	for (const auto &p : intact) {
		const std::string name = "point " + short_id(p.id) + " (" + std::string(backup::kind_name(p.kind)) + " of " +
					 p.device + ", " + utc_time(p.time_ns) + ")";
		// Added before the test for quick, so a quick run also lists each point, but with the
		// weaker claim that its chunks exist.
		verdicts.push_back({name + ": its chunks", true, quick ? "every chunk named exists" : "every chunk hashes to its name", {}});
		if (quick)
			continue;
		// Leaves only the loop; the interruption is reported in one place after it, and
		// scratch_dir removes what is left.
		if (stop_signal())
			break;
		const std::string image = scratch.path + "/" + p.id + ".img";
		// O_EXCL insists on a new file, and mode 0600 keeps the restored contents of the device
		// from other users.
		const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		// A failed create is wrapped as a status, so it and a failed restore go through the same
		// branch below.
		backup::status s = fd < 0 ? backup::status(backup::system_error("create " + image, errno))
					  : l->repo->restore(p, fd, stop_callbacks(nullptr));
		if (fd >= 0)
			close(fd);
		if (!s.ok()) {
			if (stopped_by_signal(s.err()))
				break;
			// Damage that appeared since the chunk check is still damage of this point.
			verdicts.push_back({name + ": restores", false, s.err().message(), {}});
			// Damage concerns this point alone, so the next one is still tried. Another kind, such
			// as no space for the image, is not a statement about the point: it is kept in error,
			// ends the loop and decides the exit code.
			if (s.err().kind != error_kind::data) {
				error = s.err().message();
				break;
			}
			continue;
		}
		uint64_t fs_bytes = 0;
		std::string why;
		if (ext4_superblock_bytes(image, &fs_bytes, &why) == 0) {
			// A superblock that says 2097152 bytes in a point of 1048576 fails here, whatever
			// e2fsck says afterwards. A filesystem smaller than its device is in order.
			if (fs_bytes > p.device_bytes)
				verdicts.push_back({name + ": its filesystem fits the device", false,
						    "the superblock says " + std::to_string(fs_bytes) + " bytes, the point holds " +
							    std::to_string(p.device_bytes),
						    {}});
			verdicts.push_back(check_fsck(image, name + ": passes e2fsck -fn"));
		} else if (is_xfs_image(image)) {
			verdicts.push_back(check_xfs_repair(image, name + ": passes xfs_repair -n"));
		} else {
			// The last value marks the check as not made. pass stays true, so a point with another
			// filesystem or none does not fail the run.
			verdicts.push_back({name + ": filesystem check", true, "no ext4 or XFS filesystem: not checked", {}, false});
		}
		// Removed before the next restore so that checked images do not pile up; one left by an
		// early exit goes with the scratch directory.
		unlink(image.c_str());
		steps.steps(++step, intact.size());
	}
	steps.finish();
	// Tested before the code is worked out, because the verdicts gathered so far do not cover all
	// points.
	if (stop_signal()) {
		if (f.json)
			print_json_failure("interrupted: nothing written", out);
		return interrupted_exit(stop_signal(), "nothing written (the temporary copies are removed)");
	}
	// A setup error wins over failed verdicts: a run that found damage but could not finish
	// returns 2, not 1.
	int code = error.empty() ? exit_ok : exit_setup;
	if (code == exit_ok)
		for (const auto &v : verdicts)
			if (!v.pass)
				code = exit_damage;
	if (f.json) {
		nlohmann::json dam = nlohmann::json::array(), va = nlohmann::json::array(), ok = nlohmann::json::array();
		for (const auto &d : rep->damaged)
			dam.push_back({{"id", d.id}, {"short_id", short_id(d.id)}, {"device", d.device}, {"problems", d.problems}});
		for (const auto &p : intact)
			ok.push_back(p.id);
		for (const auto &v : verdicts)
			va.push_back({{"name", v.name}, {"pass", v.pass}, {"checked", v.checked}, {"verdict", verdict_word(v)},
				      {"detail", v.detail}, {"problems", v.problems}});
		fprintf(out, "%s\n",
			dump({{"ok", code == exit_ok},
			      {"command", "verify"},
			      {"exit_code", code},
			      {"repo", f.repo},
			      {"quick", quick},
			      {"error", code == exit_ok ? "" : !error.empty() ? error : "a verification failed"},
			      {"points_checked", rep->points},
			      {"chunks_checked", rep->chunks},
			      {"damaged", dam},
			      {"restorable", ok},
			      {"verdicts", va}})
				.c_str());
		return code;
	}
	if (!error.empty())
		fprintf(stderr, "tavctl verify: %s\n", error.c_str());
	fprintf(out, "\n");
	print_verdicts(out, verdicts);
	fprintf(out, "\n%zu point(s), %zu chunk(s) checked", rep->points, rep->chunks);
	if (!rep->damaged.empty()) {
		std::string names;
		for (const auto &d : rep->damaged)
			names += (names.empty() ? "" : ", ") + short_id(d.id);
		fprintf(out, "; damaged: %s; the other points are restorable", names.c_str());
	}
	fprintf(out, "\n%s\n", code == exit_ok ? "RESULT: every verification passed" : "RESULT: a verification FAILED");
	return code;
}

int run_store_forget(const store_flags &f, const forget_flags &g, FILE *out)
{
	auto l = locate(f, "forget");
	if (!l.ok())
		return fail(l.err(), f.json, out);
	// The values are matched by position, so their order must follow the members of
	// retention_policy.
	backup::retention_policy pol{g.keep_last, g.keep_daily, g.keep_weekly, g.keep_monthly};
	// A dry run returns decisions too, so the output below is built the same way for both.
	auto r = l->repo->forget(pol, g.device, g.dry_run);
	if (!r.ok())
		return fail(r.err(), f.json, out);
	// The policy is not applied to points with an unreadable index; they are reported and make the
	// exit code 1, though the rest was handled.
	for (const auto &d : r->damaged)
		fprintf(stderr, "tavctl: point %s: damaged index, left alone: %s\n", d.name.c_str(), d.why.c_str());
	const int code = r->damaged.empty() ? exit_ok : exit_damage;
	size_t kept = 0, removed = 0;
	// The conditional picks the counter to raise: five decisions with three to keep end as 3 and
	// 2. In a dry run, removed counts what would go.
	for (const auto &d : r->decisions)
		(d.keep ? kept : removed)++;
	if (f.json) {
		nlohmann::json a = nlohmann::json::array(), dam = nlohmann::json::array();
		for (const auto &d : r->decisions)
			a.push_back({{"id", d.point.id}, {"short_id", short_id(d.point.id)}, {"device", d.point.device},
				     {"time_ns", d.point.time_ns}, {"keep", d.keep}, {"reasons", d.reasons}});
		for (const auto &d : r->damaged)
			dam.push_back({{"id", d.name}, {"error", d.why}});
		fprintf(out, "%s\n",
			dump({{"ok", code == exit_ok}, {"repo", f.repo}, {"dry_run", g.dry_run}, {"kept", kept},
			      {"removed", removed}, {"points", a}, {"damaged", dam}})
				.c_str());
		return code;
	}
	table t;
	t.header = {"point", "device", "time", "", "why"};
	for (const auto &d : r->decisions) {
		std::string why;
		for (const auto &s : d.reasons)
			why += (why.empty() ? "" : ", ") + s;
		t.add({short_id(d.point.id), d.point.device, utc_time(d.point.time_ns),
		       d.keep ? "keep" : g.dry_run ? "would remove" : "removed", why});
	}
	t.print(out, "");
	// The blank line before the totals is left out when there were no decisions.
	fprintf(out, "%s%zu kept, %zu %s; `tavctl prune` deletes the chunks no point names any more\n",
		r->decisions.empty() ? "" : "\n", kept, removed, g.dry_run ? "to remove (dry run: nothing removed)" : "removed");
	return code;
}

// The second half of forget: it deletes the chunks that no remaining point names, and it offers no
// dry run.
int run_store_prune(const store_flags &f, FILE *out)
{
	auto l = locate(f, "prune");
	if (!l.ok())
		return fail(l.err(), f.json, out);
	auto r = l->repo->prune();
	if (!r.ok())
		return fail(r.err(), f.json, out);
	// The JSON form carries marked and postponed for each kind of repository, while the text
	// mentions them only for S3.
	if (f.json) {
		fprintf(out, "%s\n",
			dump({{"ok", true}, {"repo", f.repo}, {"referenced", r->referenced}, {"removed", r->removed},
			      {"removed_bytes", r->removed_bytes}, {"marked", r->marked}, {"postponed", r->postponed}})
				.c_str());
		return exit_ok;
	}
	fprintf(out, "prune %s: %llu chunk(s) named by a point, %llu removed (%s)", f.repo.c_str(),
		(unsigned long long)r->referenced, (unsigned long long)r->removed, human_bytes(r->removed_bytes).c_str());
	// On S3 an unnamed chunk is first marked and must wait out a grace period, so a prune may
	// remove less than forget has freed.
	if (l->s3)
		fprintf(out, ", %llu newly marked, %llu waiting for their grace period", (unsigned long long)r->marked,
			(unsigned long long)r->postponed);
	fprintf(out, "\n");
	return exit_ok;
}

} // namespace tavctl
