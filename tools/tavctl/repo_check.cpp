/*
 * Opens a backup repository, picks the points to look at, and takes each through two stages:
 * verifying its chain, then restoring it to a temporary image that is handed to the checker its
 * superblock calls for. Results gather as verdicts, and the exit code is worked out from them only
 * after the last point. Damage becomes a failed verdict and the loop goes on, while a failure of
 * any other kind ends the run at once.
 */
#include "tools/tavctl/repo_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/repo/repository.h"
#include "tools/tavctl/report.h"
#include "tools/tavctl/safety.h"

namespace tavctl {

namespace {

// A fresh directory under $TMPDIR, removed with what it holds when the object goes.
struct scratch_dir {
	std::string path;
	int make(std::string *err)
	{
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tavctl-verify.XXXXXX";
		if (!mkdtemp(tmpl.data())) {
			// Saved first, because building the message below may change errno.
			const int e = errno;
			*err = "mkdtemp " + tmpl + ": " + strerror(e);
			return -e;
		}
		// Set only once the directory exists, so after a failed make the destructor has nothing to
		// remove.
		path = tmpl;
		return 0;
	}
	~scratch_dir()
	{
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

} // namespace

bool is_xfs_image(const std::string &image)
{
	const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char magic[4] = {};
	const bool yes = pread(fd, magic, sizeof(magic), 0) == (ssize_t)sizeof(magic) && memcmp(magic, "XFSB", 4) == 0;
	close(fd);
	return yes;
}

repo_check_outcome check_repository(const std::string &dir, std::optional<uint32_t> point,
				    const std::function<bool()> &stop_requested, bool progress)
{
	// The outcome starts with code 2, so each early return below that sets only an error already
	// reports one.
	repo_check_outcome o;
	auto stopped = [&]() {
		if (stop_requested && stop_requested())
			o.interrupted = true;
		// Once set, interrupted stays set, even if a later poll were to answer false.
		return o.interrupted;
	};
	std::string err;
	int rc = 0;
	std::unique_ptr<repo::repository> r = repo::repository::open(dir, false, &err, &rc);
	if (!r) {
		// An index that does not hold what it must is damage; anything else keeps us from
		// reading the repository at all.
		o.error = err;
		o.code = rc == -EBADMSG ? 1 : 2;
		if (rc == -EBADMSG)
			o.verdicts.push_back({"the index of " + dir + " parses and is consistent", false, err, {}});
		return o;
	}
	if (point) {
		o.points = r->chain(*point);
		if (o.points.empty()) {
			o.error = "repository " + dir + " has no point " + std::to_string(*point);
			return o;
		}
	} else {
		for (const repo::point &p : r->points())
			o.points.push_back(p.number);
	}
	scratch_dir scratch;
	if (scratch.make(&o.error))
		return o;
	progress_bar bar("verification", progress);
	// Each point counts twice, once for verifying and once for restoring and checking: 3 points
	// make 6 steps.
	const uint64_t steps = o.points.size() * 2;
	uint64_t step = 0;
	bar.steps(0, steps);
	for (uint32_t n : o.points) {
		if (stopped())
			return o;
		const repo::point &p = *r->find(n);
		const std::string name = "point " + std::to_string(n) + " (" + p.kind + " of " + p.info.device + ")";
		verdict v;
		v.name = name + ": checksums and identities of its chain";
		rc = r->verify(n, &err);
		v.pass = rc == 0;
		v.detail = rc == 0 ? "chain " : err;
		if (rc == 0)
			for (uint32_t c : r->chain(n))
				v.detail += (c == r->chain(n).front() ? "" : "+") + std::to_string(c);
		o.verdicts.push_back(v);
		bar.steps(++step, steps);
		if (rc && rc != -EBADMSG) {
			o.error = err;
			return o;
		}
		// A point whose chain is damaged is not restored. Its second step is still counted, so
		// that the bar reaches its total. After a stop request the next turn of the loop returns.
		if (rc || stopped()) {
			bar.steps(++step, steps);
			continue;
		}
		const std::string image = scratch.path + "/point" + std::to_string(n) + ".img";
		rc = r->restore(n, image, false, &err);
		if (rc) {
			// verify passed a moment ago: a failure now is of the temporary copy.
			o.error = "restoring point " + std::to_string(n) + " to a temporary copy: " + err;
			return o;
		}
		uint64_t fs_bytes = 0;
		std::string why;
		if (ext4_superblock_bytes(image, &fs_bytes, &why) == 0) {
			if (fs_bytes > p.info.device_bytes)
				o.verdicts.push_back({name + ": its filesystem fits the device", false,
						      "the superblock says " + std::to_string(fs_bytes) +
							      " bytes, the point holds " +
							      std::to_string(p.info.device_bytes),
						      {}});
			o.verdicts.push_back(check_fsck(image, name + ": passes e2fsck -fn"));
		} else if (is_xfs_image(image)) {
			o.verdicts.push_back(check_xfs_repair(image, name + ": passes xfs_repair -n"));
		} else {
			o.verdicts.push_back(
				{name + ": filesystem check", true, "no ext4 or XFS filesystem: not checked", {}, false});
		}
		// Removed at once, so that no more than one restored image takes up disk space at a time.
		// On the early returns above, scratch removes it.
		unlink(image.c_str());
		bar.steps(++step, steps);
	}
	bar.finish();
	// Reached when the loop ran to its end: 0 unless a verdict failed. The "not checked" verdict
	// counts as passed.
	o.code = 0;
	for (auto &v : o.verdicts)
		if (!v.pass)
			o.code = 1;
	return o;
}

} // namespace tavctl
