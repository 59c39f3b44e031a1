#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelmor::testing {

// A JPEG image decoded by TurboJPEG to RGB; `rgb` is empty when it does not decode (size and
// subsampling then tell what the header said, when it could be read).
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

DecodedJpeg decode_jpeg(std::span<const std::uint8_t> jpeg);

}  // namespace pelmor::testing
