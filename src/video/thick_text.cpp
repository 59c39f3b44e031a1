/*
 * Keeps the thickened raster of one text line up to date, redrawing only the columns where the new
 * line differs from the one shown before. ThickText::show compares the two layouts and picks a
 * column range, the full width when their frames differ; compose then clears that range and merges
 * the glyphs back into it. The stored layout keeps pointers to glyph bitmaps that the next show
 * reads, so they must stay alive and unchanged in between.
 */
#include "video/thick_text.hpp"

#include <algorithm>

#include "video/timecode_layout.hpp"

namespace pelmor::video {
namespace {

constexpr auto thick_reach = static_cast<std::int64_t>(layout::thicken_reach);

bool has_ink(const PlacedGlyph& glyph) {
  return glyph.bitmap->width != 0 && glyph.bitmap->height != 0;
}

// The raster columns a glyph's ink spread `reach` each way may reach, cut to a raster `width`
// wide.
ColumnRange reach_of(const PlacedGlyph& glyph, std::size_t width, std::int64_t reach) {
  const auto w = static_cast<std::int64_t>(width);
  // For x 3, width 10 and reach 2 in a raster 14 wide, this gives columns 1 to 14, the end
  // exclusive.
  const std::int64_t begin = std::clamp<std::int64_t>(glyph.x - reach, 0, w);
  const std::int64_t end = std::clamp<std::int64_t>(
      glyph.x + static_cast<std::int64_t>(glyph.bitmap->width) + reach, 0, w);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

// The result also covers a gap between the two: 2 to 6 and 20 to 24 give 2 to 24.
ColumnRange joined(ColumnRange a, ColumnRange b) {
  if (a.empty()) {
    return b;
  }
  if (b.empty()) {
    return a;
  }
  return {std::min(a.begin, b.begin), std::max(a.end, b.end)};
}

}  // namespace

// Equal glyph counts are what lets changed_columns pair the glyphs by index.
bool same_frame(const LineLayout& a, const LineLayout& b) {
  return a.width == b.width && a.height == b.height && a.top == b.top &&
         a.glyphs.size() == b.glyphs.size();
}

ColumnRange changed_columns(const LineLayout& before, const LineLayout& after, std::size_t reach) {
  const auto spread = static_cast<std::int64_t>(reach);
  ColumnRange changed;
  for (std::size_t i = 0; i < after.glyphs.size(); ++i) {
    const PlacedGlyph& old_glyph = before.glyphs[i];
    const PlacedGlyph& new_glyph = after.glyphs[i];
    if (old_glyph == new_glyph) {
      continue;
    }
    // Old ink has to be cleared as well as new ink drawn, so both places count, each widened by
    // the reach of its thickening.
    if (has_ink(old_glyph)) {
      changed = joined(changed, reach_of(old_glyph, before.width, spread));
    }
    if (has_ink(new_glyph)) {
      changed = joined(changed, reach_of(new_glyph, after.width, spread));
    }
  }
  return changed;
}

void ThickText::show(const GlyphAtlas& atlas, const LineLayout& layout) {
  if (showing_ && same_frame(shown_, layout)) {
    // Compared before shown_ takes the new glyphs, or no difference would be found.
    const ColumnRange changed = changed_columns(shown_, layout, layout::thicken_reach);
    shown_.glyphs = layout.glyphs;
    compose(atlas, changed);
    return;
  }
  shown_.width = layout.width;
  shown_.height = layout.height;
  shown_.top = layout.top;
  shown_.glyphs = layout.glyphs;
  raster_.width = layout.width;
  raster_.height = layout.height;
  // Resizing can leave old pixels in place; composing the full width below clears them.
  raster_.bytes.resize(raster_.width * raster_.height);
  showing_ = true;
  compose(atlas, {0, layout.width});
}

// Merging by maximum can only raise a pixel, so the range is zeroed first and then every glyph
// reaching into it is drawn again, unchanged neighbours included.
void ThickText::compose(const GlyphAtlas& atlas, ColumnRange columns) {
  if (columns.empty()) {
    return;
  }
  const std::size_t w = raster_.width;
  const auto height = static_cast<std::int64_t>(raster_.height);
  for (std::size_t y = 0; y < raster_.height; ++y) {
    std::fill(raster_.bytes.begin() + static_cast<std::ptrdiff_t>(y * w + columns.begin),
              raster_.bytes.begin() + static_cast<std::ptrdiff_t>(y * w + columns.end), 0);
  }
  for (const PlacedGlyph& glyph : shown_.glyphs) {
    if (!has_ink(glyph)) {
      continue;
    }
    const GlyphBitmap& g = *glyph.bitmap;
    // The glyph's columns inside the raster.
    const auto gw = static_cast<std::int64_t>(g.width);
    const std::int64_t ink_begin = std::clamp<std::int64_t>(-glyph.x, 0, gw);
    const std::int64_t ink_end =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(w) - glyph.x, 0, gw);
    if (ink_begin >= ink_end) {
      continue;
    }
    const Coverage* cell = nullptr;
    if (ink_begin == 0 && ink_end == gw) {
      cell = &atlas.cell(g);
    } else {
      // A glyph cut by the raster's edge is thickened from its inside columns alone: at x -2 and
      // width 8, columns 2 to 8. The next cut glyph overwrites cut_cell_, so cell must not be kept
      // past this pass.
      cut_cell_ =
          thick_cell(g, static_cast<std::size_t>(ink_begin), static_cast<std::size_t>(ink_end));
      cell = &cut_cell_;
    }
    // The cell's top-left pixel in raster coordinates, and its part inside `columns`.
    const std::int64_t cx = glyph.x + ink_begin - thick_reach;
    const std::int64_t cy = glyph.y - thick_reach;
    const std::int64_t x0 = std::max(cx, static_cast<std::int64_t>(columns.begin));
    const std::int64_t x1 = std::min(cx + static_cast<std::int64_t>(cell->width),
                                     static_cast<std::int64_t>(columns.end));
    const std::int64_t y0 = std::max<std::int64_t>(cy, 0);
    const std::int64_t y1 = std::min(cy + static_cast<std::int64_t>(cell->height), height);
    // This also keeps the unsigned n below from wrapping when x1 is less than x0.
    if (x0 >= x1 || y0 >= y1) {
      continue;
    }
    const auto n = static_cast<std::size_t>(x1 - x0);
    for (std::int64_t y = y0; y < y1; ++y) {
      const std::uint8_t* src = cell->bytes.data() +
                                static_cast<std::size_t>(y - cy) * cell->width +
                                static_cast<std::size_t>(x0 - cx);
      std::uint8_t* dst =
          raster_.bytes.data() + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x0);
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = std::max(dst[i], src[i]);
      }
    }
  }
}

}  // namespace pelmor::video
