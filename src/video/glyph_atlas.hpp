#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "video/coverage.hpp"
#include "video/font.hpp"
#include "video/text_raster.hpp"

namespace pelmor::video {

// The glyphs of a small ASCII alphabet rasterised once at one size, and optionally each glyph's
// ink thickened and contrast-mapped on its own (a "cell"). Read-only once built.
class GlyphAtlas {
 public:
  GlyphAtlas() = default;
  // Rasterises every character of `alphabet` (ASCII) at px with `font`; with `cells`, also
  // makes each glyph's cell.
  static GlyphAtlas build(const GlyphSource& font, std::string_view alphabet, float px, bool cells);

  // The glyph of c. A character outside the alphabet gets an empty glyph without advance;
  // callers only ask for their own alphabet.
  [[nodiscard]] const GlyphBitmap& glyph(char c) const;
  // Glyph g's ink, padded by the thickening reach on every side, thickened and contrast-mapped:
  // (width + 10) x (height + 10) bytes, its top-left pixel 5 left of and 5 above the glyph's.
  // Only for glyphs of this atlas that have ink; built with `cells`.
  [[nodiscard]] const Coverage& cell(const GlyphBitmap& g) const;

  // Lays out `text` with these glyphs as rasterize_text would lay it out with the font;
  // `glyphs` is the caller's scratch list.
  void lay_out(std::string_view text, std::vector<const GlyphBitmap*>& glyphs,
               LineLayout& out) const;

  [[nodiscard]] std::size_t bytes_held() const;

 private:
  std::array<std::int16_t, 128> index_{};
  std::vector<GlyphBitmap> glyphs_;
  std::vector<Coverage> cells_;
  GlyphBitmap missing_;
};

// The thickened, contrast-mapped ink of columns column_begin..column_end-1 of glyph g, padded as
// GlyphAtlas::cell describes (the cell of the cut-off part of a glyph).
Coverage thick_cell(const GlyphBitmap& g, std::size_t column_begin, std::size_t column_end);

}  // namespace pelmor::video
