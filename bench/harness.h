// The benchmark harness: figures, their baselines, scenarios and the report.
//
// A figure is one number a run produces (a median over repetitions), with its unit and, when it
// has a baseline, the name of the baseline figure: its ratio is value / baseline value, both
// taken in the same run. The report is a table for people and one JSON line per figure for
// scripts:
//   {"name":...,"value":...,"unit":...,"repetitions":...[,"ratio_to":...,"ratio":...][,more]}
// where more are the figure's own fields (a paired ratio's "iqr", "pairs", "decided", a write
// figure's "stored_us", "queue_peak", ...). Names never change from run to run: a script follows
// a figure by its name, and new facts about it are new fields.
//
// A ratio is either value / baseline value, or (set_paired_ratio) the median of the ratios of
// interleaved pairs (baseline, measured, baseline, measured, ...) with its interquartile range:
// on a noisy machine the spread of the pairs, not of the two medians, says whether the ratio is
// known well enough to judge it against its target.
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
#include <utility>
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
	// Further JSON fields, in order: the key and the JSON text of its value.
	std::vector<std::pair<std::string, std::string>> fields;

	void set(const std::string &key, double v);
	void set(const std::string &key, bool v);
	void set(const std::string &key, const std::string &v);
	void set(const std::string &key, const char *v) { set(key, std::string(v)); }
	void set(const std::string &key, int v) { set(key, (double)v); }
};

// Records a figure. A ratio already set (> 0) is kept; otherwise a ratio_to that names a
// recorded figure gives value / its value, and one that names none is reported with no ratio.
void add_figure(const figure &f);
void add_figure(const std::string &group, const std::string &name, double value, const std::string &unit,
		int repetitions, const std::string &ratio_to = "", const std::string &note = "");
const std::vector<figure> &figures();

double median(std::vector<double> v);

// The median and quartiles of a sample (linear interpolation between order statistics).
struct spread {
	double median = 0, q1 = 0, q3 = 0;
	int n = 0;
	double iqr() const { return q3 - q1; }
};
spread spread_of(std::vector<double> v);
// The ratios measured[i] / baseline[i] of pairs taken one after the other (pairs with a
// baseline of 0 or less are left out), and their spread.
spread paired_ratios(const std::vector<double> &measured, const std::vector<double> &baseline);
// True when the ratios' interquartile range is narrower than margin: enough pairs to judge the
// ratio against a target that far away.
bool decided(const spread &r, double margin);
// The margin a ratio is judged with: target - 1 for a target within 10 % of 1 (1.05 -> 0.05),
// otherwise 5 % of the target; with no target (0), 5 % of the ratio itself.
double ratio_margin(double target, double ratio);
// Sets f's ratio to the pairs' median and adds the fields "iqr", "q1", "q3", "pairs", "margin",
// "decided" (and "target" when given); a ratio not decided says so in the note.
void set_paired_ratio(figure &f, const spread &r, double target = 0);

// How many interleaved pairs a scenario takes: at least min_pairs(), and more, up to
// max_pairs(), while a ratio it measures is not yet decided.
int min_pairs(void);
int max_pairs(void);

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
	int max_pairs = 0;         // most interleaved pairs of a ratio (0: 4 x repetitions, quick 2 x)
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

// A figure or a scenario that could not be measured honestly (a machine left unclean by an
// earlier scenario, say): listed at the end of the report, and the run exits non-zero.
void fail(const std::string &why);
const std::vector<std::string> &failures();

// Prints the table (to stdout) and the JSON lines (stdout, and options().json_path if set).
void print_report(double elapsed_seconds);

// Progress and diagnostics go to stderr, so that stdout is the report alone.
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace bench
