#include "video/timecode_source.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "video/text_raster.hpp"
#include "video/timecode_layout.hpp"

namespace pelmor::video {

base::Result<TimecodeSource> TimecodeSource::create(std::size_t width, std::size_t height,
                                                    std::uint32_t fps) {
  auto font = Font::embedded();
  if (!font) {
    return base::fail(font.error().context("embedded font is valid"));
  }
  return TimecodeSource(std::move(*font), width, height, fps);
}

TimecodeSource::TimecodeSource(Font font, std::size_t width, std::size_t height, std::uint32_t fps)
    : font_(std::move(font)), width_(width), height_(height), fps_(fps) {}

Frame TimecodeSource::render(std::uint64_t t) {
  const std::size_t w = width_;
  const std::size_t h = height_;
  Frame frame(w, h);

  layout::paint_backdrop(frame, fps_, t);
  draw_timecode(frame, t);

  const Coverage caption =
      rasterize_text(font_, fmt::format("PELMOR {}x{} {}FPS", w, h, fps_), layout::label_px);
  frame.blit_coverage(caption.bytes, caption.width, caption.height, layout::label_margin,
                      layout::label_margin, caption.width, caption.height, layout::caption_colour);

  const Coverage counter =
      rasterize_text(font_, fmt::format("FRAME {}", frame_counter_), layout::label_px);
  frame.blit_coverage(counter.bytes, counter.width, counter.height, layout::label_margin,
                      layout::counter_label_y(h, counter.height), counter.width, counter.height,
                      layout::counter_colour);

  ++frame_counter_;
  return frame;
}

void TimecodeSource::draw_timecode(Frame& frame, std::uint64_t t) const {
  Coverage text = rasterize_text(font_, layout::timecode_text(t), layout::timecode_px);
  layout::thicken(text);
  std::array<std::uint8_t, 256> curve{};
  for (std::size_t v = 0; v < curve.size(); ++v) {
    curve[v] = layout::contrast(static_cast<std::uint8_t>(v));
  }
  // The thickened ink is mostly solid: runs of 0 and 255, which the curve keeps, are skipped
  // eight bytes at a time.
  std::size_t i = 0;
  for (; i + 8 <= text.bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.bytes.data() + i, 8);
    if (word == 0 || word == ~std::uint64_t{0}) {
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
      text.bytes[k] = curve[text.bytes[k]];
    }
  }
  for (; i < text.bytes.size(); ++i) {
    text.bytes[i] = curve[text.bytes[i]];
  }

  const layout::Rect target = layout::timecode_target(width_, height_, text.width, text.height);
  const layout::Rect plate = layout::timecode_plate(target, width_, height_);
  frame.fill_rect(plate.x, plate.y, plate.x + plate.width, plate.y + plate.height,
                  layout::plate_colour);
  frame.blit_coverage(text.bytes, text.width, text.height, target.x, target.y, target.width,
                      target.height, layout::timecode_colour);
}

}  // namespace pelmor::video
