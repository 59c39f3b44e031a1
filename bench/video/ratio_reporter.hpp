#pragma once

// The console table of Google Benchmark, and after it every benchmark's CPU time per
// iteration as a ratio to a reference benchmark with the same first three arguments (width,
// height, quality) measured in the same run. A benchmark whose quality argument is 0 (a
// render) is compared with the reference at quality 90. With repetitions, medians are
// compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string reference) : reference_(std::move(reference)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      const std::string name = run.benchmark_name();
      if (!times_.contains(name)) {
        order_.push_back(name);
      }
      times_[name].push_back(run.GetAdjustedCPUTime());
      units_[name] = benchmark::GetTimeUnitString(run.time_unit);
    }
  }

  void print_ratios() const {
    std::printf("\nCPU time per iteration as a ratio to %s of the same size and quality:\n",
                reference_.c_str());
    for (const std::string& name : order_) {
      const auto slash = name.find('/');
      if (slash == std::string::npos || name.substr(0, slash) == reference_) {
        continue;
      }
      const std::string args = name.substr(slash + 1);
      const auto it = times_.find(reference_ + "/" + reference_args(args));
      if (it == times_.end()) {
        continue;
      }
      std::printf("  %-40s %10.1f %-3s %6.3fx\n", name.c_str(), median(times_.at(name)),
                  units_.at(name).c_str(), median(times_.at(name)) / median(it->second));
    }
  }

 private:
  // "w/h/q[/more]" -> "w/h/q", with quality 0 read as 90.
  static std::string reference_args(const std::string& args) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (parts.size() < 3 && begin <= args.size()) {
      const auto end = std::min(args.find('/', begin), args.size());
      parts.push_back(args.substr(begin, end - begin));
      begin = end + 1;
    }
    if (parts.size() < 3) {
      return args;
    }
    if (parts[2] == "0") {
      parts[2] = "90";
    }
    return parts[0] + "/" + parts[1] + "/" + parts[2];
  }

  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  std::string reference_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::string> units_;
};

}  // namespace pelmor::bench
