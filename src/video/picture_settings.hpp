#pragma once

#include <cstdint>

namespace pelmor::video {

// What every viewer's pump renders: picture size, pictures per second (0 is shown as such and
// paced as 1) and JPEG quality, passed from the command line to each pump by value.
struct PictureSettings {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t fps = 0;
  std::uint8_t quality = 0;
};

}  // namespace pelmor::video
