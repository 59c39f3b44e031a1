/*
 * Checks how coverage bitmaps, one opacity byte per pixel, are blended into RGB frames, and how
 * text becomes such bitmaps. The blit tests start from a frame of known bytes, draw, and compare
 * either single pixels worked out by hand or the whole frame against a plain reference loop. The
 * text tests go from strings through glyph lookup and layout to a coverage raster, first with the
 * embedded font and then with hand-made glyphs whose bytes can be followed one at a time. Random
 * inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "video/font.hpp"
#include "video/frame.hpp"
#include "video/text_raster.hpp"

namespace pelmor::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the blend table: the byte already there, the byte drawn over it, an opacity from 0
// (keep old) to 255 (take colour), and the result.
struct BlendCase {
  std::uint8_t old;
  std::uint8_t colour;
  std::uint32_t a;
  std::uint8_t expected;
};

TEST(Blend, Table) {
  // Results are truncated, not rounded: 100 under 255 at opacity 1 is (100 * 254 + 255) / 255 =
  // 100.6, giving 100. The ends must be exact, so opacity 0 returns 17 and opacity 255 returns 99
  // from the same pair.
  for (const BlendCase& c :
       {BlendCase{0, 255, 128, 128}, BlendCase{200, 0, 255, 0}, BlendCase{100, 255, 1, 100},
        BlendCase{17, 99, 255, 99}, BlendCase{17, 99, 0, 17}, BlendCase{255, 255, 200, 255},
        BlendCase{10, 20, 128, 15}}) {
    EXPECT_EQ(blend(c.old, c.colour, c.a), c.expected)
        << int(c.old) << " " << int(c.colour) << " " << c.a;
  }
}

// Every byte of a frame with the value of its channel index, so drawing is visible.
Frame grey_frame(std::size_t w, std::size_t h, std::uint8_t value) {
  Frame frame(w, h);
  std::fill(frame.bytes().begin(), frame.bytes().end(), value);
  return frame;
}

// Counts pixels that differ from the grey background in at least one channel. A pixel drawn in
// exactly the background colour is not counted, so tests pick a colour that differs from it.
std::size_t changed_pixels(const Frame& frame, std::uint8_t background) {
  std::size_t n = 0;
  for (std::size_t y = 0; y < frame.height(); ++y) {
    for (std::size_t x = 0; x < frame.width(); ++x) {
      n += frame.pixel(x, y) != Rgb{background, background, background} ? 1 : 0;
    }
  }
  return n;
}

TEST(BlitCoverage, NaturalSizeBlendsOneByteEach) {
  Frame frame = grey_frame(4, 3, 0);
  const Bytes coverage{255, 128, 0, 1};
  // A 2 x 2 bitmap drawn at its own size at (1, 1). Opacity 128 turns blue 100 into 100 * 128 /
  // 255 = 50, and opacity 1 leaves red 1 but truncates blue to 0. The zero byte leaves its pixel
  // alone, hence three changed pixels out of four.
  frame.blit_coverage(coverage, 2, 2, 1, 1, 2, 2, {255, 0, 100});
  EXPECT_EQ(frame.pixel(1, 1), (Rgb{255, 0, 100}));
  EXPECT_EQ(frame.pixel(2, 1), (Rgb{128, 0, 50}));
  EXPECT_EQ(frame.pixel(1, 2), (Rgb{0, 0, 0}));
  EXPECT_EQ(frame.pixel(2, 2), (Rgb{1, 0, 0}));
  EXPECT_EQ(changed_pixels(frame, 0), 3U);
}

TEST(BlitCoverage, EnlargingRepeatsAndShrinkingAverages) {
  Frame big = grey_frame(4, 2, 0);
  // Two source columns over four target columns: targets 0 and 1 both read the 255, targets 2 and
  // 3 both read the 0, with no smoothing between them.
  big.blit_coverage(Bytes{255, 0}, 2, 1, 0, 0, 4, 2, {200, 200, 200});
  for (std::size_t y = 0; y < 2; ++y) {
    EXPECT_EQ(big.pixel(0, y), (Rgb{200, 200, 200}));
    EXPECT_EQ(big.pixel(1, y), (Rgb{200, 200, 200}));
    EXPECT_EQ(big.pixel(2, y), (Rgb{0, 0, 0}));
    EXPECT_EQ(big.pixel(3, y), (Rgb{0, 0, 0}));
  }

  Frame small = grey_frame(1, 1, 0);
  // The average (255 + 0) / 2 = 127.5 is truncated to 127 before it is used as an opacity.
  small.blit_coverage(Bytes{255, 0}, 2, 1, 0, 0, 1, 1, {255, 255, 255});
  EXPECT_EQ(small.pixel(0, 0), (Rgb{127, 127, 127}));

  // One axis up, the other down: each target row averages two source rows.
  Frame mixed = grey_frame(2, 1, 0);
  // (255 + 51) / 2 = 153, and the single source column serves both target columns.
  mixed.blit_coverage(Bytes{255, 51}, 1, 2, 0, 0, 2, 1, {255, 255, 255});
  EXPECT_EQ(mixed.pixel(0, 0), (Rgb{153, 153, 153}));
  EXPECT_EQ(mixed.pixel(1, 0), (Rgb{153, 153, 153}));
}

// The blit as plainly stated: per target pixel, the truncated average of its source box.
void reference_blit(Frame& frame, const Bytes& coverage, std::size_t cw, std::size_t ch,
                    std::size_t x, std::size_t y, std::size_t dw, std::size_t dh, Rgb colour) {
  // The half-open range of source cells behind target cell d. Going from 35 columns to 10, d = 0
  // gives 0 to 3 and d = 1 gives 3 to 7, so box widths vary between 3 and 4. When enlarging, both
  // quotients can be equal, as with 7 to 60 at d = 0, and begin + 1 keeps the box one cell wide so
  // that the average never divides by zero.
  const auto span = [](std::size_t d, std::size_t source, std::size_t target) {
    const std::size_t begin = d * source / target;
    const std::size_t end = std::min(std::max((d + 1) * source / target, begin + 1), source);
    return std::pair{begin, end};
  };
  // Clipping ends the loops at the frame's edge but leaves the spans computed from the full target
  // size, so a clipped picture is cut and not rescaled.
  for (std::size_t dy = 0; dy < dh && y + dy < frame.height(); ++dy) {
    const auto [sy0, sy1] = span(dy, ch, dh);
    for (std::size_t dx = 0; dx < dw && x + dx < frame.width(); ++dx) {
      const auto [sx0, sx1] = span(dx, cw, dw);
      std::uint64_t sum = 0;
      for (std::size_t r = sy0; r < sy1; ++r) {
        for (std::size_t c = sx0; c < sx1; ++c) {
          sum += coverage[r * cw + c];
        }
      }
      const auto a = static_cast<std::uint32_t>(sum / ((sy1 - sy0) * (sx1 - sx0)));
      // Blending with opacity 0 gives p * 255 / 255 = p, so skipping changes no result.
      if (a == 0) {
        continue;
      }
      // Pixels are three bytes each and rows follow one another without padding.
      std::uint8_t* p = frame.bytes().data() + ((y + dy) * frame.width() + x + dx) * 3;
      for (int i = 0; i < 3; ++i) {
        p[i] = static_cast<std::uint8_t>((p[i] * (255 - a) + colour[i] * a) / 255);
      }
    }
  }
}

TEST(BlitCoverage, MatchesTheBoxAverageEverywhere) {
  std::mt19937 random(7);
  struct Case {
    std::size_t cw, ch, x, y, dw, dh;
  };
  // Shrinking (boxes up to 40 x 40, past the fast path's 256; boxes 3 or 4, just 4, and 4 or 5
  // columns wide, where the sums change method), enlarging, mixed, clipped.
  for (const Case c :
       {Case{1152, 121, 38, 187, 563, 106}, Case{400, 400, 0, 0, 10, 10}, Case{35, 6, 2, 3, 10, 4},
        Case{40, 6, 2, 3, 10, 4}, Case{45, 6, 2, 3, 10, 4}, Case{7, 5, 3, 2, 60, 33},
        Case{50, 3, 5, 5, 17, 29}, Case{90, 70, 40, 30, 80, 90}}) {
    Bytes coverage(c.cw * c.ch);
    for (auto& b : coverage) {
      // About a third of the bytes are forced to zero, so blank coverage is exercised along with
      // partial opacities.
      b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random() % 256);
    }
    Frame fast = grey_frame(100, 80, 0);
    // A noisy background makes the old bytes matter; over plain black an error in their weight
    // would not show.
    for (auto& b : fast.bytes()) {
      b = static_cast<std::uint8_t>(random());
    }
    // Copied before either blit, so both start from the same noise.
    Frame plain = fast;
    fast.blit_coverage(coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, {250, 10, 128});
    reference_blit(plain, coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, {250, 10, 128});
    EXPECT_TRUE(std::equal(fast.bytes().begin(), fast.bytes().end(), plain.bytes().begin()))
        << c.cw << "x" << c.ch << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(BlitCoverage, AClipBoxDrawsExactlyItsPartOfTheWholeBlit) {
  std::mt19937 random(5);
  struct Case {
    std::size_t cw, ch, x, y, dw, dh;
  };
  BlitScratch scratch;  // one for all blits, as a caller keeps it
  // The same scratch serves bitmaps from 1152 x 121 down to 3 x 3, so anything left over from a
  // larger blit must not leak into a smaller one.
  for (const Case c : {Case{1152, 121, 38, 17, 563, 56}, Case{7, 5, 3, 2, 60, 33},
                       Case{90, 70, 40, 30, 80, 90}, Case{3, 3, 0, 0, 3, 3}}) {
    Bytes coverage(c.cw * c.ch);
    for (auto& b : coverage) {
      b = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random() % 256);
    }
    Frame before = grey_frame(100, 80, 0);
    for (auto& b : before.bytes()) {
      b = static_cast<std::uint8_t>(random());
    }
    Frame whole = before;
    whole.blit_coverage(coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, {250, 10, 128});
    // Boxes are half-open. They cover the whole frame, a single column, a single row, an inner
    // part, a small corner, an empty box (x0 equals x1) and one reaching far past the frame.
    for (const PixelBox clip :
         {PixelBox{0, 0, 100, 80}, PixelBox{45, 31, 46, 80}, PixelBox{0, 40, 100, 41},
          PixelBox{50, 35, 77, 62}, PixelBox{0, 0, 2, 2}, PixelBox{60, 10, 60, 70},
          PixelBox{90, 70, 500, 500}}) {
      Frame part = before;
      part.blit_coverage(coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, {250, 10, 128}, clip, scratch);
      for (std::size_t y = 0; y < 80; ++y) {
        for (std::size_t x = 0; x < 100; ++x) {
          const bool inside = x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1;
          // Inside the box the pixels must equal those of the unclipped blit, which holds only if
          // source boxes are still derived from the full target; outside, the noise must be
          // untouched. The assertion stops at the first wrong pixel instead of reporting
          // thousands.
          ASSERT_EQ(part.pixel(x, y), (inside ? whole : before).pixel(x, y))
              << c.cw << "x" << c.ch << " clip " << clip.x0 << "," << clip.y0 << " at " << x << ","
              << y;
        }
      }
      // White over black, written as greys, is the same blit.
      Frame black = grey_frame(100, 80, 0);
      // Over black, white at opacity a gives (0 * (255 - a) + 255 * a) / 255 = a, so the averaged
      // coverage itself is the grey to write.
      Frame blended = black;
      blended.blit_coverage(coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, {255, 255, 255}, clip,
                            scratch);
      black.blit_white_over_black(coverage, c.cw, c.ch, c.x, c.y, c.dw, c.dh, clip, scratch);
      ASSERT_TRUE(std::equal(black.bytes().begin(), black.bytes().end(), blended.bytes().begin()))
          << c.cw << "x" << c.ch << " clip " << clip.x0 << "," << clip.y0;
    }
  }
}

// White over black writes the greys whatever the target held, with small bitmaps and with
// bitmaps too large for 32-bit sums.
TEST(BlitCoverage, WhiteOverBlackWritesEveryTargetPixelWithoutReadingIt) {
  std::mt19937 random(9);
  BlitScratch scratch;
  for (const auto& [cw, ch] : {std::pair<std::size_t, std::size_t>{30, 20},
                               std::pair<std::size_t, std::size_t>{4097, 4096}}) {
    Bytes coverage(cw * ch);
    for (auto& b : coverage) {
      b = static_cast<std::uint8_t>(random() % 2 == 0 ? 0 : random() % 256);
    }
    // The box lies strictly inside the target, which spans columns 2 to 9 and rows 1 to 8, so
    // target pixels beyond the box must also keep their old bytes.
    const PixelBox clip{3, 2, 9, 7};
    Frame black = grey_frame(12, 10, 0);
    black.blit_white_over_black(coverage, cw, ch, 2, 1, 8, 8, clip, scratch);
    Frame painted = grey_frame(12, 10, 0);
    // Noise under the target shows up a blit that skips zero coverage: over black that looks
    // right, but here the old byte would remain where a 0 has to be written.
    for (auto& b : painted.bytes()) {
      b = static_cast<std::uint8_t>(random());
    }
    const Frame before = painted;
    painted.blit_white_over_black(coverage, cw, ch, 2, 1, 8, 8, clip, scratch);
    for (std::size_t y = 0; y < 10; ++y) {
      for (std::size_t x = 0; x < 12; ++x) {
        const bool inside = x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1;
        ASSERT_EQ(painted.pixel(x, y), (inside ? black : before).pixel(x, y))
            << cw << "x" << ch << " at " << x << "," << y;
      }
    }
  }
}

TEST(BlitCoverage, ClipsAtTheRightAndBottom) {
  const Bytes full(9, 255);
  Frame frame = grey_frame(4, 4, 0);
  // The 3 x 3 target starts at column 2, row 3 of a 4 x 4 frame, so columns 2 and 3 of its first
  // row are what fits.
  frame.blit_coverage(full, 3, 3, 2, 3, 3, 3, {9, 9, 9});
  EXPECT_EQ(changed_pixels(frame, 0), 2U);
  EXPECT_EQ(frame.pixel(2, 3), (Rgb{9, 9, 9}));
  EXPECT_EQ(frame.pixel(3, 3), (Rgb{9, 9, 9}));

  // Starts exactly on the right edge, exactly on the bottom edge, and far beyond both; the
  // drawable width or height must come out as zero and not wrap around as an unsigned difference.
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{4, 0}, {0, 4}, {100, 100}}) {
    Frame untouched = grey_frame(4, 4, 0);
    untouched.blit_coverage(full, 3, 3, x, y, 3, 3, {9, 9, 9});
    EXPECT_EQ(changed_pixels(untouched, 0), 0U) << x << "," << y;
  }
}

TEST(BlitCoverage, EmptySizesDrawNothing) {
  const Bytes one{255};
  Frame frame = grey_frame(2, 2, 7);
  // Zero target width, zero target height, then a source with no columns. Black on a background of
  // 7 would reveal any pixel drawn.
  frame.blit_coverage(one, 1, 1, 0, 0, 0, 2, {0, 0, 0});
  frame.blit_coverage(one, 1, 1, 0, 0, 2, 0, {0, 0, 0});
  frame.blit_coverage({}, 0, 1, 0, 0, 2, 2, {0, 0, 0});
  EXPECT_EQ(changed_pixels(frame, 7), 0U);
}

TEST(FillRect, ClipsToThePicture) {
  Frame frame = grey_frame(3, 2, 0);
  // Of the 10 x 10 rectangle, columns 1 and 2 of row 1 fit in the 3 x 2 frame. The second
  // rectangle starts at x = 3, the frame's width, so the count stays at 2.
  frame.fill_rect(1, 1, 10, 10, {1, 2, 3});
  EXPECT_EQ(changed_pixels(frame, 0), 2U);
  EXPECT_EQ(frame.pixel(2, 1), (Rgb{1, 2, 3}));
  frame.fill_rect(3, 0, 5, 2, {9, 9, 9});
  EXPECT_EQ(changed_pixels(frame, 0), 2U);
}

// Parses the embedded font once for the whole suite. The pointer is static because GoogleTest
// builds a new fixture object for each test; font() may be called only between a successful set-up
// and the tear-down.
class TextRaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto parsed = Font::embedded();
    // A failed assertion returns from the function here, so the result is not dereferenced below
    // without a font in it.
    ASSERT_TRUE(parsed) << parsed.error().message();
    font_ = new Font(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete font_;
    font_ = nullptr;
  }
  static const Font& font() { return *font_; }

 private:
  static inline Font* font_ = nullptr;
};

TEST_F(TextRaster, EmbeddedFontHasTheExpectedMetrics) {
  EXPECT_EQ(font().units_per_em(), 1000U);
  // Characters as different as a space and a W share one advance of 0.6 em: 160 * 0.6 = 96 and 22
  // * 0.6 = 13.2. The width checks below rest on these two numbers. Glyph 0, which stands in for
  // missing characters, advances by the same amount.
  for (const char32_t c : {U'0', U':', U'.', U' ', U'W', U'~'}) {
    EXPECT_FLOAT_EQ(font().rasterize(font().glyph_index(c), 160.0F).advance, 96.0F);
  }
  EXPECT_FLOAT_EQ(font().rasterize(0, 22.0F).advance, 13.2F);
}

TEST_F(TextRaster, EmptyTextIsOneZeroByte) {
  // Even empty text gives a 1 x 1 raster, so callers get no zero dimension.
  const Coverage c = rasterize_text(font(), "", 22.0F);
  EXPECT_EQ(c.width, 1U);
  EXPECT_EQ(c.height, 1U);
  EXPECT_EQ(c.bytes, Bytes{0});
}

TEST_F(TextRaster, SpacesAreAsWideAsTheirAdvancesAndBlank) {
  for (const std::size_t n : {1U, 3U, 10U}) {
    const Coverage c = rasterize_text(font(), std::string(n, ' '), 22.0F);
    float pen = 0.0F;
    // The advances are summed one by one in float instead of multiplied, because the rounding can
    // differ and ceil turns the slightest excess into another column.
    for (std::size_t i = 0; i < n; ++i) {
      pen += 13.2F;
    }
    EXPECT_EQ(c.width, static_cast<std::size_t>(std::ceil(pen))) << n;
    EXPECT_EQ(c.height, 1U);
    EXPECT_TRUE(std::all_of(c.bytes.begin(), c.bytes.end(), [](auto b) { return b == 0; }));
  }
  EXPECT_EQ(rasterize_text(font(), " ", 22.0F).width, 14U);
}

// The width follows from the advances, 12 * 96 = 1152, not from the ink, so narrow and wide
// letters give the same raster width.
TEST_F(TextRaster, TwelveCharactersAt160AreExactly1152Wide) {
  for (const char* text : {"00:00:00.000", "12:34:56.789", "WWWWWWWWWWWW", "iiiiiiiiiiii"}) {
    const Coverage c = rasterize_text(font(), text, 160.0F);
    EXPECT_EQ(c.width, 1152U) << text;
    EXPECT_EQ(c.bytes.size(), c.width * c.height);
    EXPECT_GT(std::accumulate(c.bytes.begin(), c.bytes.end(), 0ULL), 0ULL);
  }
}

TEST_F(TextRaster, MissingCharacterIsTheBoxAndAdvancesLikeAnyOther) {
  // U+10FFFD is a private-use character no font for Latin text carries.
  ASSERT_EQ(font().glyph_index(U'\U0010FFFD'), 0U);
  // The literal is split because a hex escape takes in as many hex digits as follow, and the b
  // would become part of the last byte.
  const Coverage missing = rasterize_text(font(),
                                          "a\xF4\x8F\xBF\xBD"
                                          "b",
                                          22.0F);
  const Coverage known = rasterize_text(font(), "axb", 22.0F);
  EXPECT_EQ(missing.width, known.width);
  const Coverage box = rasterize_text(font(), "\xF4\x8F\xBF\xBD", 22.0F);
  EXPECT_GT(std::accumulate(box.bytes.begin(), box.bytes.end(), 0ULL), 0ULL);
}

TEST_F(TextRaster, TextIsLaidOutOnOneBaseline) {
  // Descenders make the line taller than capitals alone; each glyph keeps its own ink.
  const Coverage caps = rasterize_text(font(), "HH", 22.0F);
  const Coverage low = rasterize_text(font(), "Hg", 22.0F);
  EXPECT_GT(low.height, caps.height);
  EXPECT_EQ(low.width, caps.width);
  // Capitals rest on the same rows in both: the top rows of the H match.
  for (std::size_t y = 0; y < caps.height; ++y) {
    // Two advances make 26.4, rounded up to 27 columns; the left half, columns 0 to 12, lies
    // within the H's own advance.
    for (std::size_t x = 0; x < low.width / 2; ++x) {
      ASSERT_EQ(low.at(x, y), caps.at(x, y)) << x << "," << y;
    }
  }
}

// Hand-made glyphs, so the layout arithmetic is visible byte by byte.
class FakeGlyphs final : public GlyphSource {
 public:
  void add(char32_t c, GlyphBitmap glyph) { glyphs_[c] = std::move(glyph); }
  // The character's own value serves as its glyph index, which lets rasterize look it up without a
  // second table.
  [[nodiscard]] std::uint32_t glyph_index(char32_t scalar) const override {
    return static_cast<std::uint32_t>(scalar);
  }
  // The size is ignored: glyph dimensions and advances given to add are already in pixels. An
  // unknown character yields an empty bitmap.
  [[nodiscard]] GlyphBitmap rasterize(std::uint32_t glyph, float /*px*/) const override {
    const auto found = glyphs_.find(static_cast<char32_t>(glyph));
    return found == glyphs_.end() ? GlyphBitmap{} : found->second;
  }

 private:
  std::map<char32_t, GlyphBitmap> glyphs_;
};

TEST(TextLayout, OverlapsKeepTheMaximumNotTheSum) {
  FakeGlyphs glyphs;
  glyphs.add(
      'a',
      {.xmin = 0, .ymin = 0, .width = 3, .height = 1, .advance = 2.0F, .bytes = {10, 20, 100}});
  glyphs.add(
      'b',
      {.xmin = 0, .ymin = 0, .width = 3, .height = 1, .advance = 2.0F, .bytes = {120, 50, 30}});
  // The pen stands at 2 when b is drawn, so a's third column and b's first share column 2: the
  // larger of 100 and 120 is kept, where a sum would give 220. The width is the 4 pixels of
  // advance, not the 5 columns of ink.
  const Coverage c = rasterize_text(glyphs, "ab", 1.0F);
  EXPECT_EQ(c.width, 4U);
  EXPECT_EQ(c.height, 1U);
  // b's third column falls right of the line and is cut.
  EXPECT_EQ(c.bytes, (Bytes{10, 20, 120, 50}));
}

TEST(TextLayout, GlyphsShareOneBaseline) {
  FakeGlyphs glyphs;
  // A descender two rows below the baseline, and a mark floating one row above it.
  glyphs.add('g',
             {.xmin = 0, .ymin = -2, .width = 1, .height = 3, .advance = 1.0F, .bytes = {1, 2, 3}});
  glyphs.add('^',
             {.xmin = 0, .ymin = 1, .width = 1, .height = 2, .advance = 1.0F, .bytes = {7, 8}});
  // ymin counts upwards from the baseline to a glyph's lowest row, while the bytes run from the
  // top row down. The top is the larger of -2 + 3 and 1 + 2, the bottom is -2, which makes 3 -
  // (-2) = 5 rows.
  const Coverage c = rasterize_text(glyphs, "g^", 1.0F);
  EXPECT_EQ(c.width, 2U);
  EXPECT_EQ(c.height, 5U);
  EXPECT_EQ(c.bytes, (Bytes{0, 7,  //
                            0, 8,  //
                            1, 0,  //
                            2, 0,  //
                            3, 0}));
}

TEST(TextLayout, PlacementRoundsHalvesAwayAndCutsInkOutsideTheLine) {
  FakeGlyphs glyphs;
  glyphs.add('l',
             {.xmin = -1, .ymin = 0, .width = 2, .height = 1, .advance = 1.5F, .bytes = {50, 60}});
  glyphs.add('r', {.xmin = 0, .ymin = 0, .width = 1, .height = 1, .advance = 1.5F, .bytes = {90}});
  // l's left column lies left of column 0; r starts at pen 1.5, drawn at column 2.
  const Coverage c = rasterize_text(glyphs, "lr", 1.0F);
  EXPECT_EQ(c.width, 3U);
  // The 50 would land in column -1 and is dropped, not shifted in; column 1 is reached by neither
  // glyph and stays 0.
  EXPECT_EQ(c.bytes, (Bytes{60, 0, 90}));
}

TEST(TextLayout, GlyphsWithoutInkOnlyAdvance) {
  FakeGlyphs glyphs;
  glyphs.add(' ', {.advance = 2.25F});
  glyphs.add('x', {.xmin = 0, .ymin = 0, .width = 1, .height = 1, .advance = 1.0F, .bytes = {255}});
  // Two advances of 2.25 put x at 4.5. Rounding halves to even would choose column 4, so this
  // value tells the two rules apart. The line ends at 5.5, rounded up to 6 columns.
  const Coverage c = rasterize_text(glyphs, "  x", 1.0F);
  // x's left edge at pen 4.5 rounds away from zero, to column 5.
  EXPECT_EQ(c.width, 6U);
  EXPECT_EQ(c.bytes, (Bytes{0, 0, 0, 0, 0, 255}));
}

TEST(DecodeUtf8, ReplacesBrokenSequences) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9z"), U"a\u00E9z");
  // FF can never start a sequence and is replaced by itself, leaving the a intact. The literal is
  // split so that the a is not read as another hex digit.
  EXPECT_EQ(decode_utf8("\xFF"
                        "a"),
            U"\uFFFDa");
  // A three-byte sequence cut off after two bytes gives one replacement character, not one per
  // byte.
  EXPECT_EQ(decode_utf8("\xE2\x82"), U"\uFFFD");
  // An overlong form of zero, then an encoded surrogate (U+D800): both have well-formed bit
  // patterns but are not valid UTF-8, and each whole sequence becomes a single replacement.
  EXPECT_EQ(decode_utf8("\xC0\x80"), U"\uFFFD");
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD");
}

}  // namespace
}  // namespace pelmor::video
