/*
 * Formats sizes, durations and shares as short text, and draws progress bars and aligned tables.
 * Both kinds of progress go through one drawing routine, which keeps the time and position of the
 * last drawing to limit how often byte counts are redrawn. Tables are printed in two passes, first
 * measuring the columns and then writing the padded lines.
 */
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tools/tavctl/report.h"

namespace tavctl {

std::string human_bytes(uint64_t bytes)
{
	static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	if (bytes < 1024)
		return std::to_string(bytes) + " B";
	double v = (double)bytes;
	int u = 0;
	// Stops at TiB, the last entry of units, so larger sizes just grow in number: 2048 TiB prints
	// as "2048.00 TiB". For 1536 bytes one division gives "1.5 KiB"; two decimals start at GiB.
	while (v >= 1024 && u < 4) {
		v /= 1024;
		u++;
	}
	char b[32];
	snprintf(b, sizeof(b), u >= 3 ? "%.2f %s" : "%.1f %s", v, units[u]);
	return b;
}

std::string human_duration(std::chrono::nanoseconds d)
{
	const double ns = (double)d.count();
	char b[32];
	if (ns < 1e6)
		snprintf(b, sizeof(b), "%.0f us", ns / 1e3);
	else if (ns < 1e9)
		snprintf(b, sizeof(b), "%.2f ms", ns / 1e6);
	else
		snprintf(b, sizeof(b), "%.2f s", ns / 1e9);
	return b;
}

std::string percent(uint64_t part, uint64_t whole)
{
	char b[32];
	// Multiplied as doubles, so large counts cannot overflow.
	snprintf(b, sizeof(b), "%.1f%%", whole ? 100.0 * (double)part / (double)whole : 0.0);
	return b;
}

void print_json_failure(const std::string &error, FILE *out)
{
	const nlohmann::ordered_json j = {{"ok", false}, {"error", error}};
	fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
	fflush(out);
}

progress_bar::progress_bar(std::string label, bool enabled)
	: label_(std::move(label)), on_(enabled && isatty(STDERR_FILENO))
{
}

progress_bar::~progress_bar()
{
	finish();
}

void progress_bar::update(uint64_t done, uint64_t total)
{
	draw(done, total, true);
}

void progress_bar::steps(uint64_t done, uint64_t total)
{
	draw(done, total, false);
}

void progress_bar::draw(uint64_t done, uint64_t total, bool bytes)
{
	if (!on_)
		return;
	// Position in thousandths, capped at 1000 when done runs past total; a total of 0 counts as
	// complete. For 3 of 7 it is 428, which fills 428 * 30 / 1000 = 12 of the 30 cells.
	const int permille = total ? (int)(1000 * std::min(done, total) / total) : 1000;
	const auto now = std::chrono::steady_clock::now();
	// Skips a byte update only if a bar is already on screen, the copy is not complete, and it has
	// moved less than 1% in less than 100 ms. The first and the final state are therefore drawn,
	// and step counts are never skipped.
	if (bytes && drawn_ && permille < 1000 &&
	    (permille - last_permille_ < 10 && now - last_ < std::chrono::milliseconds(100)))
		return;
	last_permille_ = permille;
	last_ = now;
	const int width = 30, full = permille * width / 1000;
	std::string bar(full, '#');
	bar.append(width - full, '.');
	if (bytes)
		fprintf(stderr, "\r  %-22s [%s] %5.1f%%  %s / %s ", label_.c_str(), bar.c_str(), permille / 10.0,
			human_bytes(done).c_str(), human_bytes(total).c_str());
	else
		fprintf(stderr, "\r  %-22s [%s] %llu of %llu steps ", label_.c_str(), bar.c_str(), (unsigned long long)done,
			(unsigned long long)total);
	fflush(stderr);
	drawn_ = true;
}

void progress_bar::finish()
{
	if (on_ && drawn_) {
		// Clear the bar: the caller prints the outcome on stdout.
		fprintf(stderr, "\r%*s\r", 100, "");
		fflush(stderr);
	}
	// Makes a second call do nothing, so the destructor can follow an explicit finish without
	// clearing a line printed since.
	drawn_ = false;
}

void table::print(FILE *out, const std::string &indent) const
{
	size_t cols = header.size();
	for (auto &r : rows)
		cols = std::max(cols, r.size());
	std::vector<size_t> w(cols, 0);
	auto measure = [&](const std::vector<std::string> &r) {
		// Leaves out the last cell of each row, which is never padded. The padding below skips the
		// same cell, so w[i] - r[i].size() cannot go below zero.
		for (size_t i = 0; i + 1 < r.size(); i++)
			w[i] = std::max(w[i], r[i].size());
	};
	measure(header);
	for (auto &r : rows)
		measure(r);
	auto line = [&](const std::vector<std::string> &r) {
		std::string s = indent;
		for (size_t i = 0; i < r.size(); i++) {
			s += r[i];
			if (i + 1 < r.size())
				s += std::string(w[i] - r[i].size() + 2, ' ');
		}
		while (!s.empty() && s.back() == ' ')
			s.pop_back();
		fprintf(out, "%s\n", s.c_str());
	};
	if (!header.empty()) {
		line(header);
		// With a first column 4 wide and a last header of 3 characters, total is 6 + 2 = 8 and the
		// rule is 8 - 2 + 3 = 9 dashes long. If a row has more cells than the header, last is 0.
		size_t total = 0;
		for (size_t i = 0; i < cols; i++)
			total += w[i] + 2;
		// The rule spans the padded columns and the last header cell.
		const size_t last = header.size() == cols ? header.back().size() : 0;
		fprintf(out, "%s%s\n", indent.c_str(), std::string(total - 2 + last, '-').c_str());
	}
	for (auto &r : rows)
		line(r);
}

} // namespace tavctl
