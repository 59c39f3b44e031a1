#include "video/change_aware_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/jpeg_decode.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {
namespace {

using Decoded = testing::DecodedJpeg;

Decoded decode(std::span<const std::uint8_t> jpeg) {
  return testing::decode_jpeg(jpeg);
}

// The largest difference of one channel between the two decoded images; -1 when they do not
// both decode to the same size.
int max_difference(const Decoded& a, const Decoded& b) {
  if (a.rgb.empty() || a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) {
    return -1;
  }
  int most = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    most = std::max(most, std::abs(int{a.rgb[i]} - int{b.rgb[i]}));
  }
  return most;
}

// Both encoders code the same quantised coefficients, so the decoded pixels are the same;
// the bound held is exact equality.
constexpr int pixel_bound = 0;

// What the plain encoder's image of `frame` decodes to, and whether the fast one's matches.
::testing::AssertionResult decodes_like_plain(std::span<const std::uint8_t> fast,
                                              const Frame& frame, std::uint8_t quality) {
  const auto plain = encode_jpeg(frame, quality);
  if (!plain) {
    return ::testing::AssertionFailure() << plain.error().message();
  }
  const Decoded want = decode(*plain);
  const Decoded got = decode(fast);
  if (got.subsampling != want.subsampling) {
    return ::testing::AssertionFailure()
           << "subsampling " << got.subsampling << ", plain " << want.subsampling;
  }
  const int difference = max_difference(got, want);
  if (difference < 0 || difference > pixel_bound) {
    return ::testing::AssertionFailure() << "decoded pixels differ by " << difference;
  }
  return ::testing::AssertionSuccess();
}

struct Size {
  std::size_t width;
  std::size_t height;
};

// Consecutive pictures of the timecode source, then a jump that changes the seconds, at
// sizes that are and are not whole MCUs and at every quality rule; one encoder per size, so
// quality changes start it afresh too.
TEST(ChangeAwareJpegEncoder, DecodesLikeThePlainEncoderOverConsecutivePictures) {
  for (const Size size :
       {Size{1, 1}, Size{2, 5}, Size{3, 3}, Size{17, 9}, Size{8, 16}, Size{32, 24}, Size{50, 30},
        Size{83, 46}, Size{161, 97}, Size{640, 480}}) {
    auto source = TimecodeSource::create(size.width, size.height, 30);
    auto encoder = ChangeAwareJpegEncoder::create();
    ASSERT_TRUE(source && encoder);
    std::uint64_t t = 59'000;
    for (const std::uint8_t quality : {0, 1, 50, 89, 90, 100, 255}) {
      for (int picture = 0; picture < 6; ++picture) {
        t += picture == 4 ? 1000 : 33;
        const Frame frame = source->render(t);
        const auto jpeg = encoder->encode(frame, quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        EXPECT_TRUE(decodes_like_plain(*jpeg, frame, quality))
            << size.width << "x" << size.height << " q" << int(quality) << " t=" << t;
        if (picture > 0 && size.width >= 640) {
          // Past the first picture only what changed is coded anew.
          EXPECT_LT(encoder->recoded_intervals(), encoder->intervals() / 2);
        }
      }
    }
  }
}

// A change of any one byte, wherever it lies in its MCU (the cut MCUs at the right and
// bottom edges too, with an odd and an even count of rows left at the bottom), reaches the
// image.
TEST(ChangeAwareJpegEncoder, SeesAChangeOfAnyOneByte) {
  for (const auto& [quality, width, height] :
       {std::tuple<std::uint8_t, std::size_t, std::size_t>{50, 21, 19},
        {50, 22, 18},
        {90, 21, 19}}) {
    auto source = TimecodeSource::create(width, height, 30);
    auto encoder = ChangeAwareJpegEncoder::create();
    ASSERT_TRUE(source && encoder);
    Frame frame = source->render(1234);
    ASSERT_TRUE(encoder->encode(frame, quality));
    for (std::size_t i = 0; i < frame.bytes().size(); ++i) {
      frame.bytes()[i] ^= 0x80;
      const auto jpeg = encoder->encode(frame, quality);
      ASSERT_TRUE(jpeg) << jpeg.error().message();
      ASSERT_TRUE(decodes_like_plain(*jpeg, frame, quality))
          << "byte " << i << " q" << int(quality);
      ASSERT_EQ(encoder->recoded_intervals(), 1U) << "byte " << i;
    }
  }
}

TEST(ChangeAwareJpegEncoder, AnUnchangedPictureGivesTheSameBytesWithNothingRecoded) {
  auto source = TimecodeSource::create(320, 240, 30);
  auto encoder = ChangeAwareJpegEncoder::create();
  ASSERT_TRUE(source && encoder);
  const Frame frame = source->render(5000);
  const auto first = encoder->encode(frame, 85);
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> kept(first->begin(), first->end());
  EXPECT_EQ(encoder->recoded_intervals(), encoder->intervals());
  const auto second = encoder->encode(frame, 85);
  ASSERT_TRUE(second);
  EXPECT_EQ(encoder->recoded_intervals(), 0U);
  EXPECT_TRUE(std::equal(second->begin(), second->end(), kept.begin(), kept.end()));
}

// Pictures that come back take their intervals' earlier codings: a cycle of as many pictures
// as an interval keeps codings (its current one and three earlier) is coded anew only in its
// first lap; one picture more is coded anew each time. Either way the pixels are the plain
// encoder's.
TEST(ChangeAwareJpegEncoder, PicturesThatComeBackReuseEarlierCodings) {
  for (const std::uint8_t quality : {50, 90}) {
    for (const std::size_t cycle : {2U, 4U, 5U}) {
      auto source = TimecodeSource::create(160, 120, 30);
      auto encoder = ChangeAwareJpegEncoder::create();
      ASSERT_TRUE(source && encoder);
      std::vector<Frame> pictures;
      for (std::size_t k = 0; k < cycle; ++k) {
        pictures.push_back(source->render(10'000 + 33 * k));
      }
      for (std::size_t n = 0; n < 3 * cycle; ++n) {
        const Frame& frame = pictures[n % cycle];
        const auto jpeg = encoder->encode(frame, quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        EXPECT_TRUE(decodes_like_plain(*jpeg, frame, quality))
            << "cycle " << cycle << " picture " << n << " q" << int(quality);
        if (n >= cycle) {
          if (cycle <= 4) {
            EXPECT_EQ(encoder->recoded_intervals(), 0U) << "cycle " << cycle << " picture " << n;
          } else {
            EXPECT_GT(encoder->recoded_intervals(), 0U) << "cycle " << cycle << " picture " << n;
          }
        }
      }
    }
  }
}

// Interval widths, strip widths that split the changed intervals over several strips, and
// keeping no earlier codings give the same pixels.
TEST(ChangeAwareJpegEncoder, IntervalAndStripWidthsDoNotChangeThePixels) {
  struct Case {
    std::size_t interval_pixels;
    std::size_t strip_pixels;
    bool keep_earlier = true;
  };
  for (const Case c : {Case{16, 64}, Case{16, 80}, Case{32, 96}, Case{128, 128}, Case{64, 4096},
                       Case{0, 2048, false}}) {
    auto source = TimecodeSource::create(200, 120, 30);
    auto encoder = ChangeAwareJpegEncoder::create({.interval_pixels = c.interval_pixels,
                                                   .strip_pixels = c.strip_pixels,
                                                   .keep_earlier = c.keep_earlier});
    ASSERT_TRUE(source && encoder);
    for (const std::uint8_t quality : {80, 95}) {
      for (std::uint64_t t = 0; t < 200; t += 33) {
        const Frame frame = source->render(t);
        const auto jpeg = encoder->encode(frame, quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        EXPECT_TRUE(decodes_like_plain(*jpeg, frame, quality))
            << c.interval_pixels << "/" << c.strip_pixels << " q" << int(quality);
      }
    }
  }
}

// Pictures drawn over each other in one frame, as a pump draws them, coded once with the
// render's damage and once with every MCU looked at: the same bytes, picture after picture.
// The times move the bar, change the low digits, cross a minute and an hour, lengthen the
// timecode at 100 hours and repeat a picture; the sequence starts on a first picture and
// changes size twice, back and forth. The encoder given the damage keeps room in front of its
// image, as the pump's does, and the image behind the room is the one it returns.
TEST(ChangeAwareJpegEncoder, DamageGivesTheBytesOfLookingAtEverything) {
  const std::vector<std::uint64_t> times{0,         33,     66,          1000,        1033,
                                         59'967,    60'000, 3'599'967,   3'600'000,   3'600'033,
                                         3'600'033, 5,      359'999'967, 360'000'000, 495};
  const std::vector<Size> sizes{Size{640, 480}, Size{1, 1},     Size{2, 5},
                                Size{17, 9},    Size{83, 46},   Size{100, 30},
                                Size{161, 97},  Size{641, 479}, Size{640, 480}};
  for (const std::uint8_t quality : {85, 90}) {
    constexpr std::size_t room = 4;
    auto with_damage = ChangeAwareJpegEncoder::create({.room_in_front = room});
    auto looking_at_all = ChangeAwareJpegEncoder::create();
    ASSERT_TRUE(with_damage && looking_at_all);
    Frame frame(0, 0);
    for (const Size size : sizes) {
      auto source = TimecodeSource::create(size.width, size.height, 30);
      ASSERT_TRUE(source);
      for (const std::uint64_t t : times) {
        source->render_into(frame, t);
        const auto fast = with_damage->encode(std::as_const(frame), quality, source->damage());
        ASSERT_TRUE(fast) << fast.error().message();
        const std::vector<std::uint8_t> got(fast->begin(), fast->end());
        const std::span<std::uint8_t> framed = with_damage->image_with_room();
        ASSERT_EQ(framed.size(), room + got.size());
        EXPECT_EQ(framed.data() + room, fast->data());
        std::fill_n(framed.begin(), room, std::uint8_t{0xA5});  // the room is the caller's
        const auto full = looking_at_all->encode(std::as_const(frame), quality);
        ASSERT_TRUE(full) << full.error().message();
        ASSERT_TRUE(std::equal(got.begin(), got.end(), full->begin(), full->end()))
            << size.width << "x" << size.height << " q" << int(quality) << " t=" << t;
        EXPECT_EQ(with_damage->recoded_intervals(), looking_at_all->recoded_intervals())
            << size.width << "x" << size.height << " q" << int(quality) << " t=" << t;
      }
    }
  }
}

// An encoder that keeps what it coded gives, picture after picture, the bytes of one that codes
// each picture whole: while intervals take new codings of other sizes, take earlier ones back
// (a cycle of pictures), nothing changes, and after a new size and quality and back (libjpeg's
// tables set up again). Interval widths and strips of several sizes move the unchanged runs by
// various amounts either way.
TEST(ChangeAwareJpegEncoder, KeptCodingsGiveTheBytesOfCodingEachPictureWhole) {
  struct Case {
    std::size_t interval_pixels;
    std::size_t strip_pixels;
    bool keep_earlier;
    std::uint8_t quality;
  };
  const std::vector<std::uint64_t> times{0,      33,     66, 0,  33,  66,        66, 0, 1'000,
                                         59'967, 60'000, 0,  33, 100, 3'600'000, 66, 0};
  for (const Case c : {Case{0, 2048, true, 90}, Case{0, 2048, true, 85}, Case{16, 64, true, 90},
                       Case{128, 128, true, 50}, Case{0, 2048, false, 90}}) {
    auto kept = ChangeAwareJpegEncoder::create({.interval_pixels = c.interval_pixels,
                                                .strip_pixels = c.strip_pixels,
                                                .keep_earlier = c.keep_earlier});
    ASSERT_TRUE(kept);
    for (const auto& [size, quality] : {std::pair{Size{203, 117}, c.quality},
                                        {Size{64, 48}, static_cast<std::uint8_t>(c.quality - 1)},
                                        {Size{203, 117}, c.quality}}) {
      auto source = TimecodeSource::create(size.width, size.height, 30);
      ASSERT_TRUE(source);
      for (const std::uint64_t t : times) {
        const Frame frame = source->render(t);
        const auto got = kept->encode(frame, quality);
        ASSERT_TRUE(got) << got.error().message();
        auto whole = ChangeAwareJpegEncoder::create(
            {.interval_pixels = c.interval_pixels, .strip_pixels = c.strip_pixels});
        ASSERT_TRUE(whole);
        const auto want = whole->encode(frame, quality);
        ASSERT_TRUE(want) << want.error().message();
        ASSERT_TRUE(std::equal(got->begin(), got->end(), want->begin(), want->end()))
            << c.interval_pixels << "/" << c.strip_pixels << " q" << int(quality) << " "
            << size.width << "x" << size.height << " t=" << t;
      }
    }
  }
}

// Encoders that share their codings give the bytes of one coding each picture whole: the second
// of two pumps showing the same times takes the first one's codings (and those the first kept
// from its own pictures that came back), at sizes with cut MCUs and at both chroma rules.
TEST(ChangeAwareJpegEncoder, SharedCodingsGiveTheBytesOfCodingEachPictureWhole) {
  const std::vector<std::uint64_t> times{0,  33,  66,    100,   133, 1'000, 0,
                                         33, 66,  100,   133,   5,   1'000, 59'967,
                                         0,  100, 1'000, 1'033, 33,  66,    59'967};
  for (const Size size : {Size{203, 117}, Size{83, 46}, Size{640, 480}}) {
    for (const std::uint8_t quality : {90, 85}) {
      auto source = TimecodeSource::create(size.width, size.height, 30);
      ASSERT_TRUE(source);
      std::size_t shared_recoded = 0;
      std::size_t own_recoded = 0;
      auto first = ChangeAwareJpegEncoder::create({.share_codings = true});
      auto second = ChangeAwareJpegEncoder::create({.share_codings = true});
      auto alone = ChangeAwareJpegEncoder::create();
      ASSERT_TRUE(first && second && alone);
      for (auto* encoder : {&*first, &*second}) {
        for (const std::uint64_t t : times) {
          const Frame frame = source->render(t);
          const auto got = encoder->encode(frame, quality);
          ASSERT_TRUE(got) << got.error().message();
          auto whole = ChangeAwareJpegEncoder::create();
          ASSERT_TRUE(whole);
          const auto want = whole->encode(frame, quality);
          ASSERT_TRUE(want) << want.error().message();
          ASSERT_TRUE(std::equal(got->begin(), got->end(), want->begin(), want->end()))
              << size.width << "x" << size.height << " q" << int(quality) << " t=" << t;
          if (encoder == &*second) {
            shared_recoded += encoder->recoded_intervals();
            ASSERT_TRUE(alone->encode(frame, quality));
            own_recoded += alone->recoded_intervals();
          }
        }
      }
      EXPECT_LT(shared_recoded, own_recoded)
          << size.width << "x" << size.height << " q" << int(quality);
    }
  }
}

// Only the damage is looked at: a change outside it goes unseen. A first picture, a new
// quality and a new size are looked at whole, whatever the damage says.
TEST(ChangeAwareJpegEncoder, LooksOnlyAtTheDamageOnceItHasAPicture) {
  auto source = TimecodeSource::create(160, 120, 30);
  auto encoder = ChangeAwareJpegEncoder::create();
  ASSERT_TRUE(source && encoder);
  const Damage none;
  Frame frame = source->render(1000);
  ASSERT_TRUE(encoder->encode(frame, 90, none));
  EXPECT_EQ(encoder->recoded_intervals(), encoder->intervals());

  frame.bytes()[(60 * 160 + 100) * 3] ^= 0xFF;  // MCU column 12 of row 7 at 4:4:4
  ASSERT_TRUE(encoder->encode(frame, 90, none));
  EXPECT_EQ(encoder->recoded_intervals(), 0U);
  // A rectangle that ends just before the MCU, and one that just reaches it.
  ASSERT_TRUE(encoder->encode(frame, 90, Damage{{DamageRect{0, 56, 96, 8}}}));
  EXPECT_EQ(encoder->recoded_intervals(), 0U);
  ASSERT_TRUE(encoder->encode(frame, 90, Damage{{DamageRect{97, 63, 40, 1}}}));
  EXPECT_EQ(encoder->recoded_intervals(), 1U);
  EXPECT_TRUE(decodes_like_plain(*encoder->encode(frame, 90, none), frame, 90));

  for (const std::uint8_t quality : {std::uint8_t{85}, std::uint8_t{84}}) {
    frame.bytes()[(10 * 160 + 10) * 3] ^= 0xFF;
    const auto jpeg = encoder->encode(frame, quality, none);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(encoder->recoded_intervals(), encoder->intervals());
    EXPECT_TRUE(decodes_like_plain(*jpeg, frame, quality)) << int(quality);
  }
  auto small_source = TimecodeSource::create(80, 60, 30);
  ASSERT_TRUE(small_source);
  const Frame smaller = small_source->render(2000);
  const auto jpeg = encoder->encode(smaller, 84, none);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(decodes_like_plain(*jpeg, smaller, 84));
}

TEST(ChangeAwareJpegEncoder, IsBaselineJfif) {
  auto source = TimecodeSource::create(64, 48, 30);
  auto encoder = ChangeAwareJpegEncoder::create();
  ASSERT_TRUE(source && encoder);
  const auto jpeg = encoder->encode(source->render(0), 90);
  ASSERT_TRUE(jpeg);
  const std::vector<std::uint8_t> bytes(jpeg->begin(), jpeg->end());
  ASSERT_GE(bytes.size(), 20U);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 11), std::string("JFIF\0", 5));
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes.back(), 0xD9);
  // A baseline frame header and no other kind.
  const auto has_marker = [&](std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && bytes[i + 1] == marker) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has_marker(0xC0));
  EXPECT_FALSE(has_marker(0xC1) || has_marker(0xC2));
}

TEST(ChangeAwareJpegEncoder, RefusesWhatCannotBeCodedAndRecovers) {
  auto encoder = ChangeAwareJpegEncoder::create();
  ASSERT_TRUE(encoder);
  struct Case {
    std::size_t width;
    std::size_t height;
  };
  for (const Case c : {Case{0, 480}, Case{640, 0}, Case{65501, 1}}) {
    const auto jpeg = encoder->encode(Frame(c.width, c.height), 90);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().message(), "jpeg encode failed: a picture of " +
                                          std::to_string(c.width) + "x" + std::to_string(c.height) +
                                          " pixels cannot be coded (1 to 65500 pixels a side)");
  }
  const Frame frame(40, 30);
  const auto jpeg = encoder->encode(frame, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_TRUE(decodes_like_plain(*jpeg, frame, 90));
}

}  // namespace
}  // namespace pelmor::video
