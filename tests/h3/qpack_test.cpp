#include "h3/qpack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

namespace pelmor::h3 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A CONNECT request encoded by hand from the static table and plain literals, the way a
// browser with no dynamic table writes it.
std::vector<std::uint8_t> hand_encoded_connect() {
  std::vector<std::uint8_t> block{0x00, 0x00};  // required insert count 0, base 0
  block.push_back(0xc0 | 15);                   // static 15 ":method: CONNECT"
  block.push_back(0xc0 | 23);                   // static 23 ":scheme: https"
  block.push_back(0x50 | 0);                    // name = static 0 ":authority", literal value
  block.push_back(14);
  for (auto b : bytes_of("localhost:4433")) {
    block.push_back(b);
  }
  block.push_back(0x50 | 1);  // name = static 1 ":path", literal value
  block.push_back(9);
  for (auto b : bytes_of("/live?x=1")) {
    block.push_back(b);
  }
  block.push_back(0x20 | 7);  // literal name of 9 bytes (3-bit prefix 7, then 2)
  block.push_back(2);
  for (auto b : bytes_of(":protocol")) {
    block.push_back(b);
  }
  block.push_back(12);
  for (auto b : bytes_of("webtransport")) {
    block.push_back(b);
  }
  return block;
}

TEST(DecodeHeaderBlock, ReadsStaticAndLiteralFields) {
  const auto headers = decode_header_block(hand_encoded_connect());
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_THAT(*headers,
              ElementsAre(Header{":method", "CONNECT"}, Header{":scheme", "https"},
                          Header{":authority", "localhost:4433"}, Header{":path", "/live?x=1"},
                          Header{":protocol", "webtransport"}));
}

TEST(DecodeHeaderBlock, ReadsHuffmanCodedValues) {
  // RFC 7541 C.4.1: "www.example.com" Huffman coded, here under static 0 ":authority".
  const std::vector<std::uint8_t> block{0x00, 0x00, 0x50, 0x80 | 12, 0xf1, 0xe3, 0xc2, 0xe5,
                                        0xf2, 0x3a, 0x6b, 0xa0,      0xab, 0x90, 0xf4, 0xff};
  const auto headers = decode_header_block(block);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_THAT(*headers, ElementsAre(Header{":authority", "www.example.com"}));
}

TEST(DecodeHeaderBlock, RefusesReferencesToADynamicTable) {
  // Required insert count 1, then a dynamic-table reference.
  const std::vector<std::uint8_t> block{0x02, 0x00, 0x80};
  const auto headers = decode_header_block(block);
  ASSERT_FALSE(headers);
  EXPECT_THAT(headers.error().message(), HasSubstr("malformed header block"));
}

TEST(DecodeHeaderBlock, RefusesTruncatedBlocks) {
  const auto whole = hand_encoded_connect();
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, whole.size() - 1}) {
    const auto headers = decode_header_block(std::span(whole).first(cut));
    EXPECT_FALSE(headers) << "cut at " << cut;
  }
}

TEST(DecodeHeaderBlock, RefusesAStaticIndexOutOfRange) {
  const std::vector<std::uint8_t> block{0x00, 0x00, 0xff, 0x40};  // static index 63 + 64 = 127
  EXPECT_FALSE(decode_header_block(block));
}

TEST(EncodeHeaderBlock, RoundTripsThroughTheDecoder) {
  const HeaderList headers{{":status", "200"},
                           {"sec-webtransport-http3-draft", "draft02"},
                           {"x-odd", std::string("\0\xff", 2)}};
  const auto block = encode_header_block(headers);
  ASSERT_TRUE(block) << block.error().message();
  const auto decoded = decode_header_block(*block);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, headers);
}

}  // namespace
}  // namespace pelmor::h3
