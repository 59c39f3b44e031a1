#include "video/scene_painter.hpp"

#include <algorithm>

namespace pelmor::video {
namespace {

using layout::Rect;

// Fills the part of columns x0..x1-1 of rows y0..y1-1 that lies in `box`.
void fill_in(Frame& frame, const PixelBox& box, std::size_t x0, std::size_t y0, std::size_t x1,
             std::size_t y1, Rgb colour) {
  x0 = std::max(x0, box.x0);
  y0 = std::max(y0, box.y0);
  x1 = std::min(x1, box.x1);
  y1 = std::min(y1, box.y1);
  if (x0 < x1 && y0 < y1) {
    frame.fill_rect(x0, y0, x1, y1, colour);
  }
}

void blit_natural(Frame& frame, const Coverage* coverage, std::size_t x, std::size_t y, Rgb colour,
                  const PixelBox& box, BlitScratch& scratch) {
  if (coverage != nullptr) {
    frame.blit_coverage(coverage->bytes, coverage->width, coverage->height, x, y, coverage->width,
                        coverage->height, colour, box, scratch);
  }
}

}  // namespace

PixelBox box_of(const Rect& rect, std::size_t width, std::size_t height) {
  const std::size_t x0 = std::min(rect.x, width);
  const std::size_t y0 = std::min(rect.y, height);
  return {x0, y0, x0 + std::min(rect.width, width - x0), y0 + std::min(rect.height, height - y0)};
}

void paint_scene(Frame& frame, const Scene& scene, const PixelBox& box, BlitScratch& scratch) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  if (box.x0 >= box.x1 || box.y0 >= box.y1) {
    return;
  }
  // The gradient: one colour per row.
  for (std::size_t y = box.y0; y < box.y1;) {
    const Rgb colour = layout::background_colour(y, h);
    std::size_t end = y + 1;
    while (end < box.y1 && layout::background_colour(end, h) == colour) {
      ++end;
    }
    frame.fill_rect(box.x0, y, box.x1, end, colour);
    y = end;
  }

  if (scene.band > 0 && scene.bar.begin < scene.bar.end) {
    fill_in(frame, box, scene.bar.begin, 0, scene.bar.end, scene.band, layout::sweep_colour);
    fill_in(frame, box, scene.bar.begin, h - scene.band, scene.bar.end, h, layout::sweep_colour);
  }

  constexpr std::size_t b = layout::border_width;
  fill_in(frame, box, 0, 0, w, b, layout::border_colour);
  if (h >= b) {
    fill_in(frame, box, 0, h - b, w, h, layout::border_colour);
  }
  fill_in(frame, box, 0, 0, b, h, layout::border_colour);
  if (w >= b) {
    fill_in(frame, box, w - b, 0, w, h, layout::border_colour);
  }

  const Rect& plate = scene.plate;
  fill_in(frame, box, plate.x, plate.y, plate.x + plate.width, plate.y + plate.height,
          layout::plate_colour);
  if (scene.timecode != nullptr) {
    const Coverage& text = *scene.timecode;
    const Rect& target = scene.target;
    // The target lies inside the plate, black by now; the text is white.
    static_assert(layout::plate_colour == Rgb{0, 0, 0} &&
                  layout::timecode_colour == Rgb{255, 255, 255});
    frame.blit_white_over_black(text.bytes, text.width, text.height, target.x, target.y,
                                target.width, target.height, box, scratch);
  }

  blit_natural(frame, scene.caption, layout::label_margin, layout::label_margin,
               layout::caption_colour, box, scratch);
  blit_natural(frame, scene.counter, layout::label_margin, scene.counter_y, layout::counter_colour,
               box, scratch);
}

}  // namespace pelmor::video
