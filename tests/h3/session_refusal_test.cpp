// The answer that refuses a session request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h3/connect_request.hpp"
#include "h3/frame.hpp"

namespace pelmor::h3 {
namespace {

using ::testing::ElementsAre;

TEST(EncodeSessionRefusal, IsOneHeadersFrameWithTheStatusOnly) {
  for (const char* status : {"404", "400", "503"}) {
    const auto bytes = encode_session_refusal(status);
    ASSERT_TRUE(bytes) << status;
    const auto frame = parse_frame(*bytes);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->type, frame_type::headers);
    EXPECT_EQ((*frame)->size, bytes->size());
    const auto headers = decode_header_block((*frame)->payload);
    ASSERT_TRUE(headers);
    EXPECT_THAT(*headers, ElementsAre(Header{":status", status}));
  }
}

TEST(EncodeSessionRefusal, TakesNoSuccessAndNoMalformedStatus) {
  // A 2xx would accept the session without the draft header.
  for (const char* status : {"200", "204", "", "40", "4040", "4x4", " 404"}) {
    EXPECT_FALSE(encode_session_refusal(status)) << '"' << status << '"';
  }
}

}  // namespace
}  // namespace pelmor::h3
