/*
 * Pins down the JSON messages and their framing byte for byte, in both directions. The write tests
 * send a message into a MemoryPipe and compare its contents with a frame built by hand, so length
 * prefix, member order and escaping all count. The decode table feeds payloads straight to
 * decode_uplink_msg, without a frame, and expects either a message or a piece of the error text.
 * The read tests put framed bytes into a pipe and let read_json handle frame and payload together.
 */
#include "protocol/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "protocol/json_codec.hpp"
#include "support/bytes_of.hpp"
#include "support/memory_stream.hpp"
#include "support/run_with_deadline.hpp"

namespace pelmor::protocol {
namespace {

using testing::bytes_of;
using testing::MemoryPipe;
using testing::run_with_deadline;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Builds the expected frame independently of the codec: a four-byte length, most significant byte
// first, then the JSON text. A payload of 300 bytes gets the prefix 0, 0, 1, 44.
Bytes framed(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  Bytes out(4 + json.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

// Returns everything write_json left in a fresh pipe, prefix included.
Bytes written(const UplinkMsg& message) {
  MemoryPipe pipe;
  EXPECT_TRUE(run_with_deadline(write_json(pipe.writer(), message)));
  return pipe.contents();
}

TEST(WriteJson, PingIsTwelveBytesInOneFrame) {
  const Bytes ping = written(Ping{});
  EXPECT_EQ(ping, framed(R"({"t":"ping"})"));
  // The text {"t":"ping"} has 12 characters, hence 0x0C in the last length byte.
  EXPECT_EQ((Bytes{ping.begin(), ping.begin() + 4}), (Bytes{0, 0, 0, 0x0C}));
  EXPECT_EQ(written(Pong{}), framed(R"({"t":"pong"})"));
}

TEST(WriteJson, HelloEscapesQuotesAndKeepsUtf8) {
  // The two UTF-8 bytes C3 AB pass through as they are, while each quote and backslash gains a
  // backslash.
  EXPECT_EQ(written(Hello{"Zo\xC3\xAB \"cam\"\\1"}),
            framed("{\"t\":\"hello\",\"name\":\"Zo\xC3\xAB \\\"cam\\\"\\\\1\"}"));
  EXPECT_EQ(written(Hello{"a\nb\x01"}), framed(R"({"t":"hello","name":"a\nb\u0001"})"));
}

TEST(WriteJson, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  MemoryPipe pipe;
  // The byte 0xFF cannot occur anywhere in UTF-8.
  const auto result = run_with_deadline(write_json(pipe.writer(), Hello{"bad\xFF"}));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::HasSubstr("UTF-8"));
  // Zero bytes means the text is rejected before even the length prefix goes out, so the stream is
  // not left with half a frame.
  EXPECT_EQ(pipe.total_written(), 0U);
}

TEST(WriteMeta, MembersInOrderNumbersPlain) {
  const StreamMeta meta{.name = "studio \"A\"",
                        .started_at = "2026-12-20T04:05:06.789Z",
                        .kind = "video only",
                        .width = 1280,
                        .height = 720,
                        .fps = 30};
  MemoryPipe pipe;
  ASSERT_TRUE(run_with_deadline(write_meta(pipe.writer(), meta)));
  EXPECT_EQ(pipe.contents(),
            framed(R"({"name":"studio \"A\"","started_at":"2026-12-20T04:05:06.789Z",)"
                   R"("kind":"video only","width":1280,"height":720,"fps":30})"));

  // The largest 64-bit and 32-bit unsigned values must keep every digit. A detour through double
  // would turn 18446744073709551615 into 18446744073709551616.
  const StreamMeta big{.name = "x",
                       .started_at = "t",
                       .kind = "video only",
                       .width = 18446744073709551615ULL,
                       .height = 0,
                       .fps = 4294967295U};
  // encode_json gives the bare JSON, so the expectation has no length prefix here.
  EXPECT_EQ(encode_json(big),
            bytes_of(R"({"name":"x","started_at":"t","kind":"video only",)"
                     R"("width":18446744073709551615,"height":0,"fps":4294967295})"));
}

TEST(WriteMeta, WriteFailureIsReturned) {
  MemoryPipe pipe;
  // The failure is set before the write starts, and its message must come back unchanged.
  pipe.fail_writes(base::Error("stream stopped"));
  const auto result = run_with_deadline(write_meta(pipe.writer(), StreamMeta{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream stopped");
}

// One row of the decode table. A value in `expected` asks for exactly that message; nullopt asks
// for a failure whose text contains `error`.
struct DecodeCase {
  const char* label;
  std::string payload;
  std::optional<UplinkMsg> expected;  // nullopt: must fail
  const char* error = "";             // substring of the failure
  // Makes GoogleTest print the label for a failing row instead of dumping the members of the
  // struct.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }
};

class DecodeUplink : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUplink, FollowsTheRules) {
  const DecodeCase& c = GetParam();
  const auto result = decode_uplink_msg(bytes_of(c.payload));
  if (c.expected) {
    // Must be an ASSERT: the next line dereferences the result, which holds no message after a
    // failure.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, *c.expected);
  } else {
    ASSERT_FALSE(result) << "decoded " << c.payload;
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error));
  }
}

// The labels become test names, so they must be unique and use only letters, digits and
// underscores. Payloads with a NUL carry the `s` suffix, which keeps the bytes after it; a plain
// literal would be cut off at the NUL when converted to std::string.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUplink,
    ::testing::Values(
        DecodeCase{"ping", R"({"t":"ping"})", Ping{}},
        DecodeCase{"pong_with_extras", R"({"t":"pong","n":5,"o":{"t":"x","name":[1]}})", Pong{}},
        DecodeCase{"hello_name_first", R"({"name":"cam","t":"hello"})", Hello{"cam"}},
        DecodeCase{"hello_escapes", R"({"t":"hello","name":"a\"\u00e9"})", Hello{"a\"\xC3\xA9"}},
        DecodeCase{"surrounding_whitespace", " \n{ \"t\" : \"ping\" }\r\n\t", Ping{}},
        DecodeCase{"ping_ignores_names", R"({"t":"ping","name":1,"name":2})", Ping{}},
        DecodeCase{"nested_t_is_not_the_tag", R"({"x":{"t":"a"},"t":"pong","y":[{"t":1}]})",
                   Pong{}},
        DecodeCase{"unknown_kind", R"({"t":"bye"})", std::nullopt, "unknown variant `bye`"},
        DecodeCase{"empty_frame", "", std::nullopt, "parse error"},
        DecodeCase{"missing_t", R"({"name":"cam"})", std::nullopt, "missing field `t`"},
        DecodeCase{"repeated_t", R"({"t":"ping","t":"ping"})", std::nullopt, "duplicate field `t`"},
        DecodeCase{"repeated_t_other_kind", R"({"t":"hello","name":"a","t":"ping"})", std::nullopt,
                   "duplicate field `t`"},
        DecodeCase{"t_not_string", R"({"t":1})", std::nullopt, "`t` must be a string"},
        DecodeCase{"t_object", R"({"t":{"t":"ping"}})", std::nullopt, "`t` must be a string"},
        DecodeCase{"hello_without_name", R"({"t":"hello"})", std::nullopt, "missing field `name`"},
        DecodeCase{"hello_two_names", R"({"t":"hello","name":"a","name":"b"})", std::nullopt,
                   "duplicate field `name`"},
        DecodeCase{"hello_name_number", R"({"t":"hello","name":7})", std::nullopt,
                   "`name` must be a string"},
        DecodeCase{"hello_name_null", R"({"name":null,"t":"hello"})", std::nullopt,
                   "`name` must be a string"},
        DecodeCase{"trailing_garbage", R"({"t":"ping"}x)", std::nullopt, "parse error"},
        DecodeCase{"two_objects", R"({"t":"ping"}{"t":"ping"})", std::nullopt, "parse error"},
        DecodeCase{"array_form", R"(["ping"])", std::nullopt, "must be a JSON object"},
        DecodeCase{"string_value", R"("ping")", std::nullopt, "must be a JSON object"},
        DecodeCase{"truncated", R"({"t":"pi)", std::nullopt, "parse error"},
        DecodeCase{"not_utf8", "{\"t\":\"hello\",\"name\":\"\xFF\"}", std::nullopt, "parse error"},
        // A NUL byte is never part of JSON text; the parser would take it as the end of input.
        DecodeCase{"nul_then_garbage", "{\"t\":\"pong\"}\0garbage"s, std::nullopt, "NUL byte"},
        DecodeCase{"nul_at_the_end", "{\"t\":\"pong\"}\0"s, std::nullopt, "NUL byte"},
        DecodeCase{"nul_in_a_string", "{\"t\":\"po\0ng\"}"s, std::nullopt, "NUL byte"},
        // Numbers beyond double range are values like any other where they are ignored.
        DecodeCase{"overflow_ignored", R"({"t":"pong","x":1e999})", Pong{}},
        DecodeCase{"overflows_nested", R"({"t":"ping","o":[-1e400,{"a":1E+999}],"u":1e-999})",
                   Ping{}},
        DecodeCase{"overflowing_integer", R"({"t":"pong","x":)" + std::string(400, '9') + "}",
                   Pong{}},
        DecodeCase{"overflow_then_repeated_t", R"({"t":"pong","x":1e999,"t":"ping"})", std::nullopt,
                   "duplicate field `t`"},
        DecodeCase{"overflow_as_t", R"({"t":1e999})", std::nullopt, "`t` must be a string"},
        DecodeCase{"overflow_as_name", R"({"t":"hello","name":-1e999})", std::nullopt,
                   "`name` must be a string"},
        DecodeCase{"number_text_in_strings", R"({"t":"hello","x":"1e999","name":"a\"9e999"})",
                   Hello{"a\"9e999"}},
        DecodeCase{"malformed_overflow", R"({"t":"pong","x":01e999})", std::nullopt, "parse error"},
        DecodeCase{"overflow_then_garbage", R"({"t":"pong","x":1e999}x)", std::nullopt,
                   "parse error"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(ReadJson, DecodesOneFrame) {
  // One byte per read forces read_json to piece together both prefix and payload from many short
  // reads.
  MemoryPipe pipe({.max_chunk = 1});
  pipe.feed(framed(R"({"t":"hello","name":"relay"})"));
  pipe.feed(framed(R"({"t":"pong"})"));
  asio::io_context io;
  EXPECT_EQ(run_with_deadline(io, read_json(pipe.reader())), UplinkMsg(Hello{"relay"}));
  // The second frame was already in the pipe during the first call, so this fails if that call
  // took bytes beyond its own frame.
  EXPECT_EQ(run_with_deadline(io, read_json(pipe.reader())), UplinkMsg(Pong{}));
}

TEST(ReadJson, FinishedStreamIsClosedBeforeMessage) {
  MemoryPipe pipe;
  // The stream ends with no bytes at all, so the end falls between frames and not inside one.
  pipe.finish();
  const auto result = run_with_deadline(read_json(pipe.reader()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream closed before message");
}

TEST(ReadJson, FrameErrorsPassUnchanged) {
  MemoryPipe pipe;
  // The prefix 01 00 00 01 means 16777216 + 1 = 16777217 bytes. No payload follows, so the length
  // alone has to cause the error.
  pipe.feed(Bytes{0x01, 0x00, 0x00, 0x01});
  const auto result = run_with_deadline(read_json(pipe.reader()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "frame too large: 16777217 bytes");
}

TEST(ReadJson, BadJsonIsAnError) {
  MemoryPipe pipe;
  // The frame is well formed and only the value of `t` is unknown, so the failure comes from
  // decoding.
  pipe.feed(framed(R"({"t":"bye"})"));
  EXPECT_FALSE(run_with_deadline(read_json(pipe.reader())));
}

}  // namespace
}  // namespace pelmor::protocol
