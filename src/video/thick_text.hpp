#pragma once

#include <cstddef>

#include "video/coverage.hpp"
#include "video/glyph_atlas.hpp"
#include "video/text_raster.hpp"

namespace pelmor::video {

// Columns [begin, end) of a raster.
struct ColumnRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  [[nodiscard]] bool empty() const { return begin >= end; }
};

// Whether two layouts give rasters of one size with the glyphs on one baseline.
bool same_frame(const LineLayout& a, const LineLayout& b);

// The columns in which the rasters of two same_frame layouts may differ, with ink spread
// `reach` columns each way (the thickening's reach, or 0 for plain text): the columns of every
// glyph placed differently. Empty when the layouts are alike.
ColumnRange changed_columns(const LineLayout& before, const LineLayout& after, std::size_t reach);

// A line of text rasterised, thickened and contrast-mapped as the timecode is, composed from the
// glyphs' cells: the square maximum and the (rising) contrast curve both pass through a pointwise
// maximum, so the raster of a line is the maximum of its glyphs' cells. Only glyphs cut off at the
// raster's edges are thickened anew, since their cell is that of the part left. Kept from one
// text to the next: only the columns of glyphs that changed are composed again.
class ThickText {
 public:
  // Makes the raster show `layout`, laid out with the glyphs of `atlas` (built with cells).
  void show(const GlyphAtlas& atlas, const LineLayout& layout);

  [[nodiscard]] const Coverage& raster() const { return raster_; }
  [[nodiscard]] const LineLayout& shown() const { return shown_; }

 private:
  void compose(const GlyphAtlas& atlas, ColumnRange columns);

  Coverage raster_;
  LineLayout shown_;
  bool showing_ = false;
  Coverage cut_cell_;
};

}  // namespace pelmor::video
