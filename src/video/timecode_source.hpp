#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "video/damage.hpp"
#include "video/font.hpp"
#include "video/frame.hpp"
#include "video/shared_tiles.hpp"
#include "video/still_layers.hpp"
#include "video/text_raster.hpp"
#include "video/thick_text.hpp"
#include "video/timecode_layout.hpp"

namespace pelmor::video {

struct Scene;

// The test picture: a dark blue gradient, a sweep bar in a band at the top and the bottom, a
// grey border, a large timecode on a black plate, a caption with the format and a frame
// counter. A picture depends only on the size, the rate, the time given and the frame counter,
// the one thing that carries over. One source per viewer's pump, used from that pump's task
// only; the parts every picture of its size and rate shares are made once and shared with the
// other sources of those settings (StillLayers).
class TimecodeSource {
 public:
  // Takes the shared layers for these settings, making them if no source holds them. Fails
  // only if the embedded font does not parse.
  static base::Result<TimecodeSource> create(std::size_t width, std::size_t height,
                                             std::uint32_t fps);

  // Draws the picture showing t milliseconds into `frame` and increments the frame counter.
  // A frame of another size is replaced by one of the right size. When the frame holds a
  // picture of this size and rate (its stamp), only what differs from it is drawn again; the
  // result is the same picture either way. The picture size must be addressable (Frame's
  // precondition).
  void render_into(Frame& frame, std::uint64_t t);
  // Where the last render_into changed its frame.
  [[nodiscard]] const Damage& damage() const { return damage_; }

  // The plain render: a new picture showing t milliseconds, everything drawn anew with the
  // source's own font, glyph by glyph; increments the frame counter. The reference that
  // render_into matches, and what the benchmarks compare it with.
  Frame render(std::uint64_t t);

  [[nodiscard]] std::uint64_t frames_rendered() const { return frame_counter_; }

 private:
  TimecodeSource(std::shared_ptr<const StillLayers> layers, std::size_t width, std::size_t height,
                 std::uint32_t fps);

  // Where each part of the picture showing t with counter value `counter` lies.
  struct Placement {
    layout::ColumnSpan bar{0, 0};
    layout::Rect target{0, 0, 0, 0};
    layout::Rect plate{0, 0, 0, 0};
    layout::Rect counter{0, 0, 0, 0};
  };
  Placement place(const LineLayout& timecode, const LineLayout& counter, std::uint64_t t) const;
  void add_damage(const layout::Rect& rect);
  void add_bar_damage(layout::ColumnSpan bar);

  void draw_timecode(Frame& frame, std::uint64_t t);
  // Chooses the box of the timecode's changed columns for a shared tile (see SharedTiles) when
  // nothing but the timecode is drawn there, and makes its key.
  void plan_tile(const Placement& now, const PixelBox& box, ColumnRange changed);
  // Paints the planned tile's box from the shared tile, or as the scene paints it, offering
  // what it painted.
  void paint_tile(Frame& frame, const Scene& scene, const PixelBox& box);

  std::shared_ptr<const StillLayers> layers_;
  std::optional<Font> font_;  // for the plain render only, parsed on its first use
  std::size_t width_;
  std::size_t height_;
  std::uint32_t fps_;
  std::uint64_t frame_counter_ = 0;

  // Scratch kept from one picture to the next.
  ThickText timecode_;
  Coverage counter_;
  std::string counter_text_;
  LineLayout timecode_layout_;
  LineLayout counter_layout_;
  LineLayout previous_layout_;
  std::vector<const GlyphBitmap*> glyphs_;
  BlitScratch blit_;
  Damage damage_;
  std::optional<PixelBox> tile_box_;  // the planned tile of this picture, if any
  SharedTiles::Key tile_key_;
  std::vector<std::uint8_t> tile_;
};

}  // namespace pelmor::video
