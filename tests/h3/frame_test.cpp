/*
 * Checks the two ways of reading frames: parse_frame on bytes already in memory, and
 * read_first_frame on a stream that hands out small pieces. Both must enforce the same payload
 * limit and tell an unfinished frame from a bad one. The stream reader must also skip reserved
 * frames, refuse a wrong first frame and leave later bytes unread. Input comes from frame() for
 * whole frames and from frame_header() for frames whose payload never arrives.
 */
#include "h3/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h3/byte_source.hpp"
#include "h3/varint.hpp"

namespace pelmor::h3 {
namespace {

using testing::ByteSource;
using testing::concat;
using ::testing::HasSubstr;
using testing::run;

std::vector<std::uint8_t> frame(std::uint64_t type, std::size_t payload_size,
                                std::uint8_t fill = 0xab) {
  return encode_frame(type, std::vector<std::uint8_t>(payload_size, fill)).value();
}

// A frame header that announces `length` bytes, without the payload.
std::vector<std::uint8_t> frame_header(std::uint64_t type, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  (void)append_varint(out, type);
  (void)append_varint(out, length);
  return out;
}

// Reserved codes have the form 0x1f * N + 0x21: N = 0 gives 0x21 and N = 1 gives 0x40. 0x20 and
// 0x22 are the near misses. 0x02 has the same remainder modulo 0x1f but lies below 0x21, so a
// check by remainder alone would wrongly take it.
TEST(ReservedCodes, FollowTheGreasePattern) {
  EXPECT_TRUE(is_reserved_code(0x21));
  EXPECT_TRUE(is_reserved_code(0x40));
  EXPECT_TRUE(is_reserved_code(0x1f * 1000 + 0x21));
  EXPECT_FALSE(is_reserved_code(0x20));
  EXPECT_FALSE(is_reserved_code(0x22));
  EXPECT_FALSE(is_reserved_code(0x04));
  EXPECT_FALSE(is_reserved_code(0x02));
}

TEST(ParseFrame, SplitsTypeLengthAndPayload) {
  const auto bytes = concat({encode_frame(0x04, {{1, 2, 3}}).value(), {0xee}});
  const auto parsed = parse_frame(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(*parsed);
  EXPECT_EQ((*parsed)->type, 0x04u);
  EXPECT_THAT(std::vector((*parsed)->payload.begin(), (*parsed)->payload.end()),
              ::testing::ElementsAre(1, 2, 3));
  // One byte of type, one of length and three of payload make 5; the trailing 0xee belongs to
  // whatever comes next.
  EXPECT_EQ((*parsed)->size, 5u);
}

TEST(ParseFrame, IncompleteFrameIsNotYetAFrame) {
  const auto whole = frame(0x01, 10);
  // Tries each proper prefix of the 12-byte frame, the empty one included. The result must be a
  // success holding no frame, which tells the caller to wait for more bytes, whereas an error
  // would mean the input can't become valid.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const auto parsed = parse_frame(std::span(whole).first(cut));
    ASSERT_TRUE(parsed) << cut;
    EXPECT_FALSE(*parsed) << cut;
  }
}

TEST(ParseFrame, LimitIsInclusiveAndCheckedBeforeThePayloadArrives) {
  const auto at_limit = frame(0x01, kMaxFramePayload);
  const auto ok = parse_frame(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  // Only the header is given, so the refusal has to come from the announced length. A parser that
  // waited for the payload first would report an incomplete frame here.
  const auto over = parse_frame(frame_header(0x01, kMaxFramePayload + 1));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("65537 bytes exceeds the 65536-byte limit"));
}

// The last member decides whether the payload limit covers reserved frames as well: with false a
// large one is skipped, with true it is an error. The failing cases below keep pointers to these
// two objects, so they need static lifetime.
const FirstFrameRules control_rules{"control stream", frame_type::settings, false};
const FirstFrameRules request_rules{"request stream", frame_type::headers, true};

TEST(ReadFirstFrame, SkipsReservedFramesAndStopsRightAfterTheFrame) {
  const auto wanted = encode_frame(frame_type::settings, {{0x08, 0x01}}).value();
  const auto trailing = frame(0x00, 3);
  // The second reserved type is 0x1f * 7 + 0x21 = 250, which needs a two-byte varint, and its
  // payload is empty. With one byte per read, the reader must put each varint together from
  // several reads.
  const auto bytes = concat({frame(0x21, 5), frame(0x1f * 7 + 0x21, 0), wanted, trailing});
  ByteSource source(bytes, 1);
  const auto got = run(read_first_frame(source, control_rules));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, frame_type::settings);
  EXPECT_THAT(got->payload, ::testing::ElementsAre(0x08, 0x01));
  // Whoever reads the stream next must find the trailing frame whole, so the reader may not buffer
  // ahead.
  EXPECT_EQ(source.consumed(), bytes.size() - trailing.size());
}

TEST(ReadFirstFrame, LargeReservedFrameIsSkippedOnlyWhereAllowed) {
  // The reserved frame carries 65636 bytes, 100 over the limit, and a valid HEADERS frame follows
  // it.
  const auto bytes = concat(
      {frame(0x21, kMaxFramePayload + 100), encode_frame(frame_type::headers, {{0, 0}}).value()});
  {
    ByteSource source(bytes, 1000);
    const FirstFrameRules lenient{"stream", frame_type::headers, false};
    EXPECT_TRUE(run(read_first_frame(source, lenient)));
  }
  {
    ByteSource source(bytes, 1000);
    const auto got = run(read_first_frame(source, request_rules));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("exceeds the 65536-byte limit"));
  }
}

struct BadFirstFrame {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const FirstFrameRules* rules;
  const char* message;
};

class ReadFirstFrameFails : public ::testing::TestWithParam<BadFirstFrame> {};

TEST_P(ReadFirstFrameFails, WithAClearMessage) {
  // Reads of at most 7 bytes make the larger payloads span many reads.
  ByteSource source(GetParam().bytes, 7);
  const auto got = run(read_first_frame(source, *GetParam().rules));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(GetParam().message));
}

// OversizedSettings sends a header and no payload, so a reader that looked for the payload before
// checking the length would report an early end instead. The early ends differ by place: {0x04}
// has a type but no length, while in {0x04, 0x80, 0x00} the length starts with 0x80, which
// announces four bytes, and only two arrive. OnlyGrease shows that a skipped reserved frame does
// not count as the first frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFirstFrameFails,
    ::testing::Values(
        BadFirstFrame{"HeadersOnControl", frame(frame_type::headers, 4), &control_rules,
                      "control stream: first frame is HEADERS (0x1), expected SETTINGS (0x4)"},
        BadFirstFrame{"DataOnRequest", frame(frame_type::data, 4), &request_rules,
                      "request stream: first frame is DATA (0x0), expected HEADERS (0x1)"},
        BadFirstFrame{"OversizedSettings", frame_header(frame_type::settings, 65537),
                      &control_rules, "SETTINGS (0x4) frame of 65537 bytes exceeds"},
        BadFirstFrame{"OversizedHeaders", frame(frame_type::headers, 70000), &request_rules,
                      "HEADERS (0x1) frame of 70000 bytes exceeds"},
        BadFirstFrame{
            "EmptyStream", {}, &control_rules, "control stream ended before its first frame"},
        BadFirstFrame{"OnlyGrease", frame(0x21, 3), &control_rules,
                      "control stream ended before its first frame"},
        BadFirstFrame{"EndInHeader", {0x04}, &control_rules, "ended inside a frame header"},
        BadFirstFrame{"EndInPayload", frame_header(frame_type::settings, 4), &control_rules,
                      "ended inside a SETTINGS (0x4) frame"},
        BadFirstFrame{
            "EndInVarint", {0x04, 0x80, 0x00}, &control_rules, "stream ended inside a varint"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pelmor::h3
