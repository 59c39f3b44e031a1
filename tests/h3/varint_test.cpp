/*
 * Checks the variable-length integers that frames and settings are built from, in both directions
 * and at the edges of each length. Encoding must pick the shortest form, while decoding must
 * accept longer ones and report how many bytes it used, so that a caller can step to the next
 * item.
 */
#include "h3/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::h3 {
namespace {

struct VarintCase {
  std::uint64_t value;
  std::vector<std::uint8_t> bytes;
};

// The sample encodings of RFC 9000, appendix A.1, plus the length boundaries.
class VarintEncoding : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintEncoding, EncodesShortestAndDecodesBack) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(append_varint(out, c.value));
  EXPECT_EQ(out, c.bytes);
  EXPECT_EQ(varint_size(c.value), c.bytes.size());
  const auto decoded = decode_varint(c.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, c.value);
  EXPECT_EQ(decoded->size, c.bytes.size());
}

// The top two bits of the first byte give the length, which leaves 6, 14, 30 or 62 bits for the
// value. Hence 63 fits one byte and 64 becomes 0x40 0x40. Test names come from the values, so a
// value may appear only once.
INSTANTIATE_TEST_SUITE_P(
    Samples, VarintEncoding,
    ::testing::Values(VarintCase{37, {0x25}}, VarintCase{63, {0x3f}}, VarintCase{64, {0x40, 0x40}},
                      VarintCase{15293, {0x7b, 0xbd}}, VarintCase{16383, {0x7f, 0xff}},
                      VarintCase{16384, {0x80, 0x00, 0x40, 0x00}},
                      VarintCase{494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
                      VarintCase{(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
                      VarintCase{1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
                      VarintCase{151288809941952652,
                                 {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
                      VarintCase{kMaxVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}),
    [](const auto& param_info) { return "value_" + std::to_string(param_info.param.value); });

TEST(Varint, DecodesNonShortestForms) {
  // RFC 9000 A.1: 0x4025 is also 37.
  const std::vector<std::uint8_t> two_bytes{0x40, 0x25, 0x99};
  // The prefix 01 means two bytes, so the trailing 0x99 must be neither read nor counted.
  const auto decoded = decode_varint(two_bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, 37u);
  EXPECT_EQ(decoded->size, 2u);
}

TEST(Varint, IncompleteInputIsNotAValue) {
  EXPECT_FALSE(decode_varint({}));
  // 0x9d starts with the bits 10 and so announces four bytes, one more than there are.
  const std::vector<std::uint8_t> partial{0x9d, 0x7f, 0x3e};
  EXPECT_FALSE(decode_varint(partial));
}

TEST(Varint, RefusesValuesAboveTheRange) {
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(append_varint(out, kMaxVarint + 1));
  // A refused value must leave the buffer untouched, without a partial encoding.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace pelmor::h3
