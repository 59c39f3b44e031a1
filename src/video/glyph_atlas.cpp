/*
 * Rasterises an alphabet once, so that text is later drawn by looking glyphs up instead of asking
 * the font again. build fills a table from character code to glyph position and, if asked, a list
 * of cells in the same order as the glyphs. lay_out hands out pointers into the atlas, so the
 * atlas must outlive the caller's list.
 */
#include "video/glyph_atlas.hpp"

#include <algorithm>

#include "video/timecode_layout.hpp"

namespace pelmor::video {

GlyphAtlas GlyphAtlas::build(const GlyphSource& font, std::string_view alphabet, float px,
                             bool cells) {
  GlyphAtlas atlas;
  atlas.index_.fill(-1);
  for (const char c : alphabet) {
    const auto code = static_cast<unsigned char>(c);
    // Codes from 128 up are skipped, and a repeated character keeps its first glyph: "0:0" makes
    // two glyphs, at positions 0 and 1.
    if (code >= atlas.index_.size() || atlas.index_[code] >= 0) {
      continue;
    }
    atlas.index_[code] = static_cast<std::int16_t>(atlas.glyphs_.size());
    atlas.glyphs_.push_back(font.rasterize(font.glyph_index(code), px));
  }
  if (cells) {
    for (const GlyphBitmap& g : atlas.glyphs_) {
      atlas.cells_.push_back(thick_cell(g, 0, g.width));
    }
  }
  return atlas;
}

const GlyphBitmap& GlyphAtlas::glyph(char c) const {
  const auto code = static_cast<unsigned char>(c);
  if (code >= index_.size() || index_[code] < 0) {
    return missing_;
  }
  return glyphs_[static_cast<std::size_t>(index_[code])];
}

const Coverage& GlyphAtlas::cell(const GlyphBitmap& g) const {
  // The position is g's distance from the first glyph, so g must be the reference glyph()
  // returned, not a copy and not missing_.
  return cells_[static_cast<std::size_t>(&g - glyphs_.data())];
}

void GlyphAtlas::lay_out(std::string_view text, std::vector<const GlyphBitmap*>& glyphs,
                         LineLayout& out) const {
  glyphs.clear();
  for (const char c : text) {
    glyphs.push_back(&glyph(c));
  }
  lay_out_line(glyphs, out);
}

std::size_t GlyphAtlas::bytes_held() const {
  std::size_t bytes = 0;
  for (const GlyphBitmap& g : glyphs_) {
    bytes += g.bytes.capacity() + sizeof g;
  }
  for (const Coverage& c : cells_) {
    bytes += c.bytes.capacity() + sizeof c;
  }
  return bytes;
}

Coverage thick_cell(const GlyphBitmap& g, std::size_t column_begin, std::size_t column_end) {
  constexpr std::size_t reach = layout::thicken_reach;
  // The end is cut first and the start then cut to it, so the subtraction cannot wrap: for a glyph
  // 10 wide, columns 12..20 become 10..10, which is no ink.
  column_end = std::min(column_end, g.width);
  column_begin = std::min(column_begin, column_end);
  const std::size_t columns = column_end - column_begin;
  Coverage cell{{}, columns + 2 * reach, g.height + 2 * reach};
  cell.bytes.assign(cell.width * cell.height, 0);
  for (std::size_t r = 0; r < g.height; ++r) {
    std::copy_n(g.bytes.data() + r * g.width + column_begin, columns,
                cell.bytes.data() + (r + reach) * cell.width + reach);
  }
  // The padding holds all the ink can reach, so thickening within the cell's bounds is the
  // unbounded square maximum.
  layout::thicken(cell);
  for (std::uint8_t& b : cell.bytes) {
    b = layout::contrast(b);
  }
  return cell;
}

}  // namespace pelmor::video
