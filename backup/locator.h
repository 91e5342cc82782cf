// Opening a repository from the text a user gives (--repo): a directory of the local filesystem,
// or "s3://BUCKET[/PREFIX]" (credentials, endpoint and region from s3 below, empty fields from the
// AWS_* environment). The one place tavd and tavctl turn that text into a repository, so both
// accept the same locations and refuse the same things with the same words.
//
// A directory written by the old repository format (a full image and its incrementals, with an
// index.json; docs/repository.md) is recognised and not opened: the result says so, and the
// caller opens it read-only with the old library or refuses (old_format_refusal).
//
// The key file is read here and kept in the result for the repository's life; neither the key
// nor the file's bytes ever appear in a message.
#pragma once

#include <memory>
#include <string>

#include "backup/crypto.h"
#include "backup/repository.h"
#include "backup/result.h"
#include "backup/s3/s3_store.h"
#include "backup/store.h"

namespace backup {

struct locate_options {
	std::string key_file; // empty: no key (an encrypted repository then fails to open)
	// Make a new chunk store when the location holds no repository (its directory or bucket
	// too); encrypted exactly when key_file is given. A repository that is there is opened.
	bool create = false;
	uint32_t chunk_bytes = 4u << 20; // of a new repository
	bool sync = true;                // local directories: fsync objects (off only for scratch tests)
	s3_store_options s3;             // s3:// locations; create above sets s3.create
	repo_options repo;               // master is set from key_file
};

// An open repository, or the finding that the location is an old-format directory.
struct located {
	std::string where;       // the location as given, for messages
	bool s3 = false;         // an s3:// location
	bool old_format = false; // a directory of the old format: repo is null
	bool created = false;    // the repository was made by this call
	std::unique_ptr<key> master; // outlives repo, which points at it
	std::unique_ptr<repository> repo;
};

// Opens the repository at where. Errors (their kinds as in result.h):
//   invalid  "" or a scheme other than s3://, a malformed s3:// location, a key given for a
//            repository that is not encrypted or for an old-format directory, an encrypted
//            repository without its key, a wrong key
//   system   the directory or the store cannot be reached; ENOENT: no repository there (and
//            create not set), or the key file does not exist
//   data     the key file or the repository's config is damaged
result<located> open_repository(const std::string &where, const locate_options &o);

// Whether dir is a directory of the old format (it holds index.json).
bool is_old_format_dir(const std::string &dir);

// The refusal of a write (what: "backup", "forget", "prune") into an old-format directory, which
// is read only, naming the README section that says how to move one into a chunk store.
error old_format_refusal(const std::string &where, const std::string &what = "backup");

} // namespace backup
