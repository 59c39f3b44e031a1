#pragma once

#include <cstddef>

#include "video/coverage.hpp"
#include "video/frame.hpp"
#include "video/timecode_layout.hpp"

namespace pelmor::video {

// Everything one timecode picture shows, placed: what paint_scene needs to paint any part of it.
// Layers left out (a null coverage, an empty bar or plate) are not painted.
struct Scene {
  layout::ColumnSpan bar{0, 0};
  std::size_t band = 0;
  layout::Rect plate{0, 0, 0, 0};
  // The thickened, contrast-mapped timecode raster and the rectangle it is scaled into.
  const Coverage* timecode = nullptr;
  layout::Rect target{0, 0, 0, 0};
  const Coverage* caption = nullptr;
  const Coverage* counter = nullptr;
  std::size_t counter_y = 0;
};

// Paints the pixels of `box` as the whole picture paints them, layer after layer: background,
// sweep bar, border, plate, timecode, caption, counter. Pixels outside the box stay untouched,
// and what the box held before does not matter.
void paint_scene(Frame& frame, const Scene& scene, const PixelBox& box, BlitScratch& scratch);

// The box of a rectangle, cut to the picture.
PixelBox box_of(const layout::Rect& rect, std::size_t width, std::size_t height);

}  // namespace pelmor::video
