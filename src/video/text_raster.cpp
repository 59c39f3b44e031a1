/*
 * Turns UTF-8 text into one coverage bitmap: the text is decoded to scalars, each scalar's glyph
 * is rasterised, the glyphs get places along a moving pen, and their pixels are merged. Layout and
 * merging are separate steps joined by LineLayout, which points at the glyph bitmaps without
 * owning them, so they must outlive it. Glyph metrics count upwards from the baseline, while
 * places and bitmap rows count downwards from the top.
 */
#include "video/text_raster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pelmor::video {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Rounds halves away from zero and saturates to the 32-bit range; NaN gives 0.
std::int32_t round_to_i32(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  const float rounded = std::round(value);
  if (rounded <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  // The largest 32-bit value becomes 2^31 as a float, so equality must be included: casting 2^31
  // itself would be undefined.
  if (rounded >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// ceil(value) as an unsigned width, saturating; NaN and negatives give 0.
std::size_t ceil_to_size(float value) {
  if (!(value > 0.0F)) {
    return 0;
  }
  const float up = std::ceil(value);
  if (up >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(up);
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t scalar = 0;
    // The smallest scalar that needs this many bytes. A lower one is an overlong form, such as C0
    // 80, which decodes to 0 and is below 0x80.
    char32_t least = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, scalar = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, scalar = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, scalar = lead & 0x07, least = 0x10000;
    } else {
      out.push_back(replacement);
      ++i;
      continue;
    }
    // n counts the bytes accepted, the lead included, and stops before a byte that does not
    // continue the sequence. For E2 82 41 it ends at 2: one U+FFFD stands for both bytes, and 41
    // is decoded next as A.
    std::size_t n = 1;
    for (; n < length && i + n < text.size(); ++n) {
      const auto next = static_cast<unsigned char>(text[i + n]);
      if ((next & 0xC0) != 0x80) {
        break;
      }
      scalar = (scalar << 6) | (next & 0x3F);
    }
    if (n < length || scalar < least || scalar > 0x10FFFF ||
        (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      out.push_back(replacement);
      i += std::max<std::size_t>(1, n == length ? length : n);
      continue;
    }
    out.push_back(scalar);
    i += length;
  }
  return out;
}

// For two glyphs, the first with xmin 1, ymin 0, height 10, advance 7.5 and the second with xmin
// 0, ymin -3, height 8, advance 6.25, the places are (1, 0) and (8, 5), and the line is 14 wide
// and 13 high.
void lay_out_line(std::span<const GlyphBitmap* const> glyphs, LineLayout& out) {
  float pen = 0.0F;
  // Both start at the baseline, so top >= 0 >= bottom and the height below cannot be negative when
  // it is cast.
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  out.glyphs.clear();
  for (const GlyphBitmap* bitmap : glyphs) {
    // The left edge is taken before the pen moves; rows are placed once the top is known.
    out.glyphs.push_back({round_to_i32(pen + static_cast<float>(bitmap->xmin)), 0, bitmap});
    top = std::max(top, bitmap->ymin + static_cast<std::int32_t>(bitmap->height));
    bottom = std::min(bottom, bitmap->ymin);
    pen += bitmap->advance;
  }
  for (PlacedGlyph& glyph : out.glyphs) {
    glyph.y = std::int64_t{top} -
              (std::int64_t{glyph.bitmap->ymin} + static_cast<std::int64_t>(glyph.bitmap->height));
  }
  out.width = std::max<std::size_t>(1, ceil_to_size(pen));
  out.height = std::max<std::size_t>(1, static_cast<std::size_t>(top - bottom));
  out.top = top;
}

void merge_glyphs(const LineLayout& layout, Coverage& out) {
  out.width = layout.width;
  out.height = layout.height;
  out.bytes.assign(out.width * out.height, 0);

  const auto width = static_cast<std::int64_t>(out.width);
  const auto height = static_cast<std::int64_t>(out.height);
  for (const PlacedGlyph& glyph : layout.glyphs) {
    const GlyphBitmap& g = *glyph.bitmap;
    if (g.width == 0 || g.height == 0) {
      continue;
    }
    // At x -2, a glyph 5 wide is read from its column 2, which lands in output column 0.
    const std::int64_t gx = glyph.x;
    for (std::size_t r = 0; r < g.height; ++r) {
      const std::int64_t ty = glyph.y + static_cast<std::int64_t>(r);
      if (ty < 0 || ty >= height) {
        continue;
      }
      // Columns of this glyph row that land inside the output.
      const std::int64_t c0 = std::max<std::int64_t>(0, -gx);
      const std::int64_t c1 =
          std::min<std::int64_t>(static_cast<std::int64_t>(g.width), width - gx);
      const std::uint8_t* src = g.bytes.data() + r * g.width;
      std::uint8_t* dst = out.bytes.data() + static_cast<std::size_t>(ty) * out.width;
      for (std::int64_t c = c0; c < c1; ++c) {
        std::uint8_t& o = dst[gx + c];
        // Taking the maximum cannot overflow and makes the result independent of glyph order.
        o = std::max(o, src[c]);
      }
    }
  }
}

Coverage rasterize_text(const GlyphSource& font, std::string_view text, float px) {
  const std::u32string scalars = decode_utf8(text);
  std::vector<GlyphBitmap> bitmaps;
  bitmaps.reserve(scalars.size());
  for (const char32_t scalar : scalars) {
    bitmaps.push_back(font.rasterize(font.glyph_index(scalar), px));
  }
  // Addresses are taken only once bitmaps is full, since growth could move its elements.
  std::vector<const GlyphBitmap*> glyphs;
  glyphs.reserve(bitmaps.size());
  for (const GlyphBitmap& bitmap : bitmaps) {
    glyphs.push_back(&bitmap);
  }
  LineLayout layout;
  lay_out_line(glyphs, layout);
  Coverage out;
  merge_glyphs(layout, out);
  return out;
}

}  // namespace pelmor::video
