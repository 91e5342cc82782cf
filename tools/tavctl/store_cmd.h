// tavctl's commands on a chunk store (backup/repository.h), reached through --repo: a directory or
// s3://BUCKET/PREFIX (credentials, endpoint and region from the AWS_* environment unless the
// options set them). An old-format directory (docs/repository.md) is listed, verified and
// restored through the old library, read only; forget and prune refuse it.
//
// A point is named by its id (as `points --json` gives it) or by a unique beginning of at least
// 6 hex digits of the id's random part, the short id `points` shows. Neither changes when other
// points are forgotten. Old-format points are named by their number, which never changes either
// (that format forgets nothing).
//
// Exit codes: 0 done, 1 damage found (a chunk or an index, or a restore or verification that
// failed on it), 2 setup (no repository, a wrong or missing key, a store that cannot be reached,
// a refused output), 64 usage, 128 + the signal when stopped. With json, one object on out:
// the result, or {"ok": false, "error": ...} on a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "backup/locator.h"

namespace tavctl {

struct store_flags {
	std::string repo, key;
	std::string endpoint, region; // empty: from the environment
	bool json = false;
};

// The locator's options from the flags (no creation).
backup::locate_options locate_options_of(const store_flags &f);

int run_key_create(const std::string &path, bool json, FILE *out);

int run_store_points(const store_flags &f, FILE *out);

struct restore_flags {
	std::string point; // empty: the newest point
	std::string out;
	// A group instead: every point of it, each to out_dir/DEVICE.img (the same output rules).
	std::string group, out_dir;
	bool force = false;
	bool progress = true;
};
int run_store_restore(const store_flags &f, const restore_flags &r, FILE *out);

// quick: every chunk each index names exists; full: every chunk fetched, opened and hashed to its
// name, then each intact point restored to a temporary file and checked with e2fsck -fn (ext4) or
// xfs_repair -n -f (XFS).
int run_store_verify(const store_flags &f, const std::string &point, bool quick, FILE *out);

struct forget_flags {
	std::string device;
	unsigned keep_last = 0, keep_daily = 0, keep_weekly = 0, keep_monthly = 0;
	bool dry_run = false;
};
int run_store_forget(const store_flags &f, const forget_flags &g, FILE *out);

int run_store_prune(const store_flags &f, FILE *out);

// The short id of a point: the first 8 hex digits of its id's random part.
std::string short_id(const std::string &id);

} // namespace tavctl
