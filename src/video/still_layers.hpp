#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "video/coverage.hpp"
#include "video/frame.hpp"
#include "video/glyph_atlas.hpp"
#include "video/shared_tiles.hpp"

namespace pelmor::video {

// What every picture of one size and rate shares: the background with its border and caption
// as one picture, the caption's coverage, and the glyphs of the timecode (with their thickened
// cells) and of the counter label. Read-only once made, but for the shared timecode tiles
// (safe from any thread), so any number of pumps on any threads use one copy.
struct StillLayers {
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t fps = 0;
  Frame backdrop{0, 0};
  Coverage caption;
  GlyphAtlas timecode_glyphs;
  GlyphAtlas label_glyphs;
  // The timecode's pieces as the sources drawing on these layers drew them (the one part that
  // changes as they are used).
  std::shared_ptr<SharedTiles> timecode_tiles;

  // Makes the layers from the embedded font; fails only if that font does not parse. The
  // picture size must be addressable (Frame's precondition).
  static base::Result<std::shared_ptr<const StillLayers>> make(std::size_t width,
                                                               std::size_t height,
                                                               std::uint32_t fps);
  // The layers in use for these settings, or new ones when no one holds them: they live as
  // long as someone does.
  static base::Result<std::shared_ptr<const StillLayers>> shared(std::size_t width,
                                                                 std::size_t height,
                                                                 std::uint32_t fps);

  // Heap bytes held, for the memory figures.
  [[nodiscard]] std::size_t bytes_held() const;
};

// The characters of every timecode text and of every counter label.
inline constexpr std::string_view timecode_alphabet = "0123456789:.";
inline constexpr std::string_view label_alphabet = "FRAME 0123456789";

}  // namespace pelmor::video
