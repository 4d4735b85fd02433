#pragma once
// A console reporter for the benchmarks that also keeps the fastest run of
// each benchmark, in real and in CPU time: the machine is shared, and the
// fastest run is the least disturbed. Ratios are printed from these.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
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

// Runs the benchmarks named on the command line with their repetitions
// interleaved (the machine is often shared: interleaving spreads other load
// over all of them; later arguments may override it). The fastest run of
// each, or nothing when the arguments were not understood.
inline std::optional<std::map<std::string, FastestRunReporter::Times>> runInterleaved(int argc,
                                                                                      char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int argCount = static_cast<int>(args.size());
    benchmark::Initialize(&argCount, args.data());
    if (benchmark::ReportUnrecognizedArguments(argCount, args.data())) {
        return std::nullopt;
    }
    FastestRunReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return std::move(reporter.fastest);
}

}  // namespace vorrelin::bench
