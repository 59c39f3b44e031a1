#pragma once

#include <atomic>
#include <cstdint>

namespace pelmor::video {

// What pumps have sent, summed over every pump that shares it: pictures written whole and
// their frame bytes (length prefix included).
struct PumpCounters {
  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace pelmor::video
