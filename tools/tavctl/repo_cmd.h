// tavctl's commands on a backup repository: restore a point to an image file, list the points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tavctl {

// Restores point (the newest point of the repository when not given) to the image file out,
// checking the whole chain on the way. out must be a new name or, with force, a regular file that
// no service or backup holds (the repository library refuses the rest and says why). Prints one
// line of what it did to out_stream, or a JSON object with json; with progress, a bar on stderr
// when it is a terminal. A stop request (stop_signal) removes the temporary file beside out and
// leaves out as it was. 0 when the image was written, 1 when the repository failed its checks (a
// checksum, an identity, a damaged or missing record), 128 + the signal when stopped, 2 for any
// other error. Errors go to stderr as "tavctl: ..."; with json every failure also prints one
// {"ok": false, "error": ...} object to out_stream.
int run_restore(const std::string &repo_dir, std::optional<uint32_t> point, const std::string &out, bool force,
		bool json, bool progress, FILE *out_stream);

// Lists the points of the repository as a table, or a JSON array with json. 0, 1 when the index is
// damaged, 2 for any other error; with json a failure also prints one {"ok": false, "error": ...}
// object to out.
int run_points(const std::string &repo_dir, bool json, FILE *out);

} // namespace tavctl
