// tavctl's commands on a backup repository: restore a point to an image file, list the points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tavctl {

// Restores point (the newest point of the repository when not given) to the image file out,
// checking the whole chain on the way; an existing out is replaced only with force. Prints one
// line of what it did to out_stream, or a JSON object with json. 0 when the image was written,
// 1 when the repository failed its checks (a checksum, an identity, a damaged or missing
// record), 2 for any other error. Errors go to stderr as "tavctl: ...".
int run_restore(const std::string &repo_dir, std::optional<uint32_t> point, const std::string &out, bool force,
		bool json, FILE *out_stream);

// Lists the points of the repository as a table, or a JSON array with json. 0, 1 when the index is
// damaged, 2 for any other error.
int run_points(const std::string &repo_dir, bool json, FILE *out);

} // namespace tavctl
