// What both benchmarks share after the run: each figure per iteration, kept by
// name, and printed as text with "-" where a filter left it out.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

class Collector : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    std::map<std::string, double> seconds;  // per iteration; the median where runs repeat
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            if (r.iterations > 0) seconds[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration of `name`; -1 when it did not run.
    double time_of(const std::string& name) const {
        auto at = seconds.find(name);
        return at == seconds.end() ? -1.0 : at->second;
    }

  private:
    std::set<std::string> medians_;
};

// `value` in `format`; "-" for a missing figure (below zero).
inline std::string figure(double value, const char* format) {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
