/*
 * Runs the video pump twice, one viewer after the other, with a single PumpCounters shared by
 * both, and checks that the totals add up. CountdownClock replaces real waiting and ends each run
 * by making the pipe refuse writes.
 */
#include "video/pump_counters.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/json_codec.hpp"
#include "support/memory_stream.hpp"
#include "support/run_with_deadline.hpp"
#include "video/stream_video.hpp"

namespace pelmor::video {
namespace {

// Virtual time that a sleep moves on; the viewer goes away after `sleeps_left` sleeps.
class CountdownClock final : public PumpClock {
 public:
  CountdownClock(testing::MemoryPipe& pipe, int sleeps) : pipe_(pipe), sleeps_left_(sleeps) {}
  Clock::time_point now() override { return now_; }
  asio::awaitable<std::error_code> sleep_for(Clock::duration duration) override {
    now_ += duration;
    // Fires once, when the count reaches zero: starting from 3, the third sleep breaks the pipe
    // and the next write fails. A start of 0 would go straight to -1 and not end the run.
    if (--sleeps_left_ == 0) {
      pipe_.fail_writes(base::Error("viewer gone"));
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::error_code{};
  }

 private:
  // Not owned, so the pipe has to be declared before the clock that uses it.
  testing::MemoryPipe& pipe_;
  int sleeps_left_;
  Clock::time_point now_{std::chrono::hours(1)};
};

TEST(PumpCounters, CountEveryPictureWrittenWholeOverSharingPumps) {
  const PictureSettings settings{.width = 32, .height = 24, .fps = 10, .quality = 70};
  const auto meta = std::make_shared<const protocol::StreamMeta>(
      protocol::StreamMeta{"count", "2026-12-20T10:00:00+00:00", "video only", 32, 24, 10});
  // A frame is a 4-byte length and its payload.
  const std::size_t meta_frame = 4 + protocol::encode_json(*meta)->size();
  auto counters = std::make_shared<PumpCounters>();

  std::uint64_t written = 0;
  for (const int sleeps : {3, 5}) {
    testing::MemoryPipe pipe;
    CountdownClock clock(pipe, sleeps);
    ASSERT_TRUE(
        testing::run_with_deadline(stream_video(pipe.writer(), meta, settings, clock, counters)));
    // Only the metadata frame is taken off, so the expected byte count includes each picture's own
    // 4-byte length.
    written += pipe.contents().size() - meta_frame;
  }
  // Pictures 1 to n were written before the n-th sleep; the failed write is not counted.
  EXPECT_EQ(counters->pictures.load(), 3U + 5U);
  EXPECT_EQ(counters->bytes.load(), written);
}

}  // namespace
}  // namespace pelmor::video
