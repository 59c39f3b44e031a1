#pragma once

#include <cstddef>
#include <vector>

namespace pelmor::video {

// Columns x..x+width-1 of rows y..y+height-1 of a picture.
struct DamageRect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

// Where a picture drawn over the previous one in the same frame may differ from it: every
// pixel that changed lies in at least one rectangle. Rectangles lie inside the picture, are
// never empty, may overlap and may hold unchanged pixels. A picture drawn into a frame that
// held no picture of the same size and rate (or held something else) is one rectangle over
// all of it.
struct Damage {
  std::vector<DamageRect> rects;
};

}  // namespace pelmor::video
