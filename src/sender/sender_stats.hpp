#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "video/pump_counters.hpp"

namespace pelmor::sender {

// Live counts for the viewer page's status: viewers now on each road, and what every pump
// has sent since start-up. Updated by the viewer tasks, read by the page.
struct SenderStats {
  std::atomic<std::uint64_t> direct_viewers{0};
  std::atomic<std::uint64_t> relay_viewers{0};
  video::PumpCounters pumped;
};

// The pumps' share of `stats` (the same object, kept alive by either pointer).
inline std::shared_ptr<video::PumpCounters> pump_counters(
    const std::shared_ptr<SenderStats>& stats) {
  if (!stats) {
    return {};
  }
  return {stats, &stats->pumped};
}

// Counts one viewer on a road for as long as it lives; does nothing without a counter.
class ViewerCount {
 public:
  explicit ViewerCount(std::shared_ptr<SenderStats> stats,
                       std::atomic<std::uint64_t> SenderStats::*road)
      : stats_(std::move(stats)), road_(road) {
    if (stats_) {
      ((*stats_).*road_).fetch_add(1, std::memory_order_relaxed);
    }
  }
  ViewerCount(const ViewerCount&) = delete;
  ViewerCount& operator=(const ViewerCount&) = delete;
  ~ViewerCount() {
    if (stats_) {
      ((*stats_).*road_).fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::shared_ptr<SenderStats> stats_;
  std::atomic<std::uint64_t> SenderStats::*road_;
};

}  // namespace pelmor::sender
