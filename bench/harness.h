// The benchmark harness: figures, their baselines, scenarios and the report.
//
// A figure is one number a run produces (a median over repetitions), with its unit and, when it
// has a baseline, the name of the baseline figure: its ratio is value / baseline value, both
// taken in the same run. The report is a table for people and one JSON line per figure for
// scripts:
//   {"name":...,"value":...,"unit":...,"repetitions":...[,"ratio_to":...,"ratio":...]}
//
// Scenarios are whole measurements the harness times itself (writers, sessions, memory); each
// registers itself with BENCH_SCENARIO from its own file, so a new figure is a new file or a
// new function there. Micro figures run on Google Benchmark and are turned into figures by the
// reporter in micro_bench.cpp.
//
// Everything here runs on the bench's main thread (a task of the simulated machine).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct figure {
	std::string group;    // table section: "writes", "micro", "memory", ...
	std::string name;     // unique, dotted: "write.rand4k.w1.plain"
	double value = 0;
	std::string unit;
	int repetitions = 0;
	std::string ratio_to; // the baseline figure's name, or empty
	double ratio = 0;     // value / baseline value; set when ratio_to is recorded
	std::string note;     // shown in the table only
};

// Records a figure. A ratio_to that names no recorded figure is reported with no ratio.
void add_figure(const figure &f);
void add_figure(const std::string &group, const std::string &name, double value, const std::string &unit,
		int repetitions, const std::string &ratio_to = "", const std::string &note = "");
const std::vector<figure> &figures();

double median(std::vector<double> v);

// Seconds since an arbitrary start, monotonic.
static inline double now_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct run_options {
	int repetitions = 5;       // scenario repetitions (medians are taken over them)
	bool quick = false;        // smaller scenarios and fewer repetitions, for a smoke run
	std::string filter;        // run only scenarios / micro figures whose name contains this
	std::string json_path;     // also write the JSON lines here
};
const run_options &options();
run_options &mutable_options();

// True when name passes the filter.
bool selected(const std::string &name);

typedef void (*scenario_fn)(void);
struct scenario {
	const char *name;
	int order; // scenarios run in increasing order, then by name
	scenario_fn fn;
};
const std::vector<scenario> &scenarios();

struct scenario_registrar {
	scenario_registrar(const char *name, int order, scenario_fn fn);
};

#define BENCH_SCENARIO(name, order, fn) static ::bench::scenario_registrar bench_scenario_##fn((name), (order), (fn))

// Prints the table (to stdout) and the JSON lines (stdout, and options().json_path if set).
void print_report(double elapsed_seconds);

// Progress and diagnostics go to stderr, so that stdout is the report alone.
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace bench
