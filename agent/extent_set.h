// Sets of extents: half-open ranges [start, start + count) of some unit (sectors, for change
// records), kept sorted, disjoint and merged: no two extents overlap or touch, so the set has
// exactly one representation for a given set of units.
//
// Not thread-safe: callers that share a set lock around it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <vector>

namespace agent {

struct extent {
	uint64_t start = 0;
	uint64_t count = 0;
	uint64_t end() const { return start + count; }
	bool operator==(const extent &) const = default;
};

class extent_set {
public:
	// Adds [start, start + count), merging it with every extent it overlaps or touches. An
	// empty range adds nothing; a range running past the end of the unit space is cut there.
	void insert(uint64_t start, uint64_t count);
	void insert(const extent &e) { insert(e.start, e.count); }
	void insert(const extent_set &other);

	bool contains(uint64_t unit) const;
	// True when every unit of [start, start + count) is in the set (an empty range is covered).
	bool covers(uint64_t start, uint64_t count) const;
	// The parts of the set inside [start, start + count), in order.
	std::vector<extent> overlapping(uint64_t start, uint64_t count) const;

	std::vector<extent> extents() const;
	size_t size() const { return map_.size(); }
	bool empty() const { return map_.empty(); }
	uint64_t total() const { return total_; } // units in the set
	void clear()
	{
		map_.clear();
		total_ = 0;
	}
	bool operator==(const extent_set &o) const { return map_ == o.map_; }

private:
	std::map<uint64_t, uint64_t> map_; // start -> end (exclusive)
	uint64_t total_ = 0;
};

// A device as change records name it.
struct device_id {
	uint64_t major = 0;
	uint64_t minor = 0;
	auto operator<=>(const device_id &) const = default;
};

} // namespace agent
