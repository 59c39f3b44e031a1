#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.hpp"
#include "video/font.hpp"
#include "video/frame.hpp"

namespace pelmor::video {

// The test picture: a dark blue gradient, a sweep bar in a band at the top and the bottom, a
// grey border, a large timecode on a black plate, a caption with the format and a frame
// counter. Every render draws the whole picture anew from the time given; only the frame
// counter carries over. One source per viewer's pump, used from that pump's task only.
class TimecodeSource {
 public:
  // Parses its own copy of the embedded font. Fails only if that font does not parse.
  static base::Result<TimecodeSource> create(std::size_t width, std::size_t height,
                                             std::uint32_t fps);

  // The picture showing t milliseconds; increments the frame counter. The picture size must
  // be addressable (Frame's precondition).
  Frame render(std::uint64_t t);

  [[nodiscard]] std::uint64_t frames_rendered() const { return frame_counter_; }

 private:
  TimecodeSource(Font font, std::size_t width, std::size_t height, std::uint32_t fps);

  void draw_timecode(Frame& frame, std::uint64_t t) const;

  Font font_;
  std::size_t width_;
  std::size_t height_;
  std::uint32_t fps_;
  std::uint64_t frame_counter_ = 0;
};

}  // namespace pelmor::video
