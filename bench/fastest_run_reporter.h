#pragma once
// A console reporter for the benchmarks that also keeps the fastest run of
// each benchmark, in real and in CPU time: the machine is shared, and the
// fastest run is the least disturbed. Ratios are printed from these.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vorrelin::bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal: the figures are often piped into notes.
    FastestRunReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    struct Times {
        double real = std::numeric_limits<double>::infinity();
        double cpu = std::numeric_limits<double>::infinity();
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            const auto iterations = static_cast<double>(run.iterations);
            Times& times = fastest[run.run_name.function_name];
            times.real = std::min(times.real, run.real_accumulated_time / iterations);
            times.cpu = std::min(times.cpu, run.cpu_accumulated_time / iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Times> fastest;
};

}  // namespace vorrelin::bench
