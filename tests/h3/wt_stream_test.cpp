/*
 * Checks the short preamble that ties a bidirectional stream to its session: a signal value, then
 * the session id. It is read in two ways, from a stream and from a buffer, and both must stop
 * exactly where the payload begins.
 */
#include "h3/wt_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h3/byte_source.hpp"

namespace pelmor::h3 {
namespace {

using testing::ByteSource;
using testing::concat;
using ::testing::HasSubstr;
using testing::run;

TEST(WtBidiPreamble, EncodesTheSignalAndSessionId) {
  // The signal 0x41 is 65, too large for one byte, so it takes the two-byte form. The id 400 is
  // 0x190 and becomes 0x41 0x90.
  EXPECT_EQ(encode_wt_bidi_preamble(0).value(), (std::vector<std::uint8_t>{0x40, 0x41, 0x00}));
  EXPECT_EQ(encode_wt_bidi_preamble(400).value(),
            (std::vector<std::uint8_t>{0x40, 0x41, 0x41, 0x90}));
}

TEST(WtBidiPreamble, IsReadExactlyLeavingThePayload) {
  const std::vector<std::uint8_t> payload{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  const auto bytes = concat({encode_wt_bidi_preamble(1 << 20).value(), payload});
  // The source would give up all 15 bytes in one read, so the reader must ask for no more than the
  // preamble needs.
  ByteSource source(bytes, 64);
  const auto session = run(read_wt_bidi_preamble(source));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, 1u << 20);
  EXPECT_EQ(source.consumed(), bytes.size() - payload.size());

  const auto parsed = parse_wt_bidi_preamble(bytes);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->session_id, 1u << 20);
  EXPECT_EQ((*parsed)->size, bytes.size() - payload.size());
}

TEST(WtBidiPreamble, RefusesAStreamWithoutTheSignal) {
  // An HTTP/3 request stream (HEADERS frame) instead of a WebTransport stream.
  ByteSource source({0x01, 0x02, 0x00, 0x00}, 64);
  const auto session = run(read_wt_bidi_preamble(source));
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().message(), HasSubstr("starts with 0x1, not a WebTransport stream"));
  EXPECT_FALSE(parse_wt_bidi_preamble(std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST(WtBidiPreamble, ReportsAStreamThatEndsEarly) {
  ByteSource empty({});
  EXPECT_THAT(run(read_wt_bidi_preamble(empty)).error().message(),
              HasSubstr("ended before its preamble"));
  // The signal is whole but the session id is absent.
  ByteSource cut({0x40, 0x41});
  EXPECT_THAT(run(read_wt_bidi_preamble(cut)).error().message(),
              HasSubstr("ended inside its preamble"));
  // 0x80 begins a four-byte id. A buffer may still grow, so this is a success without a value,
  // unlike the ended stream above.
  const auto partial = parse_wt_bidi_preamble(std::vector<std::uint8_t>{0x40, 0x41, 0x80});
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
}

}  // namespace
}  // namespace pelmor::h3
