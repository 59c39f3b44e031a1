#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmor::video {

// An 8-bit ink bitmap (0 = none, 255 = full), width x height bytes, row-major, top row first.
struct Coverage {
  std::vector<std::uint8_t> bytes;
  std::size_t width = 0;
  std::size_t height = 0;

  [[nodiscard]] std::uint8_t at(std::size_t x, std::size_t y) const { return bytes[y * width + x]; }
};

}  // namespace pelmor::video
