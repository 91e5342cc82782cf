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

#include "tools/tavctl/job.h"
#include "tools/tavctl/repo_cmd.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/service.h"
#include "tools/tavctl/verify.h"

#include "agent/control.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "testbed/machine.h"

namespace {

using namespace tavctl;

constexpr int exit_verify_failed = 1;
constexpr int exit_failed = 1;
constexpr int exit_setup = 2;
constexpr int exit_unreachable = 2;
constexpr int exit_usage = 64;

// An empty value given to an option that names something ("--out ''") is a usage error.
const CLI::Validator non_empty(
	[](std::string &v) { return v.empty() ? std::string("an empty value is not allowed") : std::string(); },
	"NONEMPTY", "non_empty");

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
		const char *t = getenv("TMPDIR");
		base = t && *t ? t : "/tmp";
	}
	std::string tmpl = base + "/" + stem + ".XXXXXX";
	if (!mkdtemp(tmpl.data())) {
		fprintf(stderr, "tavctl: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
		return {};
	}
	return tmpl;
}

void remove_tree(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

struct load_flags {
	int tasks = 4;
	uint64_t seed = 1;
	unsigned int between_ms = 1000;
	bool break_tracking = false;
	bool no_progress = false;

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
	void apply(job_options &o) const
	{
		o.load.tasks = tasks;
		o.load.seed = seed;
		o.between = std::chrono::milliseconds(between_ms);
		o.break_tracking = break_tracking;
		o.progress = !no_progress;
	}
};

// ---------------------------------------------------------------- demo

struct demo_flags {
	load_flags load;
	unsigned int size_mib = 256;
	bool keep = false;
	std::string dir;
};

int run_demo(const demo_flags &f)
{
	std::string dir = make_temp_dir(f.dir, "tavctl-demo");
	if (dir.empty())
		return exit_setup;
	printf("tavctl demo: a live full backup and an incremental of an ext4 filesystem that keeps changing\n\n");
	job_options o;
	o.fresh_bytes = (uint64_t)f.size_mib << 20;
	o.work_dir = dir;
	o.full_path = dir + "/full.img";
	o.incremental_path = dir + "/incremental.tavinc";
	o.apply_in_place = true;
	f.load.apply(o);
	if (f.size_mib < 128) {
		// Fewer and smaller files keep the workload well inside a small filesystem.
		o.load.files_per_task = 12;
		o.load.max_file_bytes = 64 << 10;
	}
	o.log = stdout;
	job_result r = run_job(o);
	print_summary(stdout, r);
	if (f.keep)
		printf("\nkept: %s (full.img is full + incremental, incremental.tavinc, fs.img)\n", dir.c_str());
	else
		remove_tree(dir);
	return r.exit_code();
}

// ---------------------------------------------------------------- backup

struct backup_flags {
	load_flags load;
	std::string image, out, incremental;
	bool workload = false;
	bool no_check = false;
	std::string dir;
	// The service form.
	std::string device, repo, raw_copy;
};

int run_backup(const backup_flags &f)
{
	std::string dir = make_temp_dir(f.dir, "tavctl-backup");
	if (dir.empty())
		return exit_setup;
	printf("tavctl backup: %s -> %s%s%s\n\n", f.image.c_str(), f.out.c_str(), f.incremental.empty() ? "" : " + ",
	       f.incremental.c_str());
	job_options o;
	o.image = f.image;
	o.work_dir = dir;
	o.full_path = f.out;
	o.full_manifest = f.out + ".manifest";
	o.incremental_path = f.incremental;
	if (!f.incremental.empty())
		o.incremental_manifest = f.incremental + ".manifest";
	o.apply_in_place = false;
	o.check_bytes = !f.no_check;
	o.run_workload = f.workload;
	o.load.root = "/tavctl-workload";
	// At most 3 MiB of files per task: the workload must fit beside the user's files.
	o.load.files_per_task = 12;
	o.load.max_file_bytes = 128 << 10;
	o.remove_workload_files = true;
	f.load.apply(o);
	o.log = stdout;
	job_result r = run_job(o);
	print_summary(stdout, r);
	remove_tree(dir);
	if (r.exit_code() == 0) {
		printf("\nwritten: %s and %s", f.out.c_str(), o.full_manifest.c_str());
		if (!f.incremental.empty())
			printf(", %s and %s", f.incremental.c_str(), o.incremental_manifest.c_str());
		printf("\n");
	}
	return r.exit_code();
}

// ---------------------------------------------------------------- verify

struct verify_flags {
	std::string full, manifest, incremental, incremental_manifest, result;
};

int run_verify(const verify_flags &f)
{
	verify_request req;
	req.full = f.full;
	req.manifest = f.manifest;
	req.incremental = f.incremental;
	req.incremental_manifest = f.incremental_manifest;
	req.result = f.result;
	std::string tmpdir;
	if (!f.incremental.empty() && f.result.empty()) {
		tmpdir = make_temp_dir("", "tavctl-verify");
		if (tmpdir.empty())
			return exit_setup;
		req.result = tmpdir + "/restored.img";
	}
	printf("tavctl verify: %s%s%s\n", f.full.c_str(), f.incremental.empty() ? "" : " + ", f.incremental.c_str());
	verify_outcome o = verify_backup(req);
	if (!tmpdir.empty())
		remove_tree(tmpdir);
	if (!o.error.empty()) {
		fprintf(stderr, "tavctl verify: %s\n", o.error.c_str());
		return exit_setup;
	}
	if (!o.full_manifest)
		printf("  no manifest for %s: the filesystem check only\n", f.full.c_str());
	if (!f.incremental.empty() && !o.incremental_manifest)
		printf("  no manifest for %s: the filesystem check only\n", f.incremental.c_str());
	if (!f.result.empty())
		printf("  full + incremental written to %s\n", f.result.c_str());
	printf("\n");
	print_verdicts(stdout, o.verdicts);
	printf("\n%s\n", o.verified() ? "RESULT: every verification passed" : "RESULT: a verification FAILED");
	return o.verified() ? 0 : exit_verify_failed;
}

// ---------------------------------------------------------------- version

// Loads the driver, asks it for its version through the agent library and unloads it.
int run_version(bool show_log)
{
	testbed::machine machine;
	int rc = machine.boot({.control_node = true});
	if (rc) {
		fprintf(stderr, "tavctl: loading the driver failed (%d)\n", rc);
		return exit_setup;
	}
	int status = 0;
	{
		auto ctl = agent::control::open();
		auto vi = ctl ? ctl->version() : agent::result<version_info>(ctl.err());
		if (!vi) {
			fprintf(stderr, "tavctl: %s\n", vi.message().c_str());
			status = exit_setup;
		} else {
			printf("driver version: %llu.%llu.%llu build %llu\n", (unsigned long long)vi->major,
			       (unsigned long long)vi->minor, (unsigned long long)vi->maint, (unsigned long long)vi->build);
		}
	}
	if (machine.shutdown() != 0) {
		fprintf(stderr, "tavctl: unloading the driver failed\n");
		status = exit_setup;
	}
	if (show_log)
		printf("\nkernel log:\n%s", dmesg_text().c_str());
	return status;
}

// ---------------------------------------------------------------- the service (tavd)

struct service_flags {
	std::string socket;
	bool json = false;

	std::string path() const { return socket.empty() ? default_service_socket() : socket; }
	std::vector<CLI::Option *> add_to(CLI::App *c, bool with_json)
	{
		std::vector<CLI::Option *> opts;
		opts.push_back(c->add_option("--socket", socket, "The control socket of tavd (default: $TAVD_SOCKET, else "
								 "/run/tavd.sock)")
				       ->check(non_empty));
		if (with_json)
			opts.push_back(c->add_flag("--json", json, "Print the service's reply object as it came"));
		return opts;
	}
};

// The service's reply to request, or nullopt with the reason on stderr.
std::optional<nlohmann::json> ask_service(const service_flags &f, const nlohmann::json &request)
{
	service_reply r = call_service(f.path(), request);
	if (!r.reached) {
		fprintf(stderr, "tavctl: %s\n", r.error.c_str());
		return std::nullopt;
	}
	return std::move(r.reply);
}

bool reply_ok(const nlohmann::json &reply)
{
	auto it = reply.find("ok");
	return it != reply.end() && it->is_boolean() && it->get<bool>();
}

void print_json(const nlohmann::json &reply)
{
	printf("%s\n", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int run_status(const service_flags &f)
{
	auto reply = ask_service(f, {{"verb", "status"}});
	if (!reply)
		return exit_unreachable;
	if (f.json)
		print_json(*reply);
	if (!reply_ok(*reply)) {
		fprintf(stderr, "tavctl: status: %s\n", reply_error(*reply).c_str());
		return exit_failed;
	}
	if (!f.json)
		print_status(stdout, *reply);
	return 0;
}

// The service runs elsewhere, in a directory of its own: paths go to it absolute.
std::string absolute_path(const std::string &p)
{
	std::error_code ec;
	std::filesystem::path a = std::filesystem::absolute(p, ec);
	return ec ? p : a.lexically_normal().string();
}

int run_service_backup(const backup_flags &b, const service_flags &f)
{
	nlohmann::json request = {{"verb", "backup"}, {"device", b.device}, {"repo", absolute_path(b.repo)}};
	if (!b.raw_copy.empty())
		request["raw_copy"] = absolute_path(b.raw_copy);
	auto reply = ask_service(f, request);
	if (!reply)
		return exit_unreachable;
	if (f.json)
		print_json(*reply);
	if (!reply_ok(*reply)) {
		fprintf(stderr, "tavctl: the backup of %s failed: %s\n", b.device.c_str(), reply_error(*reply).c_str());
		return exit_failed;
	}
	if (!f.json)
		print_backup(stdout, *reply);
	return 0;
}

int run_shutdown(const service_flags &f, bool force)
{
	nlohmann::json request = {{"verb", "shutdown"}};
	if (force)
		request["force"] = true;
	auto reply = ask_service(f, request);
	if (!reply)
		return exit_unreachable;
	if (!reply_ok(*reply)) {
		fprintf(stderr, "tavctl: shutdown: %s\n", reply_error(*reply).c_str());
		return exit_failed;
	}
	printf("tavd is shutting down\n");
	return 0;
}

std::string names_of_given(const std::vector<CLI::Option *> &opts)
{
	std::string names;
	for (auto *o : opts)
		if (o->count())
			names += (names.empty() ? "" : " ") + o->get_name();
	return names;
}

// The two forms of backup share the subcommand: the service form when any of its options is given.
int run_backup_command(const backup_flags &b, const service_flags &f, const std::vector<CLI::Option *> &service_opts,
		       const std::vector<CLI::Option *> &in_run_opts)
{
	const std::string service_given = names_of_given(service_opts);
	const std::string in_run_given = names_of_given(in_run_opts);
	if (!service_given.empty() && !in_run_given.empty())
		return usage_error("backup", "the service form (" + service_given + ") and the in-run form (" +
						     in_run_given + ") do not mix");
	if (!service_given.empty()) {
		if (b.device.empty())
			return usage_error("backup", "--device is required in the service form");
		if (b.repo.empty())
			return usage_error("backup", "--repo is required in the service form");
		return run_service_backup(b, f);
	}
	if (b.image.empty())
		return usage_error("backup", "--device and --repo (a backup by the service) or --image and --out (in this "
					     "run) are required");
	if (b.out.empty())
		return usage_error("backup", "--out is required with --image");
	return run_backup(b);
}

// ---------------------------------------------------------------- repositories

struct repo_flags {
	std::string repo, out;
	uint32_t point = 0;
	CLI::Option *point_opt = nullptr;
	bool force = false;
	bool json = false;
};

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"tavctl - live full and incremental backups of ext4 filesystems with the tav snapshot driver,\n"
		     "in a simulated machine (demo, backup --image, verify, version), and the client of tavd, the\n"
		     "machine as a long-lived service whose disks the host mounts (status, backup --device,\n"
		     "shutdown), with the restore and listing of a backup repository's points (restore, points).\n"
		     "Exit codes: 0 verified or done, 1 a verification, a backup or a restore failed, 2 setup or\n"
		     "driver error or the service cannot be reached, 64 usage error."};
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
	cdemo->add_option("--dir", demo.dir, "Parent of the temporary directory (default: $TMPDIR or /tmp)")
		->check(CLI::ExistingDirectory);

	backup_flags backup;
	service_flags backup_service;
	auto *cbackup = app.add_subcommand(
		"backup",
		"Two forms. With --device and --repo: a backup by the service tavd of one of its devices into the "
		"repository DIR, full the first time and then incremental from the changes the service tracked since "
		"the last backup; incrementals across runs need the service. With --image and --out: a full backup "
		"of a snapshot of the ext4 filesystem in IMAGE (mounted read-write in a machine of this run), and with "
		"--incremental an incremental of a second snapshot within the same run; verified as the demo is, "
		"with manifests (<file>.manifest) for a later `tavctl verify`. The two forms' options do not mix");
	std::vector<CLI::Option *> service_opts;
	service_opts.push_back(
		cbackup->add_option("--device", backup.device, "Service form: the device of tavd to back up (sda1)")
			->check(non_empty));
	service_opts.push_back(cbackup->add_option("--repo", backup.repo,
						   "Service form: the repository directory (made when missing)")
				       ->check(non_empty));
	service_opts.push_back(cbackup->add_option("--raw-copy", backup.raw_copy,
						   "Service form: also write a plain copy of the snapshot to this file")
				       ->check(non_empty));
	for (auto *o : backup_service.add_to(cbackup, true))
		service_opts.push_back(o);
	cbackup->add_option("--image", backup.image, "In-run form: the ext4 image (no journal to replay)")
		->check(CLI::ExistingFile);
	cbackup->add_option("--out", backup.out, "In-run form: the full backup to write")->check(non_empty);
	cbackup->add_option("--incremental", backup.incremental,
			    "In-run form: also take snapshot 2 within this run and write the incremental from snapshot "
			    "1 to it");
	cbackup->add_flag("--workload", backup.workload,
			  "Run the workload during the backup: it changes files under /tavctl-workload in the image "
			  "and removes them at the end (the empty directory stays)");
	cbackup->add_flag("--no-check", backup.no_check,
			  "No full copy of snapshot 2 for the byte comparison (and no image hash in its manifest)");
	cbackup->add_option("--dir", backup.dir, "Parent of the temporary directory (default: $TMPDIR or /tmp)")
		->check(CLI::ExistingDirectory);
	backup.load.add_to(cbackup);
	std::vector<CLI::Option *> in_run_opts;
	for (auto *o : cbackup->get_options())
		if (o != cbackup->get_help_ptr() &&
		    std::find(service_opts.begin(), service_opts.end(), o) == service_opts.end())
			in_run_opts.push_back(o);

	verify_flags verify;
	auto *cverify = app.add_subcommand(
		"verify", "Verify backups written by `tavctl backup`: e2fsck -fn, the files' digests and the image "
			  "hashes of the manifests; with --incremental, of the full backup with the incremental applied");
	cverify->add_option("--full", verify.full, "The full backup")->required()->check(CLI::ExistingFile);
	cverify->add_option("--manifest", verify.manifest, "Its manifest (default: <full>.manifest when it exists)")
		->check(CLI::ExistingFile);
	cverify->add_option("--incremental", verify.incremental, "An incremental to apply onto (a copy of) the full backup")
		->check(CLI::ExistingFile);
	cverify->add_option("--incremental-manifest", verify.incremental_manifest,
			    "Its manifest (default: <incremental>.manifest when it exists)")
		->check(CLI::ExistingFile);
	cverify->add_option("--result", verify.result,
			    "Where to write full + incremental (default: a temporary file, removed)");

	service_flags status;
	auto *cstatus = app.add_subcommand(
		"status", "The state of the service tavd: its disks and partitions with their host mounts, the "
			  "sessions, the change tracking of each device since its last backup, memory");
	status.add_to(cstatus, true);

	service_flags shutdown;
	auto *cshutdown = app.add_subcommand(
		"shutdown", "Ask the service tavd to stop its sessions, unload the driver and exit");
	shutdown.add_to(cshutdown, false);
	bool shutdown_force = false;
	cshutdown->add_flag("--force", shutdown_force,
			    "Stop even while the host still has files of the service attached (their later I/O fails)");

	repo_flags restore;
	auto *crestore = app.add_subcommand(
		"restore", "Rebuild the image of a point of a backup repository (its full base and the chain of "
			   "incrementals up to it, every checksum checked) into a file");
	crestore->add_option("--repo", restore.repo, "The repository directory")->required()->check(non_empty);
	restore.point_opt = crestore->add_option("--point", restore.point, "The point to restore (default: the newest)")
				    ->check(CLI::Range(1u, UINT32_MAX));
	crestore->add_option("--out", restore.out, "The image file to write")->required()->check(non_empty);
	crestore->add_flag("--force", restore.force, "Replace --out when it exists");
	crestore->add_flag("--json", restore.json, "Print what was done as a JSON object");

	repo_flags points;
	auto *cpoints = app.add_subcommand("points", "List the points of a backup repository");
	cpoints->add_option("--repo", points.repo, "The repository directory")->required()->check(non_empty);
	cpoints->add_flag("--json", points.json, "Print the points as a JSON array");

	bool show_log = false;
	auto *cversion = app.add_subcommand("version", "Load the driver and print the version it answers");
	cversion->add_flag("--log", show_log, "Also print the kernel log");

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		int rc = app.exit(e);
		return rc == 0 ? 0 : exit_usage;
	}
	if (*cdemo)
		return run_demo(demo);
	if (*cbackup)
		return run_backup_command(backup, backup_service, service_opts, in_run_opts);
	if (*cstatus)
		return run_status(status);
	if (*cshutdown)
		return run_shutdown(shutdown, shutdown_force);
	if (*crestore)
		return run_restore(restore.repo,
				   restore.point_opt->count() ? std::optional<uint32_t>(restore.point) : std::nullopt,
				   restore.out, restore.force, restore.json, stdout);
	if (*cpoints)
		return run_points(points.repo, points.json, stdout);
	if (*cverify)
		return run_verify(verify);
	if (*cversion)
		return run_version(show_log);
	return exit_usage;
}
