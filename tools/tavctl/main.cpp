// tavctl: live full and incremental backups of ext4 filesystems with the tav driver, in the
// simulated machine, and their verification.
//
// Exit codes: 0 everything verified, 1 a verification failed, 2 a setup or driver error,
// 64 a usage error.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/tavctl/job.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/verify.h"

#include "agent/control.h"
#include "driver/tavdriver.h"
#include "kernel/printk.h"
#include "testbed/machine.h"

namespace {

using namespace tavctl;

constexpr int exit_verify_failed = 1;
constexpr int exit_setup = 2;
constexpr int exit_usage = 64;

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

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"tavctl - live full and incremental backups of ext4 filesystems with the tav snapshot driver,\n"
		     "in a simulated machine. Exit codes: 0 verified, 1 a verification failed, 2 setup or driver\n"
		     "error, 64 usage error."};
	app.require_subcommand(1);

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
	auto *cbackup = app.add_subcommand(
		"backup",
		"A full backup of a snapshot of the ext4 filesystem in IMAGE (mounted read-write in the machine), and "
		"with --incremental an incremental of a second snapshot; verified as the demo is, with manifests "
		"(<file>.manifest) for a later `tavctl verify`");
	cbackup->add_option("--image", backup.image, "The ext4 image (no journal to replay)")
		->required()
		->check(CLI::ExistingFile);
	cbackup->add_option("--out", backup.out, "The full backup to write")->required();
	cbackup->add_option("--incremental", backup.incremental,
			    "Also take snapshot 2 and write the incremental from snapshot 1 to it");
	cbackup->add_flag("--workload", backup.workload,
			  "Run the workload during the backup: it changes files under /tavctl-workload in the image "
			  "and removes them at the end (the empty directory stays)");
	cbackup->add_flag("--no-check", backup.no_check,
			  "No full copy of snapshot 2 for the byte comparison (and no image hash in its manifest)");
	cbackup->add_option("--dir", backup.dir, "Parent of the temporary directory (default: $TMPDIR or /tmp)")
		->check(CLI::ExistingDirectory);
	backup.load.add_to(cbackup);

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
		return run_backup(backup);
	if (*cverify)
		return run_verify(verify);
	if (*cversion)
		return run_version(show_log);
	return exit_usage;
}
