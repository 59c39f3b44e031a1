#pragma once

#include <cstdint>
#include <string>

namespace pelmor::protocol {

// The stream description sent as the first frame of every viewer stream. One per process,
// built at start-up and shared read-only by every pump.
struct StreamMeta {
  std::string name;
  std::string started_at;
  std::string kind;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t fps = 0;
};

}  // namespace pelmor::protocol
