/*
 * Pins down the frame format on in-memory streams: a four-byte big-endian length, then that many
 * payload bytes. On the writing side, write_with() sends one payload in each of three ways, and
 * the same expectations run against them all through the WriteFrame parameter. On the reading
 * side, bytes are fed to a MemoryPipe and read_one() sorts the result of read_frame into payload,
 * end or error. The coroutines do nothing until run_with_deadline or a test's own io_context
 * drives them, so payloads and streams must outlive that run.
 */
#include "protocol/frame_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/io_error.hpp"
#include "support/bytes_of.hpp"
#include "support/memory_stream.hpp"
#include "support/run_with_deadline.hpp"

namespace pelmor::protocol {
namespace {

using testing::bytes_of;
using testing::MemoryPipe;
using testing::run_with_deadline;
using Bytes = std::vector<std::uint8_t>;

// How a frame goes to the stream: the length and payload written from the caller's buffer
// one after the other, laid out together in a scratch buffer and written at once, or written
// at once from the caller's buffer with room for the length in front.
enum class Framing { split, whole, in_place };

// `payload` is only a view, so the caller's bytes have to live until the coroutine has finished.
// The scratch and frame buffers are locals of the coroutine and therefore survive its suspensions.
asio::awaitable<base::Result<void>> write_with(Framing framing, base::WriteStream& stream,
                                               std::span<const std::uint8_t> payload) {
  if (framing == Framing::split) {
    co_return co_await write_frame(stream, payload);
  }
  if (framing == Framing::whole) {
    // Starts with three bytes, fewer than the length field alone needs, so write_frame has to
    // resize the buffer as well as overwrite it.
    std::vector<std::uint8_t> scratch(3, 0xee);  // stale contents are replaced
    co_return co_await write_frame(stream, payload, scratch);
  }
  // What the room held does not matter.
  std::vector<std::uint8_t> frame(frame_header_size + payload.size(), 0xee);
  // The payload goes behind the room for the length, from offset 4 on; write_frame_in_place then
  // has to fill in the first four bytes itself, or the 0xee would show up in the output.
  std::copy(payload.begin(), payload.end(), frame.begin() + frame_header_size);
  co_return co_await write_frame_in_place(stream, frame);
}

// Counts the write_some calls that reach the stream.
class CountingWriter final : public base::WriteStream {
 public:
  // Keeps a reference only, so the inner stream must outlive this object.
  explicit CountingWriter(base::WriteStream& inner) : inner_(inner) {}
  asio::awaitable<base::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override {
    // Counted before forwarding, so a call that fails or takes only part of the bytes counts too.
    // The result is handed on untouched.
    ++calls;
    co_return co_await inner_.write_some(bytes);
  }
  std::size_t calls = 0;

 private:
  base::WriteStream& inner_;
};

class WriteFrame : public ::testing::TestWithParam<Framing> {};

// The generator gives the tests readable names, which gtest requires to be unique. The in_place
// case leaves the switch and gets its name from the last return, so each path returns a value.
INSTANTIATE_TEST_SUITE_P(Framings, WriteFrame,
                         ::testing::Values(Framing::split, Framing::whole, Framing::in_place),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Framing::split:
                               return "Split";
                             case Framing::whole:
                               return "Whole";
                             case Framing::in_place:
                               break;
                           }
                           return "InPlace";
                         });

// Writes the payloads one after another to the same pipe and returns what it then holds, so the
// result also shows that nothing is put between frames.
Bytes written_frames(Framing framing, const std::vector<Bytes>& payloads, std::size_t chunk) {
  MemoryPipe pipe({.max_chunk = chunk});
  for (const Bytes& payload : payloads) {
    EXPECT_TRUE(run_with_deadline(write_with(framing, pipe.writer(), payload)));
  }
  return pipe.contents();
}

TEST_P(WriteFrame, WritesLengthThenPayload) {
  // A chunk of 1 makes the pipe take the frame piecemeal, so the writer has to go on from where a
  // partial write stopped; with 1000 each of these frames fits at once. The bytes must be the
  // same. An empty payload is still a frame: four zero bytes.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
    EXPECT_EQ(written_frames(GetParam(), {bytes_of("abc")}, chunk),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));
    EXPECT_EQ(written_frames(GetParam(), {{}}, chunk), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(written_frames(GetParam(), {bytes_of("ab"), bytes_of("c")}, chunk),
              (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'}));
  }
}

// A write that succeeds with zero bytes makes no progress, and a writer that simply tried again
// would loop forever. It has to give up with write_zero.
TEST_P(WriteFrame, StreamAcceptingNothingIsWriteZero) {
  MemoryPipe pipe;
  pipe.accept_zero_bytes(true);
  const auto result = run_with_deadline(write_with(GetParam(), pipe.writer(), bytes_of("abc")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), IoErrc::write_zero);
}

TEST_P(WriteFrame, StreamErrorIsReturnedUnchanged) {
  MemoryPipe pipe;
  pipe.fail_writes(base::Error("stream stopped by peer: 7"));
  const auto result = run_with_deadline(write_with(GetParam(), pipe.writer(), bytes_of("abc")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream stopped by peer: 7");
}

TEST_P(WriteFrame, RefusesPayloadNoReaderWouldTake) {
  MemoryPipe pipe;
  // One byte over the limit: 16777216 + 1 = 16777217. The size must be checked before the first
  // write, because a length already sent could not be taken back and the reader would refuse it;
  // hence the zero bytes written below.
  const Bytes payload(max_frame_payload + 1);
  const auto result = run_with_deadline(write_with(GetParam(), pipe.writer(), payload));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "frame too large: 16777217 bytes");
  EXPECT_EQ(pipe.total_written(), 0U);
}

// A stream that takes everything gets the split frame in two writes, the others in one.
TEST(WriteFrameInPlace, RefusesBufferWithoutRoomForTheLength) {
  // Zero and three are the two ends of "too short" for a four-byte length field. The refusal has
  // to come first, since size minus 4 would wrap round to a huge unsigned payload length.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}}) {
    MemoryPipe pipe;
    Bytes frame(size, 0x5a);
    const auto result = run_with_deadline(write_frame_in_place(pipe.writer(), frame));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "frame buffer of " + std::to_string(size) +
                                            " bytes has no room for the length field");
    EXPECT_EQ(pipe.total_written(), 0U);
  }
}

TEST_P(WriteFrame, WritesPerFrame) {
  MemoryPipe pipe;
  CountingWriter counting(pipe.writer());
  const Bytes payload(40000, 0x5a);
  ASSERT_TRUE(run_with_deadline(write_with(GetParam(), counting, payload)));
  // Split writes the length and the payload separately, the other two hand over the whole frame in
  // one call. All of them put 4 + 40000 bytes on the stream.
  EXPECT_EQ(counting.calls, GetParam() == Framing::split ? 2U : 1U);
  EXPECT_EQ(pipe.total_written(), 4U + payload.size());
}

// What one read_frame yields: a payload, the end of the stream, or an error message.
struct ReadOutcome {
  std::optional<Bytes> payload;
  bool end = false;
  std::string error;
};

// read_frame nests its answer: the outer result holds an error or a value, and that value is an
// optional, empty at the end of the stream. The error must be ruled out before the optional is
// looked at. Can be called repeatedly on one pipe to take frame after frame.
ReadOutcome read_one(MemoryPipe& pipe) {
  auto result = run_with_deadline(read_frame(pipe.reader()));
  if (!result) {
    return {.error = result.error().message()};
  }
  if (!result->has_value()) {
    return {.end = true};
  }
  return {.payload = std::move(**result)};
}

struct ReadCase {
  const char* label;
  Bytes input;
  std::optional<Bytes> payload;  // expected payload, or
  bool end;                      // expected end of stream, or
  const char* error;             // expected error text (substring)
  std::size_t left;              // bytes still unread afterwards
};

class ReadFrame : public ::testing::TestWithParam<std::tuple<ReadCase, std::size_t>> {};

TEST_P(ReadFrame, YieldsPayloadEndOrError) {
  const auto& [c, chunk] = GetParam();
  MemoryPipe pipe({.max_chunk = chunk});
  // All the input is in and the stream is finished before the read starts, so a frame cut short
  // meets the end of the stream instead of waiting for more.
  pipe.feed(c.input);
  pipe.finish();
  const ReadOutcome got = read_one(pipe);
  // The expected payload is tested first, then `end`; a case with neither expects an error. An
  // empty but present payload still takes the first branch.
  if (c.payload) {
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.payload, c.payload);
  } else if (c.end) {
    EXPECT_EQ(got.error, "");
    EXPECT_FALSE(got.payload.has_value());
    EXPECT_TRUE(got.end);
  } else {
    EXPECT_THAT(got.error, ::testing::HasSubstr(c.error));
  }
  // Shows that the reader takes no byte beyond its frame. In stops_at_frame_end 5 of 7 bytes are
  // used and 2 stay for the next call; in too_large_reads_nothing_more only the 4 length bytes are
  // used and 3 stay.
  EXPECT_EQ(pipe.buffered(), c.left);
}

// Nine inputs, each with chunks of 1 and 4096, so fields arrive both byte by byte and whole. A
// stream that ends within the length counts as a plain end, but one that ends within the payload
// is an error. 01 00 00 01 is 16777217, one over the limit; four FF bytes must be read as
// unsigned, 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrame,
    ::testing::Combine(
        ::testing::Values(
            ReadCase{"abc", {0, 0, 0, 3, 'a', 'b', 'c'}, bytes_of("abc"), false, "", 0},
            ReadCase{"empty_payload", {0, 0, 0, 0}, Bytes{}, false, "", 0},
            ReadCase{"stops_at_frame_end", {0, 0, 0, 1, 'x', 0, 0}, bytes_of("x"), false, "", 2},
            ReadCase{"clean_end", {}, std::nullopt, true, "", 0},
            ReadCase{"two_length_bytes", {0, 0}, std::nullopt, true, "", 0},
            ReadCase{"three_length_bytes", {0, 0, 0}, std::nullopt, true, "", 0},
            ReadCase{"too_large_reads_nothing_more",
                     {0x01, 0x00, 0x00, 0x01, 'a', 'b', 'c'},
                     std::nullopt,
                     false,
                     "frame too large: 16777217 bytes",
                     3},
            ReadCase{"largest_length_field",
                     {0xFF, 0xFF, 0xFF, 0xFF},
                     std::nullopt,
                     false,
                     "frame too large: 4294967295 bytes",
                     0},
            ReadCase{"truncated_payload",
                     {0, 0, 0, 0x0A, 1, 2, 3, 4},
                     std::nullopt,
                     false,
                     "stream ended inside a frame after 4 of 10 payload bytes",
                     0}),
        ::testing::Values(std::size_t{1}, std::size_t{4096})),
    [](const auto& case_info) {
      return std::string(std::get<0>(case_info.param).label) + "_chunk" +
             std::to_string(std::get<1>(case_info.param));
    });

TEST(ReadFrame, AcceptsTheLimitExactly) {
  MemoryPipe pipe;
  // 01 00 00 00 is 16777216, the limit itself, which must still be accepted. The resize keeps
  // these four bytes and fills the rest with 0x5A, so checking the last byte shows that the
  // payload was read to its end.
  Bytes input{0x01, 0x00, 0x00, 0x00};
  input.resize(4 + max_frame_payload, 0x5A);
  pipe.feed(input);
  pipe.finish();
  const ReadOutcome got = read_one(pipe);
  ASSERT_EQ(got.error, "");
  ASSERT_TRUE(got.payload.has_value());
  EXPECT_EQ(got.payload->size(), max_frame_payload);
  EXPECT_EQ(got.payload->back(), 0x5A);
}

TEST(ReadFrame, TruncatedPayloadCarriesTheEndOfFileCode) {
  MemoryPipe pipe;
  pipe.feed(Bytes{0, 0, 0, 2, 'a'});
  pipe.finish();
  const auto result = run_with_deadline(read_frame(pipe.reader()));
  ASSERT_FALSE(result);
  // Callers can tell a cut-off frame by this code without parsing the message. The same code
  // during the length means the end of the stream instead, as a later test shows.
  EXPECT_EQ(result.error().code(), IoErrc::unexpected_eof);
}

TEST(ReadFrame, FramesBackToBackComeOutInOrder) {
  // Chunks of 3 don't line up with the frames of 9, 4 and 9 bytes, so frame borders fall inside
  // chunks. The empty frame in the middle must come out as a payload and not be taken for the end.
  MemoryPipe pipe({.max_chunk = 3});
  asio::io_context io;
  ASSERT_TRUE(run_with_deadline(io, write_frame(pipe.writer(), bytes_of("first"))));
  ASSERT_TRUE(run_with_deadline(io, write_frame(pipe.writer(), Bytes{})));
  ASSERT_TRUE(run_with_deadline(io, write_frame(pipe.writer(), bytes_of("third"))));
  pipe.finish();
  EXPECT_EQ(read_one(pipe).payload, bytes_of("first"));
  EXPECT_EQ(read_one(pipe).payload, Bytes{});
  EXPECT_EQ(read_one(pipe).payload, bytes_of("third"));
  EXPECT_TRUE(read_one(pipe).end);
}

TEST(ReadFrame, WaitsForBytesThatArriveLater) {
  MemoryPipe pipe;
  asio::io_context io;
  // Spawned but not yet running: the coroutine starts in the first run_for, finds no bytes and
  // waits. After the second it has the length and one of two payload bytes, and must still be
  // waiting.
  auto reading = asio::co_spawn(io, read_frame(pipe.reader()), asio::use_future);
  io.run_for(std::chrono::milliseconds(10));
  pipe.feed(Bytes{0, 0, 0, 2, 'o'});
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  pipe.feed(Bytes{'k'});
  // The future can only become ready through handlers run on this thread, so a plain get() here
  // would block forever. Each turn runs at most one handler, and 20 seconds without any fails the
  // test.
  while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_GT(io.run_one_for(std::chrono::seconds(20)), 0U);
  }
  const auto result = reading.get();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, bytes_of("ok"));
}

TEST(ReadFrame, EndOfFileErrorInTheLengthIsTheEnd) {
  // Both codes that can mean end of file are tried, with one length byte already read. The added
  // context checks that the reader decides by the code, which the wrapped error keeps, and not by
  // the text.
  for (const std::error_code code :
       {std::error_code(asio::error::eof), std::error_code(IoErrc::unexpected_eof)}) {
    MemoryPipe pipe;
    pipe.feed(Bytes{0});
    pipe.fail_reads(base::Error::from_code(code).context("reading stream"));
    EXPECT_TRUE(read_one(pipe).end) << code.message();
  }
}

TEST(ReadFrame, OtherStreamErrorsAreReturned) {
  MemoryPipe pipe;
  pipe.fail_reads(base::Error("stream reset by peer: 3"));
  EXPECT_EQ(read_one(pipe).error, "stream reset by peer: 3");

  // Now the error strikes inside the payload. The context runs first so that the reader has taken
  // the length and one byte and is waiting for the other four when the failure comes; it must pass
  // on that error and not report a truncated frame.
  MemoryPipe inside;
  inside.feed(Bytes{0, 0, 0, 5, 'a'});
  asio::io_context io;
  auto reading = asio::co_spawn(io, read_frame(inside.reader()), asio::use_future);
  io.run_for(std::chrono::milliseconds(10));
  inside.fail_reads(base::Error("connection lost"));
  while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_GT(io.run_one_for(std::chrono::seconds(20)), 0U);
  }
  const auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection lost");
}

}  // namespace
}  // namespace pelmor::protocol
