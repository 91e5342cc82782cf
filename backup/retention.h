// Retention: which points a policy keeps. Pure: it sees ids, devices and freeze times only.
//
// Per device, points are taken newest first. keep_last N keeps the N newest. keep_daily N keeps
// the newest point of each of the N most recent UTC days that have a point; keep_weekly the same
// over ISO 8601 weeks (Monday to Sunday, UTC, the week-numbering year), keep_monthly over
// calendar months (UTC). A point is kept when any rule keeps it; the reasons say which. A day,
// week or month without a point is not counted: a device backed up on three days of the last
// month keeps those three with keep_daily 7.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace backup {

struct retention_policy {
	unsigned keep_last = 0, keep_daily = 0, keep_weekly = 0, keep_monthly = 0;
	bool any() const { return keep_last || keep_daily || keep_weekly || keep_monthly; }
};

struct retention_point {
	std::string id, device;
	uint64_t time_ns = 0;
};

struct retention_decision {
	retention_point point;
	bool keep = false;
	std::vector<std::string> reasons; // "last", "daily 2026-03-01", "weekly 2026-W09", "monthly 2026-03"
};

// The decisions for every point given, ordered by device, then freeze time, then id. A policy with
// no rule keeps everything (forget refuses it before it gets here).
std::vector<retention_decision> apply_retention(std::vector<retention_point> points, const retention_policy &p);

// The UTC calendar day, ISO week and month of a time, as the reasons write them.
std::string utc_day(uint64_t time_ns);
std::string iso_week(uint64_t time_ns);
std::string utc_month(uint64_t time_ns);

} // namespace backup
