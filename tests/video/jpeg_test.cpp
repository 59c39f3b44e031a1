/*
 * Encodes small pictures with the free encode_jpeg and with a JpegEncoder held across calls, then
 * decodes the bytes to check them from the outside. Flat frames make the expected pixels known,
 * while a rendered timecode gives the quality cases real detail. The remaining cases pin down
 * failures, by exact or pattern-matched message, and the size limit, which check_jpeg_dimensions
 * also answers without a frame.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "support/jpeg_decode.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {
namespace {

using Decoded = testing::DecodedJpeg;

Decoded decode(std::span<const std::uint8_t> jpeg) {
  return testing::decode_jpeg(jpeg);
}

Frame flat_frame(std::size_t w, std::size_t h, Rgb colour) {
  Frame frame(w, h);
  frame.fill_rect(0, 0, w, h, colour);
  return frame;
}

TEST(EncodeJpeg, IsACompleteImageThatDecodes) {
  const auto jpeg = encode_jpeg(flat_frame(37, 21, {200, 100, 50}), 85);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // Must stop the test here: the checks below index size() - 2, which would wrap on a shorter
  // result.
  ASSERT_GE(jpeg->size(), 4U);
  // FF D8 opens a JPEG and FF D9 closes it, so a truncated stream fails on the last two bytes.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 37);
  EXPECT_EQ(d.height, 21);
  ASSERT_EQ(d.rgb.size(), 37U * 21U * 3U);
  // JPEG is lossy, so each channel may be off by up to 4.
  for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_NEAR(d.rgb[i], 200, 4);
    ASSERT_NEAR(d.rgb[i + 1], 100, 4);
    ASSERT_NEAR(d.rgb[i + 2], 50, 4);
  }
}

TEST(EncodeJpeg, SubsamplingFollowsQuality) {
  auto source = TimecodeSource::create(160, 120, 30);
  ASSERT_TRUE(source);
  const Frame frame = source->render(61'234);
  struct Case {
    std::uint8_t quality;
    int subsampling;
  };
  // 89 and 90 straddle the switch from 4:2:0 to 4:4:4; 0, 101 and 255 lie outside the range 1 to
  // 100.
  for (const Case c :
       {Case{0, TJSAMP_420}, Case{1, TJSAMP_420}, Case{89, TJSAMP_420}, Case{90, TJSAMP_444},
        Case{100, TJSAMP_444}, Case{101, TJSAMP_444}, Case{255, TJSAMP_444}}) {
    const auto jpeg = encode_jpeg(frame, c.quality);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    const Decoded d = decode(*jpeg);
    EXPECT_EQ(d.width, 160);
    EXPECT_EQ(d.height, 120);
    EXPECT_EQ(d.subsampling, c.subsampling) << int(c.quality);
  }
  // Above 100 is encoded as 100, 0 as 1.
  EXPECT_EQ(*encode_jpeg(frame, 255), *encode_jpeg(frame, 100));
  EXPECT_EQ(*encode_jpeg(frame, 0), *encode_jpeg(frame, 1));
}

TEST(EncodeJpeg, EmptyPictureFailsWithTheEncodersMessage) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{0, 480}, {640, 0}}) {
    const auto jpeg = encode_jpeg(Frame(w, h), 90);
    ASSERT_FALSE(jpeg);
    EXPECT_THAT(jpeg.error().message(),
                ::testing::MatchesRegex("jpeg encode failed: tjCompress2\\(\\): .+"));
  }
}

TEST(EncodeJpeg, RefusesPicturesLargerThanJpegAllows) {
  const auto jpeg = encode_jpeg(Frame(65536, 1), 90);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message(),
            "jpeg encode failed: picture of 65536x1 pixels exceeds the JPEG limit of 65535 "
            "pixels a side");
  EXPECT_TRUE(check_jpeg_dimensions(65535, 65535));
  EXPECT_FALSE(check_jpeg_dimensions(1, 65536));
  EXPECT_FALSE(check_jpeg_dimensions(100000, 100000));
  // Each side has to be judged alone: multiplied in 64 bits, these two wrap round to an area of 1.
  EXPECT_FALSE(check_jpeg_dimensions(~0ULL, ~0ULL));
}

TEST(JpegEncoder, ReusedEncoderGivesTheSameBytes) {
  auto encoder = JpegEncoder::create();
  ASSERT_TRUE(encoder);
  const Frame frame = flat_frame(64, 48, {1, 2, 3});
  const auto first = encoder->encode(frame, 90);
  const auto second = encoder->encode(frame, 90);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *encode_jpeg(frame, 90));
}

}  // namespace
}  // namespace pelmor::video
