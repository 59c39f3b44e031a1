#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelmor::video {

using Rgb = std::array<std::uint8_t, 3>;

// Which timecode picture a frame holds: with the frame's size, everything that picture depends
// on, so that the next picture can be drawn over it by redrawing only what differs.
struct SceneStamp {
  std::uint32_t fps = 0;
  std::uint64_t t = 0;
  std::uint64_t counter = 0;
  friend bool operator==(const SceneStamp&, const SceneStamp&) = default;
};

// Columns x0..x1-1 of rows y0..y1-1.
struct PixelBox {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Buffers a blit needs, kept by callers that blit often so that blits do not allocate.
struct BlitScratch {
  std::vector<std::array<std::size_t, 2>> column_spans;
  std::vector<std::uint32_t> column_sums;
  std::vector<std::uint32_t> running;
};

// One RGB picture: width x height pixels, 3 bytes each (red, green, blue), row-major, top row
// first, no padding. Created black.
class Frame {
 public:
  // Throws std::length_error when width x height x 3 does not fit in memory's address range;
  // callers check the size first (see check_jpeg_dimensions).
  Frame(std::size_t width, std::size_t height);

  [[nodiscard]] std::size_t width() const { return width_; }
  [[nodiscard]] std::size_t height() const { return height_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Writing access; forgets the stamp, since the caller may change the picture.
  [[nodiscard]] std::span<std::uint8_t> bytes() {
    stamp_.reset();
    return bytes_;
  }
  [[nodiscard]] Rgb pixel(std::size_t x, std::size_t y) const;

  // Paints columns x0..x1-1 of rows y0..y1-1, clipped to the picture.
  void fill_rect(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, Rgb colour);

  // Scales a coverage bitmap (coverage_width x coverage_height bytes) to target_width x
  // target_height at (x, y) and blends `colour` into the picture by the scaled coverage.
  // Enlarging repeats source pixels, shrinking averages the source box; clipped at the right
  // and bottom edges.
  void blit_coverage(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                     std::size_t coverage_height, std::size_t x, std::size_t y,
                     std::size_t target_width, std::size_t target_height, Rgb colour);
  // The same, but only the target pixels inside `clip` are drawn; the others stay untouched.
  void blit_coverage(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                     std::size_t coverage_height, std::size_t x, std::size_t y,
                     std::size_t target_width, std::size_t target_height, Rgb colour,
                     const PixelBox& clip, BlitScratch& scratch);

  // What blit_coverage with this clip draws in white where the target pixels are all black
  // (0, 0, 0): each becomes the grey of its coverage average, without blending. Every target
  // pixel inside the clip is written and none is read, so what they held does not matter.
  void blit_white_over_black(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
                             std::size_t coverage_height, std::size_t x, std::size_t y,
                             std::size_t target_width, std::size_t target_height,
                             const PixelBox& clip, BlitScratch& scratch);

  // The picture the timecode source last left here, if nothing changed the frame since (every
  // change through the members above, or through bytes(), forgets it).
  [[nodiscard]] const std::optional<SceneStamp>& stamp() const { return stamp_; }
  void set_stamp(const SceneStamp& stamp) { stamp_ = stamp; }

 private:
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint8_t> bytes_;
  std::optional<SceneStamp> stamp_;

  void blit(std::span<const std::uint8_t> coverage, std::size_t coverage_width,
            std::size_t coverage_height, std::size_t x, std::size_t y, std::size_t target_width,
            std::size_t target_height, Rgb colour, const PixelBox& clip, BlitScratch& scratch,
            bool white_over_black);
};

// One channel blended towards `colour` by coverage a (0..255).
constexpr std::uint8_t blend(std::uint8_t old, std::uint8_t colour, std::uint32_t a) {
  return static_cast<std::uint8_t>((old * (255U - a) + colour * a) / 255U);
}

}  // namespace pelmor::video
