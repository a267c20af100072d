// The console report, also keeping each run's real time by its full name,
// so a benchmark program can print ratios of its figures at the end.
#ifndef BRAX_BENCH_RATIO_REPORTER_H
#define BRAX_BENCH_RATIO_REPORTER_H

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace brax::bench {

class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace brax::bench

#endif
