// tavd: the simulated machine with the driver as a long-lived service whose disks the host's own
// kernel mounts (see tools/tavd/service.h and the README).
//
// Exit codes: 0 stopped cleanly (nothing leaked), 1 stopped with a problem (a leak, a session
// that would not stop, host mounts or loop devices of its files it had to take away), 2 could not
// start, 64 a usage error.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver/tavdriver.h"
#include "tools/tavd/control_socket.h"
#include "tools/tavd/hostmount.h"
#include "tools/tavd/service.h"

namespace {

constexpr int exit_problem = 1;
constexpr int exit_setup = 2;
constexpr int exit_usage = 64;

// Turns a text such as "vda:1:2048:4096" into disk "vda", partition 1, start sector 2048 and 4096
// sectors. The fields of *p are filled before the range test at the end, so a caller may use them
// only when the result is true: "vda:16:0:8" is stored in full and still gives false.
bool parse_partition(const std::string &s, tavd::partition_spec *p)
{
	// NAME:PARTNO:START:SECTORS
	char name[64];
	// The scan width of 63 leaves room for the ending zero byte in name. The name needs at least
	// one character, and one longer than 63 fails, because the scan then finds another letter
	// where it wants the colon.
	int partno = 0;
	unsigned long long start = 0, sectors = 0;
	if (sscanf(s.c_str(), "%63[^:]:%d:%llu:%llu", name, &partno, &start, &sectors) != 4)
		return false;
	p->disk = name;
	p->partno = partno;
	p->start = start;
	p->sectors = sectors;
	return partno >= 1 && partno <= 15 && sectors > 0;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"tavd: the machine with the tav driver as a service; its block devices as files the host can mount"};
	std::vector<std::string> disk_args, part_args, ro_args;
	std::string fuse_dir, socket_path, state_dir;
	bool cleanup = false;
	const char *env_socket = getenv("TAVD_SOCKET");
	socket_path = env_socket && *env_socket ? env_socket : "/run/tavd.sock";
	app.add_option("--disk", disk_args, "A disk NAME=PATH over a host image file (repeatable)");
	app.add_option("--partition", part_args, "A partition DISK:PARTNO:START_SECTOR:SECTORS (repeatable)");
	app.add_option("--read-only", ro_args, "A disk served read-only (repeatable)");
	app.add_option("--fuse", fuse_dir, "The directory where the devices are served as files")->required();
	app.add_option("--socket", socket_path, "The control socket ($TAVD_SOCKET, default /run/tavd.sock)")
		->capture_default_str();
	app.add_option("--state-dir", state_dir,
		       "An existing directory for the sessions' backing files, the record of host loop devices on "
		       "the served files, and the change records a clean stop keeps so that the next start's backups "
		       "stay incremental (default: a fresh temporary directory, and nothing kept)");
	app.add_flag("--cleanup", cleanup,
		     "Remove what a tavd that died left: host mounts and loop devices of files under --fuse (also "
		     "those its record in --state-dir, or in its own temporary state directory, lists), and the FUSE "
		     "mount");
	app.set_version_flag("--version", std::string("tavd ") + TAV_VERSION_STRING,
			     "Print the version of tavd (that of the driver it carries) and exit");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		int rc = app.exit(e);
		return rc == 0 ? 0 : exit_usage;
	}
	if (fuse_dir.empty()) {
		fprintf(stderr, "tavd: --fuse needs a directory\n");
		return exit_usage;
	}
	if (cleanup) {
		std::string report;
		int e = tavd::cleanup_fuse_dir(fuse_dir, state_dir, &report);
		fputs(report.empty() ? "tavd: nothing to clean up\n" : report.c_str(), stdout);
		return e ? exit_problem : 0;
	}

	tavd::service_options opt;
	for (auto &a : disk_args) {
		size_t eq = a.find('=');
		if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) {
			fprintf(stderr, "tavd: --disk %s: NAME=PATH expected\n", a.c_str());
			return exit_usage;
		}
		tavd::disk_spec d;
		d.name = a.substr(0, eq);
		d.path = a.substr(eq + 1);
		for (auto &r : ro_args)
			if (r == d.name)
				d.read_only = true;
		opt.disks.push_back(d);
	}
	if (opt.disks.empty()) {
		fprintf(stderr, "tavd: at least one --disk is needed\n");
		return exit_usage;
	}
	for (auto &a : part_args) {
		tavd::partition_spec p;
		if (!parse_partition(a, &p)) {
			fprintf(stderr, "tavd: --partition %s: DISK:PARTNO:START_SECTOR:SECTORS expected (PARTNO 1..15)\n",
				a.c_str());
			return exit_usage;
		}
		opt.partitions.push_back(p);
	}
	opt.fuse_dir = fuse_dir;
	opt.state_dir = state_dir;
	opt.log = stderr;

	// Signals are taken by one thread with sigwait; every thread started from here on, the
	// machine's included, inherits the mask.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);

	std::string err;
	auto sv = tavd::service::start(opt, &err);
	if (!sv) {
		fprintf(stderr, "tavd: %s\n", err.c_str());
		return exit_setup;
	}
	tavd::service *svp = sv.get();
	tavd::context_handler handler = [svp](const nlohmann::json &req, tavd::request_context &ctx) {
		tavd::request_hooks hooks;
		hooks.cancelled = [&ctx] { return ctx.cancelled(); };
		// Only for a client that asked: another reads one reply line per request.
		if (req.contains("progress") && req["progress"] == true)
			hooks.progress = [&ctx](uint64_t done, uint64_t total) {
				ctx.send_note({{"progress", {{"done", done}, {"total", total}}}});
			};
		return svp->handle(req, hooks);
	};
	auto server = tavd::control_server::start(socket_path, handler, &err);
	if (!server) {
		fprintf(stderr, "tavd: control socket %s: %s\n", socket_path.c_str(), err.c_str());
		std::string report;
		sv->shutdown(&report);
		return exit_setup;
	}
	std::thread signals([svp, set] {
		int sig = 0;
		sigwait(&set, &sig);
		svp->request_shutdown();
	});
	printf("tavd: ready\n");
	fflush(stdout);
	sv->wait_for_shutdown();
	fprintf(stderr, "tavd: shutting down\n");
	server->stop();
	std::string report;
	int rc = sv->shutdown(&report);
	fputs(report.c_str(), stderr);
	// The signal thread still waits when the shutdown came over the socket.
	pthread_kill(signals.native_handle(), SIGTERM);
	signals.join();
	return rc ? exit_problem : 0;
}
