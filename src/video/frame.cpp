#include "video/frame.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pelmor::video {
namespace {

std::size_t byte_size(std::size_t width, std::size_t height) {
  std::size_t pixels = 0;
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 3, &bytes)) {
    throw std::length_error("picture byte size overflows");
  }
  return bytes;
}

// The source span [begin, end) that target index d of `target` covers in `source`.
struct SourceSpan {
  std::size_t begin;
  std::size_t end;
};
SourceSpan source_span(std::size_t d, std::size_t source, std::size_t target) {
  const std::size_t begin = d * source / target;
  std::size_t end = (d + 1) * source / target;
  end = std::min(std::max(end, begin + 1), source);
  return {begin, end};
}

}  // namespace

Frame::Frame(std::size_t width, std::size_t height)
    : width_(width), height_(height), bytes_(byte_size(width, height)) {}

Rgb Frame::pixel(std::size_t x, std::size_t y) const {
  const std::size_t at = (y * width_ + x) * 3;
  return {bytes_[at], bytes_[at + 1], bytes_[at + 2]};
}

void Frame::fill_rect(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, Rgb colour) {
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* p = bytes_.data() + (y * width_ + x0) * 3;
    for (std::size_t x = x0; x < x1; ++x, p += 3) {
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
    }
  }
}

void Frame::blit_coverage(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                          std::size_t coverage_height, std::size_t x, std::size_t y,
                          std::size_t target_width, std::size_t target_height, Rgb colour) {
  const std::size_t cw = coverage_width;
  const std::size_t ch = coverage_height;
  if (cw == 0 || ch == 0 || target_width == 0 || target_height == 0 || coverage.size() < cw * ch) {
    return;
  }
  // The visible part of the target rectangle.
  if (x >= width_ || y >= height_) {
    return;
  }
  const std::size_t columns = std::min(target_width, width_ - x);
  const std::size_t rows = std::min(target_height, height_ - y);

  std::vector<SourceSpan> column_spans(columns);
  for (std::size_t dx = 0; dx < columns; ++dx) {
    column_spans[dx] = source_span(dx, cw, target_width);
  }

  for (std::size_t dy = 0; dy < rows; ++dy) {
    const SourceSpan sy = source_span(dy, ch, target_height);
    const std::uint64_t box_rows = sy.end - sy.begin;
    std::uint8_t* out = bytes_.data() + ((y + dy) * width_ + x) * 3;
    for (std::size_t dx = 0; dx < columns; ++dx, out += 3) {
      const SourceSpan sx = column_spans[dx];
      std::uint64_t sum = 0;
      for (std::size_t r = sy.begin; r < sy.end; ++r) {
        const std::uint8_t* row = coverage.data() + r * cw;
        for (std::size_t c = sx.begin; c < sx.end; ++c) {
          sum += row[c];
        }
      }
      const auto a = static_cast<std::uint32_t>(sum / (box_rows * (sx.end - sx.begin)));
      if (a == 0) {
        continue;
      }
      out[0] = blend(out[0], colour[0], a);
      out[1] = blend(out[1], colour[1], a);
      out[2] = blend(out[2], colour[2], a);
    }
  }
}

}  // namespace pelmor::video
