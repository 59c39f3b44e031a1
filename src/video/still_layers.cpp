/*
 * Prepares what stays the same from picture to picture for one size and rate: the caption, the
 * glyph atlases and a painted backdrop. make builds a fresh set, and shared goes through a table
 * of sets in use so that equal settings get the same one.
 */
#include "video/still_layers.hpp"

#include <fmt/format.h>

#include <tuple>

#include "video/font.hpp"
#include "video/in_use.hpp"
#include "video/scene_painter.hpp"
#include "video/text_raster.hpp"
#include "video/timecode_layout.hpp"

namespace pelmor::video {

base::Result<std::shared_ptr<const StillLayers>> StillLayers::make(std::size_t width,
                                                                   std::size_t height,
                                                                   std::uint32_t fps) {
  auto font = Font::embedded();
  if (!font) {
    return base::fail(font.error().context("embedded font is valid"));
  }
  auto layers = std::make_shared<StillLayers>();
  layers->width = width;
  layers->height = height;
  layers->fps = fps;
  layers->caption = rasterize_text(*font, fmt::format("PELMOR {}x{} {}FPS", width, height, fps),
                                   layout::label_px);
  layers->timecode_glyphs =
      GlyphAtlas::build(*font, timecode_alphabet, layout::timecode_px, /*cells=*/true);
  // Built without cells, so cell() must not be called on these glyphs.
  layers->label_glyphs = GlyphAtlas::build(*font, label_alphabet, layout::label_px, false);

  layers->timecode_tiles = std::make_shared<SharedTiles>(std::size_t{512} << 10);
  layers->backdrop = Frame(width, height);
  // Only the caption is set, so the backdrop gets the gradient, border and caption, with no bar,
  // plate, timecode or counter. The caption must be rasterised before this.
  Scene still;
  still.caption = &layers->caption;
  BlitScratch scratch;
  paint_scene(layers->backdrop, still, PixelBox{0, 0, width, height}, scratch);
  return std::shared_ptr<const StillLayers>(std::move(layers));
}

base::Result<std::shared_ptr<const StillLayers>> StillLayers::shared(std::size_t width,
                                                                     std::size_t height,
                                                                     std::uint32_t fps) {
  // The one piece of state pumps share: which layers are in use, so that every pump with the
  // same settings draws on one copy; the last pump to let go frees them.
  static InUse<std::tuple<std::size_t, std::size_t, std::uint32_t>, const StillLayers> in_use;
  // make runs while the table is locked, so simultaneous callers wait and build one set between
  // them. An error is not remembered, and the next call tries again.
  return in_use.find_or_make({width, height, fps}, [&] { return make(width, height, fps); });
}

std::size_t StillLayers::bytes_held() const {
  // Leaves out the tiles, which are filled later within their own budget.
  return backdrop.bytes().size() + caption.bytes.capacity() + timecode_glyphs.bytes_held() +
         label_glyphs.bytes_held();
}

}  // namespace pelmor::video
