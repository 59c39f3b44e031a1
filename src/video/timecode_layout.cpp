#include "video/timecode_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pelmor::video::layout {

std::string timecode_text(std::uint64_t t) {
  const std::uint64_t hours = t / 3'600'000;
  const std::uint64_t seconds_total = t / 1000;
  const std::uint64_t minutes = (seconds_total % 3600) / 60;
  const std::uint64_t seconds = seconds_total % 60;
  const std::uint64_t millis = t % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", hours, minutes, seconds, millis);
}

Rgb background_colour(std::size_t y, std::size_t height) {
  const auto v = static_cast<std::uint8_t>(16 + 24 * y / height);
  return {static_cast<std::uint8_t>(v / 3), static_cast<std::uint8_t>(v / 3), v};
}

std::size_t sweep_centre(std::size_t width, std::uint32_t fps, std::uint64_t t) {
  const std::uint64_t period = std::uint64_t{std::max<std::uint32_t>(fps, 1)} * 33;
  const double phase = static_cast<double>(t % period) / static_cast<double>(period);
  const double m = static_cast<double>(width) * phase;
  if (!(m > 0.0)) {
    return 0;
  }
  return static_cast<std::size_t>(m);
}

ColumnSpan sweep_columns(std::size_t centre, std::size_t width) {
  const std::size_t begin = centre < 4 ? 0 : centre - 4;
  return {begin, std::min(begin + 9, width)};
}

std::size_t band_height(std::size_t height) {
  return 22 * height / 100;
}

std::uint8_t contrast(std::uint8_t value) {
  const float x = (static_cast<float>(value) / 255.0F - 0.5F) * 4.5F + 0.5F;
  const float scaled = std::clamp(x, 0.0F, 1.0F) * 255.0F;
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0F, 255.0F));
}

namespace {

// Window maxima over 11 consecutive elements by doubling windows: after the passes,
// data[i] = max(data[i .. i + 7]) and out[i] = max(data[i .. i + 10]). An element is `stride`
// bytes (one byte, or one row); data holds n + 10 elements and is overwritten.
void window_max_11(std::uint8_t* data, std::uint8_t* out, std::size_t n, std::size_t stride) {
  const std::size_t padded = (n + 10) * stride;
  // In place, front to back: each step reads only elements it has not rewritten yet.
  for (const std::size_t step : {1U, 2U, 4U}) {
    const std::size_t offset = step * stride;
    for (std::size_t i = 0; i + offset < padded; ++i) {
      data[i] = std::max(data[i], data[i + offset]);
    }
  }
  const std::size_t offset = 3 * stride;
  for (std::size_t i = 0; i < n * stride; ++i) {
    out[i] = std::max(data[i], data[i + offset]);
  }
}

}  // namespace

void thicken(Coverage& coverage) {
  constexpr std::size_t reach = thicken_reach;
  const std::size_t w = coverage.width;
  const std::size_t h = coverage.height;
  if (w == 0 || h == 0) {
    return;
  }
  // Zero padding leaves the maxima unchanged (coverage is never below 0), so each window is
  // simply cut at the bitmap's bounds.
  std::vector<std::uint8_t> line(w + 2 * reach, 0);
  // The temporary: the row maxima, with `reach` zero rows above and below.
  std::vector<std::uint8_t> rows((h + 2 * reach) * w, 0);
  for (std::size_t y = 0; y < h; ++y) {
    // The passes overwrite the padding too.
    std::fill_n(line.data(), reach, 0);
    std::copy_n(coverage.bytes.data() + y * w, w, line.data() + reach);
    std::fill_n(line.data() + reach + w, reach, 0);
    window_max_11(line.data(), rows.data() + (y + reach) * w, w, 1);
  }
  // Along each column: the same windows with whole rows as elements.
  window_max_11(rows.data(), coverage.bytes.data(), h, w);
}

namespace {

// float to unsigned with saturation; NaN and negatives give 0.
std::size_t saturate(float value) {
  if (!(value > 0.0F)) {
    return 0;
  }
  if (value >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

Rect timecode_target(std::size_t width, std::size_t height, std::size_t text_width,
                     std::size_t text_height) {
  const std::size_t tw = 88 * width / 100;
  const std::size_t th = saturate(static_cast<float>(tw) / static_cast<float>(text_width) *
                                  static_cast<float>(text_height) * 1.8F);
  const std::size_t x = width > tw ? (width - tw) / 2 : 0;
  const std::size_t y = height > th ? (height - th) / 2 : 0;
  return {x, y, tw, th};
}

Rect timecode_plate(const Rect& target, std::size_t width, std::size_t height) {
  constexpr std::size_t margin = 14;
  const std::size_t x0 = target.x < margin ? 0 : target.x - margin;
  const std::size_t y0 = target.y < margin ? 0 : target.y - margin;
  const std::size_t x1 = std::min(x0 + target.width + 2 * margin, width);
  const std::size_t y1 = std::min(y0 + target.height + 2 * margin, height);
  return {x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
}

void paint_backdrop(Frame& frame, std::uint32_t fps, std::uint64_t t) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  // The gradient in bands of rows of one colour.
  for (std::size_t y = 0; y < h;) {
    const Rgb colour = background_colour(y, h);
    std::size_t end = y + 1;
    while (end < h && background_colour(end, h) == colour) {
      ++end;
    }
    frame.fill_rect(0, y, w, end, colour);
    y = end;
  }

  const ColumnSpan bar = sweep_columns(sweep_centre(w, fps, t), w);
  const std::size_t band = band_height(h);
  frame.fill_rect(bar.begin, 0, bar.end, band, sweep_colour);
  frame.fill_rect(bar.begin, h - band, bar.end, h, sweep_colour);

  constexpr std::size_t b = border_width;
  frame.fill_rect(0, 0, w, b, border_colour);
  if (h >= b) {
    frame.fill_rect(0, h - b, w, h, border_colour);
  }
  frame.fill_rect(0, 0, b, h, border_colour);
  if (w >= b) {
    frame.fill_rect(w - b, 0, w, h, border_colour);
  }
}

std::size_t counter_label_y(std::size_t height, std::size_t label_height) {
  return height >= label_height + label_margin ? height - label_height - label_margin : 0;
}

}  // namespace pelmor::video::layout
