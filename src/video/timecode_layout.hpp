#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "video/coverage.hpp"
#include "video/frame.hpp"

// The geometry and colours of the timecode test picture, as pure functions of the picture
// size, the frame rate and the time shown.
namespace pelmor::video::layout {

inline constexpr Rgb sweep_colour{40, 120, 200};
inline constexpr Rgb border_colour{80, 80, 80};
inline constexpr Rgb plate_colour{0, 0, 0};
inline constexpr Rgb timecode_colour{255, 255, 255};
inline constexpr Rgb caption_colour{200, 200, 80};
inline constexpr Rgb counter_colour{180, 180, 180};

inline constexpr float timecode_px = 160.0F;
inline constexpr float label_px = 22.0F;
inline constexpr std::size_t border_width = 3;
inline constexpr std::size_t label_margin = 16;
// How far the thickening spreads ink: 5 pixels each way, an 11 x 11 square.
inline constexpr std::size_t thicken_reach = 5;

// HH:MM:SS.mmm for t milliseconds; hours do not wrap at 24.
std::string timecode_text(std::uint64_t t);

// Background colour of row y in a picture `height` rows tall: a dark blue vertical gradient.
Rgb background_colour(std::size_t y, std::size_t height);

// Columns [begin, end).
struct ColumnSpan {
  std::size_t begin;
  std::size_t end;
  friend bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
};

// The sweep bar's centre column at time t: it crosses the picture once per max(fps, 1) x 33 ms.
std::size_t sweep_centre(std::size_t width, std::uint32_t fps, std::uint64_t t);
// The bar's columns for a centre column: 9 wide, clipped at the right edge.
ColumnSpan sweep_columns(std::size_t centre, std::size_t width);
// Rows of each sweep band, at the top and at the bottom.
std::size_t band_height(std::size_t height);

// The contrast curve applied to the thickened timecode ink.
std::uint8_t contrast(std::uint8_t value);
// Replaces every byte by the maximum over the 11 x 11 square centred on it (within bounds).
void thicken(Coverage& coverage);

struct Rect {
  std::size_t x;
  std::size_t y;
  std::size_t width;
  std::size_t height;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Where the timecode raster of size text_width x text_height is drawn: 88 % of the picture
// width, 1.8 times its proportional height, centred.
Rect timecode_target(std::size_t width, std::size_t height, std::size_t text_width,
                     std::size_t text_height);
// The black plate behind the timecode: the target grown by 14 pixels, clipped to the picture.
Rect timecode_plate(const Rect& target, std::size_t width, std::size_t height);

// Paints what lies under the text: the background gradient, the sweep bar in its two bands
// and the border.
void paint_backdrop(Frame& frame, std::uint32_t fps, std::uint64_t t);

// The frame counter label's row: 16 above the bottom edge, or 0 when the picture is too short.
std::size_t counter_label_y(std::size_t height, std::size_t label_height);

}  // namespace pelmor::video::layout
