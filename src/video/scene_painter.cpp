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

namespace {

// Calls `paint` with the parts of `box` outside `hole`, as at most four boxes: the rows above
// and below the hole, then the hole's rows left and right of it.
template <class Paint>
void outside(const PixelBox& box, const PixelBox& hole, Paint&& paint) {
  const std::size_t x0 = std::max(hole.x0, box.x0);
  const std::size_t y0 = std::max(hole.y0, box.y0);
  const std::size_t x1 = std::min(hole.x1, box.x1);
  const std::size_t y1 = std::min(hole.y1, box.y1);
  if (x0 >= x1 || y0 >= y1) {
    paint(box);
    return;
  }
  if (box.y0 < y0) {
    paint(PixelBox{box.x0, box.y0, box.x1, y0});
  }
  if (y1 < box.y1) {
    paint(PixelBox{box.x0, y1, box.x1, box.y1});
  }
  if (box.x0 < x0) {
    paint(PixelBox{box.x0, y0, x0, y1});
  }
  if (x1 < box.x1) {
    paint(PixelBox{x1, y0, box.x1, y1});
  }
}

// The layers under the plate: background, sweep bar, border.
void paint_under_plate(Frame& frame, const Scene& scene, const PixelBox& box) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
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
}

}  // namespace

void paint_scene(Frame& frame, const Scene& scene, const PixelBox& box, BlitScratch& scratch) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  if (box.x0 >= box.x1 || box.y0 >= box.y1) {
    return;
  }
  // Each pixel is written by the lowest layer that covers it whole and those above it: the
  // plate hides what lies under it, and the timecode, white over the black plate, writes every
  // pixel of its target without reading it.
  const PixelBox plate = box_of(scene.plate, w, h);
  outside(box, plate, [&](const PixelBox& part) { paint_under_plate(frame, scene, part); });
  const PixelBox on_plate{std::max(box.x0, plate.x0), std::max(box.y0, plate.y0),
                          std::min(box.x1, plate.x1), std::min(box.y1, plate.y1)};
  const Coverage* text = scene.timecode;
  const bool text_writes_target = text != nullptr && text->width > 0 && text->height > 0 &&
                                  text->bytes.size() >= text->width * text->height;
  const PixelBox target = text_writes_target ? box_of(scene.target, w, h) : PixelBox{};
  if (on_plate.x0 < on_plate.x1 && on_plate.y0 < on_plate.y1) {
    outside(on_plate, target, [&](const PixelBox& part) {
      frame.fill_rect(part.x0, part.y0, part.x1, part.y1, layout::plate_colour);
    });
  }
  if (text_writes_target) {
    // Under the target lies the plate, black, or it is written as if it did; the text is white.
    static_assert(layout::plate_colour == Rgb{0, 0, 0} &&
                  layout::timecode_colour == Rgb{255, 255, 255});
    const Rect& t = scene.target;
    frame.blit_white_over_black(text->bytes, text->width, text->height, t.x, t.y, t.width, t.height,
                                box, scratch);
  }

  blit_natural(frame, scene.caption, layout::label_margin, layout::label_margin,
               layout::caption_colour, box, scratch);
  blit_natural(frame, scene.counter, layout::label_margin, scene.counter_y, layout::counter_colour,
               box, scratch);
}

}  // namespace pelmor::video
