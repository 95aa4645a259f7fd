// SPDX-License-Identifier: Apache-2.0
// Each benchmark binary prints Google Benchmark's usual table and then a
// short summary of its own: time per operation beside the figure it is
// judged against (a smaller size, or a plain copy of the same bytes), both
// measured in the same run. Summary lines are Markdown table rows, so
// scripts/bench.sh can gather them from every binary into one table.
#ifndef TARVIK_BENCH_SUMMARY_H
#define TARVIK_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvik::bench {

// Nanoseconds per iteration (real time) of every benchmark that ran, by the
// name that the console table shows.
class Results {
public:
    void put(const std::string &name, double ns) { ns_[name] = ns; }
    bool has(const std::string &name) const { return ns_.count(name) != 0; }
    double ns(const std::string &name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? NAN : it->second;
    }
    // A user counter of that benchmark.
    void putCounter(const std::string &name, const std::string &counter, double v) { ns_[name + "#" + counter] = v; }
    double counter(const std::string &name, const std::string &counter) const { return ns(name + "#" + counter); }
    // With repetitions: the fastest and slowest repetition.
    void putRepetition(const std::string &name, double ns) { repetitions_[name].push_back(ns); }
    std::pair<double, double> range(const std::string &name) const {
        auto it = repetitions_.find(name);
        if (it == repetitions_.end() || it->second.empty()) return {NAN, NAN};
        const auto [lo, hi] = std::minmax_element(it->second.begin(), it->second.end());
        return {*lo, *hi};
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, std::vector<double>> repetitions_;
};

inline double nsPerUnit(benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond: return 1;
    case benchmark::kMicrosecond: return 1e3;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kSecond: return 1e9;
    }
    return 1;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(Results &results) : results_(results) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const double ns = run.GetAdjustedRealTime() * nsPerUnit(run.time_unit);
            // With repetitions the median stands for the benchmark.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1) results_.putRepetition(run.run_name.str(), ns);
            // Statistics named "min" and "max" give a counter's range.
            const bool bound = run.run_type == Run::RT_Aggregate &&
                               (run.aggregate_name == "min" || run.aggregate_name == "max");
            for (const auto &[counter, value] : run.counters)
                if (bound) results_.putCounter(run.run_name.str(), counter + "@" + run.aggregate_name, value.value);
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = median ? run.run_name.str() : run.benchmark_name();
            results_.put(name, ns);
            for (const auto &[counter, value] : run.counters) results_.putCounter(name, counter, value.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    Results &results_;
};

inline std::string format(const char *fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// One summary row: | benchmark | size | ns/op | ratio |
inline void row(const std::string &benchmark, const std::string &size, double ns, const std::string &ratio) {
    if (std::isnan(ns)) return;  // filtered out of this run
    std::printf("| %s | %s | %s | %s |\n", benchmark.c_str(), size.c_str(),
                format(ns < 1000 ? "%.1f" : "%.0f", ns).c_str(), ratio.c_str());
}

inline std::string times(double ratio) { return std::isnan(ratio) ? "-" : format("x%.2f", ratio); }

// Runs the registered benchmarks, then `summarise` with what they measured.
inline int runAll(int argc, char **argv, const std::function<void(const Results &)> &summarise) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Results results;
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::printf("\n");
    summarise(results);
    return 0;
}

}  // namespace tarvik::bench

#endif
