// The picture drawn over the previous one (render_into) against the plain render, which draws
// every picture anew: byte for byte, whatever the frame held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "video/scene_painter.hpp"
#include "video/still_layers.hpp"
#include "video/text_raster.hpp"
#include "video/thick_text.hpp"
#include "video/timecode_layout.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {
namespace {

TimecodeSource make_source(std::size_t w, std::size_t h, std::uint32_t fps) {
  auto source = TimecodeSource::create(w, h, fps);
  EXPECT_TRUE(source) << source.error().message();
  return std::move(*source);
}

// The first pixel where two pictures differ, as "x,y", or "" when they are alike.
std::string first_difference(const Frame& a, const Frame& b) {
  if (a.width() != b.width() || a.height() != b.height()) {
    return "size";
  }
  const auto ab = a.bytes();
  const auto bb = b.bytes();
  const auto at = std::mismatch(ab.begin(), ab.end(), bb.begin()).first;
  if (at == ab.end()) {
    return "";
  }
  const auto pixel = static_cast<std::size_t>(at - ab.begin()) / 3;
  return std::to_string(pixel % a.width()) + "," + std::to_string(pixel / a.width());
}

// Times that step by a picture, cross a second, a minute and an hour, go back, repeat, and
// lengthen the timecode at 100 hours.
const std::vector<std::uint64_t> times{0,           33,          66,          99,        999,
                                       1000,        1033,        59'999,      60'000,    3'599'999,
                                       3'600'000,   3'723'004,   3'723'004,   5,         86'399'999,
                                       359'999'999, 360'000'000, 360'000'033, 1'234'567, 495};

struct Size {
  std::size_t w;
  std::size_t h;
  std::uint32_t fps;
};

TEST(FastRender, MatchesThePlainRenderPictureAfterPictureInOneFrame) {
  for (const Size s :
       {Size{1, 1, 30}, Size{2, 5, 30}, Size{3, 3, 0}, Size{5, 2, 30}, Size{17, 9, 7},
        Size{40, 12, 30}, Size{101, 77, 25}, Size{641, 479, 30}, Size{640, 480, 0},
        Size{1280, 720, 30}, Size{1920, 1080, 60}, Size{0, 480, 30}, Size{640, 0, 30}}) {
    TimecodeSource fast = make_source(s.w, s.h, s.fps);
    TimecodeSource plain = make_source(s.w, s.h, s.fps);
    Frame frame(s.w, s.h);
    for (const std::uint64_t t : times) {
      fast.render_into(frame, t);
      const Frame expected = plain.render(t);
      ASSERT_EQ(first_difference(frame, expected), "")
          << s.w << "x" << s.h << " " << s.fps << "fps, t " << t << ", picture "
          << plain.frames_rendered() - 1;
    }
  }
}

// Sources of one size and rate share the timecode's pieces as drawn: a second pump showing the
// times a first one showed (three seconds of pictures, a picture interval apart, in which the
// low digits come back) draws them from the shared tiles, and both match the plain render.
TEST(FastRender, PumpsSharingTimecodeTilesMatchThePlainRender) {
  for (const Size s : {Size{640, 480, 30}, Size{161, 97, 30}}) {
    auto layers = StillLayers::shared(s.w, s.h, s.fps);
    ASSERT_TRUE(layers);
    for (int pump = 0; pump < 2; ++pump) {
      TimecodeSource fast = make_source(s.w, s.h, s.fps);
      TimecodeSource plain = make_source(s.w, s.h, s.fps);
      Frame frame(0, 0);
      for (std::uint64_t k = 0; k < 90; ++k) {
        const std::uint64_t t = 7'000 + k * 1000 / 30;
        fast.render_into(frame, t);
        ASSERT_EQ(first_difference(frame, plain.render(t)), "")
            << s.w << "x" << s.h << " pump " << pump << ", t " << t;
      }
    }
    EXPECT_GT((*layers)->timecode_tiles->tiles_held(), 0U) << s.w << "x" << s.h;
  }
}

TEST(FastRender, CounterLabelsOfEveryLengthMatch) {
  // The label grows at 10, 100 and 1000; a short picture puts it over the plate and the caption.
  // Past picture 120 each picture is checked against one drawn into a fresh frame (which the
  // table above checks against the plain render), as a thousand plain renders take long.
  for (const auto& [s, last] : {std::pair{Size{160, 120, 30}, 1002U}, {Size{300, 40, 30}, 120U}}) {
    TimecodeSource fast = make_source(s.w, s.h, s.fps);
    TimecodeSource plain = make_source(s.w, s.h, s.fps);
    TimecodeSource fresh = make_source(s.w, s.h, s.fps);
    Frame frame(s.w, s.h);
    for (std::uint64_t i = 0; i <= last; ++i) {
      const std::uint64_t t = 33 * i + i % 7;
      fast.render_into(frame, t);
      Frame expected(s.w, s.h);
      fresh.render_into(expected, t);
      ASSERT_EQ(first_difference(frame, expected), "") << s.w << "x" << s.h << " picture " << i;
      if (i < 120) {
        ASSERT_EQ(first_difference(frame, plain.render(t)), "")
            << s.w << "x" << s.h << " picture " << i;
      }
    }
  }
}

TEST(FastRender, AnyFrameGetsThePicture) {
  TimecodeSource fast = make_source(320, 240, 30);
  TimecodeSource plain = make_source(320, 240, 30);
  Frame a(320, 240);
  Frame b(320, 240);
  Frame wrong(7, 3);
  const auto check = [&](Frame& frame, std::uint64_t t, const char* what) {
    fast.render_into(frame, t);
    EXPECT_EQ(first_difference(frame, plain.render(t)), "") << what;
  };
  check(a, 100, "fresh frame");
  check(b, 133, "second fresh frame");
  check(a, 166, "frame two pictures behind");
  check(wrong, 199, "frame of another size");
  // A frame the caller drew on forgets which picture it held.
  b.bytes()[(120 * 320 + 160) * 3] ^= 0xFF;
  check(b, 232, "frame changed through bytes()");
  b.fill_rect(0, 0, 320, 240, {1, 2, 3});
  check(b, 265, "frame painted over");
  Frame copy = a;
  check(copy, 298, "copy of a drawn frame");
  // A frame that holds another rate's picture.
  TimecodeSource other_rate = make_source(320, 240, 5);
  TimecodeSource other_plain = make_source(320, 240, 5);
  other_rate.render_into(a, 331);
  (void)other_plain.render(331);
  check(a, 364, "frame of another rate");
}

TEST(FastRender, SourcesShareOneStillPictureAndTakeTurnsOnAFrame) {
  auto held = StillLayers::shared(320, 240, 30);
  ASSERT_TRUE(held);
  const std::weak_ptr<const StillLayers> layers = *held;
  {
    TimecodeSource first = make_source(320, 240, 30);
    TimecodeSource second = make_source(320, 240, 30);
    auto again = StillLayers::shared(320, 240, 30);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), held->get());
    auto other = StillLayers::shared(320, 241, 30);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), held->get());
    held->reset();
    again->reset();

    // Both draw over one frame in turns; each picture is that source's own, counter and all.
    TimecodeSource first_plain = make_source(320, 240, 30);
    TimecodeSource second_plain = make_source(320, 240, 30);
    Frame frame(320, 240);
    for (std::uint64_t i = 0; i < 6; ++i) {
      TimecodeSource& fast = i % 3 == 0 ? second : first;
      TimecodeSource& plain = i % 3 == 0 ? second_plain : first_plain;
      fast.render_into(frame, 1000 + 33 * i);
      ASSERT_EQ(first_difference(frame, plain.render(1000 + 33 * i)), "") << i;
    }
    EXPECT_FALSE(layers.expired());
  }
  // The last source gone, the still picture is freed.
  EXPECT_TRUE(layers.expired());
}

TEST(FastRender, DamageHoldsEveryChangedPixelAndLittleElse) {
  TimecodeSource fast = make_source(640, 480, 30);
  Frame frame(640, 480);
  fast.render_into(frame, 0);
  ASSERT_EQ(fast.damage().rects.size(), 1U);
  EXPECT_EQ(fast.damage().rects[0], (DamageRect{0, 0, 640, 480}));
  std::size_t total_area = 0;
  std::size_t pictures = 0;
  for (const std::uint64_t t : {33, 66, 99, 132, 1000, 1033, 60'000, 60'033, 3'600'000, 495}) {
    const Frame before = frame;
    fast.render_into(frame, t);
    std::vector<bool> covered(640 * 480, false);
    for (const DamageRect& r : fast.damage().rects) {
      ASSERT_GT(r.width, 0U);
      ASSERT_GT(r.height, 0U);
      ASSERT_LE(r.x + r.width, 640U);
      ASSERT_LE(r.y + r.height, 480U);
      total_area += r.width * r.height;
      for (std::size_t y = r.y; y < r.y + r.height; ++y) {
        for (std::size_t x = r.x; x < r.x + r.width; ++x) {
          covered[y * 640 + x] = true;
        }
      }
    }
    for (std::size_t y = 0; y < 480; ++y) {
      for (std::size_t x = 0; x < 640; ++x) {
        if (before.pixel(x, y) != frame.pixel(x, y)) {
          ASSERT_TRUE(covered[y * 640 + x]) << "t " << t << " at " << x << "," << y;
        }
      }
    }
    ++pictures;
  }
  // One picture to the next changes the bar, some timecode digits and the counter's label:
  // well under a fifth of the picture on average.
  EXPECT_LT(total_area / pictures, 640U * 480U / 5U);
}

// Any box of the scene painted over any picture: the box gets exactly the whole scene's pixels,
// the rest stays. Boxes inside the timecode's target, across the plate's edges, around the
// plate, on the labels and bars, and the whole picture, at sizes where the plate and the
// target fit and where they are cut by the picture's edges.
TEST(PaintScene, AnyBoxOverAnyPictureGetsTheWholeScenesPixels) {
  std::mt19937 random(3);
  const auto junk = [&](std::size_t w, std::size_t h) {
    Frame frame(w, h);
    for (auto& b : frame.bytes()) {
      b = static_cast<std::uint8_t>(random());
    }
    return frame;
  };
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{640, 480}, {300, 40}, {101, 77}, {17, 9}}) {
    auto layers = StillLayers::shared(w, h, 30);
    ASSERT_TRUE(layers);
    const GlyphAtlas& digits = (*layers)->timecode_glyphs;
    std::vector<const GlyphBitmap*> glyphs;
    LineLayout line;
    digits.lay_out(layout::timecode_text(3'723'004), glyphs, line);
    ThickText text;
    text.show(digits, line);
    LineLayout label_line;
    (*layers)->label_glyphs.lay_out("FRAME 1234", glyphs, label_line);
    Coverage label;
    merge_glyphs(label_line, label);

    Scene scene;
    scene.bar = layout::sweep_columns(w / 3, w);
    scene.band = layout::band_height(h);
    scene.timecode = &text.raster();
    scene.target = layout::timecode_target(w, h, line.width, line.height);
    scene.plate = layout::timecode_plate(scene.target, w, h);
    scene.caption = &(*layers)->caption;
    scene.counter = &label;
    scene.counter_y = layout::counter_label_y(h, label_line.height);
    BlitScratch scratch;
    Frame whole = junk(w, h);
    paint_scene(whole, scene, {0, 0, w, h}, scratch);

    const layout::Rect t = scene.target;
    const layout::Rect p = scene.plate;
    std::vector<PixelBox> boxes{
        {0, 0, w, h},
        {t.x + t.width / 3, t.y + 1, t.x + t.width / 2, t.y + t.height - 1},
        {t.x + 2, t.y + 2, t.x + 3, t.y + 3},
        {p.x + 1, p.y + 1, t.x + 5, t.y + 5},
        {p.x, p.y, p.x + p.width, p.y + p.height},
        {p.x > 5 ? p.x - 5 : 0, p.y > 5 ? p.y - 5 : 0, p.x + p.width + 5, p.y + p.height + 5},
        {t.x + t.width - 4, 0, w, h},
        {0, scene.counter_y, w / 2, h},
        {scene.bar.begin, 0, scene.bar.end, scene.band},
    };
    for (int k = 0; k < 20; ++k) {
      const std::size_t x0 = random() % w;
      const std::size_t y0 = random() % h;
      boxes.push_back({x0, y0, x0 + 1 + random() % (w - x0), y0 + 1 + random() % (h - y0)});
    }
    for (PixelBox box : boxes) {
      box.x1 = std::min(box.x1, w);
      box.y1 = std::min(box.y1, h);
      const Frame before = junk(w, h);
      Frame part = before;
      paint_scene(part, scene, box, scratch);
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const bool inside = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
          ASSERT_EQ(part.pixel(x, y), (inside ? whole : before).pixel(x, y))
              << w << "x" << h << " box " << box.x0 << "," << box.y0 << "-" << box.x1 << ","
              << box.y1 << " at " << x << "," << y;
        }
      }
    }
  }
}

// A font whose glyphs overlap, reach past their advances, sit above and below the baseline
// and have fractional advances; their ink is random dots.
class OddFont final : public GlyphSource {
 public:
  struct Shape {
    std::int32_t xmin;
    std::int32_t ymin;
    std::size_t width;
    std::size_t height;
    float advance;
  };
  OddFont() {
    std::mt19937 random(11);
    const std::map<char, Shape> shapes{
        {'a', {-7, 0, 30, 20, 20.0F}},   // left of the pen, over the next glyph
        {'b', {2, -10, 12, 40, 10.0F}},  // a descender
        {'c', {0, 0, 0, 0, 15.0F}},      // no ink
        {'d', {5, 30, 25, 8, 13.3F}},    // high above the baseline, fractional advance
        {'e', {0, 0, 40, 15, 8.0F}},     // far past its advance
        {'f', {0, 0, 1, 1, 1.0F}},
    };
    for (const auto& [c, shape] : shapes) {
      GlyphBitmap g{shape.xmin, shape.ymin, shape.width, shape.height, shape.advance, {}};
      g.bytes.resize(g.width * g.height);
      // Sparse ink, so that the thickened squares do not merge into one solid block.
      for (auto& b : g.bytes) {
        b = static_cast<std::uint8_t>(random() % 40 == 0 ? 60 + random() % 196 : 0);
      }
      glyphs_[c] = std::move(g);
    }
  }
  [[nodiscard]] std::uint32_t glyph_index(char32_t scalar) const override { return scalar; }
  [[nodiscard]] GlyphBitmap rasterize(std::uint32_t glyph, float /*px*/) const override {
    const auto found = glyphs_.find(static_cast<char>(glyph));
    return found != glyphs_.end() ? found->second : GlyphBitmap{};
  }

 private:
  std::map<char, GlyphBitmap> glyphs_;
};

// The timecode's raster as the plain render makes it.
Coverage thick_reference(const GlyphSource& font, const std::string& text, float px) {
  Coverage c = rasterize_text(font, text, px);
  layout::thicken(c);
  for (auto& b : c.bytes) {
    b = layout::contrast(b);
  }
  return c;
}

void expect_composes(const GlyphSource& font, std::string_view alphabet, float px,
                     const std::vector<std::string>& texts) {
  const GlyphAtlas atlas = GlyphAtlas::build(font, alphabet, px, true);
  ThickText kept;  // shows each text in turn
  std::vector<const GlyphBitmap*> glyphs;
  LineLayout line;
  for (const std::string& text : texts) {
    const Coverage expected = thick_reference(font, text, px);
    atlas.lay_out(text, glyphs, line);
    kept.show(atlas, line);
    ThickText fresh;
    fresh.show(atlas, line);
    for (const ThickText* composed : {&kept, &fresh}) {
      ASSERT_EQ(composed->raster().width, expected.width) << text;
      ASSERT_EQ(composed->raster().height, expected.height) << text;
      ASSERT_TRUE(composed->raster().bytes == expected.bytes)
          << "'" << text << "'" << (composed == &kept ? " after the text before" : "");
    }
  }
}

TEST(ThickText, TheContrastCurveRisesAndKeepsZero) {
  // Why cells compose: a curve that never falls passes through a maximum, and 0 stays 0
  // where no cell reaches.
  EXPECT_EQ(layout::contrast(0), 0);
  for (int v = 1; v < 256; ++v) {
    ASSERT_LE(layout::contrast(static_cast<std::uint8_t>(v - 1)),
              layout::contrast(static_cast<std::uint8_t>(v)))
        << v;
  }
}

TEST(ThickText, ComposedCellsEqualTheThickenedLineOfTheEmbeddedFont) {
  auto font = Font::embedded();
  ASSERT_TRUE(font);
  std::vector<std::string> texts;
  texts.reserve(std::size(times));
  for (const std::uint64_t t : times) {
    texts.push_back(layout::timecode_text(t));
  }
  texts.emplace_back("88:88:88.888");
  texts.emplace_back("11:11:11.111");
  texts.emplace_back("0");
  texts.emplace_back("");
  texts.emplace_back(".:");
  expect_composes(*font, timecode_alphabet, layout::timecode_px, texts);
  expect_composes(*font, timecode_alphabet, 9.5F, texts);  // cells overlap at small sizes
}

TEST(ThickText, ComposedCellsEqualTheThickenedLineWhereGlyphsOverlapAndAreCutOff) {
  const OddFont font;
  expect_composes(font, "abcdef", 1.0F,
                  {"abab", "abdb", "ebab", "aaaa", "abcde", "bdc", "", "f", "dddd", "ddde", "eddd",
                   "cccc", "ccac", "e", "fe", "ef", "afffb", "dffff"});
}

}  // namespace
}  // namespace pelmor::video
