// parse_index on any bytes: it returns 0 or -EBADMSG with a reason, and what it accepts holds the
// rules the readers rely on (names that stay in the directory, parents that are earlier points of
// the same device and size) and re-encodes to a text that parses back to the same points.
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/check.h"
#include "tools/repo/format.h"

namespace {

// The round trip in the fuzz target relies on this list: a field of point or its info that is left
// out here can change there without this comparison seeing it.
bool same(const repo::point &a, const repo::point &b)
{
	return a.number == b.number && a.kind == b.kind && a.parent == b.parent &&
	       a.parent_identity == b.parent_identity && a.file == b.file && a.sums == b.sums &&
	       a.identity == b.identity && a.info.device == b.info.device &&
	       a.info.device_bytes == b.info.device_bytes && a.info.block_size == b.info.block_size &&
	       a.info.time_ns == b.info.time_ns && a.info.tracking == b.info.tracking && a.info.reason == b.info.reason &&
	       a.bytes_read == b.bytes_read && a.bytes_stored == b.bytes_stored;
}

// The span borrows the string's bytes, so the string must outlive it and stay unchanged while it
// is in use.
std::span<const uint8_t> as_bytes(const std::string &s) { return {(const uint8_t *)s.data(), s.size()}; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<repo::point> pts;
	std::string err;
	const int rc = repo::parse_index(std::span<const uint8_t>(data, size), &pts, &err);
	FUZZ_CHECK(rc == 0 || rc == -EBADMSG, "rc %d", rc);
	if (rc) {
		FUZZ_CHECK(!err.empty(), "a refusal without a reason");
		return 0;
	}

	// Holds pointers into pts, which stay valid because pts is not resized after parsing.
	std::unordered_map<uint32_t, const repo::point *> by_number;
	for (size_t i = 0; i < pts.size(); i++) {
		const repo::point &p = pts[i];
		std::string why;
		FUZZ_CHECK(repo::check_point_info(p.info, &why) == 0, "point %u: %s", p.number, why.c_str());
		// Strictly ascending numbers also rule out duplicates: 3 followed by 3 fails. The i == 0
		// test keeps the first point from reading pts[-1].
		FUZZ_CHECK(p.number > 0 && (i == 0 || p.number > pts[i - 1].number), "point %u out of order", p.number);
		FUZZ_CHECK(repo::valid_file_name(p.file), "point %u: file %s", p.number, p.file.c_str());
		std::array<uint8_t, 16> id;
		// Converting to 16 bytes and back must give the same text, so only the spelling
		// identity_hex produces passes.
		FUZZ_CHECK(repo::identity_bytes(p.identity, &id) && repo::identity_hex(id) == p.identity,
			   "point %u: identity %s", p.number, p.identity.c_str());
		if (p.kind == "full") {
			FUZZ_CHECK(p.parent == 0 && p.parent_identity.empty(), "full point %u has a parent", p.number);
			FUZZ_CHECK(repo::valid_file_name(p.sums) && p.sums != p.file, "point %u: sums %s", p.number,
				   p.sums.c_str());
		} else {
			FUZZ_CHECK(p.kind == "incremental", "point %u: kind %s", p.number, p.kind.c_str());
			FUZZ_CHECK(p.sums.empty(), "incremental %u has sums", p.number);
			auto par = by_number.find(p.parent);
			// This must precede the next check, which dereferences par; a failed check aborts, so
			// end() is never followed. Parent 0 fails too, since no point has number 0.
			FUZZ_CHECK(par != by_number.end() && p.parent < p.number, "point %u: parent %u", p.number, p.parent);
			FUZZ_CHECK(par->second->info.device == p.info.device &&
					   par->second->info.device_bytes == p.info.device_bytes &&
					   par->second->identity == p.parent_identity,
				   "point %u does not match its parent %u", p.number, p.parent);
		}
		// Added only after its own checks, so a point naming itself or a later one as parent is
		// not found.
		by_number[p.number] = &p;
	}

	const std::string text = repo::encode_index(pts);
	std::vector<repo::point> again;
	FUZZ_CHECK(repo::parse_index(as_bytes(text), &again, &err) == 0, "re-encoded index refused: %s", err.c_str());
	// Equal sizes make again[i] below a valid access for each i.
	FUZZ_CHECK(again.size() == pts.size(), "%zu points, then %zu", pts.size(), again.size());
	for (size_t i = 0; i < pts.size(); i++)
		FUZZ_CHECK(same(pts[i], again[i]), "point %zu changed in the round trip", i);
	// Compares two encodings, not the encoding with the input, which may differ from text without
	// failing.
	FUZZ_CHECK(repo::encode_index(again) == text, "the encoding is not stable");
	return 0;
}
