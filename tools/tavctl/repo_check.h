// tavctl's verification of a backup repository: every point of a chain checked through the
// repository library (checksums, parent identities, sizes), and each point that holds an ext4
// filesystem restored to a temporary image and checked with e2fsck -fn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavctl/verify.h"

namespace tavctl {

struct repo_check_outcome {
	// 0 every verification passed, 1 one failed (the index among them), 2 the repository could
	// not be read or a temporary image could not be written. Meaningless when interrupted.
	int code = 2;
	bool interrupted = false; // a stop request ended the checks between two steps
	std::string error;        // for code 2, or when the index failed to parse
	std::vector<uint32_t> points; // the points checked, in order
	std::vector<verdict> verdicts;
};

// Checks the points of the chain of point (from its full base up to it), or every point of the
// repository when not given. Temporary images go to a fresh directory under $TMPDIR that is
// removed before returning, also on a stop request (stop_requested, polled between the steps).
// progress: a bar on stderr when it is a terminal.
// An XFS superblock at the start of the image (its magic "XFSB").
bool is_xfs_image(const std::string &image);

repo_check_outcome check_repository(const std::string &dir, std::optional<uint32_t> point,
				    const std::function<bool()> &stop_requested, bool progress);

} // namespace tavctl
