// Retention buckets.
#include <algorithm>
#include <cstdio>
#include <map>

#include "backup/retention.h"

namespace backup {

namespace {

// Labels backup times with their UTC day, ISO week and month, and decides from those labels which
// points a policy keeps. apply_retention sorts the points, then walks each device's run from
// newest to oldest; a label that differs from the previous one opens a new bucket and keeps its
// point, until the rule's count is used up. The labels rest on from_days and its inverse
// days_from_civil, which count days from 1970-01-01.
struct civil {
	int64_t y;
	unsigned m, d;
};

// The proleptic Gregorian date of a count of days since 1970-01-01.
civil from_days(int64_t z)
{
	// The shift makes 0000-03-01 day 0, so a leap day ends its year. For 1970-01-01, z becomes
	// 719468: era 4, yoe 369, doy 306, mp 10, hence year 1970, month 1, day 1.
	z += 719468;
	const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	const unsigned doe = (unsigned)(z - era * 146097);
	const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const unsigned mp = (5 * doy + 2) / 153;
	const unsigned d = doy - (153 * mp + 2) / 5 + 1;
	const unsigned m = mp < 10 ? mp + 3 : mp - 9;
	return {(int64_t)yoe + era * 400 + (m <= 2), m, d};
}

int64_t days_of(uint64_t time_ns) { return (int64_t)(time_ns / 1000000000ull / 86400); }

// The day of 1 January of year y, counted as from_days counts.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	y -= m <= 2;
	const int64_t era = (y >= 0 ? y : y - 399) / 400;
	const unsigned yoe = (unsigned)(y - era * 400);
	const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
	const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + (int64_t)doe - 719468;
}

} // namespace

std::string utc_day(uint64_t t)
{
	civil c = from_days(days_of(t));
	char b[32];
	snprintf(b, sizeof(b), "%04lld-%02u-%02u", (long long)c.y, c.m, c.d);
	return b;
}

std::string utc_month(uint64_t t)
{
	civil c = from_days(days_of(t));
	char b[32];
	snprintf(b, sizeof(b), "%04lld-%02u", (long long)c.y, c.m);
	return b;
}

std::string iso_week(uint64_t t)
{
	// 2027-01-01 is day 20819, a Friday (weekday 4). Its Thursday is 2026-12-31, 364 days after 1
	// January, so the label is 2026-W53.
	const int64_t days = days_of(t);
	// 1970-01-01 was a Thursday; 0 is Monday.
	const int64_t weekday = (days + 3) % 7;
	// A week belongs to the year of its Thursday.
	const int64_t thursday = days - weekday + 3;
	const civil c = from_days(thursday);
	const int64_t week = (thursday - days_from_civil(c.y, 1, 1)) / 7 + 1;
	char b[32];
	snprintf(b, sizeof(b), "%04lld-W%02lld", (long long)c.y, (long long)week);
	return b;
}

std::vector<retention_decision> apply_retention(std::vector<retention_point> points, const retention_policy &p)
{
	// Sorting by device first makes each device one contiguous run, which the loop below relies
	// on; the id settles equal times, so the result does not depend on the input order.
	std::sort(points.begin(), points.end(), [](const retention_point &a, const retention_point &b) {
		return a.device != b.device ? a.device < b.device : a.time_ns != b.time_ns ? a.time_ns < b.time_ns : a.id < b.id;
	});
	std::vector<retention_decision> out;
	for (auto &pt : points)
		out.push_back({pt, !p.any(), {}});
	if (!p.any())
		return out;
	struct rule {
		unsigned n;
		const char *name;
		std::string (*bucket)(uint64_t);
	};
	const rule rules[] = {{p.keep_daily, "daily", utc_day}, {p.keep_weekly, "weekly", iso_week}, {p.keep_monthly, "monthly", utc_month}};
	size_t begin = 0;
	while (begin < out.size()) {
		size_t end = begin;
		while (end < out.size() && out[end].point.device == out[begin].point.device)
			end++;
		// Newest first: the first point met in a bucket is its newest.
		unsigned last = 0;
		for (size_t i = end; i-- > begin && last < p.keep_last; last++) {
			out[i].keep = true;
			out[i].reasons.push_back("last");
		}
		for (const rule &r : rules) {
			unsigned used = 0;
			std::string prev;
			for (size_t i = end; i-- > begin && used < r.n;) {
				std::string b = r.bucket(out[i].point.time_ns);
				// Times fall steadily here, so points of one bucket are adjacent and comparing
				// with the previous label is enough. A point another rule already kept still uses
				// up a bucket of this rule.
				if (b == prev)
					continue;
				prev = b;
				used++;
				out[i].keep = true;
				out[i].reasons.push_back(std::string(r.name) + " " + b);
			}
		}
		begin = end;
	}
	return out;
}

} // namespace backup
