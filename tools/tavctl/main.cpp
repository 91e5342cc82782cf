// tavctl: live full and incremental backups of ext4 filesystems with the tav driver, in the
// simulated machine, and their verification; the client of the long-lived service tavd (status,
// backups into a repository, shutdown) and the restore and listing of a repository's points.
//
// Exit codes: 0 everything verified (or done), 1 a verification, a backup or a restore failed,
// 2 a setup or driver error or the service cannot be reached, 64 a usage error.
#include <CLI/CLI.hpp>
// Before the platform headers: they define `current` as a macro, as the kernel does, and the JSON
// library has members of that name.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/locator.h"
#include "tools/repo/repository.h"
#include "tools/tavctl/exit_code.h"
#include "tools/tavctl/job.h"
#include "tools/tavctl/repo_check.h"
#include "tools/tavctl/repo_cmd.h"
#include "tools/tavctl/store_cmd.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/safety.h"
#include "tools/tavctl/service.h"
#include "tools/tavctl/verify.h"

#include "agent/control.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "testbed/machine.h"

namespace {

using namespace tavctl;

// These names feed the process's exit status, which scripts test. outcome_of compares with 0 and 1
// as plain numbers and calls the rest "error", so a changed value here has to be followed there.
constexpr int exit_verify_failed = 1;
constexpr int exit_failed = 1;
constexpr int exit_setup = 2;
constexpr int exit_unreachable = 2;
constexpr int exit_usage = 64;

// An empty value given to an option that names something ("--out ''") is a usage error.
const CLI::Validator non_empty(
	[](std::string &v) { return v.empty() ? std::string("an empty value is not allowed") : std::string(); },
	"NONEMPTY", "non_empty");

// Returns the exit code so that a caller can print and leave in one statement, `return
// usage_error(...)`. The checks here are those the option parser cannot express, such as options
// that depend on one another.
int usage_error(const std::string &command, const std::string &why)
{
	fprintf(stderr, "tavctl %s: %s\nRun with --help for more information.\n", command.c_str(), why.c_str());
	return exit_usage;
}

// A fresh directory under $TMPDIR (or parent when given), or empty with a message printed.
std::string make_temp_dir(const std::string &parent, const char *stem)
{
	std::string base = parent;
	if (base.empty()) {
		// An empty TMPDIR counts as unset; otherwise the template would begin with "/" and the
		// directory would land in the root.
		const char *t = getenv("TMPDIR");
		base = t && *t ? t : "/tmp";
	}
	// mkdtemp writes the chosen name over the six X's in place, so tmpl itself holds the finished
	// path after the call. With no parent and no TMPDIR, the stem "tavctl-demo" gives something
	// like /tmp/tavctl-demo.a1B2c3, created with access for the owner alone.
	std::string tmpl = base + "/" + stem + ".XXXXXX";
	if (!mkdtemp(tmpl.data())) {
		fprintf(stderr, "tavctl: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
		return {};
	}
	return tmpl;
}

// Best effort: the error_code overload reports a failed removal in ec instead of throwing, and ec
// is then dropped. Cleanup therefore cannot change the exit code of a run whose outcome is already
// decided.
void remove_tree(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// The options that demo and the in-run backup have in common. add_to binds the fields to a
// subcommand before parsing and apply copies the parsed values into a job's options afterwards.
struct load_flags {
	int tasks = 4;
	uint64_t seed = 1;
	unsigned int between_ms = 1000;
	bool break_tracking = false;
	bool no_progress = false;

	// The parser keeps references to these fields and writes them during parse(), so the object
	// must outlive the parser's use of it; main holds both. capture_default_str reads the field's
	// value at this moment for the help text, so the initial values must be set before the call.
	void add_to(CLI::App *c)
	{
		c->add_option("--tasks", tasks, "Workload tasks")->check(CLI::Range(1, 32))->capture_default_str();
		c->add_option("--seed", seed, "Seed of the workload's choices")->capture_default_str();
		c->add_option("--between-ms", between_ms, "Workload time between the two snapshots, in milliseconds")
			->check(CLI::Range(0u, 600000u))
			->capture_default_str();
		c->add_flag("--break-tracking", break_tracking,
			    "Mark change tracking broken before snapshot 2, to see the incremental fall back to a full copy");
		c->add_flag("--no-progress", no_progress, "No progress bars");
	}
	// Touches just these five options. The sizes of the workload's files are left to the caller,
	// which may set them before this call (set_in_run_options) or after it (run_demo) with the
	// same effect.
	void apply(job_options &o) const
	{
		o.load.tasks = tasks;
		o.load.seed = seed;
		o.between = std::chrono::milliseconds(between_ms);
		o.break_tracking = break_tracking;
		o.progress = !no_progress;
	}
};

// ---------------------------------------------------------------- the summary for scripts

nlohmann::json copy_json(const copy_figures &c)
{
	// A copy that was not made becomes JSON null, so a script can tell it from a copy that read
	// zero bytes. Durations are held in nanoseconds and divided by 1e6: 1,500,000 ns is printed as
	// 1.5 ms.
	if (!c.done)
		return nullptr;
	return {{"bytes_read", c.bytes_read},
		{"bytes_written", c.bytes_written},
		{"ranges", c.ranges},
		{"took_ms", (double)c.took.count() / 1e6}};
}

// Starts from an explicit array, so a run without verdicts gives [] and not null, and a script can
// loop over the value without a test.
nlohmann::json verdicts_json(const std::vector<verdict> &verdicts)
{
	nlohmann::json a = nlohmann::json::array();
	for (auto &v : verdicts)
		a.push_back({{"name", v.name},
			     {"pass", v.pass},
			     {"checked", v.checked},
			     {"verdict", verdict_word(v)},
			     {"detail", v.detail},
			     {"problems", v.problems}});
	return a;
}

// Interruption is tested first because a stopped job has no verification behind its exit code, so
// the code alone would give a misleading word. For the rest, 0 and 1 have words of their own and
// every other code is "error".
const char *outcome_of(int code, bool interrupted)
{
	if (interrupted)
		return "interrupted";
	return code == 0 ? "verified" : code == 1 ? "verification failed" : "error";
}

// The exit code is a parameter rather than taken from r, because run_backup may have changed it
// since the job ended: a backup that verified but could not be renamed into place exits with
// exit_setup while r.exit_code() is still 0.
nlohmann::json job_json(const char *command, const job_result &r, int code, const std::vector<std::string> &written)
{
	nlohmann::json snaps = nlohmann::json::array();
	// r.snap starts with two entries even when one snapshot is asked for, so entries not taken are
	// left out. A full backup without an incremental therefore gives an array of one element.
	for (const snapshot_figures &sn : r.snap)
		if (sn.taken)
			snaps.push_back({{"node", sn.node},
					 {"frozen_ms", (double)sn.frozen.count() / 1e6},
					 {"freeze_ms", (double)sn.freeze.count() / 1e6},
					 {"start_call_ms", (double)sn.start_call.count() / 1e6},
					 {"time", sn.time},
					 {"backing_bytes", sn.backing_bytes},
					 {"block_size", sn.block_size}});
	nlohmann::json j = {{"command", command},
			    {"result", outcome_of(code, r.interrupted)},
			    {"exit_code", code},
			    {"error", r.error},
			    {"device", r.device},
			    {"device_bytes", r.device_bytes},
			    {"fs_block_size", r.fs_block_size},
			    {"driver_version", r.driver_version},
			    {"snapshots", snaps},
			    {"full", copy_json(r.full)},
			    {"incremental", copy_json(r.incremental)},
			    {"check", copy_json(r.check)},
			    {"tracking", r.tracking},
			    {"fell_back", r.fell_back},
			    {"change_records", r.change_records},
			    {"change_extents", r.change_extents},
			    {"changed_bytes", r.changed_bytes},
			    {"workload", {{"operations", r.workload_ops}, {"bytes_written", r.workload_bytes}}},
			    {"verdicts", verdicts_json(r.verdicts)},
			    {"written", written}};
	return j;
}

// Indent -1 keeps the object on a single line, so one line read from stdout is one whole result.
// Paths and messages may hold bytes that are not UTF-8; with the replace handler they become
// replacement characters, where the default handler would throw. The flush hands the line over at
// once when stdout is a pipe.
void print_json_line(const nlohmann::json &j)
{
	printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
	fflush(stdout);
}

// 130 for SIGINT, 143 for SIGTERM, as a shell reports a program those signals ended.
// ---------------------------------------------------------------- demo

struct demo_flags {
	load_flags load;
	unsigned int size_mib = 256;
	bool keep = false;
	bool json = false;
	std::string dir;
};

// Everything the demo makes lives in one temporary directory, so cleaning up is a single
// remove_tree. That happens before the outcome is reported, whatever it is, unless the directory
// is to be kept.
int run_demo(const demo_flags &f)
{
	std::string dir = make_temp_dir(f.dir, "tavctl-demo");
	if (dir.empty())
		return exit_setup;
	// With --json, stdout carries nothing but the final object; the banner and the job's log lines
	// go to stderr. The same choice is made in each command that has both a log and a JSON
	// summary.
	FILE *out = f.json ? stderr : stdout;
	fprintf(out, "tavctl demo: a live full backup and an incremental of an ext4 filesystem that keeps changing\n\n");
	fflush(out);
	job_options o;
	// Widened before the shift: the largest size allowed, 4096 MiB, is 2^32 bytes and would become
	// 0 in 32 bits. The default of 256 gives 268,435,456 bytes.
	o.fresh_bytes = (uint64_t)f.size_mib << 20;
	o.work_dir = dir;
	o.full_path = dir + "/full.img";
	o.incremental_path = dir + "/incremental.tavinc";
	// The full backup is not a product to hand over here, so the incremental is applied onto it
	// without a further copy. That is why a kept full.img holds snapshot 2 and not snapshot 1.
	o.apply_in_place = true;
	f.load.apply(o);
	if (f.size_mib < 128) {
		// Fewer and smaller files keep the workload well inside a small filesystem.
		o.load.files_per_task = 12;
		o.load.max_file_bytes = 64 << 10;
	}
	o.log = out;
	// run_job polls this function; nothing else stops the job early. It reports a signal only if
	// main has called start_signal_watch before the command began.
	o.stop_requested = [] { return stop_signal() != 0; };
	job_result r = run_job(o);
	// An interruption overrides --keep, since the directory would hold half-made files. A run that
	// failed its verification does keep them, which is when they are most useful to look at.
	const bool keep = f.keep && !r.interrupted;
	if (!keep)
		remove_tree(dir);
	if (r.interrupted)
		return interrupted_exit(stop_signal(), "nothing kept (the temporary directory is removed)");
	if (f.json) {
		print_json_line(job_json("demo", r, r.exit_code(), keep ? std::vector<std::string>{dir} : std::vector<std::string>{}));
		return r.exit_code();
	}
	print_summary(stdout, r);
	if (keep)
		printf("\nkept: %s (full.img is full + incremental, incremental.tavinc, fs.img)\n", dir.c_str());
	return r.exit_code();
}

// ---------------------------------------------------------------- backup

// What `--incremental` holds when given without a file: the repository form's flag.
const char incremental_flag[] = "\x01";

// One set of values for both forms of the command; run_backup_command decides which form is meant
// and which fields must be empty. json is not bound to an option of its own: the flag is parsed
// into service_flags and copied here for the in-run form.
struct backup_flags {
	load_flags load;
	std::string image, out, incremental;
	unsigned int incrementals = 0; // the repository form: incremental points after the full one
	unsigned int read_limit_mib = 0;
	bool workload = false;
	bool no_check = false;
	bool force = false;
	bool json = false;
	std::string dir;
	// The service form.
	std::string device, repo, raw_copy, key;
	// The parser fills this list even for a single device. main then copies the first entry to
	// device, so a list of one is an ordinary backup and a list of two or more is a group.
	std::vector<std::string> devices; // --device given more than once: a group backup
};

// What an interruption or a failure leaves of staged outputs, in one phrase.
std::string kept_of(const std::vector<std::pair<std::string, staged_file *>> &outs)
{
	// Asks each staged file whether it was committed, so the phrase reflects the renames that
	// really happened. If just the first was renamed, the result reads "kept: the full backup
	// /b/full.img (complete)"; with none it is "nothing written".
	std::string kept;
	for (auto &o : outs)
		if (o.second->committed())
			kept += (kept.empty() ? "" : ", ") + o.first + " " + o.second->final_path() + " (complete)";
	return kept.empty() ? "nothing written" : "kept: " + kept;
}

// What every backup of an image in one run shares: the checks, the optional workload (removed
// afterwards, and small enough to fit beside the user's files), the log and the stop signal.
void set_in_run_options(job_options &o, const backup_flags &f)
{
	// Without --no-check the job makes a further full copy of snapshot 2 in its work directory, so
	// the temporary directory needs room for images of the device's size.
	o.check_bytes = !f.no_check;
	o.run_workload = f.workload;
	o.load.root = "/tavctl-workload";
	// At most 3 MiB of files per task: the workload must fit beside the user's files.
	o.load.files_per_task = 12;
	o.load.max_file_bytes = 128 << 10;
	// The image belongs to the user, so the workload's files are taken out again before the
	// unmount. The demo leaves this off because its image is thrown away.
	o.remove_workload_files = true;
	f.load.apply(o);
	o.log = f.json ? stderr : stdout;
	o.stop_requested = [] { return stop_signal() != 0; };
}

// The order matters: path checks, the lock on the image, the staged outputs, then the machine.
// What can be refused is refused before the image is mounted. The job writes under the temporary
// names, and a final name appears only after the whole run has verified.
int run_backup(const backup_flags &f)
{
	const std::string full_manifest = f.out + ".manifest";
	const std::string inc_manifest = f.incremental.empty() ? "" : f.incremental + ".manifest";
	std::vector<named_path> outputs = {{"the full backup", f.out}, {"the full backup's manifest", full_manifest}};
	if (!f.incremental.empty()) {
		outputs.push_back({"the incremental", f.incremental});
		outputs.push_back({"the incremental's manifest", inc_manifest});
	}
	// The image is an input and must not be an output under another name, such as through a link.
	// This check comes first and takes no force argument: --force allows replacing an old output,
	// not overwriting the image being backed up.
	std::string why = same_file_conflict({{"the image", f.image}}, outputs);
	if (why.empty())
		why = existing_output(outputs, f.force);
	if (!why.empty()) {
		fprintf(stderr, "tavctl backup: %s\n", why.c_str());
		return exit_setup;
	}
	// Two runs on one image would both write it (the workload) and read each other's writes.
	image_lock lock;
	// take returns non-zero on failure and puts the reason in why. The lock object belongs to the
	// whole function, so the job and the renames after it happen while it exists.
	if (lock.take(f.image, &why)) {
		fprintf(stderr, "tavctl backup: %s\n", why.c_str());
		return exit_setup;
	}
	staged_file full, full_mf, inc, inc_mf;
	std::vector<std::pair<std::string, staged_file *>> staged = {{"the full backup", &full},
								    {"its manifest", &full_mf}};
	if (!f.incremental.empty()) {
		staged.push_back({"the incremental", &inc});
		staged.push_back({"its manifest", &inc_mf});
	}
	// Runs parallel to staged, index by index: full, its manifest, incremental, its manifest.
	// Without an incremental, staged has two entries and the last two names, which are then empty,
	// are not read. An output added to one list must go at the same place in the other.
	const std::string finals[] = {f.out, full_manifest, f.incremental, inc_manifest};
	for (size_t i = 0; i < staged.size(); i++)
		if (staged[i].second->create(finals[i], &why)) {
			fprintf(stderr, "tavctl backup: %s\n", why.c_str());
			return exit_setup;
		}

	std::string dir = make_temp_dir(f.dir, "tavctl-backup");
	if (dir.empty())
		return exit_setup;
	FILE *out = f.json ? stderr : stdout;
	fprintf(out, "tavctl backup: %s -> %s%s%s\n\n", f.image.c_str(), f.out.c_str(), f.incremental.empty() ? "" : " + ",
		f.incremental.c_str());
	fflush(out);
	job_options o;
	o.image = f.image;
	o.work_dir = dir;
	// The job writes to the temporary name while the log shows the name the user gave, which is
	// what the label is for. The incremental is treated in the same way.
	o.full_path = full.temp();
	o.full_label = f.out;
	o.full_manifest = full_mf.temp();
	if (!f.incremental.empty()) {
		o.incremental_path = inc.temp();
		o.incremental_label = f.incremental;
		o.incremental_manifest = inc_mf.temp();
	}
	// The full backup is delivered together with the incremental and must stay snapshot 1, the
	// state the incremental applies to. The job therefore tests the pair on a copy in the work
	// directory.
	o.apply_in_place = false;
	set_in_run_options(o, f);
	job_result r = run_job(o);
	remove_tree(dir);
	// Kept as a variable because a failed rename below can still turn a verified run into a setup
	// error.
	int code = r.exit_code();
	std::vector<std::string> written;
	if (!r.interrupted && code == 0) {
		// Renamed into place one by one, the full backup first: an interruption in between
		// keeps what is complete.
		for (auto &st : staged) {
			// Looked at before every rename, so a signal ends the series between two files and not
			// inside one. Those already renamed are complete and verified, and stay.
			if (stop_signal())
				break;
			if (st.second->commit(f.force, &why)) {
				fprintf(stderr, "tavctl backup: %s\n", why.c_str());
				code = exit_setup;
				break;
			}
			written.push_back(st.second->final_path());
		}
	}
	// Asked again after the loop, and independent of r.interrupted: a signal that arrives during
	// the renames, or just after the last one, also ends in the signal's exit code. discard runs
	// over the whole list, then kept_of names what had been committed.
	if (stop_signal()) {
		for (auto &st : staged)
			st.second->discard();
		return interrupted_exit(stop_signal(), kept_of(staged));
	}
	if (f.json) {
		print_json_line(job_json("backup", r, code, written));
		return code;
	}
	print_summary(stdout, r);
	if (code == 0) {
		printf("\nwritten: %s and %s", f.out.c_str(), full_manifest.c_str());
		if (!f.incremental.empty())
			printf(", %s and %s", f.incremental.c_str(), inc_manifest.c_str());
		printf("\n");
	} else if (written.empty()) {
		// Said only when no rename took place. If one succeeded before a later one failed, the
		// statement would be untrue, and the failed rename has already printed its reason.
		fprintf(stderr, "tavctl backup: nothing written\n");
	}
	return code;
}

// The name of the points of an image in a repository: its file name, in the characters a
// repository allows for a device.
std::string device_name_of(const std::string &image)
{
	// "/data/my disk.img" becomes "my_disk.img". The path is reduced to its last component, so two
	// images with the same file name in different directories share one device name in the
	// repository. A path ending in a slash has no last component and gives "image".
	std::string name = std::filesystem::path(image).filename().string();
	// Works on bytes, so a character of two UTF-8 bytes becomes two underscores. The cast is
	// needed because isalnum is undefined for negative values, which a plain char can hold.
	for (char &c : name)
		if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
			c = '_';
	if (name.size() > 255)
		name.resize(255);
	return name.empty() ? "image" : name;
}

// snapshot is an index from 0 in the job's result and is printed counting from 1, so the first
// full point says 1. device_bytes is a figure of the job and is repeated in every point, to let a
// script relate bytes read to the device's size without another lookup.
nlohmann::json points_json(const job_result &r)
{
	nlohmann::json a = nlohmann::json::array();
	for (const point_figures &p : r.points)
		a.push_back({{"id", p.id},
			     {"parent", p.parent},
			     {"kind", p.kind},
			     {"reason", p.reason},
			     {"copied", p.copied},
			     {"snapshot", p.snapshot + 1},
			     {"tracking", p.tracking},
			     {"bytes_read", p.bytes_read},
			     {"bytes_stored", p.bytes_stored},
			     {"used_bytes", p.used_bytes},
			     {"device_bytes", r.device_bytes},
			     {"took_ms", (double)p.took.count() / 1e6}});
	return a;
}

std::string points_phrase(const job_result &r)
{
	std::string s;
	for (const point_figures &p : r.points)
		s += (s.empty() ? "" : ", ") + short_id(p.id) + " (" + p.kind + ")";
	return s;
}

// A failure of the in-run backup before the machine runs: its message, and the exit code of its kind.
int repo_backup_failure(const backup::error &e, bool json)
{
	// The message goes to stderr in both modes; --json adds the failure object on stdout. The
	// caller returns the result directly as the exit code.
	fprintf(stderr, "tavctl backup: %s\n", e.message().c_str());
	if (json)
		print_json_failure(e.message());
	return exit_code_of(e);
}

// The in-run backup into a chunk store: a full point and `incrementals` incremental points, one
// machine for the whole run, every point taken by the backup layer's point writer.
int run_repo_backup(const backup_flags &f, unsigned int incrementals)
{
	// rfind with start position 0 can match only at the beginning, so this is a prefix test that
	// does not search the rest of the string. The location check below needs file paths and is
	// skipped for a bucket.
	const bool s3 = f.repo.rfind("s3://", 0) == 0;
	if (!s3) {
		// The image must not be a file of the store it is backed up into.
		std::error_code ec;
		// Both paths are made absolute with links resolved, so that another spelling of the same
		// place is still recognised. weakly_canonical is used because the repository directory may
		// not exist yet; the plain form would fail on it.
		const auto image = std::filesystem::weakly_canonical(std::filesystem::absolute(f.image), ec);
		const auto repo_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(f.repo), ec);
		if (!ec) {
			// The relative path starts with ".." when the image is outside. For a repository
			// /b/repo, the image /b/repo/x.img gives "x.img" and is refused, while /b/x.img gives
			// "../x.img" and passes. Comparing a whole path component keeps a file called "..x"
			// from being taken for a way out.
			const auto rel = image.lexically_relative(repo_dir);
			if (!rel.empty() && *rel.begin() != "..")
				return repo_backup_failure(backup::invalid_input("tavctl backup", "the image " + f.image +
											  " lies in the repository " + f.repo),
							   f.json);
		}
	}
	image_lock lock;
	std::string why;
	if (lock.take(f.image, &why))
		return repo_backup_failure(backup::invalid_input("tavctl backup", why), f.json);
	backup::locate_options lo;
	// A missing repository is made by the first backup into it, so there is no separate command to
	// set one up.
	lo.create = true;
	lo.key_file = f.key;
	// A prune holding the repository refuses the backup now rather than after the first freeze.
	lo.repo.wait_for_lock = false;
	auto loc = backup::open_repository(f.repo, lo);
	if (!loc)
		return repo_backup_failure(loc.err(), f.json);
	// A directory of the old format can be listed, verified and restored by this program, but new
	// points are not added to it.
	if (loc->old_format)
		return repo_backup_failure(backup::old_format_refusal(f.repo), f.json);
	// A reference into loc, which must therefore stay alive until the job has finished. held is
	// declared after loc, so on an early return the lock goes first and the repository after it.
	backup::repository &repo = *loc->repo;
	// Held for the whole run: a prune must not remove chunks the points of this run name.
	std::unique_ptr<backup::store_lock> held;
	// A store without locks goes on with held empty. Where there are locks, a shared one lets
	// several backups run into the repository together and excludes a prune, which needs it
	// exclusively.
	if (repo.store().has_locks()) {
		auto l = repo.store().lock(backup::lock_mode::shared, false);
		if (!l) {
			backup::error e = l.err();
			// The plain error would say just that the lock would block. It is replaced by one that
			// says who holds it and what to do; other errors of the lock pass through unchanged.
			if (e.err == EWOULDBLOCK)
				e = backup::invalid_input("tavctl backup", "the repository " + f.repo +
										  " is in use (a prune holds it): try again later");
			return repo_backup_failure(e, f.json);
		}
		held = std::move(*l);
	}
	std::string dir = make_temp_dir(f.dir, "tavctl-backup");
	if (dir.empty())
		return exit_setup;
	FILE *out = f.json ? stderr : stdout;
	fprintf(out, "tavctl backup: %s -> repository %s, a full point%s\n\n", f.image.c_str(), f.repo.c_str(),
		incrementals == 0   ? ""
		: incrementals == 1 ? " and an incremental"
				    : (" and " + std::to_string(incrementals) + " incrementals").c_str());
	fflush(out);
	job_options o;
	o.image = f.image;
	o.work_dir = dir;
	o.repo = &repo;
	o.repo_where = f.repo;
	o.repo_device = device_name_of(f.image);
	o.incrementals = incrementals;
	// MiB to bytes, with 0 staying 0, which means no limit. A limit of 3 becomes 3,145,728. The
	// largest value the option takes is 2^20 MiB, or 2^40 bytes, hence the 64-bit cast before the
	// shift.
	o.read_limit = (uint64_t)f.read_limit_mib << 20;
	set_in_run_options(o, f);
	job_result r = run_job(o);
	remove_tree(dir);
	held.reset(); // the lock goes before anything is printed
	// Points are added one at a time and stay once added, so after an interruption the repository
	// may hold some of this run's points. r.points lists exactly those, and the message follows
	// from whether it is empty.
	if (r.interrupted)
		return interrupted_exit(stop_signal(),
					r.points.empty() ? "the repository " + f.repo + " is at its previous point, nothing added"
							 : "kept in the repository " + f.repo + ": points " + points_phrase(r) +
								   " (complete)");
	const int code = r.exit_code();
	if (f.json) {
		// The list of written files is passed empty: this form makes points, which are added below
		// under "repo" and "points".
		nlohmann::json j = job_json("backup", r, code, {});
		j["repo"] = f.repo;
		j["points"] = points_json(r);
		print_json_line(j);
		return code;
	}
	print_summary(stdout, r);
	if (!r.points.empty())
		printf("\nadded to %s: points %s\n", f.repo.c_str(), points_phrase(r).c_str());
	return code;
}

// ---------------------------------------------------------------- verify

int run_repo_verify(const std::string &dir, std::optional<uint32_t> point, bool json)
{
	// No point number means that all points of the directory are checked. main uses this function
	// for directories of the old format; chunk stores go to run_store_verify.
	FILE *out = json ? stderr : stdout;
	fprintf(out, "tavctl verify: repository %s%s\n", dir.c_str(),
		point ? (", the chain of point " + std::to_string(*point)).c_str() : ", every point");
	fflush(out);
	repo_check_outcome o = check_repository(dir, point, [] { return stop_signal() != 0; }, true);
	if (o.interrupted) {
		if (json)
			print_json_failure("interrupted: nothing written");
		return interrupted_exit(stop_signal(), "nothing written (the temporary copies are removed)");
	}
	if (!o.error.empty())
		fprintf(stderr, "tavctl verify: %s\n", o.error.c_str());
	if (json) {
		// A failed verdict leaves o.error empty, because nothing went wrong in the checking
		// itself. For JSON it gets a general text, so an object with "ok": false has a reason in
		// "error". This comes after the stderr message above, which is therefore not printed for a
		// failed verdict.
		if (o.code && o.error.empty())
			o.error = "a verification failed";
		nlohmann::json j = {{"ok", o.code == 0},
				    {"command", "verify"},
				    {"result", outcome_of(o.code, false)},
				    {"exit_code", o.code},
				    {"repo", dir},
				    {"error", o.error},
				    {"points", o.points},
				    {"verdicts", verdicts_json(o.verdicts)}};
		print_json_line(j);
		return o.code;
	}
	// With a setup error there are no results worth a table, and a "FAILED" line would read as
	// damage in the repository. The reason is already on stderr.
	if (o.code == exit_setup)
		return o.code;
	printf("\n");
	print_verdicts(stdout, o.verdicts);
	printf("\n%s\n", o.code == 0 ? "RESULT: every verification passed" : "RESULT: a verification FAILED");
	return o.code;
}

struct verify_flags {
	std::string full, manifest, incremental, incremental_manifest, result;
	std::string repo;
	uint32_t point = 0;
	bool force = false;
	bool json = false;
};

int run_verify(const verify_flags &f)
{
	// Reports in both channels and returns the exit code, so each failure below is one return
	// statement. A damaged backup does not come through here: that is a failed verdict with exit
	// code 1.
	auto setup_error = [&](const std::string &why) {
		fprintf(stderr, "tavctl verify: %s\n", why.c_str());
		if (f.json)
			print_json_failure(why);
		return exit_setup;
	};
	verify_request req;
	req.full = f.full;
	req.manifest = f.manifest;
	req.incremental = f.incremental;
	req.incremental_manifest = f.incremental_manifest;
	std::vector<named_path> inputs = {{"the full backup", f.full}};
	// Collects the files the run will read, so that --result cannot overwrite one of them. A
	// manifest named by the user is added as it is. An implied one, such as full.img.manifest
	// beside full.img, is added only when it exists, since its absence is allowed.
	auto add_input = [&](const char *what, const std::string &given, const std::string &implied) {
		struct stat st;
		if (!given.empty())
			inputs.push_back({what, given});
		else if (!implied.empty() && stat(implied.c_str(), &st) == 0)
			inputs.push_back({what, implied});
	};
	add_input("the full backup's manifest", f.manifest, f.full + ".manifest");
	if (!f.incremental.empty()) {
		inputs.push_back({"the incremental", f.incremental});
		add_input("the incremental's manifest", f.incremental_manifest, f.incremental + ".manifest");
	}
	staged_file result;
	std::string why;
	if (!f.result.empty()) {
		if (f.incremental.empty())
			return usage_error("verify", "--result needs --incremental");
		std::vector<named_path> outputs = {{"the result", f.result}};
		why = same_file_conflict(inputs, outputs);
		if (why.empty())
			why = existing_output(outputs, f.force);
		// The reconstruction is written under a temporary name first, and the name given with
		// --result stays untouched until the checks have passed. If create fails, why is filled
		// and the next test reports it.
		if (why.empty() && result.create(f.result, &why) == 0)
			req.result = result.temp();
		if (!why.empty())
			return setup_error(why);
	}
	std::string tmpdir;
	// Checking an incremental means applying it somewhere, and the full backup itself must not
	// change. Without --result the place is a temporary directory, removed as soon as
	// verify_backup returns. Without an incremental nothing is applied and req.result stays empty.
	if (!f.incremental.empty() && f.result.empty()) {
		tmpdir = make_temp_dir("", "tavctl-verify");
		if (tmpdir.empty())
			return exit_setup;
		req.result = tmpdir + "/restored.img";
	}
	FILE *out = f.json ? stderr : stdout;
	fprintf(out, "tavctl verify: %s%s%s\n", f.full.c_str(), f.incremental.empty() ? "" : " + ", f.incremental.c_str());
	fflush(out);
	verify_outcome o = verify_backup(req);
	if (!tmpdir.empty())
		remove_tree(tmpdir);
	// verify_backup is given no stop function, so the signal is looked at once it has returned.
	// This comes before o.error and the commit, so an interrupted check neither reports a
	// misleading error nor puts a result in place.
	if (stop_signal()) {
		if (f.json)
			print_json_failure("interrupted: nothing written");
		return interrupted_exit(stop_signal(), "nothing written");
	}
	if (!o.error.empty())
		return setup_error(o.error);
	std::vector<std::string> written;
	// The result gets its final name only when every check passed. If one failed, the text output
	// below says that the file was not written.
	if (!f.result.empty() && o.verified()) {
		if (result.commit(f.force, &why))
			return setup_error(why);
		written.push_back(f.result);
	}
	const int code = o.verified() ? 0 : exit_verify_failed;
	if (f.json) {
		nlohmann::json j = {{"ok", code == 0},
				    {"command", "verify"},
				    {"result", outcome_of(code, false)},
				    {"exit_code", code},
				    {"full", f.full},
				    {"incremental", f.incremental},
				    {"full_manifest", o.full_manifest},
				    {"incremental_manifest", o.incremental_manifest},
				    {"verdicts", verdicts_json(o.verdicts)},
				    {"written", written}};
		print_json_line(j);
		return code;
	}
	if (!o.full_manifest)
		printf("  no manifest for %s: the filesystem check only\n", f.full.c_str());
	if (!f.incremental.empty() && !o.incremental_manifest)
		printf("  no manifest for %s: the filesystem check only\n", f.incremental.c_str());
	if (!written.empty())
		printf("  full + incremental written to %s\n", f.result.c_str());
	else if (!f.result.empty())
		printf("  full + incremental not written to %s: a verification failed\n", f.result.c_str());
	printf("\n");
	print_verdicts(stdout, o.verdicts);
	printf("\n%s\n", o.verified() ? "RESULT: every verification passed" : "RESULT: a verification FAILED");
	return code;
}

// ---------------------------------------------------------------- version

// Loads the driver, asks it for its version through the agent library and unloads it.
int run_version(bool show_log)
{
	// Boots a simulated machine with the driver loaded and a control node for the agent library to
	// open. If the boot fails there is nothing to ask or to shut down, so the function returns at
	// once, also without the kernel log.
	testbed::machine machine;
	int rc = machine.boot({.control_node = true});
	if (rc) {
		fprintf(stderr, "tavctl: loading the driver failed (%d)\n", rc);
		return exit_setup;
	}
	int status = 0;
	{
		// The inner block ends the life of ctl before machine.shutdown() is called, so the agent's
		// handle to the driver is gone when the driver is unloaded. Moving ctl out of the block
		// would reverse that order.
		auto ctl = agent::control::open();
		// When opening failed, its error is wrapped in the type version() returns. Both failures
		// then take the single path below, and the message is that of the step that failed.
		auto vi = ctl ? ctl->version() : agent::result<version_info>(ctl.err());
		if (!vi) {
			fprintf(stderr, "tavctl: %s\n", vi.message().c_str());
			status = exit_setup;
		} else {
			printf("driver version: %llu.%llu.%llu build %llu\n", (unsigned long long)vi->major,
			       (unsigned long long)vi->minor, (unsigned long long)vi->maint, (unsigned long long)vi->build);
		}
	}
	// Also runs after a failed version query. A failure to unload makes the command fail even if
	// the version was printed.
	if (machine.shutdown() != 0) {
		fprintf(stderr, "tavctl: unloading the driver failed\n");
		status = exit_setup;
	}
	// Taken after the shutdown, so the log includes what the kernel and driver printed while
	// unloading.
	if (show_log)
		printf("\nkernel log:\n%s", dmesg_text().c_str());
	return status;
}

// ---------------------------------------------------------------- the service (tavd)

struct service_flags {
	std::string socket;
	bool json = false;

	std::string path() const { return socket.empty() ? default_service_socket() : socket; }
	// Hands back the options it created, because backup has to know which of its options belong to
	// the service form. with_json decides whether --json is among them; the other callers ignore
	// the returned list.
	std::vector<CLI::Option *> add_to(CLI::App *c, bool with_json)
	{
		std::vector<CLI::Option *> opts;
		opts.push_back(c->add_option("--socket", socket, "The control socket of tavd (default: $TAVD_SOCKET, else "
								 "/run/tavd.sock)")
				       ->check(non_empty));
		if (with_json)
			opts.push_back(c->add_flag("--json", json,
						   "Print the service's reply object as it came (on a failure, one "
						   "{\"ok\": false, \"error\": ...} object)"));
		return opts;
	}
};

// The service's reply to request, or nullopt with the reason on stderr (and, with --json, as
// the one failure object on stdout).
std::optional<nlohmann::json> ask_service(const service_flags &f, const nlohmann::json &request,
					  const call_options &opt = {}, service_reply *raw = nullptr)
{
	// Nullopt means that no reply came, and the user has been told. A reply that refuses the
	// request is returned like any other, so callers still have to test reply_ok. raw is filled
	// before the reply is moved out of r, so it stays whole in both cases.
	service_reply r = call_service(f.path(), request, opt);
	if (raw)
		*raw = r;
	if (!r.reached) {
		fprintf(stderr, "tavctl: %s\n", r.error.c_str());
		if (f.json)
			print_json_failure(r.error);
		return std::nullopt;
	}
	return std::move(r.reply);
}

bool reply_ok(const nlohmann::json &reply)
{
	// Strict on purpose: a missing "ok", or one that is no boolean such as 1 or "true", counts as
	// failure. get<bool> would throw on such a value, so the type is tested first.
	auto it = reply.find("ok");
	return it != reply.end() && it->is_boolean() && it->get<bool>();
}

void print_json(const nlohmann::json &reply)
{
	printf("%s\n", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
	fflush(stdout);
}

// A refusal the user mends in the set-up (a name, a mount, a lock, attachments) is exit 2, as
// tavctl's own set-up errors are; anything else that failed is 1.
int failed_exit(const nlohmann::json &reply)
{
	// A reply without "setup_error", or with one that is no boolean, falls to 1, the general
	// failure. The test has the same form as in reply_ok for the same reason.
	auto it = reply.find("setup_error");
	return it != reply.end() && it->is_boolean() && it->get<bool>() ? exit_setup : exit_failed;
}

// The reply of a failed request, on stdout with --json: the service's own object, with the
// "ok": false and "error" every failure object has.
void print_failed_reply(const service_flags &f, const nlohmann::json &reply)
{
	if (!f.json)
		return;
	// Works on a copy, so the caller's reply stays as the service sent it. Setting both fields
	// covers a reply that lacked them; whatever else the service put in is passed on.
	nlohmann::json j = reply;
	j["ok"] = false;
	j["error"] = reply_error(reply);
	print_json(j);
}

int run_status(const service_flags &f)
{
	auto reply = ask_service(f, {{"verb", "status"}});
	if (!reply)
		return exit_unreachable;
	if (!reply_ok(*reply)) {
		fprintf(stderr, "tavctl: status: %s\n", reply_error(*reply).c_str());
		print_failed_reply(f, *reply);
		return failed_exit(*reply);
	}
	if (f.json)
		print_json(*reply);
	else
		print_status(stdout, *reply);
	return 0;
}

// The service runs elsewhere, in a directory of its own: paths go to it absolute.
std::string absolute_path(const std::string &p)
{
	// With the current directory /home/u, "./r/../s" becomes "/home/u/s". The dots are worked out
	// on the text alone, without following links, so the path need not exist yet. If the current
	// directory cannot be read, the path goes out as it was given.
	std::error_code ec;
	std::filesystem::path a = std::filesystem::absolute(p, ec);
	return ec ? p : a.lexically_normal().string();
}

// SIGINT or SIGTERM while the service copies cancels the backup: the service is told on the
// connection, stops the copy and writes no point, and its reply says so.
int run_service_backup(const backup_flags &b, const service_flags &f)
{
	const bool s3 = b.repo.rfind("s3://", 0) == 0;
	const bool group = b.devices.size() > 1;
	nlohmann::json request = {{"verb", "backup"}, {"repo", s3 ? b.repo : absolute_path(b.repo)}};
	std::string named = b.device;
	// The request has two shapes: "devices" with a list for a group, "device" with one name
	// otherwise. named is for the progress bar and the messages, and joins a group's devices with
	// commas.
	if (group) {
		request["devices"] = b.devices;
		named.clear();
		for (const std::string &d : b.devices)
			named += (named.empty() ? "" : ", ") + d;
	} else {
		request["device"] = b.device;
	}
	if (!b.key.empty())
		request["key"] = absolute_path(b.key);
	if (!b.raw_copy.empty())
		request["raw_copy"] = absolute_path(b.raw_copy);
	// Progress notes are requested only when stderr is a terminal, because otherwise no bar would
	// be drawn from them and the service would send them for nothing.
	const bool bar_on = isatty(STDERR_FILENO);
	progress_bar bar("backup of " + named, bar_on);
	call_options opt;
	opt.stop_requested = [] { return stop_signal() != 0; };
	if (bar_on) {
		// A service that does not know the field ignores it and sends no notes.
		request["progress"] = true;
		// The callback holds a reference to bar, which is declared before opt and outlives the
		// call. Notes without a progress object are skipped, so other kinds of note do no harm,
		// and a count that is missing is read as 0.
		opt.on_note = [&bar](const nlohmann::json &note) {
			auto p = note.find("progress");
			if (p == note.end() || !p->is_object())
				return;
			const uint64_t done = p->value("done", (uint64_t)0), total = p->value("total", (uint64_t)0);
			bar.update(done, total);
		};
	}
	auto reply = ask_service(f, request, opt);
	// Ends the bar before anything else is printed, so that a message does not land on the bar's
	// line. It is called whether or not a reply came.
	bar.finish();
	// Read once and used for every decision below, so a signal that arrives while the reply is
	// being printed cannot lead to two different accounts of the same backup.
	const int sig = stop_signal();
	if (!reply)
		return sig ? interrupted_exit(sig, "the service could not be told; it may still write the point")
			   : exit_unreachable;
	if (!reply_ok(*reply)) {
		// A signal does not by itself mean that the backup was cancelled. Only when the service
		// confirms it is the outcome reported as an interruption; a backup that failed for another
		// reason keeps its own message and exit code, even if a signal came too.
		if (sig && reply->value("cancelled", false)) {
			print_failed_reply(f, *reply);
			return interrupted_exit(sig, "cancelled: nothing written");
		}
		fprintf(stderr, "tavctl: the %sbackup of %s failed: %s\n", group ? "group " : "", named.c_str(),
			reply_error(*reply).c_str());
		print_failed_reply(f, *reply);
		return failed_exit(*reply);
	}
	if (f.json)
		print_json(*reply);
	else if (group)
		print_group_backup(stdout, *reply);
	else
		print_backup(stdout, *reply);
	if (sig) {
		// The backup succeeded although a signal came, so the user has to learn that the point
		// exists. dump turns the number into text whatever its JSON type; "?" stands in when the
		// reply names no point.
		std::string number = "?";
		if (auto p = reply->find("point"); p != reply->end() && p->is_object() && p->contains("number"))
			number = (*p)["number"].dump();
		return interrupted_exit(sig, "too late to cancel: the service had written point " + number);
	}
	return 0;
}

int run_shutdown(const service_flags &f, bool force)
{
	nlohmann::json request = {{"verb", "shutdown"}};
	// Sent only when asked for, so an ordinary request carries no "force" field at all.
	if (force)
		request["force"] = true;
	auto reply = ask_service(f, request);
	if (!reply)
		return exit_unreachable;
	if (!reply_ok(*reply)) {
		fprintf(stderr, "tavctl: shutdown: %s\n", reply_error(*reply).c_str());
		print_failed_reply(f, *reply);
		return failed_exit(*reply);
	}
	if (f.json)
		print_json(*reply);
	else
		printf("tavd is shutting down\n");
	return 0;
}

// count() tells how often an option stood on the command line, so one that merely has a default
// value is not named. The result, such as "--device --raw-copy", is empty when none was given, and
// callers use that as the test.
std::string names_of_given(const std::vector<CLI::Option *> &opts)
{
	std::string names;
	for (auto *o : opts)
		if (o->count())
			names += (names.empty() ? "" : " ") + o->get_name();
	return names;
}

// The two forms of backup share the subcommand: the service form when any of its options is given.
struct backup_option_set {
	// The option objects belong to the parser; these are plain pointers, valid as long as it
	// lives. The two lists decide which form is meant, and the four single options are asked about
	// individually, because count() tells "given" from "left at its default" where the value
	// cannot.
	std::vector<CLI::Option *> service, in_run;
	CLI::Option *incremental = nullptr, *incrementals = nullptr, *force = nullptr, *read_limit = nullptr;
};

// Decides between three kinds of backup: by the service, into files, or into a repository in this
// run. Mixed forms are refused first. After that each branch may rely on the other form's options
// being absent, and all refusals come before any work starts.
int run_backup_command(const backup_flags &b, const service_flags &f, const backup_option_set &opts)
{
	const std::vector<CLI::Option *> &service_opts = opts.service, &in_run_opts = opts.in_run;
	const std::string service_given = names_of_given(service_opts);
	const std::string in_run_given = names_of_given(in_run_opts);
	if (!service_given.empty() && !in_run_given.empty())
		return usage_error("backup", "the service form (" + service_given + ") and the in-run form (" +
						     in_run_given + ") do not mix");
	if (!service_given.empty()) {
		if (b.devices.size() > 1 && !b.raw_copy.empty())
			return usage_error("backup", "--raw-copy is for one device, not a group");
		// The service form can be chosen by another of its options alone, such as --raw-copy, so
		// its two required options are checked here and not by the parser, which cannot know the
		// form.
		if (b.device.empty())
			return usage_error("backup", "--device is required in the service form");
		if (b.repo.empty())
			return usage_error("backup", "--repo is required in the service form");
		return run_service_backup(b, f);
	}
	if (b.image.empty() && !b.repo.empty())
		return usage_error("backup", "--device is required in the service form (--image in this run's form)");
	if (b.image.empty())
		return usage_error("backup", "--device and --repo (a backup by the service) or --image with --out or "
					     "--repo (in this run) are required");
	if (!b.out.empty() && !b.repo.empty())
		return usage_error("backup", "--out (backup files) and --repo (points of a repository) do not mix");
	if (b.out.empty() && b.repo.empty())
		return usage_error("backup", "--out is required with --image (or --repo, for points of a repository)");
	// A copy, because the parsed flags are const here and the in-run functions look for json in
	// backup_flags, while the parser stored it in f.
	backup_flags in_run = b;
	in_run.json = f.json;
	// An option with an optional value skips its checks for an empty one.
	if (opts.incremental->count() && b.incremental.empty())
		return usage_error("backup", "--incremental: an empty value is not allowed");
	// --incremental has three states. Not given leaves the string empty; given without a file, the
	// parser stores the marker incremental_flag; given with a file, it holds the path. The marker
	// fits only the repository form and a path only the file form, and each branch below refuses
	// the other.
	const bool incremental_flag_given = b.incremental == incremental_flag;
	if (b.repo.empty()) {
		if (incremental_flag_given)
			return usage_error("backup", "--incremental needs the file to write with --out");
		for (CLI::Option *o : {opts.incrementals, opts.read_limit})
			if (o->count())
				return usage_error("backup", o->get_name() + " needs --repo");
		return run_backup(in_run);
	}
	if (!b.incremental.empty() && !incremental_flag_given)
		return usage_error("backup", "with --repo, --incremental takes no file: the incremental is a point of "
					     "the repository");
	if (opts.force->count())
		return usage_error("backup", "--force has no meaning with --repo: a repository's points are never replaced");
	// An explicit count wins, so --incremental --incrementals 3 makes three incremental points.
	// --incremental alone makes one, and with neither the run ends after the full point.
	unsigned int incrementals = opts.incrementals->count() ? b.incrementals : incremental_flag_given ? 1 : 0;
	return run_repo_backup(in_run, incrementals);
}

// ---------------------------------------------------------------- compare

// A file that is missing or no image is a setup error, not a difference.
std::string unreadable_image(const std::string &what, const std::string &path)
{
	// Without O_NONBLOCK, opening a FIFO that has no writer would hang here. With it the open
	// returns and the type check below turns the FIFO away. The descriptor serves only this check
	// and is closed again.
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return what + " " + path + ": " + strerror(errno);
	struct stat st;
	// The open alone is not enough: a directory can be opened for reading too. The type is taken
	// from the descriptor, so it is that of the object actually opened.
	const bool image = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
	close(fd);
	return image ? std::string() : what + " " + path + " is no image file or block device";
}

int run_compare(const std::string &got, const std::string &want, bool json)
{
	// Tests both files before comparing, so that a mistyped name gives exit code 2 and is not
	// taken for a difference, which is 1. GOT is tested first, and WANT only if GOT can be used,
	// so one reason is reported at a time.
	std::string why = unreadable_image("GOT", got);
	if (why.empty())
		why = unreadable_image("WANT", want);
	if (!why.empty()) {
		fprintf(stderr, "tavctl compare: %s\n", why.c_str());
		if (json)
			print_json_failure(why);
		return exit_setup;
	}
	// The two images are not interchangeable: the filesystem in WANT decides which blocks count.
	// With the arguments swapped, a damaged restored image would choose what it is compared on.
	verdict v = check_same_used_bytes(got, want, "compare");
	for (auto &p : v.problems)
		fprintf(stderr, "tavctl: %s\n", p.c_str());
	if (json) {
		nlohmann::json j = {{"ok", v.pass}, {"same", v.pass}, {"detail", v.detail}, {"problems", v.problems}};
		if (!v.pass)
			j["error"] = "different: " + v.detail;
		print_json_line(j);
		return v.pass ? 0 : exit_verify_failed;
	}
	printf("%s: %s\n", v.pass ? "same" : "different", v.detail.c_str());
	return v.pass ? 0 : exit_verify_failed;
}

// ---------------------------------------------------------------- repositories

// The options every command on a repository takes: --repo DIR or s3://BUCKET/PREFIX, its key, the
// S3 service, --json.
void add_store_options(CLI::App *c, store_flags &f, const char *json_help)
{
	// --repo is required here, which is why verify does not use this function: there it is one of
	// two alternatives, and it declares its own options. f must stay alive until parsing is done,
	// since the parser writes into it.
	c->add_option("--repo", f.repo,
		      "The repository: a directory, or s3://BUCKET/PREFIX (credentials from AWS_ACCESS_KEY_ID and "
		      "AWS_SECRET_ACCESS_KEY)")
		->required()
		->check(non_empty);
	c->add_option("--key", f.key, "The key file of an encrypted repository (tavctl key create)")->check(non_empty);
	c->add_option("--endpoint", f.endpoint, "s3:// only: the service's URL (default: AWS_ENDPOINT_URL)")
		->check(non_empty);
	c->add_option("--region", f.region, "s3:// only: the region (default: AWS_REGION, else us-east-1)")
		->check(non_empty);
	c->add_flag("--json", f.json, json_help);
}

// A directory written by the old repository format (listed, verified and restored by the old
// library, read only).
bool old_format(const store_flags &f)
{
	// The prefix is tested first, so a bucket address is not looked up as a directory on this
	// machine.
	return f.repo.rfind("s3://", 0) != 0 && backup::is_old_format_dir(f.repo);
}

// The old format names its points by number; 0 when text is none.
uint32_t old_point_number(const std::string &text)
{
	// Ten digits are enough for the largest 32-bit number, 4294967295, and few enough that stoull
	// cannot overflow. Signs and spaces, which stoull would accept, are refused by the digit test.
	if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	// A ten-digit text can still be too large: "5000000000" gives 0. So does "0" itself, which is
	// why 0 can serve as "no number". "7" and "007" both give 7.
	const unsigned long long n = std::stoull(text);
	return n <= UINT32_MAX ? (uint32_t)n : 0;
}

// A --point of a form no repository names a point by: an id, 6 to 16 hex digits of a short id,
// or an old-format point's number (1 and up).
bool point_name_ok(const std::string &p)
{
	// An empty name passes because it means that no --point was given. The test accepts the names
	// of both repository formats, as it runs before the format is known; a name that fits the
	// wrong one is refused later.
	if (p.empty() || backup::valid_point_id(p) || old_point_number(p))
		return true;
	// "abc" is too short and fails, "abcdef" passes, and "ABCDEF" fails this test because only
	// lower-case digits are listed.
	return p.size() >= 6 && p.size() <= 16 && p.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A key or an S3 option given for an old-format directory: a usage error, or 0.
int old_format_options(const char *command, const store_flags &f)
{
	// Returns 0 when nothing is wrong and the usage exit code otherwise, so the callers write `if
	// (int rc = ...) return rc;`. Refusing is better than ignoring here: a key given for an
	// unencrypted directory suggests that the user expects another repository.
	if (!f.key.empty())
		return usage_error(command, f.repo + " is in the old format, which is not encrypted: no --key is used");
	if (!f.endpoint.empty() || !f.region.empty())
		return usage_error(command, "--endpoint and --region are for s3:// repositories");
	return 0;
}

} // namespace

// Three stages: declare the subcommands with their options, parse, then run the one that was
// chosen. The flag structures are locals of main because the parser keeps references to them from
// declaration to parse(). Rules between options are checked after parsing, just before the command
// is called.
int main(int argc, char **argv)
{
	CLI::App app{"tavctl - live full and incremental backups of ext4 filesystems with the tav snapshot driver,\n"
		     "in a simulated machine (demo, backup --image, verify, version), and the client of tavd, the\n"
		     "machine as a long-lived service whose disks the host mounts (status, backup --device,\n"
		     "shutdown), with the restore and listing of a backup repository's points (restore, points).\n"
		     "Exit codes: 0 verified or done, 1 a verification, a backup or a restore failed, 2 setup or\n"
		     "driver error or the service cannot be reached, 64 usage error."};
	// Exactly one subcommand per run, so at most one of the tests in the second half of main is
	// true and their order does not matter.
	app.require_subcommand(1);
	app.set_version_flag("--version", std::string("tavctl ") + TAV_VERSION_STRING,
			     "Print the version of tavctl (that of the driver it carries) and exit");

	demo_flags demo;
	auto *cdemo = app.add_subcommand(
		"demo", "The main job on a fresh ext4 image: a full backup of snapshot 1 and an incremental of snapshot 2 "
			"from the change records, both taken while a workload changes files, then verified");
	demo.load.add_to(cdemo);
	cdemo->add_option("--size-mib", demo.size_mib, "Size of the fresh ext4 image in MiB")
		->check(CLI::Range(16u, 4096u))
		->capture_default_str();
	cdemo->add_flag("--keep", demo.keep, "Keep the temporary directory (images, incremental)");
	cdemo->add_flag("--json", demo.json, "Print the summary as one JSON object on stdout (the steps go to stderr)");
	cdemo->add_option("--dir", demo.dir, "Parent of the temporary directory (default: $TMPDIR or /tmp)")
		->check(CLI::ExistingDirectory);

	backup_flags backup;
	service_flags backup_service;
	auto *cbackup = app.add_subcommand(
		"backup",
		"Two forms. With --device and --repo: a backup by the service tavd of one of its devices into the "
		"repository DIR, full the first time and then incremental from the changes the service tracked since "
		"the last backup; incrementals across runs need the service. With --image and --repo: in this run, a "
		"full point of a snapshot of the ext4 filesystem in IMAGE into the repository (a chunk store; only the blocks "
		"the snapshot's bitmaps mark in use), and with --incremental (or --incrementals K) incremental points "
		"of later snapshots within the same run from the change records (a full point when tracking broke); "
		"within one run --incremental works, across runs it needs the service (tavd). Every point is "
		"restored and checked; an interruption leaves the repository at its last complete point. With "
		"--image and --out: a full backup "
		"of a snapshot of the ext4 filesystem in IMAGE (mounted read-write in a machine of this run), and with "
		"--incremental an incremental of a second snapshot within the same run; verified as the demo is, "
		"with manifests (<file>.manifest) for a later `tavctl verify`. Outputs are written under temporary "
		"names and renamed into place once verified; an output that is an input or another output is "
		"refused, and one that exists without --force. Without --workload the image is left byte for byte "
		"as it was. SIGINT or SIGTERM stops the run cleanly (exit 130 or 143) and leaves no partial output. "
		"The two forms' options do not mix");
	std::vector<CLI::Option *> service_opts;
	service_opts.push_back(
		cbackup->add_option("--device", backup.devices,
				    "Service form: the device of tavd to back up (sda1); given more than once (at most 16), "
				    "a group backup: every device's snapshot taken at one instant, their host filesystems "
				    "frozen together")
			->check(non_empty));
	CLI::Option *backup_repo = cbackup->add_option(
		"--repo", backup.repo,
		"The repository: a directory (made when missing) or s3://BUCKET/PREFIX; with --image instead of "
		"--out")
					   ->check(non_empty);
	cbackup->add_option("--key", backup.key,
			    "The key file of an encrypted repository (a new one is made encrypted with it; tavctl key "
			    "create)")
		->check(non_empty);
	service_opts.push_back(cbackup->add_option("--raw-copy", backup.raw_copy,
						   "Service form: also write a plain copy of the snapshot to this file")
				       ->check(non_empty));
	// --json belongs to both forms: the service's reply, or the in-run summary as one JSON object on
	// stdout (the steps then go to stderr).
	CLI::Option *backup_json = nullptr;
	// --json is taken out of the service options because both forms have it; left in, it would
	// switch an in-run backup to the service form. Its help text is replaced, as the shared one
	// speaks only of the service's reply.
	for (auto *o : backup_service.add_to(cbackup, true))
		if (o->get_name() == "--json")
			backup_json = o->description("Print the service's reply (service form) or the summary (in-run "
						     "form; the steps then go to stderr) as one JSON object on stdout");
		else
			service_opts.push_back(o);
	cbackup->add_option("--image", backup.image, "In-run form: the ext4 image (no journal to replay)")
		->check(CLI::ExistingFile);
	cbackup->add_option("--out", backup.out, "In-run form: the full backup to write")->check(non_empty);
	backup_option_set backup_opts;
	// expected(0, 1) allows the option without a value, and the parser then stores the default
	// string, here the marker. An empty value given explicitly slips past the non_empty check in
	// this arrangement, so run_backup_command tests for it again.
	backup_opts.incremental = cbackup->add_option("--incremental", backup.incremental,
			    "In-run form: also take snapshot 2 within this run and write the incremental from snapshot "
			    "1 to FILE (it names the full backup it applies to and carries a checksum per range); with "
			    "--repo, given without FILE: an incremental point of snapshot 2 (incrementals across runs "
			    "need the service)")
		->expected(0, 1)
		->default_str(incremental_flag)
		->option_text("[FILE]")
		->check(non_empty);
	backup_opts.incrementals =
		cbackup->add_option("--incrementals", backup.incrementals,
				    "With --repo: K incremental points of K more snapshots within this run")
			->check(CLI::Range(1u, 100u));
	backup_opts.read_limit = cbackup->add_option("--read-limit", backup.read_limit_mib,
						     "With --repo: read the snapshots at most this many MiB a second")
					 ->check(CLI::Range(1u, 1u << 20));
	backup_opts.force = cbackup->add_flag("--force", backup.force, "In-run form with --out: replace outputs that exist");

	cbackup->add_flag("--workload", backup.workload,
			  "Run the workload during the backup: it changes files under /tavctl-workload in the image "
			  "and removes them at the end (the empty directory stays)");
	cbackup->add_flag("--no-check", backup.no_check,
			  "No full copy of snapshot 2 for the byte comparison (and no image hash in its manifest)");
	cbackup->add_option("--dir", backup.dir, "Parent of the temporary directory (default: $TMPDIR or /tmp)")
		->check(CLI::ExistingDirectory);
	backup.load.add_to(cbackup);
	std::vector<CLI::Option *> in_run_opts;
	// Collects by exclusion: what is neither help, --json, --repo nor in service_opts counts as
	// in-run. It must stay behind the last option declaration, and a new service option has to be
	// put into service_opts before this loop.
	for (auto *o : cbackup->get_options())
		if (o != cbackup->get_help_ptr() && o != backup_json && o != backup_repo &&
		    std::find(service_opts.begin(), service_opts.end(), o) == service_opts.end())
			in_run_opts.push_back(o);
	backup_opts.service = service_opts;
	backup_opts.in_run = in_run_opts;

	verify_flags verify;
	auto *cverify = app.add_subcommand(
		"verify", "Verify backups written by `tavctl backup`: e2fsck -fn, the files' digests and the image "
			  "hashes of the manifests; with --incremental, of the full backup with the incremental applied. "
			  "With --repo: every point of a repository (or --point): with --quick that every chunk it names "
			  "exists, otherwise every chunk fetched, decrypted, decompressed and hashed to its name (in an "
			  "old-format directory: each checksum and parent identity of the chain), then e2fsck -fn on a "
			  "temporary restored copy of each ext4 point or xfs_repair -n -f on one of each XFS point (a "
			  "point with neither, or an XFS point whose log holds changes, is \"not checked\"). Damage names "
			  "the points it affects; the others stay restorable. Exit 0 all passed, 1 a verification "
			  "failed, 2 the repository cannot be read (a wrong or missing key among the reasons)");
	// The options that make sense only for backup files. They are gathered so that main can name
	// the offending ones when --repo is given too; --json is left out because it serves both kinds
	// of verification.
	std::vector<CLI::Option *> verify_file_opts;
	verify_file_opts.push_back(
		cverify->add_option("--full", verify.full, "The full backup")->check(CLI::ExistingFile));
	store_flags verify_store;
	CLI::Option *verify_repo =
		cverify->add_option("--repo", verify_store.repo,
				    "A repository to verify instead: a directory or s3://BUCKET/PREFIX")
			->check(non_empty);
	std::string verify_point_name;
	CLI::Option *verify_point =
		cverify->add_option("--point", verify_point_name,
				    "With --repo: only this point (its id or short id; in an old-format directory its "
				    "number, and the chain up to it)")
			->check(non_empty);
	bool verify_quick = false;
	CLI::Option *verify_quick_opt = cverify->add_flag(
		"--quick", verify_quick, "With --repo: only that every chunk each point names exists");
	// The counterpart of verify_file_opts: these need --repo and are refused by name without it.
	// --point is checked separately.
	std::vector<CLI::Option *> verify_store_opts{
		cverify->add_option("--key", verify_store.key, "With --repo: the key file of an encrypted repository")
			->check(non_empty),
		cverify->add_option("--endpoint", verify_store.endpoint, "With an s3:// --repo: the service's URL")
			->check(non_empty),
		cverify->add_option("--region", verify_store.region, "With an s3:// --repo: the region")->check(non_empty),
		verify_quick_opt};
	verify_file_opts.push_back(
		cverify->add_option("--manifest", verify.manifest, "Its manifest (default: <full>.manifest when it exists)")
			->check(CLI::ExistingFile));
	verify_file_opts.push_back(
		cverify->add_option("--incremental", verify.incremental,
				    "An incremental to apply onto (a copy of) the full backup")
			->check(CLI::ExistingFile));
	verify_file_opts.push_back(cverify->add_option("--incremental-manifest", verify.incremental_manifest,
						       "Its manifest (default: <incremental>.manifest when it exists)")
					   ->check(CLI::ExistingFile));
	verify_file_opts.push_back(
		cverify->add_option("--result", verify.result,
				    "Where to write full + incremental, once it verified (default: a temporary file, "
				    "removed)")
			->check(non_empty));
	verify_file_opts.push_back(cverify->add_flag("--force", verify.force, "Replace --result when it exists"));
	cverify->add_flag("--json", verify.json, "Print the verdicts as one JSON object on stdout");

	service_flags status;
	auto *cstatus = app.add_subcommand(
		"status", "The state of the service tavd: its disks and partitions with their host mounts, the "
			  "sessions, the change tracking of each device since its last backup, memory");
	status.add_to(cstatus, true);

	service_flags shutdown;
	auto *cshutdown = app.add_subcommand(
		"shutdown", "Ask the service tavd to stop its sessions, unload the driver and exit");
	shutdown.add_to(cshutdown, true);
	bool shutdown_force = false;
	cshutdown->add_flag("--force", shutdown_force,
			    "Stop even while the host still has files of the service attached: the service first syncs "
			    "and unmounts the host's mounts of them (lazily when busy), detaches the loop devices and "
			    "then exits 1");

	store_flags restore_store;
	restore_flags restore;
	bool restore_no_progress = false;
	auto *crestore = app.add_subcommand(
		"restore", "Write the image of a point into a file: a new one, or with --force a regular file that no "
			   "service or backup holds. Every chunk is checked against its name (in an old-format directory: "
			   "the full base and the chain of incrementals up to it, every checksum). It is written under a "
			   "hidden temporary name beside it and renamed into place; SIGINT or SIGTERM removes the "
			   "temporary file (exit 130 or 143)");
	add_store_options(crestore, restore_store,
			  "Print what was done as a JSON object on stdout ({\"ok\": false, \"error\": ...} on a failure)");
	crestore->add_option("--point", restore.point,
			     "The point to restore: its id, or at least 6 hex digits of its short id (tavctl points); in an "
			     "old-format directory its number (default: the newest point)")
		->check(non_empty);
	auto *restore_out = crestore->add_option("--out", restore.out, "The image file to write")->check(non_empty);
	auto *restore_group =
		crestore->add_option("--group", restore.group,
				     "Every point of a group backup (its id or at least 6 hex digits of its short id, "
				     "tavctl points), each to DIR/DEVICE.img; needs --out-dir")
			->check(non_empty);
	auto *restore_out_dir =
		crestore->add_option("--out-dir", restore.out_dir, "With --group: the directory to write the images into")
			->check(non_empty);
	crestore->add_flag("--force", restore.force,
			   "Replace --out when it is a regular file that no service or backup holds (a device, a directory, a "
			   "FIFO, a socket or a symbolic link is never replaced)");
	crestore->add_flag("--no-progress", restore_no_progress, "No progress bar");

	store_flags points;
	auto *cpoints = app.add_subcommand(
		"points", "List the points of a repository: device, freeze time, kind and the point it was taken "
			  "against, the tracking verdict, bytes read and stored, and the short id and id that name it; then "
			  "why each content-compared point is one");
	add_store_options(cpoints, points, "Print the points as one JSON object");

	std::string key_path;
	auto *ckey = app.add_subcommand("key", "Key files of encrypted repositories");
	ckey->require_subcommand(1);
	auto *ckey_create = ckey->add_subcommand(
		"create", "Make a new random key file (mode 0600; an existing file is never replaced). A repository "
			  "made by a backup given --key is encrypted with it; keep a copy elsewhere: without it nothing "
			  "in the repository can be read");
	ckey_create->add_option("KEYFILE", key_path, "The key file to make")->required()->check(non_empty);
	bool key_json = false;
	ckey_create->add_flag("--json", key_json, "Print the outcome as one JSON object");

	store_flags forget_store;
	forget_flags forget;
	auto *cforget = app.add_subcommand(
		"forget", "Remove the points a retention policy does not keep (per device: the N newest, the newest "
			  "of each of the N latest days, ISO weeks and months that have a point, UTC; a point any rule "
			  "keeps stays) and print what is kept and removed. Chunks stay until `tavctl prune`");
	add_store_options(cforget, forget_store, "Print the decisions as one JSON object");
	cforget->add_option("--device", forget.device, "Only the points of this device (default: every device)")
		->check(non_empty);
	cforget->add_option("--keep-last", forget.keep_last, "Keep the N newest points");
	cforget->add_option("--keep-daily", forget.keep_daily, "Keep the newest point of each of the N latest days");
	cforget->add_option("--keep-weekly", forget.keep_weekly, "Keep the newest point of each of the N latest weeks");
	cforget->add_option("--keep-monthly", forget.keep_monthly, "Keep the newest point of each of the N latest months");
	cforget->add_flag("--dry-run", forget.dry_run, "Print the decisions and remove nothing");

	store_flags prune_store;
	auto *cprune = app.add_subcommand(
		"prune", "Delete the chunks no point names. On a directory it waits for the backups running into it "
			 "(they hold its lock shared, prune holds it exclusive); on s3:// it marks unnamed chunks and "
			 "deletes only those still unnamed a grace period (24 h) after they were marked");
	add_store_options(cprune, prune_store, "Print the figures as one JSON object");

	std::string compare_got, compare_want;
	auto *ccompare = app.add_subcommand(
		"compare", "Compare a restored image with the snapshot it stands for: every block the ext4 "
			   "filesystem in WANT marks in use (a full point keeps free blocks as zeros), or every byte "
			   "when WANT holds no ext4. Exit 0 the same, 1 different");
	ccompare->add_option("GOT", compare_got, "The restored image")->required()->check(non_empty);
	ccompare->add_option("WANT", compare_want, "The copy of the snapshot")->required()->check(non_empty);
	bool compare_json = false;
	ccompare->add_flag("--json", compare_json, "Print the outcome as one JSON object on stdout");

	bool show_log = false;
	auto *cversion = app.add_subcommand("version", "Load the driver and print the version it answers");
	cversion->add_flag("--log", show_log, "Also print the kernel log");

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		// Asking for help or the version also arrives here as an exception, with exit code 0.
		// app.exit prints the text or the error and returns the parser's code, and every code but
		// 0 becomes the one usage code.
		int rc = app.exit(e);
		return rc == 0 ? 0 : exit_usage;
	}
	// The commands of this run stop cleanly on SIGINT and SIGTERM, and a service backup cancels;
	// the other clients of the service keep the default, which ends them at once.
	if (*cdemo || *cverify || *crestore || *cbackup || *cforget || *cprune)
		start_signal_watch();
	if (*cdemo)
		return run_demo(demo);
	if (*cbackup) {
		// The list is never empty when --device was given, so device is empty exactly when the
		// option is missing. run_backup_command relies on that.
		if (!backup.devices.empty())
			backup.device = backup.devices.front();
		return run_backup_command(backup, backup_service, backup_opts);
	}
	if (*cstatus)
		return run_status(status);
	if (*cshutdown)
		return run_shutdown(shutdown, shutdown_force);
	if (*crestore) {
		restore.progress = !restore_no_progress;
		// A group restore writes several images, so it takes a directory where a single restore
		// takes a file. The combinations are refused here, and the tests after this block can
		// assume that no group was asked for.
		if (restore_group->count()) {
			if (restore_out->count() || restore.point.size())
				return usage_error("restore", "--group restores into --out-dir: --out and --point do not mix with it");
			if (!restore_out_dir->count())
				return usage_error("restore", "--group needs --out-dir");
			if (old_format(restore_store))
				return usage_error("restore", "an old-format directory has no groups");
			return run_store_restore(restore_store, restore, stdout);
		}
		if (restore_out_dir->count())
			return usage_error("restore", "--out-dir is for --group");
		if (!restore_out->count())
			return usage_error("restore", "--out is required (or --group with --out-dir)");
		if (!point_name_ok(restore.point))
			return usage_error("restore", "--point: \"" + restore.point + "\" names no point (an id, at least 6 hex "
						      "digits of a short id, or an old-format point's number)");
		// Chunk stores leave here. What follows is for old-format directories, where points have
		// numbers and neither a key nor S3 options apply.
		if (!old_format(restore_store))
			return run_store_restore(restore_store, restore, stdout);
		if (int rc = old_format_options("restore", restore_store))
			return rc;
		// 0 covers both "no --point" and "not a number", so the next test also looks at the text.
		// "abcdef" passed point_name_ok as a short id but gives 0 and is refused; an empty name
		// gives nullopt, which stands for the newest point.
		const uint32_t n = old_point_number(restore.point);
		if (!restore.point.empty() && !n)
			return usage_error("restore", "the points of an old-format directory are named by number");
		return run_restore(restore_store.repo, n ? std::optional<uint32_t>(n) : std::nullopt, restore.out,
				   restore.force, restore_store.json, restore.progress, stdout);
	}
	if (*cpoints) {
		if (!old_format(points))
			return run_store_points(points, stdout);
		if (int rc = old_format_options("points", points))
			return rc;
		return run_points(points.repo, points.json, stdout);
	}
	if (*ckey_create)
		return run_key_create(key_path, key_json, stdout);
	if (*cforget) {
		// A rule left out and one given as 0 are the same here, so --keep-last 0 alone is refused
		// as well. One rule above 0 is enough to go on.
		if (!forget.keep_last && !forget.keep_daily && !forget.keep_weekly && !forget.keep_monthly)
			return usage_error("forget", "give at least one --keep-* rule (none would forget every point)");
		return run_store_forget(forget_store, forget, stdout);
	}
	if (*cprune)
		return run_store_prune(prune_store, stdout);
	if (*ccompare)
		return run_compare(compare_got, compare_want, compare_json);
	if (*cverify) {
		if (verify_repo->count()) {
			const std::string mixed = names_of_given(verify_file_opts);
			if (!mixed.empty())
				return usage_error("verify", "--repo and the options of backup files (" + mixed + ") do not mix");
			// verify has one --json flag, bound to the structure of the file form. It is copied
			// over so that run_store_verify sees it too.
			verify_store.json = verify.json;
			if (!point_name_ok(verify_point_name))
				return usage_error("verify", "--point: \"" + verify_point_name + "\" names no point (an id, at "
							     "least 6 hex digits of a short id, or an old-format point's number)");
			if (!old_format(verify_store))
				return run_store_verify(verify_store, verify_point_name, verify_quick, stdout);
			if (int rc = old_format_options("verify", verify_store))
				return rc;
			if (verify_quick)
				return usage_error("verify", "--quick is for a chunk store; an old-format directory is checked whole");
			const uint32_t n = old_point_number(verify_point_name);
			// As in restore, a name can be well formed for a chunk store and still be no number.
			// Without --point, n is 0 and nullopt asks for every point to be checked.
			if (verify_point->count() && !n)
				return usage_error("verify", "the points of an old-format directory are named by number");
			return run_repo_verify(verify_store.repo, n ? std::optional<uint32_t>(n) : std::nullopt, verify.json);
		}
		if (verify_point->count())
			return usage_error("verify", "--point needs --repo");
		// Ignoring these would let someone believe that, say, --quick or --key had an effect on a
		// check of backup files, so the first one found is refused by name.
		for (CLI::Option *o : verify_store_opts)
			if (o->count())
				return usage_error("verify", o->get_name() + " needs --repo");
		if (verify.full.empty())
			return usage_error("verify", "--full (backup files) or --repo (a repository) is required");
		return run_verify(verify);
	}
	if (*cversion)
		return run_version(show_log);
	return exit_usage;
}
