#include "video/timecode_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "video/scene_painter.hpp"
#include "video/timecode_layout.hpp"

namespace pelmor::video {
namespace {

// "FRAME n" in `buffer` (20 digits at most).
std::string_view counter_label(std::uint64_t counter, std::array<char, 32>& buffer) {
  const auto written = fmt::format_to_n(buffer.data(), buffer.size(), "FRAME {}", counter);
  return {buffer.data(), written.size};
}

// The target columns whose source boxes read any of `columns` when a raster `source` wide is
// scaled to `target` columns.
ColumnRange target_columns(ColumnRange columns, std::size_t source, std::size_t target) {
  ColumnRange out{target, 0};
  for (std::size_t d = 0; d < target; ++d) {
    const std::size_t begin = d * source / target;
    const std::size_t end = std::min(std::max((d + 1) * source / target, begin + 1), source);
    if (begin < columns.end && end > columns.begin) {
      out.begin = std::min(out.begin, d);
      out.end = d + 1;
    }
  }
  return out;
}

}  // namespace

base::Result<TimecodeSource> TimecodeSource::create(std::size_t width, std::size_t height,
                                                    std::uint32_t fps) {
  auto layers = StillLayers::shared(width, height, fps);
  if (!layers) {
    return base::fail(std::move(layers.error()));
  }
  return TimecodeSource(std::move(*layers), width, height, fps);
}

TimecodeSource::TimecodeSource(std::shared_ptr<const StillLayers> layers, std::size_t width,
                               std::size_t height, std::uint32_t fps)
    : layers_(std::move(layers)), width_(width), height_(height), fps_(fps) {}

TimecodeSource::Placement TimecodeSource::place(const LineLayout& timecode,
                                                const LineLayout& counter, std::uint64_t t) const {
  Placement placement;
  placement.bar = layout::sweep_columns(layout::sweep_centre(width_, fps_, t), width_);
  placement.target = layout::timecode_target(width_, height_, timecode.width, timecode.height);
  placement.plate = layout::timecode_plate(placement.target, width_, height_);
  placement.counter = {layout::label_margin, layout::counter_label_y(height_, counter.height),
                       counter.width, counter.height};
  return placement;
}

namespace {

bool meets(const PixelBox& a, const PixelBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool inside(const PixelBox& a, const PixelBox& b) {
  return a.x0 >= b.x0 && a.y0 >= b.y0 && a.x1 <= b.x1 && a.y1 <= b.y1;
}

std::size_t area(const PixelBox& box) {
  return (box.x1 - box.x0) * (box.y1 - box.y0);
}

PixelBox bounds(const PixelBox& a, const PixelBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

PixelBox box_of(const DamageRect& rect) {
  return {rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
}

DamageRect rect_of(const PixelBox& box) {
  return {box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0};
}

}  // namespace

void TimecodeSource::add_damage(const layout::Rect& rect) {
  PixelBox box = box_of(rect, width_, height_);
  if (area(box) == 0) {
    return;
  }
  // A rectangle overlapping one already there takes its place as their bounding box when that
  // holds no more pixels than the two (a label redrawn where it was and one row lower), so
  // that no pixel is painted twice for it.
  for (auto kept = damage_.rects.begin(); kept != damage_.rects.end();) {
    const PixelBox other = box_of(*kept);
    const PixelBox both = bounds(box, other);
    if (meets(box, other) && area(both) <= area(box) + area(other)) {
      box = both;
      damage_.rects.erase(kept);
      kept = damage_.rects.begin();  // the merged one may meet others: look again
      continue;
    }
    ++kept;
  }
  damage_.rects.push_back(rect_of(box));
}

void TimecodeSource::add_bar_damage(layout::ColumnSpan bar) {
  const std::size_t band = layout::band_height(height_);
  add_damage({bar.begin, 0, bar.end - bar.begin, band});
  add_damage({bar.begin, height_ - band, bar.end - bar.begin, band});
}

void TimecodeSource::render_into(Frame& frame, std::uint64_t t) {
  const std::size_t w = width_;
  const std::size_t h = height_;
  if (frame.width() != w || frame.height() != h ||
      std::as_const(frame).bytes().size() != w * h * 3) {
    frame = Frame(w, h);
  }
  const SceneStamp stamp{fps_, t, frame_counter_};
  const std::optional<SceneStamp> before = frame.stamp();

  const GlyphAtlas& digits = layers_->timecode_glyphs;
  const GlyphAtlas& letters = layers_->label_glyphs;
  digits.lay_out(layout::timecode_text(t), glyphs_, timecode_layout_);
  timecode_.show(digits, timecode_layout_);
  std::array<char, 32> label{};
  letters.lay_out(counter_label(frame_counter_, label), glyphs_, counter_layout_);
  merge_glyphs(counter_layout_, counter_);
  const Placement now = place(timecode_layout_, counter_layout_, t);

  damage_.rects.clear();
  tile_box_.reset();
  if (!before || before->fps != fps_) {
    // Nothing to build on: the shared still picture, then every part that moves.
    std::copy(layers_->backdrop.bytes().begin(), layers_->backdrop.bytes().end(),
              frame.bytes().begin());
    add_bar_damage(now.bar);
    add_damage(now.plate);
    add_damage(now.counter);
  } else if (*before != stamp) {
    // What the frame shows, placed, to redraw only where it differs.
    digits.lay_out(layout::timecode_text(before->t), glyphs_, previous_layout_);
    const Placement was = place(previous_layout_, counter_layout_, before->t);
    if (was.bar != now.bar) {
      add_bar_damage(was.bar);
      add_bar_damage(now.bar);
    }
    if (same_frame(previous_layout_, timecode_layout_)) {
      // Same raster size and baseline, so the same target and plate: only the target columns
      // fed by changed glyphs.
      const ColumnRange changed =
          target_columns(changed_columns(previous_layout_, timecode_layout_, layout::thicken_reach),
                         timecode_layout_.width, now.target.width);
      if (!changed.empty()) {
        const layout::Rect piece{now.target.x + changed.begin, now.target.y,
                                 changed.end - changed.begin, now.target.height};
        add_damage(piece);
        plan_tile(now, box_of(piece, w, h), changed);
      }
    } else {
      add_damage(was.plate);
      add_damage(now.plate);
    }
    std::array<char, 32> was_label{};
    letters.lay_out(counter_label(before->counter, was_label), glyphs_, previous_layout_);
    if (same_frame(previous_layout_, counter_layout_)) {
      const ColumnRange changed = changed_columns(previous_layout_, counter_layout_, 0);
      if (!changed.empty()) {
        add_damage({now.counter.x + changed.begin, now.counter.y, changed.end - changed.begin,
                    now.counter.height});
      }
    } else {
      add_damage(place(timecode_layout_, previous_layout_, t).counter);
      add_damage(now.counter);
    }
  }

  Scene scene;
  scene.bar = now.bar;
  scene.band = layout::band_height(h);
  scene.plate = now.plate;
  scene.timecode = &timecode_.raster();
  scene.target = now.target;
  scene.caption = &layers_->caption;
  scene.counter = &counter_;
  scene.counter_y = now.counter.y;
  for (const DamageRect& rect : damage_.rects) {
    const PixelBox box = box_of(rect);
    if (tile_box_ == box) {
      paint_tile(frame, scene, box);
    } else {
      paint_scene(frame, scene, box, blit_);
    }
  }
  if (!before || before->fps != fps_) {
    damage_.rects.clear();
    if (w > 0 && h > 0) {
      damage_.rects.push_back({0, 0, w, h});
    }
  }
  frame.set_stamp(stamp);
  ++frame_counter_;
}

void TimecodeSource::plan_tile(const Placement& now, const PixelBox& box, ColumnRange changed) {
  const std::size_t w = width_;
  const std::size_t h = height_;
  const Coverage& caption = layers_->caption;
  // Only the white timecode over the black plate is drawn in the box: it lies on the target
  // and the plate, away from the caption and the counter.
  if (area(box) == 0 || !inside(box, box_of(now.target, w, h)) ||
      !inside(box, box_of(now.plate, w, h)) ||
      meets(box, box_of({layout::label_margin, layout::label_margin, caption.width, caption.height},
                        w, h)) ||
      meets(box, box_of(now.counter, w, h))) {
    return;
  }
  const LineLayout& text = timecode_layout_;
  // The raster columns the box's target columns read (a few more at most), and the glyphs
  // whose thickened ink reaches them.
  const auto reach = static_cast<std::int64_t>(layout::thicken_reach);
  const auto first = static_cast<std::int64_t>(changed.begin * text.width / now.target.width);
  const auto end = static_cast<std::int64_t>(
      std::min(text.width, changed.end * text.width / now.target.width + 1));
  tile_key_.assign({box.x0, box.y0, box.x1, box.y1, now.target.x, now.target.y, now.target.width,
                    now.target.height, text.width, text.height,
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(text.top))});
  for (const PlacedGlyph& glyph : text.glyphs) {
    const GlyphBitmap& g = *glyph.bitmap;
    if (g.width == 0 || g.height == 0 || glyph.x - reach >= end ||
        glyph.x + static_cast<std::int64_t>(g.width) + reach <= first) {
      continue;
    }
    tile_key_.push_back(reinterpret_cast<std::uintptr_t>(glyph.bitmap));
    tile_key_.push_back(static_cast<std::uint64_t>(glyph.x));
    tile_key_.push_back(static_cast<std::uint64_t>(glyph.y));
  }
  tile_box_ = box;
}

void TimecodeSource::paint_tile(Frame& frame, const Scene& scene, const PixelBox& box) {
  SharedTiles& tiles = *layers_->timecode_tiles;
  const std::size_t columns = box.x1 - box.x0;
  const std::size_t w = width_;
  std::uint8_t* pixels = frame.bytes().data();
  if (tiles.find(tile_key_, tile_) && tile_.size() == columns * (box.y1 - box.y0)) {
    const std::uint8_t* grey = tile_.data();
    for (std::size_t y = box.y0; y < box.y1; ++y, grey += columns) {
      std::uint8_t* out = pixels + (y * w + box.x0) * 3;
      // Four bytes a pixel, the fourth overwritten by the next pixel; the last one byte by byte,
      // so that nothing past the box is written.
      for (std::size_t x = 0; x + 1 < columns; ++x) {
        const std::uint32_t rgb = grey[x] * 0x010101U;
        std::memcpy(out + x * 3, &rgb, sizeof rgb);
      }
      std::uint8_t* last = out + (columns - 1) * 3;
      last[0] = last[1] = last[2] = grey[columns - 1];
    }
    return;
  }
  paint_scene(frame, scene, box, blit_);
  // White over black: every pixel is a grey.
  tile_.resize(columns * (box.y1 - box.y0));
  std::uint8_t* grey = tile_.data();
  for (std::size_t y = box.y0; y < box.y1; ++y) {
    const std::uint8_t* in = pixels + (y * w + box.x0) * 3;
    for (std::size_t x = 0; x < columns; ++x, in += 3) {
      *grey++ = in[0];
    }
  }
  tiles.offer(tile_key_, tile_);
}

Frame TimecodeSource::render(std::uint64_t t) {
  const std::size_t w = width_;
  const std::size_t h = height_;
  Frame frame(w, h);
  if (!font_) {
    auto font = Font::embedded();
    if (!font) {
      // Cannot happen once the shared layers were made from the same font; the same picture
      // then comes from them.
      render_into(frame, t);
      return frame;
    }
    font_.emplace(std::move(*font));
  }

  layout::paint_backdrop(frame, fps_, t);
  draw_timecode(frame, t);

  const Coverage caption =
      rasterize_text(*font_, fmt::format("PELMOR {}x{} {}FPS", w, h, fps_), layout::label_px);
  frame.blit_coverage(caption.bytes, caption.width, caption.height, layout::label_margin,
                      layout::label_margin, caption.width, caption.height, layout::caption_colour);

  const Coverage counter =
      rasterize_text(*font_, fmt::format("FRAME {}", frame_counter_), layout::label_px);
  frame.blit_coverage(counter.bytes, counter.width, counter.height, layout::label_margin,
                      layout::counter_label_y(h, counter.height), counter.width, counter.height,
                      layout::counter_colour);

  ++frame_counter_;
  return frame;
}

void TimecodeSource::draw_timecode(Frame& frame, std::uint64_t t) {
  Coverage text = rasterize_text(*font_, layout::timecode_text(t), layout::timecode_px);
  layout::thicken(text);
  std::array<std::uint8_t, 256> curve{};
  for (std::size_t v = 0; v < curve.size(); ++v) {
    curve[v] = layout::contrast(static_cast<std::uint8_t>(v));
  }
  // The thickened ink is mostly solid: runs of 0 and 255, which the curve keeps, are skipped
  // eight bytes at a time.
  std::size_t i = 0;
  for (; i + 8 <= text.bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.bytes.data() + i, 8);
    if (word == 0 || word == ~std::uint64_t{0}) {
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) {
      text.bytes[k] = curve[text.bytes[k]];
    }
  }
  for (; i < text.bytes.size(); ++i) {
    text.bytes[i] = curve[text.bytes[i]];
  }

  const layout::Rect target = layout::timecode_target(width_, height_, text.width, text.height);
  const layout::Rect plate = layout::timecode_plate(target, width_, height_);
  frame.fill_rect(plate.x, plate.y, plate.x + plate.width, plate.y + plate.height,
                  layout::plate_colour);
  frame.blit_coverage(text.bytes, text.width, text.height, target.x, target.y, target.width,
                      target.height, layout::timecode_colour);
}

}  // namespace pelmor::video
