#pragma once

#include <string_view>

#include "video/coverage.hpp"
#include "video/font.hpp"

namespace pelmor::video {

// Lays out one line of UTF-8 text at `px` pixels per em and merges the glyphs into one
// coverage bitmap: as wide as the advances rounded up, as tall as the inks above and below the
// baseline, overlaps keeping the larger value; at least 1 x 1. Characters the font lacks are
// drawn as its substitute box; bytes that are not UTF-8 count as U+FFFD.
Coverage rasterize_text(const GlyphSource& font, std::string_view text, float px);

// The Unicode scalar values of UTF-8 text, each invalid byte replaced by U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace pelmor::video
