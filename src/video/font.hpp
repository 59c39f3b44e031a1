#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace pelmor::video {

// One rasterised glyph. xmin and ymin place the bitmap's left and bottom edges relative to
// the pen on the baseline (y up); the bitmap is width x height bytes, top row first.
struct GlyphBitmap {
  std::int32_t xmin = 0;
  std::int32_t ymin = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  float advance = 0.0F;
  std::vector<std::uint8_t> bytes;
};

// What text layout needs of a font: glyph lookup and glyph rasterisation.
class GlyphSource {
 public:
  virtual ~GlyphSource() = default;
  // The glyph for a Unicode scalar value; 0 (the substitute box) when the font lacks it.
  [[nodiscard]] virtual std::uint32_t glyph_index(char32_t scalar) const = 0;
  // Renders one glyph at `px` pixels per em.
  [[nodiscard]] virtual GlyphBitmap rasterize(std::uint32_t glyph, float px) const = 0;
};

// A parsed TrueType font (FreeType, unhinted outlines). Owns its own FreeType instance, so
// fonts of different tasks are independent; one font is used by one task at a time.
class Font final : public GlyphSource {
 public:
  // Parses the font carried in the executable.
  static base::Result<Font> embedded();
  // Parses a font file held in memory; `file` must outlive the font.
  static base::Result<Font> parse(std::span<const std::uint8_t> file);

  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;
  ~Font() override;

  [[nodiscard]] std::uint32_t glyph_index(char32_t scalar) const override;
  // The advance is the unhinted one, exact: font units scaled by px / units-per-em. A glyph
  // that fails to render comes back without ink.
  [[nodiscard]] GlyphBitmap rasterize(std::uint32_t glyph, float px) const override;
  [[nodiscard]] unsigned units_per_em() const;

 private:
  struct Handles;
  explicit Font(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// The embedded font file's bytes.
std::span<const std::uint8_t> embedded_font_file();

}  // namespace pelmor::video
