#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "video/coverage.hpp"
#include "video/font.hpp"

namespace pelmor::video {

// Lays out one line of UTF-8 text at `px` pixels per em and merges the glyphs into one
// coverage bitmap: as wide as the advances rounded up, as tall as the inks above and below the
// baseline, overlaps keeping the larger value; at least 1 x 1. Characters the font lacks are
// drawn as its substitute box; bytes that are not UTF-8 count as U+FFFD.
Coverage rasterize_text(const GlyphSource& font, std::string_view text, float px);

// Where one glyph of a line lands in the line's coverage: its bitmap's top-left pixel at
// column x and row y. Ink left of column 0 or right of the line's width is cut off.
struct PlacedGlyph {
  std::int64_t x = 0;
  std::int64_t y = 0;
  const GlyphBitmap* bitmap = nullptr;
  friend bool operator==(const PlacedGlyph&, const PlacedGlyph&) = default;
};

// A line laid out as rasterize_text lays it out: its coverage's size, the row below the
// baseline (`top`), and every glyph's place.
struct LineLayout {
  std::size_t width = 1;
  std::size_t height = 1;
  std::int32_t top = 0;
  std::vector<PlacedGlyph> glyphs;
};

// Lays out one line of rasterised glyphs, in order, into `out` (its vector is reused).
void lay_out_line(std::span<const GlyphBitmap* const> glyphs, LineLayout& out);
// The line's coverage: the glyphs merged, overlaps keeping the larger value.
void merge_glyphs(const LineLayout& layout, Coverage& out);

// The Unicode scalar values of UTF-8 text, each invalid byte replaced by U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace pelmor::video
