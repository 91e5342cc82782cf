// Sorted, merged extent sets.
#include <algorithm>
#include <iterator>

#include "agent/extent_set.h"

namespace agent {

void extent_set::insert(uint64_t start, uint64_t count)
{
	if (!count)
		return;
	uint64_t s = start;
	uint64_t e = count > UINT64_MAX - start ? UINT64_MAX : start + count;
	auto it = map_.upper_bound(s);
	if (it != map_.begin()) {
		auto prev = std::prev(it);
		if (prev->second >= s) { // overlaps or touches the new range from the left
			if (prev->second >= e)
				return;
			s = prev->first;
			it = prev;
		}
	}
	// Every extent that starts at or before the new end overlaps or touches it.
	while (it != map_.end() && it->first <= e) {
		e = std::max(e, it->second);
		total_ -= it->second - it->first;
		it = map_.erase(it);
	}
	map_.emplace_hint(it, s, e);
	total_ += e - s;
}

void extent_set::insert(const extent_set &other)
{
	for (const auto &[s, e] : other.map_)
		insert(s, e - s);
}

bool extent_set::contains(uint64_t unit) const
{
	auto it = map_.upper_bound(unit);
	if (it == map_.begin())
		return false;
	--it;
	return unit < it->second;
}

bool extent_set::covers(uint64_t start, uint64_t count) const
{
	if (!count)
		return true;
	auto it = map_.upper_bound(start);
	if (it == map_.begin())
		return false;
	--it;
	// Extents never touch, so a covered range lies inside a single one.
	return start < it->second && count <= it->second - start;
}

std::vector<extent> extent_set::overlapping(uint64_t start, uint64_t count) const
{
	std::vector<extent> out;
	if (!count)
		return out;
	uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
	auto it = map_.upper_bound(start);
	if (it != map_.begin() && std::prev(it)->second > start)
		--it;
	for (; it != map_.end() && it->first < end; ++it) {
		uint64_t s = std::max(start, it->first);
		uint64_t e = std::min(end, it->second);
		out.push_back({s, e - s});
	}
	return out;
}

std::vector<extent> extent_set::extents() const
{
	std::vector<extent> out;
	out.reserve(map_.size());
	for (const auto &[s, e] : map_)
		out.push_back({s, e - s});
	return out;
}

} // namespace agent
