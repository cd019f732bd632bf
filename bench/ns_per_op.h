#pragma once

// A console reporter that also keeps each run's time per iteration, for the summary lines a
// benchmark program prints after the table.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vyx::bench {

class NsPerOpReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_per_op_[r.benchmark_name()] =
            r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration of the run with exactly this name; 0 when it did not run.
  double ns_per_op(const std::string& name) const {
    auto it = ns_per_op_.find(name);
    return it == ns_per_op_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_per_op_;
};

}  // namespace vyx::bench
