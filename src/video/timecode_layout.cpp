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

void thicken(Coverage& coverage) {
  constexpr std::size_t reach = 5;
  const std::size_t w = coverage.width;
  const std::size_t h = coverage.height;
  if (w == 0 || h == 0) {
    return;
  }
  // Along each row: the window maximum, built one offset at a time so the inner loops run over
  // contiguous bytes.
  std::vector<std::uint8_t> rows(coverage.bytes);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = coverage.bytes.data() + y * w;
    std::uint8_t* dst = rows.data() + y * w;
    for (std::size_t k = 1; k <= reach && k < w; ++k) {
      for (std::size_t x = 0; x + k < w; ++x) {
        dst[x] = std::max(dst[x], src[x + k]);
      }
      for (std::size_t x = k; x < w; ++x) {
        dst[x] = std::max(dst[x], src[x - k]);
      }
    }
  }
  // Along each column of the row maxima, back into the coverage.
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t y0 = y < reach ? 0 : y - reach;
    const std::size_t y1 = std::min(h, y + reach + 1);
    std::uint8_t* dst = coverage.bytes.data() + y * w;
    std::copy_n(rows.data() + y0 * w, w, dst);
    for (std::size_t r = y0 + 1; r < y1; ++r) {
      const std::uint8_t* src = rows.data() + r * w;
      for (std::size_t x = 0; x < w; ++x) {
        dst[x] = std::max(dst[x], src[x]);
      }
    }
  }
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
  for (std::size_t y = 0; y < h; ++y) {
    frame.fill_rect(0, y, w, y + 1, background_colour(y, h));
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
