// The benchmark harness: figure store, scenario registry and the report.
#include <sched.h>
#include <unistd.h>

#include "bench/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>

namespace bench {

namespace {

// Figures, failures and scenarios collect in process-wide lists that the scenarios fill as they
// run, and print_report reads the figures and failures back at the end. Each list is a
// function-local static, built on first use, so registrars in other files can add to it during
// static initialization, whatever order the files start in. A figure's ratio is worked out when it
// is added, so its baseline has to be added before it. Nothing here takes a lock: the lists and
// the options belong to one thread.
std::vector<figure> &store()
{
	static std::vector<figure> v;
	return v;
}

std::vector<scenario> &registry()
{
	static std::vector<scenario> v;
	return v;
}

run_options g_options;

std::vector<std::string> &failure_store()
{
	static std::vector<std::string> v;
	return v;
}

std::string json_escape(const std::string &s)
{
	std::string o;
	for (char c : s) {
		if (c == '"' || c == '\\') {
			o += '\\';
			// Without the cast, bytes from 0x80 up would be negative where char is signed and be
			// taken for control characters; with it, UTF-8 text passes through unchanged.
			o += c;
		} else if ((unsigned char)c < 0x20) {
			char b[8];
			snprintf(b, sizeof(b), "\\u%04x", c);
			o += b;
		} else {
			o += c;
		}
	}
	return o;
}

// A number as JSON: finite, with enough digits for a ratio or a nanosecond figure.
std::string json_number(double v)
{
	// JSON has no form for NaN or infinity.
	if (!std::isfinite(v))
		return "null";
	char b[64];
	snprintf(b, sizeof(b), "%.6g", v);
	return b;
}

std::string json_line(const figure &f)
{
	std::string s = "{\"name\":\"" + json_escape(f.name) + "\",\"value\":" + json_number(f.value) + ",\"unit\":\"" +
			json_escape(f.unit) + "\",\"repetitions\":" + std::to_string(f.repetitions);
	if (!f.ratio_to.empty() && f.ratio > 0)
		s += ",\"ratio_to\":\"" + json_escape(f.ratio_to) + "\",\"ratio\":" + json_number(f.ratio);
	// The values are JSON text already, quoted and escaped by figure::set, so only the keys are
	// escaped here.
	for (const auto &kv : f.fields)
		s += ",\"" + json_escape(kv.first) + "\":" + kv.second;
	return s + "}";
}

std::string table_number(double v)
{
	char b[64];
	double a = std::fabs(v);
	// Decimals shrink as the size grows: 0.00512 prints as 0.0051, 12.3456 as 12.346, 123456.7 as
	// 123457. Zero takes the three-decimal form.
	if (a != 0 && a < 0.01)
		snprintf(b, sizeof(b), "%.4f", v);
	else if (a < 100)
		snprintf(b, sizeof(b), "%.3f", v);
	else if (a < 100000)
		snprintf(b, sizeof(b), "%.1f", v);
	else
		snprintf(b, sizeof(b), "%.0f", v);
	return b;
}

} // namespace

// Sets key to the JSON text j, in place when the figure has the key already.
static void set_field(figure &f, const std::string &key, const std::string &j)
{
	for (auto &kv : f.fields)
		if (kv.first == key) {
			kv.second = j;
			return;
		}
	f.fields.emplace_back(key, j);
}

void figure::set(const std::string &key, double v) { set_field(*this, key, json_number(v)); }
// A string literal converts to bool in preference to std::string; the const char * overload in the
// header keeps literals from landing here.
void figure::set(const std::string &key, bool v) { set_field(*this, key, v ? "true" : "false"); }
void figure::set(const std::string &key, const std::string &v) { set_field(*this, key, "\"" + json_escape(v) + "\""); }

void add_figure(const figure &in)
{
	figure f = in;
	// Written as a negation so that a NaN ratio is computed afresh too.
	if (!f.ratio_to.empty() && !(f.ratio > 0)) {
		// The first recorded figure with this name and a positive value wins: 150 against a
		// baseline of 100 gives 1.5.
		for (const figure &b : store()) {
			if (b.name == f.ratio_to && b.value > 0) {
				f.ratio = f.value / b.value;
				break;
			}
		}
	}
	store().push_back(f);
}

void add_figure(const std::string &group, const std::string &name, double value, const std::string &unit,
		int repetitions, const std::string &ratio_to, const std::string &note)
{
	figure f;
	f.group = group;
	f.name = name;
	f.value = value;
	f.unit = unit;
	f.repetitions = repetitions;
	f.ratio_to = ratio_to;
	f.note = note;
	add_figure(f);
}

// Adding a figure can move the elements, so don't hold a pointer to one across add_figure.
const std::vector<figure> &figures() { return store(); }

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	// An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

spread spread_of(std::vector<double> v)
{
	spread s;
	s.n = (int)v.size();
	// Returns zeros with n = 0; going on would make size() - 1 wrap around.
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	auto at = [&](double q) {
		// For 1, 2, 4, 9 and q = 0.25, x is 0.75, so the result lies three quarters of the way
		// from 1 to 2: 1.75. A single value has no right neighbour and is returned as it is.
		double x = q * (double)(v.size() - 1);
		size_t i = (size_t)x;
		double frac = x - (double)i;
		return i + 1 < v.size() ? v[i] + (v[i + 1] - v[i]) * frac : v[i];
	};
	s.median = at(0.5);
	s.q1 = at(0.25);
	s.q3 = at(0.75);
	return s;
}

spread paired_ratios(const std::vector<double> &measured, const std::vector<double> &baseline)
{
	std::vector<double> r;
	// Stops at the shorter list. Skipped pairs lower n, which decided() checks.
	for (size_t i = 0; i < measured.size() && i < baseline.size(); i++)
		if (baseline[i] > 0)
			r.push_back(measured[i] / baseline[i]);
	return spread_of(r);
}

// A single pair has a range of 0 and would pass any positive margin, hence the minimum of two.
bool decided(const spread &r, double margin) { return r.n >= 2 && r.iqr() < margin; }

double ratio_margin(double target, double ratio)
{
	// A target of 2 gives 0.1; no target and a ratio of 3 gives 0.15.
	if (target > 0)
		return std::fabs(target - 1) <= 0.1 ? std::fabs(target - 1) : 0.05 * target;
	return 0.05 * ratio;
}

void set_paired_ratio(figure &f, const spread &r, double target)
{
	// With no pairs the figure stays untouched, so add_figure can still derive a plain ratio from
	// ratio_to.
	if (r.n == 0)
		return;
	double margin = ratio_margin(target, r.median);
	bool ok = decided(r, margin);
	// Call this before add_figure, which stores a copy and keeps a ratio that is already positive.
	f.ratio = r.median;
	f.set("iqr", r.iqr());
	f.set("q1", r.q1);
	f.set("q3", r.q3);
	f.set("pairs", r.n);
	f.set("margin", margin);
	if (target > 0)
		f.set("target", target);
	f.set("decided", ok);
	char b[160];
	if (ok)
		snprintf(b, sizeof(b), "ratio IQR %.3f over %d pairs", r.iqr(), r.n);
	else
		snprintf(b, sizeof(b), "IQR %.3f wider than the %.3f margin over %d pairs: not decided", r.iqr(), margin,
			 r.n);
	f.note = f.note.empty() ? std::string(b) : f.note + "; " + b;
}

int min_pairs(void) { return std::max(1, g_options.repetitions); }

int max_pairs(void)
{
	// An explicit limit never goes below the minimum: 5 repetitions with a limit of 3 still give
	// 5. Without one, 5 repetitions give 20, or 10 when quick.
	if (g_options.max_pairs > 0)
		return std::max(g_options.max_pairs, min_pairs());
	return min_pairs() * (g_options.quick ? 2 : 4);
}

void fail(const std::string &why)
{
	failure_store().push_back(why);
	progress("bench: FAILED: %s", why.c_str());
}

const std::vector<std::string> &failures() { return failure_store(); }

const run_options &options() { return g_options; }
run_options &mutable_options() { return g_options; }

bool selected(const std::string &name)
{
	return g_options.filter.empty() || name.find(g_options.filter) != std::string::npos;
}

const std::vector<scenario> &scenarios()
{
	std::vector<scenario> &v = registry();
	// Registration order across files is unspecified; sorting makes the run order repeatable.
	// Names are compared as strings because < on the pointers would compare addresses.
	std::stable_sort(v.begin(), v.end(), [](const scenario &a, const scenario &b) {
		return a.order != b.order ? a.order < b.order : std::string(a.name) < std::string(b.name);
	});
	return v;
}

scenario_registrar::scenario_registrar(const char *name, int order, scenario_fn fn)
{
	// Keeps the name's pointer, not its text, so the name must live as long as the program, as a
	// literal does.
	registry().push_back({name, order, fn});
}

void progress(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	fflush(stderr);
}

void print_report(double elapsed_seconds)
{
	const std::vector<figure> &fs = store();
	size_t w_name = 4, w_unit = 4, w_base = 8;
	// Widths are measured over all figures first, so that the columns line up across sections.
	for (const figure &f : fs) {
		w_name = std::max(w_name, f.name.size());
		w_unit = std::max(w_unit, f.unit.size());
		if (!f.ratio_to.empty())
			w_base = std::max(w_base, f.ratio_to.size());
	}

	std::string group;
	cpu_set_t cpus;
	int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
	printf("\ntav_bench: %d CPUs usable (%ld online), %d repetitions per scenario figure%s; "
	       "values are medians; a ratio with an IQR is the median of interleaved pairs, the others are value / "
	       "baseline value from this run\n",
	       usable, sysconf(_SC_NPROCESSORS_ONLN), g_options.repetitions, g_options.quick ? ", quick" : "");
	// The machine is shared: how busy it was says how far to trust a ratio.
	double load[3];
	if (getloadavg(load, 3) == 3)
		printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
	for (const figure &f : fs) {
		// A heading is printed at each change of group, so a group whose figures were not added
		// together appears more than once.
		if (f.group != group) {
			group = f.group;
			printf("\n== %s\n", group.c_str());
			printf("%-*s %14s  %-*s %5s  %8s  %-*s  %s\n", (int)w_name, "figure", "median", (int)w_unit, "unit",
			       "reps", "ratio", (int)w_base, "baseline", "note");
		}
		// Needs both a baseline name and a positive ratio, the same test as in json_line;
		// otherwise the column stays blank.
		std::string ratio = !f.ratio_to.empty() && f.ratio > 0 ? table_number(f.ratio) + "x" : "";
		printf("%-*s %14s  %-*s %5d  %8s  %-*s  %s\n", (int)w_name, f.name.c_str(), table_number(f.value).c_str(),
		       (int)w_unit, f.unit.c_str(), f.repetitions, ratio.c_str(), (int)w_base, f.ratio_to.c_str(),
		       f.note.c_str());
	}
	printf("\n(%zu figures in %.1f s)\n\n", fs.size(), elapsed_seconds);
	for (const std::string &why : failure_store())
		printf("FAILED: %s\n", why.c_str());
	if (!failure_store().empty())
		printf("\n");

	FILE *jf = nullptr;
	if (!g_options.json_path.empty()) {
		jf = fopen(g_options.json_path.c_str(), "w");
		// Only reported on stderr: the JSON lines still go to stdout, and the exit status doesn't
		// change.
		if (!jf)
			progress("bench: cannot write %s", g_options.json_path.c_str());
	}
	for (const figure &f : fs) {
		std::string line = json_line(f);
		printf("%s\n", line.c_str());
		if (jf)
			fprintf(jf, "%s\n", line.c_str());
	}
	if (jf)
		fclose(jf);
	fflush(stdout);
}

} // namespace bench
