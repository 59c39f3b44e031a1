/*
 * Checks the timecode picture from its arithmetic up to whole rendered frames. The first tests
 * call the layout functions directly with hand-worked numbers: text, sweep bar, bands, contrast,
 * thickening and placement. The backdrop tests then read painted pixels against those same
 * functions and colours. The Render tests go through TimecodeSource, whose frame counter advances
 * with each render, so the order and number of calls decide the label drawn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "video/timecode_layout.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {
namespace {

using namespace layout;

TEST(TimecodeText, Formats) {
  EXPECT_EQ(timecode_text(0), "00:00:00.000");
  // 3,600,000 + 2 * 60,000 + 3 * 1,000 + 4 ms.
  EXPECT_EQ(timecode_text(3'723'004), "01:02:03.004");
  EXPECT_EQ(timecode_text(86'399'999), "23:59:59.999");
  // Hours run on past 24 and widen the text to a third digit.
  EXPECT_EQ(timecode_text(360'000'000), "100:00:00.000");
}

TEST(SweepBar, CentreFollowsThePeriod) {
  // The expected values fit a period of 33 ms times fps, with fps 0 counted as 1. Halfway through
  // 990 ms the centre is at 320; at fps 0, 640 * 16 / 33 = 310.3 is cut to 310.
  EXPECT_EQ(sweep_centre(640, 30, 495), 320U);  // period 990 ms
  EXPECT_EQ(sweep_centre(640, 30, 990), 0U);
  EXPECT_EQ(sweep_centre(640, 30, 990 + 495), 320U);
  EXPECT_EQ(sweep_centre(640, 0, 16), 310U);  // fps 0: period 33 ms
  EXPECT_EQ(sweep_centre(640, 0, 33), 0U);
  EXPECT_EQ(sweep_centre(640, 1, 32), 620U);
  EXPECT_EQ(sweep_centre(0, 30, 495), 0U);
}

TEST(SweepBar, ColumnsAreNineWideClippedRight) {
  // The span is half open, from centre - 4 to centre + 5. On the left it stops at 0 but keeps its
  // nine columns, so centres 0 to 4 share one span; on the right it is cut, leaving five columns
  // at centre 639.
  EXPECT_EQ(sweep_columns(320, 640), (ColumnSpan{316, 325}));
  for (std::size_t m = 0; m <= 3; ++m) {
    EXPECT_EQ(sweep_columns(m, 640), (ColumnSpan{0, 9})) << m;
  }
  EXPECT_EQ(sweep_columns(4, 640), (ColumnSpan{0, 9}));
  EXPECT_EQ(sweep_columns(5, 640), (ColumnSpan{1, 10}));
  EXPECT_EQ(sweep_columns(639, 640), (ColumnSpan{635, 640}));
  EXPECT_EQ(sweep_columns(0, 5), (ColumnSpan{0, 5}));
}

TEST(Bands, HeightsAndBackgroundRows) {
  // These fit 22% of the height, cut to whole rows: 105.6 gives 105, 158.4 gives 158, and 0.88
  // leaves no band.
  EXPECT_EQ(band_height(480), 105U);
  EXPECT_EQ(band_height(720), 158U);
  EXPECT_EQ(band_height(4), 0U);
  EXPECT_EQ(background_colour(0, 480), (Rgb{5, 5, 16}));
  EXPECT_EQ(background_colour(479, 480), (Rgb{13, 13, 39}));
  EXPECT_EQ(background_colour(240, 480), (Rgb{9, 9, 28}));
}

TEST(Contrast, Curve) {
  for (int v = 0; v <= 99; ++v) {
    EXPECT_EQ(contrast(static_cast<std::uint8_t>(v)), 0) << v;
  }
  // The steep part fits a slope of 4.5 about 127.5, cut to an integer: 100 gives 3.75, so 3, and
  // 128 gives 129.75, so 129.
  EXPECT_EQ(contrast(100), 3);
  EXPECT_EQ(contrast(127), 125);
  EXPECT_EQ(contrast(128), 129);
  EXPECT_EQ(contrast(155), 251);
  for (int v = 156; v <= 255; ++v) {
    EXPECT_EQ(contrast(static_cast<std::uint8_t>(v)), 255) << v;
  }
}

TEST(Thicken, SpreadsEachByteOverItsElevenSquare) {
  Coverage c{std::vector<std::uint8_t>(15 * 13, 0), 15, 13};
  c.bytes[6 * 15 + 7] = 200;  // (7, 6)
  c.bytes[0] = 90;            // (0, 0)
  thicken(c);
  for (std::size_t y = 0; y < 13; ++y) {
    for (std::size_t x = 0; x < 15; ++x) {
      std::uint8_t expected = 0;
      // The squares overlap at columns 2 to 5, rows 1 to 5, where the larger value wins, so 200
      // has to be tested before 90.
      if (x >= 2 && x <= 12 && y >= 1 && y <= 11) {
        expected = 200;
      } else if (x <= 5 && y <= 5) {
        expected = 90;
      }
      ASSERT_EQ(c.at(x, y), expected) << x << "," << y;
    }
  }
}

TEST(Thicken, EqualsTheSquareMaximumOnAnyBitmap) {
  // A fixed seed gives the same bitmaps on each run. Several sizes are narrower or lower than the
  // eleven-pixel square, so it is clipped on both sides at once.
  std::mt19937 random(3);
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{1, 1}, {4, 30}, {37, 3}, {64, 23}}) {
    Coverage c{std::vector<std::uint8_t>(w * h), w, h};
    for (auto& b : c.bytes) {
      b = static_cast<std::uint8_t>(random() % 5 == 0 ? random() % 256 : 0);
    }
    // thicken works in place, so the expected maximum has to come from a copy of the input.
    const Coverage before = c;
    thicken(c);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        std::uint8_t expected = 0;
        // Coordinates are unsigned: y - 5 would wrap for y below 5, so the window starts at 0
        // there.
        for (std::size_t r = y < 5 ? 0 : y - 5; r <= std::min(h - 1, y + 5); ++r) {
          for (std::size_t k = x < 5 ? 0 : x - 5; k <= std::min(w - 1, x + 5); ++k) {
            expected = std::max(expected, before.at(k, r));
          }
        }
        ASSERT_EQ(c.at(x, y), expected) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

TEST(TimecodePlacement, At640Wide) {
  // The width fits 88% of the picture, 563.2 cut to 563, and the rest is halved: (640 - 563) / 2 =
  // 38 and (480 - 131) / 2 = 174.
  const Rect target = timecode_target(640, 480, 1152, 150);
  EXPECT_EQ(target.x, 38U);
  EXPECT_EQ(target.width, 563U);
  EXPECT_EQ(target.height, 131U);  // 563 / 1152 * 150 * 1.8, truncated
  EXPECT_EQ(target.y, 174U);
  // The plate adds 14 pixels on each side: 38 - 14 = 24, and 600 + 14 = 614 for the last column.
  const Rect plate = timecode_plate(target, 640, 480);
  EXPECT_EQ(plate.x, 24U);
  EXPECT_EQ(plate.x + plate.width - 1, 614U);
  EXPECT_EQ(plate.y, 160U);
  EXPECT_EQ(plate.height, 131U + 28U);
}

TEST(TimecodePlacement, TinyPicturesClampAtZero) {
  const Rect target = timecode_target(10, 2, 1152, 150);
  EXPECT_EQ(target.width, 8U);
  EXPECT_EQ(target.x, 1U);
  EXPECT_EQ(target.height, 1U);
  // The 14-pixel margin would start left of and above the picture, so the plate is clipped to the
  // whole of it.
  const Rect plate = timecode_plate(target, 10, 2);
  EXPECT_EQ(plate, (Rect{0, 0, 10, 2}));
  EXPECT_EQ(timecode_target(640, 10, 1152, 5000).y, 0U);  // taller than the picture
}

TEST(CounterLabel, SitsAboveTheBottomOrAtTheTop) {
  // 480 - 20 - 16 = 444. A height of 36 leaves exactly 0, and anything lower stays at 0 instead of
  // wrapping.
  EXPECT_EQ(counter_label_y(480, 20), 444U);
  EXPECT_EQ(counter_label_y(36, 20), 0U);
  EXPECT_EQ(counter_label_y(37, 20), 1U);
  EXPECT_EQ(counter_label_y(30, 20), 0U);
  EXPECT_EQ(counter_label_y(0, 20), 0U);
}

TEST(Backdrop, TinyPicturesAreAllBorder) {
  // The border is three pixels thick, so with a side of six or less no pixel escapes it.
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{1, 1}, {2, 7}, {7, 2}, {3, 3}, {6, 6}}) {
    Frame frame(w, h);
    paint_backdrop(frame, 30, 495);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        ASSERT_EQ(frame.pixel(x, y), border_colour) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

TEST(Backdrop, BarBandsAndBorder) {
  Frame frame(640, 480);
  paint_backdrop(frame, 30, 495);
  // The bands cover rows 0 to 104 and 375 to 479. The border takes the outer three, so 3 and 476
  // are the outermost rows where the bar shows.
  for (const std::size_t y : {3U, 50U, 104U, 375U, 476U}) {
    EXPECT_EQ(frame.pixel(315, y), background_colour(y, 480)) << y;
    EXPECT_EQ(frame.pixel(316, y), sweep_colour) << y;
    EXPECT_EQ(frame.pixel(324, y), sweep_colour) << y;
    EXPECT_EQ(frame.pixel(325, y), background_colour(y, 480)) << y;
  }
  // Between the bands the bar is absent, even at its centre column.
  for (const std::size_t y : {105U, 240U, 374U}) {
    EXPECT_EQ(frame.pixel(320, y), background_colour(y, 480)) << y;
  }
  for (const std::size_t y : {0U, 2U, 477U, 479U}) {
    EXPECT_EQ(frame.pixel(320, y), border_colour) << y;
  }
  for (const std::size_t x : {0U, 2U, 637U, 639U}) {
    EXPECT_EQ(frame.pixel(x, 240), border_colour) << x;
  }
  EXPECT_EQ(frame.pixel(3, 240), background_colour(240, 480));
  EXPECT_EQ(frame.pixel(636, 240), background_colour(240, 480));

  // At the right edge the bar is cut, and the border repaints its last three columns.
  Frame edge(640, 480);
  // 640 * 989 / 990 is cut to 639, giving columns 635 to 639; the border covers 637 to 639, so two
  // columns of the bar remain.
  paint_backdrop(edge, 30, 989);
  ASSERT_EQ(sweep_centre(640, 30, 989), 639U);
  EXPECT_EQ(edge.pixel(634, 50), background_colour(50, 480));
  EXPECT_EQ(edge.pixel(635, 50), sweep_colour);
  EXPECT_EQ(edge.pixel(636, 50), sweep_colour);
  EXPECT_EQ(edge.pixel(637, 50), border_colour);
}

class Render : public ::testing::Test {
 protected:
  static TimecodeSource source(std::size_t w, std::size_t h, std::uint32_t fps) {
    auto created = TimecodeSource::create(w, h, fps);
    // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void.
    EXPECT_TRUE(created) << created.error().message();
    return std::move(*created);
  }
};

TEST_F(Render, TimecodeSitsOnItsPlateAt640) {
  TimecodeSource src = source(640, 480, 30);
  const Frame frame = src.render(3'723'004);
  ASSERT_EQ(frame.width(), 640U);
  ASSERT_EQ(frame.height(), 480U);
  const std::size_t y = 240;
  // The plate: grey levels only (black plate, white text) from column 24 to 614.
  for (std::size_t x = 24; x <= 614; ++x) {
    // The background has more blue than red, so equal channels tell the plate from it.
    const Rgb p = frame.pixel(x, y);
    ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x;
  }
  EXPECT_EQ(frame.pixel(23, y), background_colour(y, 480));
  EXPECT_EQ(frame.pixel(615, y), background_colour(y, 480));
  // Text only within the 563 target columns from 38; the plate's margins stay black.
  std::size_t first_ink = 640;
  std::size_t last_ink = 0;
  for (std::size_t row = 0; row < 480; ++row) {
    for (std::size_t x = 24; x <= 614; ++x) {
      const Rgb p = frame.pixel(x, row);
      // The row limits enclose the plate, rows 160 to 318, and keep out the caption and counter.
      // Black is skipped, which leaves only text and its grey edges.
      if (p[0] == p[1] && p[1] == p[2] && p[0] > 0 && row > 140 && row < 340) {
        first_ink = std::min(first_ink, x);
        last_ink = std::max(last_ink, x);
      }
    }
  }
  EXPECT_GE(first_ink, 38U);
  EXPECT_LE(last_ink, 38U + 563U - 1U);
  // The text must also come near both ends of its target, or a narrow or shifted text would pass
  // the bounds above.
  EXPECT_LT(first_ink, 60U);
  EXPECT_GT(last_ink, 580U);
  // Somewhere the text is full white.
  bool white = false;
  for (std::size_t x = 38; x < 601 && !white; ++x) {
    white = frame.pixel(x, y) == timecode_colour;
  }
  EXPECT_TRUE(white);
  EXPECT_EQ(frame.pixel(10, 200), (Rgb{8, 8, 26}));
}

TEST_F(Render, CaptionAndCounterAreDrawnInTheirColours) {
  TimecodeSource src = source(640, 480, 30);
  const Frame frame = src.render(0);
  // Looks for an exact colour match in columns 16 to 299 of rows y0 up to, not including, y1;
  // blended edge pixels don't count.
  const auto has = [&](Rgb colour, std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 16; x < 300; ++x) {
        if (frame.pixel(x, y) == colour) {
          return true;
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(has(caption_colour, 16, 50));
  EXPECT_FALSE(has(caption_colour, 50, 480));
  EXPECT_TRUE(has(counter_colour, 420, 464));
  EXPECT_FALSE(has(counter_colour, 0, 150));  // (the timecode's grey edges may match it)
}

TEST_F(Render, SourcesDifferOnlyInTheCounterLabel) {
  // The extra render(7) moves the second source's counter to 1. Both then show time 1234, so a
  // difference outside the label would mean that an earlier picture leaves traces in a later one.
  TimecodeSource first = source(320, 240, 25);
  TimecodeSource second = source(320, 240, 25);
  const Frame a = first.render(1234);  // FRAME 0
  (void)second.render(7);
  const Frame b = second.render(1234);  // FRAME 1
  EXPECT_EQ(first.frames_rendered(), 1U);
  EXPECT_EQ(second.frames_rendered(), 2U);
  std::size_t differing = 0;
  for (std::size_t y = 0; y < 240; ++y) {
    for (std::size_t x = 0; x < 320; ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) {
        ++differing;
        // The label: 16 from the left, its rows just above the bottom margin.
        ASSERT_GE(x, 16U);
        ASSERT_LT(x, 16U + 120U);
        ASSERT_GE(y, 240U - 16U - 30U);
        ASSERT_LT(y, 240U - 16U);
      }
    }
  }
  EXPECT_GT(differing, 0U);

  // A fresh source with the same settings and time repeats the first picture byte for byte.
  TimecodeSource third = source(320, 240, 25);
  const Frame c = third.render(1234);
  EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), c.bytes().begin()));
}

TEST_F(Render, EmptyAndTinyPicturesRender) {
  // Sizes with no pixels or too little room for the text must still give a frame of w * h * 3
  // bytes: 0 for the first two, 1,440 for 40x12.
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{0, 480}, {640, 0}, {1, 1}, {2, 2}, {40, 12}}) {
    TimecodeSource src = source(w, h, 0);
    const Frame frame = src.render(5);
    EXPECT_EQ(frame.bytes().size(), w * h * 3);
  }
}

}  // namespace
}  // namespace pelmor::video
