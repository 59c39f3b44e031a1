#include "video/frame.hpp"

#include <algorithm>
#include <array>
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
using SourceSpan = std::array<std::size_t, 2>;
SourceSpan source_span(std::size_t d, std::size_t source, std::size_t target) {
  const std::size_t begin = d * source / target;
  std::size_t end = (d + 1) * source / target;
  end = std::min(std::max(end, begin + 1), source);
  return {begin, end};
}

// Box averages divide by small counts; multiplying by a rounded-up reciprocal gives the same
// truncated quotient while the sum stays below 2^16 (a count below 257).
struct Reciprocals {
  std::array<std::uint64_t, 257> of{};
  Reciprocals() {
    for (std::size_t n = 1; n < of.size(); ++n) {
      of[n] = ((std::uint64_t{1} << 32) + n - 1) / n;
    }
  }
};
const Reciprocals reciprocals;

// The visible part of a blit: target rows first_row..end_row-1, whose first drawn pixel is at
// `out` (frame rows of `frame_width` pixels each), one pixel per entry of `column_spans`.
struct BlitTarget {
  std::uint8_t* out;
  std::size_t frame_width;
  std::size_t first_row;
  std::size_t end_row;
  std::size_t target_height;
};

// With white_over_black, the target pixels are black and the colour white, so each blend is
// just the coverage average: written as a grey without blending.
template <class Sum, bool white_over_black>
void blend_boxes(std::span<const std::uint8_t> coverage, std::size_t cw, std::size_t ch,
                 const BlitTarget& target, std::span<const SourceSpan> column_spans,
                 std::size_t widest_box, Rgb colour, std::vector<Sum>& column_sums,
                 std::vector<Sum>& running) {
  const auto& reciprocal = reciprocals.of;
  // The source columns any drawn target pixel reads.
  const std::size_t first_column = column_spans.front()[0];
  const std::size_t used_columns = column_spans.back()[1] - first_column;
  // Boxes at most `narrow` columns wide add their column sums directly, reading up to
  // narrow - 1 zeros past the last used column; wider ones take differences of running totals.
  constexpr std::size_t narrow = 4;
  const bool direct = widest_box <= narrow;
  column_sums.resize(used_columns + narrow - 1);
  std::fill(column_sums.begin() + static_cast<std::ptrdiff_t>(used_columns), column_sums.end(),
            Sum{0});
  running.resize(used_columns + 1);
  for (std::size_t dy = target.first_row; dy < target.end_row; ++dy) {
    const SourceSpan sy = source_span(dy, ch, target.target_height);
    const std::size_t box_rows = sy[1] - sy[0];
    // Sum the box's source rows once per target row; each pixel then adds its columns.
    const std::uint8_t* first = coverage.data() + sy[0] * cw + first_column;
    std::copy_n(first, used_columns, column_sums.begin());
    for (std::size_t r = sy[0] + 1; r < sy[1]; ++r) {
      const std::uint8_t* row = coverage.data() + r * cw + first_column;
      for (std::size_t c = 0; c < used_columns; ++c) {
        column_sums[c] += row[c];
      }
    }
    const bool small_boxes = box_rows * widest_box < reciprocal.size();
    if (!direct) {
      // Running totals along the row, so each pixel's box sum is one difference.
      Sum total = 0;
      for (std::size_t c = 0; c < used_columns; ++c) {
        running[c] = total;
        total += column_sums[c];
      }
      running[used_columns] = total;
    }

    std::uint8_t* out = target.out + (dy - target.first_row) * target.frame_width * 3;
    for (const SourceSpan sx : column_spans) {
      const std::size_t width = sx[1] - sx[0];
      std::uint64_t sum = 0;
      if (direct) {
        // Without branches on the width, which varies from pixel to pixel.
        const Sum* sums = column_sums.data() + (sx[0] - first_column);
        sum = std::uint64_t{sums[0]} + (width > 1 ? sums[1] : 0) + (width > 2 ? sums[2] : 0) +
              (width > 3 ? sums[3] : 0);
      } else {
        sum = static_cast<Sum>(running[sx[1] - first_column] - running[sx[0] - first_column]);
      }
      const std::size_t count = box_rows * width;
      const auto a = static_cast<std::uint32_t>(
          sum == 0 ? 0 : (small_boxes ? (sum * reciprocal[count]) >> 32 : sum / count));
      if constexpr (white_over_black) {
        const auto grey = static_cast<std::uint8_t>(a);
        out[0] = grey;
        out[1] = grey;
        out[2] = grey;
      } else if (a == 255) {
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
      } else if (a != 0) {
        out[0] = blend(out[0], colour[0], a);
        out[1] = blend(out[1], colour[1], a);
        out[2] = blend(out[2], colour[2], a);
      }
      out += 3;
    }
  }
}

// blend_boxes for either kind of blit, so that both sum widths choose the same way.
template <class Sum>
void blend_boxes_as(bool white_over_black, std::span<const std::uint8_t> coverage, std::size_t cw,
                    std::size_t ch, const BlitTarget& target,
                    std::span<const SourceSpan> column_spans, std::size_t widest_box, Rgb colour,
                    std::vector<Sum>& column_sums, std::vector<Sum>& running) {
  if (white_over_black) {
    blend_boxes<Sum, true>(coverage, cw, ch, target, column_spans, widest_box, colour, column_sums,
                           running);
  } else {
    blend_boxes<Sum, false>(coverage, cw, ch, target, column_spans, widest_box, colour, column_sums,
                            running);
  }
}

}  // namespace

Frame::Frame(std::size_t width, std::size_t height)
    : width_(width), height_(height), bytes_(byte_size(width, height)) {}

Rgb Frame::pixel(std::size_t x, std::size_t y) const {
  const std::size_t at = (y * width_ + x) * 3;
  return {bytes_[at], bytes_[at + 1], bytes_[at + 2]};
}

void Frame::fill_rect(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, Rgb colour) {
  stamp_.reset();
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  // The first row pixel by pixel, the others copied from it.
  const std::size_t row_bytes = (x1 - x0) * 3;
  std::uint8_t* first = bytes_.data() + (y0 * width_ + x0) * 3;
  for (std::size_t i = 0; i < row_bytes; i += 3) {
    first[i] = colour[0];
    first[i + 1] = colour[1];
    first[i + 2] = colour[2];
  }
  for (std::size_t y = y0 + 1; y < y1; ++y) {
    std::copy_n(first, row_bytes, bytes_.data() + (y * width_ + x0) * 3);
  }
}

void Frame::blit_coverage(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                          std::size_t coverage_height, std::size_t x, std::size_t y,
                          std::size_t target_width, std::size_t target_height, Rgb colour) {
  BlitScratch scratch;
  blit_coverage(coverage, coverage_width, coverage_height, x, y, target_width, target_height,
                colour, PixelBox{0, 0, width_, height_}, scratch);
}

void Frame::blit_coverage(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                          std::size_t coverage_height, std::size_t x, std::size_t y,
                          std::size_t target_width, std::size_t target_height, Rgb colour,
                          const PixelBox& clip, BlitScratch& scratch) {
  blit(coverage, coverage_width, coverage_height, x, y, target_width, target_height, colour, clip,
       scratch, false);
}

void Frame::blit_white_over_black(std::span<const std::uint8_t> coverage,
                                  std::size_t coverage_width, std::size_t coverage_height,
                                  std::size_t x, std::size_t y, std::size_t target_width,
                                  std::size_t target_height, const PixelBox& clip,
                                  BlitScratch& scratch) {
  blit(coverage, coverage_width, coverage_height, x, y, target_width, target_height,
       {255, 255, 255}, clip, scratch, true);
}

void Frame::blit(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                 std::size_t coverage_height, std::size_t x, std::size_t y,
                 std::size_t target_width, std::size_t target_height, Rgb colour,
                 const PixelBox& clip, BlitScratch& scratch, bool white_over_black) {
  stamp_.reset();
  const std::size_t cw = coverage_width;
  const std::size_t ch = coverage_height;
  if (cw == 0 || ch == 0 || target_width == 0 || target_height == 0 || coverage.size() < cw * ch ||
      x >= width_ || y >= height_) {
    return;
  }
  // The target pixels inside the clip and the picture (the target may reach past the right
  // and bottom edges, never past the left and top ones).
  const std::size_t x0 = std::max(x, clip.x0);
  const std::size_t y0 = std::max(y, clip.y0);
  const std::size_t x1 = std::min({x + std::min(target_width, width_ - x), clip.x1, width_});
  const std::size_t y1 = std::min({y + std::min(target_height, height_ - y), clip.y1, height_});
  if (x0 >= x1 || y0 >= y1) {
    return;
  }

  auto& column_spans = scratch.column_spans;
  column_spans.resize(x1 - x0);
  std::size_t widest_box = 0;
  for (std::size_t fx = x0; fx < x1; ++fx) {
    const SourceSpan span = source_span(fx - x, cw, target_width);
    column_spans[fx - x0] = span;
    widest_box = std::max(widest_box, span[1] - span[0]);
  }
  const BlitTarget target{bytes_.data() + (y0 * width_ + x0) * 3, width_, y0 - y, y1 - y,
                          target_height};
  // 32-bit sums suffice while the whole bitmap's total does (the running totals may wrap,
  // their differences stay exact).
  if (cw * ch < (std::size_t{1} << 24)) {
    blend_boxes_as(white_over_black, coverage, cw, ch, target, column_spans, widest_box, colour,
                   scratch.column_sums, scratch.running);
  } else {
    std::vector<std::uint64_t> column_sums;
    std::vector<std::uint64_t> running;
    blend_boxes_as(white_over_black, coverage, cw, ch, target, column_spans, widest_box, colour,
                   column_sums, running);
  }
}

}  // namespace pelmor::video
