/*
 * Wraps FreeType so that text layout gets glyph numbers and 8-bit ink bitmaps from a font held in
 * memory. Parsing opens a library and a face, which the font then owns together; glyph lookup and
 * rasterising both go through that face. Rasterising is const yet changes the face's current size
 * and glyph slot, so calls on one font must not overlap.
 */
#include "video/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <fmt/format.h>

#include <cmath>
#include <cstring>

extern "C" const unsigned char pelmor_embedded_font[];
extern "C" const unsigned char pelmor_embedded_font_end[];

namespace pelmor::video {
namespace {

std::string freetype_text(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text != nullptr ? text : fmt::format("FreeType error {}", error);
}

}  // namespace

struct Font::Handles {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The size the face is set to (26.6 pixels); setting it again costs as much as a glyph.
  FT_F26Dot6 size = 0;
  // The face goes first, because closing the library also destroys its faces. The null checks let
  // a parse that failed halfway clean up here too.
  ~Handles() {
    if (face != nullptr) {
      FT_Done_Face(face);
    }
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }
};

std::span<const std::uint8_t> embedded_font_file() {
  return {pelmor_embedded_font,
          static_cast<std::size_t>(pelmor_embedded_font_end - pelmor_embedded_font)};
}

base::Result<Font> Font::embedded() {
  return parse(embedded_font_file());
}

base::Result<Font> Font::parse(std::span<const std::uint8_t> file) {
  auto handles = std::make_unique<Handles>();
  if (const FT_Error error = FT_Init_FreeType(&handles->library)) {
    return base::fail(freetype_text(error));
  }
  if (const FT_Error error = FT_New_Memory_Face(
          handles->library, file.data(), static_cast<FT_Long>(file.size()), 0, &handles->face)) {
    return base::fail(freetype_text(error));
  }
  // Rasterising scales outlines to any size and divides by units_per_EM, which only scalable faces
  // define.
  if (!FT_IS_SCALABLE(handles->face)) {
    return base::fail("font has no scalable outlines");
  }
  return Font(std::move(handles));
}

Font::Font(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

unsigned Font::units_per_em() const {
  return handles_->face->units_per_EM;
}

std::uint32_t Font::glyph_index(char32_t scalar) const {
  return FT_Get_Char_Index(handles_->face, static_cast<FT_ULong>(scalar));
}

GlyphBitmap Font::rasterize(std::uint32_t glyph, float px) const {
  FT_Face face = handles_->face;
  GlyphBitmap out;

  FT_Fixed units = 0;
  if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &units) == 0) {
    // 1024 units at 20 px with 2048 units per em advance 10 px.
    out.advance = static_cast<float>(units) * px / static_cast<float>(face->units_per_EM);
  }

  const auto size = static_cast<FT_F26Dot6>(std::lround(px * 64.0F));
  if (size != handles_->size) {
    // Cleared first, so that after a failure the next nonzero size is set again rather than taken
    // as current.
    handles_->size = 0;
    // At 72 dpi a point is a pixel: 12.5 px is passed as 800.
    if (FT_Set_Char_Size(face, 0, size, 72, 72) != 0) {
      return out;
    }
    handles_->size = size;
  }
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING) != 0 ||
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
    return out;
  }
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  out.width = bitmap.width;
  out.height = bitmap.rows;
  out.xmin = face->glyph->bitmap_left;
  // A top of 7 with 10 rows gives -3, a descender.
  out.ymin = face->glyph->bitmap_top - static_cast<std::int32_t>(bitmap.rows);
  out.bytes.resize(out.width * out.height);
  for (std::size_t row = 0; row < out.height; ++row) {
    // Rows lie pitch bytes apart, which may differ from the width.
    const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    std::memcpy(out.bytes.data() + row * out.width, src, out.width);
  }
  return out;
}

}  // namespace pelmor::video
