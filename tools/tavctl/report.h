// What tavctl prints: figures in human units, progress bars for long copies and tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tavctl {

// "512 B", "12.0 KiB", "256.0 MiB", "1.50 GiB".
std::string human_bytes(uint64_t bytes);
// "850 us", "2.31 ms", "1.25 s".
std::string human_duration(std::chrono::nanoseconds d);
// part of whole as "4.9%" ("0.0%" when whole is 0).
std::string percent(uint64_t part, uint64_t whole);

// What a command given --json prints on stdout when it fails, whatever failed: one line holding
// {"ok": false, "error": error}, so that a script reads an object on every outcome. The
// human-readable line still goes to stderr; the caller prints it. The error is written as JSON
// text (invalid UTF-8 replaced), flushed before returning.
void print_json_failure(const std::string &error, FILE *out = stdout);

// A one-line progress bar on stderr, redrawn in place; drawn only when enabled and stderr is a
// terminal. Redraws at most about every 1% or 100 ms; finish() ends the line.
class progress_bar {
public:
	progress_bar(std::string label, bool enabled);
	~progress_bar();
	void update(uint64_t done, uint64_t total);
	// The same for a count of steps ("3 of 7 steps") instead of bytes.
	void steps(uint64_t done, uint64_t total);
	void finish();

private:
	std::string label_;
	bool on_ = false;
	bool drawn_ = false;
	int last_permille_ = -1;
	void draw(uint64_t done, uint64_t total, bool bytes);
	std::chrono::steady_clock::time_point last_;
};

// Rows of cells printed as aligned columns (the last column unpadded), with an optional header
// line and a rule below it.
struct table {
	std::vector<std::string> header;
	std::vector<std::vector<std::string>> rows;
	void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
	void print(FILE *out, const std::string &indent = "  ") const;
};

} // namespace tavctl
