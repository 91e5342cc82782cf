/*
 * Runs the two repository commands, restoring a point to an image and listing the points, and
 * turns their outcome into text or JSON and an exit code. Both open the repository first and send
 * errors through one helper, which writes to stderr, adds a JSON object when asked and maps the
 * error to the code. Restoring also connects the library's progress and stop callbacks to the bar
 * and to the recorded signal.
 */
#include "tools/tavctl/repo_cmd.h"

#include <time.h>

#include <cerrno>
#include <cinttypes>

#include <nlohmann/json.hpp>

#include "tools/repo/repository.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/safety.h"

namespace tavctl {

namespace {

// Damage found in the repository is a failed verification; everything else is an error.
int exit_code(int rc)
{
	return rc == -EBADMSG ? 1 : 2;
}

// The line on stderr, and with json the failure object on out.
int fail(int rc, const std::string &what, bool json, FILE *out)
{
	fprintf(stderr, "tavctl: %s\n", what.c_str());
	if (json)
		print_json_failure(what, out);
	return exit_code(rc);
}

// "2024-05-01 12:34:56 UTC"
std::string utc_time(uint64_t ns)
{
	// Whole seconds: the fraction is dropped, not rounded, so 1999999999 ns is shown as second 1.
	time_t t = (time_t)(ns / 1000000000u);
	struct tm tm;
	char b[40];
	// Either call can fail, gmtime_r on a year out of range and strftime on text that does not
	// fit; the cell then shows "-".
	if (!gmtime_r(&t, &tm) || !strftime(b, sizeof(b), "%Y-%m-%d %H:%M:%S UTC", &tm))
		return "-";
	return b;
}

nlohmann::json point_json(const repo::point &p)
{
	return {{"number", p.number},
		{"kind", p.kind},
		{"parent", p.parent},
		{"parent_identity", p.parent_identity},
		{"file", p.file},
		{"identity", p.identity},
		{"device", p.info.device},
		{"device_bytes", p.info.device_bytes},
		{"block_size", p.info.block_size},
		{"time_ns", p.info.time_ns},
		{"tracking", p.info.tracking},
		{"reason", p.info.reason},
		{"bytes_read", p.bytes_read},
		{"bytes_stored", p.bytes_stored}};
}

std::string dump(const nlohmann::json &j)
{
	// An indent of -1 keeps the output on one line. The replace handler matters for paths and
	// device names, which may hold bytes that are not UTF-8: the default handler would throw on
	// them.
	return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

int run_restore(const std::string &repo_dir, std::optional<uint32_t> point, const std::string &out, bool force,
		bool json, bool progress, FILE *out_stream)
{
	std::string err;
	int rc = 0;
	auto r = repo::repository::open(repo_dir, false, &err, &rc);
	if (!r)
		return fail(rc, err, json, out_stream);
	// p points into what r holds, so r has to stay open until the last use of p below.
	const repo::point *p = point ? r->find(*point) : r->newest();
	if (!p)
		return fail(-ENOENT,
			    point ? "repository " + repo_dir + " has no point " + std::to_string(*point)
				  : "repository " + repo_dir + " has no points",
			    json, out_stream);
	progress_bar bar("restore", progress);
	repo::restore_options opt;
	opt.force = force;
	// Holds bar by reference, which works because bar is declared before opt and outlives the
	// restore call.
	opt.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
	opt.stop = [] { return stop_signal() != 0; };
	rc = r->restore(p->number, out, opt, &err);
	// The bar is cleared before anything else is printed, so that messages do not land on its
	// line.
	bar.finish();
	// Both conditions are needed: an -EINTR with no recorded signal has no signal number to build
	// an exit code from, and is reported below as an ordinary error.
	if (rc == -EINTR && stop_signal()) {
		const std::string kept = out + " is left as it was (the temporary file is removed)";
		if (json)
			print_json_failure("interrupted: " + kept, out_stream);
		return interrupted_exit(stop_signal(), kept);
	}
	if (rc)
		return fail(rc, err + (rc == -EEXIST && !force ? " (give --force to replace it)" : ""), json, out_stream);
	// The points the image was put together from, printed joined by plus signs, such as "1+2+3".
	const std::vector<uint32_t> chain = r->chain(p->number);
	if (json) {
		nlohmann::json j = {{"ok", true}, {"point", point_json(*p)}, {"chain", chain}, {"out", out},
				    {"bytes", p->info.device_bytes}};
		fprintf(out_stream, "%s\n", dump(j).c_str());
	} else {
		std::string via;
		for (uint32_t n : chain)
			via += (via.empty() ? "" : "+") + std::to_string(n);
		fprintf(out_stream, "restored point %" PRIu32 " (%s of %s, %s, from %s) to %s\n", p->number,
			p->kind.c_str(), p->info.device.c_str(), human_bytes(p->info.device_bytes).c_str(),
			via.c_str(), out.c_str());
	}
	return 0;
}

int run_points(const std::string &repo_dir, bool json, FILE *out)
{
	std::string err;
	int rc = 0;
	auto r = repo::repository::open(repo_dir, false, &err, &rc);
	if (!r)
		return fail(rc, err, json, out);
	if (json) {
		// Made explicitly as an array, so that a repository without points prints [] and not null.
		nlohmann::json arr = nlohmann::json::array();
		for (const repo::point &p : r->points())
			arr.push_back(point_json(p));
		fprintf(out, "%s\n", dump(arr).c_str());
		return 0;
	}
	if (r->points().empty()) {
		fprintf(out, "repository %s has no points\n", repo_dir.c_str());
		return 0;
	}
	table t;
	t.header = {"point", "kind", "parent", "device", "size", "time", "tracking", "stored", "reason"};
	// A parent of 0 means none and prints as "-". The tracking column tests the tracking flag
	// first; without it, a point with a parent reads "broken" and one without reads "no history".
	for (const repo::point &p : r->points())
		t.add({std::to_string(p.number), p.kind, p.parent ? std::to_string(p.parent) : "-", p.info.device,
		       human_bytes(p.info.device_bytes), utc_time(p.info.time_ns), p.info.tracking ? "intact" : p.parent ? "broken" : "no history",
		       human_bytes(p.bytes_stored), p.info.reason});
	t.print(out, "");
	return 0;
}

} // namespace tavctl
