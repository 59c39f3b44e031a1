#include "video/stream_video.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "protocol/json_codec.hpp"
#include "support/jpeg_decode.hpp"
#include "support/memory_stream.hpp"
#include "support/run_with_deadline.hpp"
#include "video/frame_pacer.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {
namespace {

using namespace std::chrono_literals;
using testing::MemoryPipe;
using testing::run_with_deadline;
using Bytes = std::vector<std::uint8_t>;

// Virtual time: now() stands still until a sleep moves it on (or a test advances it).
class FakeClock final : public PumpClock {
 public:
  Clock::time_point now() override { return now_; }
  asio::awaitable<std::error_code> sleep_for(Clock::duration duration) override {
    sleeps.push_back(duration);
    now_ += duration;
    if (after_sleep) {
      after_sleep(sleeps.size());
    }
    // Let other tasks run, as a real sleep would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::error_code{};
  }
  void advance(Clock::duration duration) { now_ += duration; }

  std::vector<Clock::duration> sleeps;
  std::function<void(std::size_t)> after_sleep;

 private:
  Clock::time_point now_{std::chrono::hours(1000)};
};

// Passes writes on to a pipe and lets a test act before given calls of write_some.
class HookedWriter final : public base::WriteStream {
 public:
  explicit HookedWriter(base::WriteStream& inner) : inner_(inner) {}
  asio::awaitable<base::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override {
    ++calls_;
    sizes.push_back(bytes.size());
    if (before_call) {
      before_call(calls_);
    }
    co_return co_await inner_.write_some(bytes);
  }
  std::function<void(std::size_t)> before_call;
  std::vector<std::size_t> sizes;  // of each call's bytes

 private:
  base::WriteStream& inner_;
  std::size_t calls_ = 0;
};

std::shared_ptr<const protocol::StreamMeta> meta_for(const PictureSettings& s) {
  return std::make_shared<const protocol::StreamMeta>(protocol::StreamMeta{
      .name = "test",
      .started_at = "2026-12-20T10:00:00Z",
      .kind = "video only",
      .width = s.width,
      .height = s.height,
      .fps = s.fps,
  });
}

// Every frame buffered in the pipe.
std::vector<Bytes> frames_in(MemoryPipe& pipe) {
  pipe.finish();
  std::vector<Bytes> out;
  asio::io_context io;
  while (true) {
    auto frame = run_with_deadline(io, protocol::read_frame(pipe.reader()));
    if (!frame) {
      ADD_FAILURE() << frame.error().message();
      return out;
    }
    if (!frame->has_value()) {
      return out;
    }
    out.push_back(std::move(**frame));
  }
}

// The JPEG a fresh source shows as its picture number `counter` at t milliseconds.
// The RGB pixels a JPEG image decodes to; empty when it does not decode.
Bytes decoded_pixels(const Bytes& jpeg) {
  return testing::decode_jpeg(jpeg).rgb;
}

// What the picture with this counter and time decodes to from the plain encoder: the pump's
// encoder codes the same coefficients, so its image decodes to the same pixels.
Bytes expected_pixels(const PictureSettings& s, std::uint64_t counter, std::uint64_t t) {
  auto source = TimecodeSource::create(s.width, s.height, s.fps);
  EXPECT_TRUE(source);
  for (std::uint64_t i = 0; i < counter; ++i) {
    (void)source->render(0);
  }
  return decoded_pixels(*encode_jpeg(source->render(t), s.quality));
}

bool decodes_to(const Bytes& jpeg, std::uint64_t width, std::uint64_t height) {
  const auto image = testing::decode_jpeg(jpeg);
  return !image.rgb.empty() && std::uint64_t(image.width) == width &&
         std::uint64_t(image.height) == height;
}

TEST(StreamVideo, MetadataThenPacedPicturesUntilTheViewerLeaves) {
  const PictureSettings settings{.width = 64, .height = 48, .fps = 10, .quality = 80};
  MemoryPipe pipe;
  FakeClock clock;
  // The viewer goes away after the fourth sleep: the fifth picture's write fails.
  clock.after_sleep = [&](std::size_t n) {
    if (n == 4) {
      pipe.fail_writes(base::Error("stream stopped by peer"));
    }
  };
  const auto meta = meta_for(settings);
  const auto result = run_with_deadline(stream_video(pipe.writer(), meta, settings, clock));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_THAT(clock.sleeps, ::testing::Each(std::chrono::nanoseconds(100ms)));
  ASSERT_EQ(clock.sleeps.size(), 4U);
  const auto frames = frames_in(pipe);
  ASSERT_EQ(frames.size(), 1U + 4U);
  EXPECT_EQ(frames[0], *protocol::encode_json(*meta));
  for (std::size_t k = 1; k < frames.size(); ++k) {
    EXPECT_TRUE(decodes_to(frames[k], 64, 48)) << k;
    // Picture k-1 shows (k-1) intervals of elapsed time and its own counter.
    EXPECT_EQ(decoded_pixels(frames[k]), expected_pixels(settings, k - 1, (k - 1) * 100)) << k;
  }
  EXPECT_EQ(meta.use_count(), 1);
}

TEST(StreamVideo, FpsZeroIsPacedAtOneASecond) {
  const PictureSettings settings{.width = 16, .height = 16, .fps = 0, .quality = 50};
  MemoryPipe pipe;
  FakeClock clock;
  clock.after_sleep = [&](std::size_t n) {
    if (n == 2) {
      pipe.fail_writes(base::Error("gone"));
    }
  };
  ASSERT_TRUE(run_with_deadline(stream_video(pipe.writer(), meta_for(settings), settings, clock)));
  EXPECT_THAT(clock.sleeps, ::testing::ElementsAre(1s, 1s));
}

TEST(StreamVideo, OverrunRestartsTheScheduleWithoutABurst) {
  const PictureSettings settings{.width = 32, .height = 24, .fps = 10, .quality = 70};
  MemoryPipe pipe;
  HookedWriter writer(pipe.writer());
  FakeClock clock;
  // Calls 1-2 carry the metadata, then each picture is one write: picture 1's (call 4) takes
  // 250 ms.
  writer.before_call = [&](std::size_t call) {
    if (call == 4) {
      clock.advance(250ms);
    }
  };
  clock.after_sleep = [&](std::size_t n) {
    if (n == 3) {
      pipe.fail_writes(base::Error("gone"));
    }
  };
  ASSERT_TRUE(run_with_deadline(stream_video(writer, meta_for(settings), settings, clock)));
  // Picture 0 at 0 ms, sleep; picture 1 at 100 ms overruns to 350 ms, no sleep; picture 2
  // at 350 ms, then one interval apart again.
  EXPECT_THAT(clock.sleeps, ::testing::ElementsAre(100ms, 100ms, 100ms));
  const auto frames = frames_in(pipe);
  ASSERT_EQ(frames.size(), 1U + 4U);
  const std::uint64_t shown[] = {0, 100, 350, 450};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(decoded_pixels(frames[k + 1]), expected_pixels(settings, k, shown[k])) << k;
  }
}

// The transport gets each picture's frame, length and JPEG, in one write: it can send the
// picture as one piece rather than the length on its own first.
TEST(StreamVideo, EachPictureIsOneWriteOfItsWholeFrame) {
  const PictureSettings settings{.width = 64, .height = 48, .fps = 10, .quality = 80};
  MemoryPipe pipe;
  HookedWriter writer(pipe.writer());
  FakeClock clock;
  clock.after_sleep = [&](std::size_t n) {
    if (n == 3) {
      pipe.fail_writes(base::Error("gone"));
    }
  };
  ASSERT_TRUE(run_with_deadline(stream_video(writer, meta_for(settings), settings, clock)));
  const auto frames = frames_in(pipe);
  ASSERT_EQ(frames.size(), 1U + 3U);
  // The metadata's two writes, three pictures, and the failed fourth.
  ASSERT_EQ(writer.sizes.size(), 2U + 4U);
  for (std::size_t k = 1; k < frames.size(); ++k) {
    EXPECT_EQ(writer.sizes[1 + k], 4 + frames[k].size()) << k;
  }
}

TEST(StreamVideo, MetadataWriteFailureIsTheError) {
  const PictureSettings settings{.width = 16, .height = 16, .fps = 30, .quality = 90};
  MemoryPipe pipe;
  pipe.fail_writes(base::Error("connection lost"));
  FakeClock clock;
  const auto result =
      run_with_deadline(stream_video(pipe.writer(), meta_for(settings), settings, clock));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connection lost");
}

struct RefusedCase {
  const char* label;
  std::uint64_t width;
  std::uint64_t height;
  const char* error;
};

class StreamVideoRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StreamVideoRefuses, AfterTheMetadataWithoutRendering) {
  const RefusedCase& c = GetParam();
  const PictureSettings settings{.width = c.width, .height = c.height, .fps = 30, .quality = 90};
  MemoryPipe pipe;
  FakeClock clock;
  const auto meta = meta_for(settings);
  const auto result = run_with_deadline(stream_video(pipe.writer(), meta, settings, clock));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::MatchesRegex(c.error));
  const auto frames = frames_in(pipe);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0], *protocol::encode_json(*meta));
  EXPECT_TRUE(clock.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamVideoRefuses,
    ::testing::Values(
        RefusedCase{"zero_width", 0, 480,
                    "jpeg encode failed: a picture of 0x480 pixels cannot be coded .+"},
        RefusedCase{"zero_height", 640, 0,
                    "jpeg encode failed: a picture of 640x0 pixels cannot be coded .+"},
        RefusedCase{"too_wide", 65536, 10,
                    "jpeg encode failed: picture of 65536x10 pixels exceeds the JPEG limit of "
                    "65535 pixels a side"},
        RefusedCase{"huge", 100000, 100000,
                    "jpeg encode failed: picture of 100000x100000 pixels exceeds .*"},
        RefusedCase{"overflowing", 18446744073709551615ULL, 3,
                    "jpeg encode failed: picture of 18446744073709551615x3 pixels .*"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

template <class T>
void run_until(asio::io_context& io, const std::function<bool()>& done, std::future<T>* a,
               std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    ASSERT_FALSE(a != nullptr && a->wait_for(0s) == std::future_status::ready)
        << "pump ended early";
    io.run_one_for(50ms);
  }
}

TEST(StreamVideo, AStalledViewerHoldsOnlyItsOwnPump) {
  const PictureSettings settings{.width = 32, .height = 24, .fps = 200, .quality = 60};
  asio::io_context io;
  // Room for the metadata, not for the first picture.
  MemoryPipe stalled({.capacity = 300});
  MemoryPipe healthy;
  auto stuck = asio::co_spawn(io, stream_video(stalled.writer(), meta_for(settings), settings),
                              asio::use_future);
  auto live = asio::co_spawn(io, stream_video(healthy.writer(), meta_for(settings), settings),
                             asio::use_future);

  std::size_t pictures = 0;
  run_until<base::Result<void>>(
      io,
      [&] {
        // Count whole frames as they arrive on the healthy stream.
        pictures = 0;
        const Bytes bytes = healthy.contents();
        for (std::size_t at = 0; at + 4 <= bytes.size(); ++pictures) {
          const std::size_t n = (std::size_t{bytes[at]} << 24) |
                                (std::size_t{bytes[at + 1]} << 16) |
                                (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
          at += 4 + n;
          if (at > bytes.size()) {
            break;
          }
        }
        return pictures >= 8;
      },
      &live);
  EXPECT_TRUE(stalled.writer_waiting());
  EXPECT_EQ(stalled.total_written(), 300U);
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  // Both viewers leave; both pumps end with success.
  stalled.fail_writes(base::Error("reset"));
  healthy.fail_writes(base::Error("reset"));
  run_until<base::Result<void>>(
      io,
      [&] {
        return stuck.wait_for(0s) == std::future_status::ready &&
               live.wait_for(0s) == std::future_status::ready;
      },
      nullptr);
  EXPECT_TRUE(stuck.get());
  EXPECT_TRUE(live.get());
}

TEST(StreamVideo, StopsWhenTheCallerStopsWaiting) {
  using namespace asio::experimental::awaitable_operators;
  const PictureSettings settings{.width = 16, .height = 16, .fps = 1, .quality = 60};
  asio::io_context io;
  MemoryPipe pipe;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(io, 100ms);
    auto winner = co_await (stream_video(pipe.writer(), meta_for(settings), settings) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run_with_deadline(io, race()), 1U);  // the timer: the pump was asleep
  const std::size_t written = pipe.total_written();
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(pipe.total_written(), written);
  EXPECT_EQ(frames_in(pipe).size(), 2U);  // metadata and the first picture
}

TEST(FramePacer, IntervalsAndElapsedTime) {
  EXPECT_EQ(FramePacer::interval_for(30), std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(FramePacer::interval_for(0), 1s);
  EXPECT_EQ(FramePacer::interval_for(1), 1s);
  EXPECT_EQ(FramePacer::interval_for(7), std::chrono::nanoseconds(142'857'142));

  const FramePacer::Clock::time_point t0{1h};
  FramePacer pacer(t0, t0 + 1ms, 100ms);
  EXPECT_EQ(pacer.elapsed_ms(t0), 0U);
  EXPECT_EQ(pacer.elapsed_ms(t0 + 999'999ns), 0U);
  EXPECT_EQ(pacer.elapsed_ms(t0 + 61s + 1'500us), 61'001U);
  EXPECT_EQ(pacer.elapsed_ms(t0 - 1s), 0U);
  EXPECT_EQ(pacer.after_picture(t0 + 30ms), std::optional<FramePacer::Clock::duration>(71ms));
  EXPECT_EQ(pacer.after_picture(t0 + 500ms), std::nullopt);
  EXPECT_EQ(pacer.next_deadline(), t0 + 500ms);
  EXPECT_EQ(pacer.after_picture(t0 + 510ms), std::optional<FramePacer::Clock::duration>(90ms));
}

}  // namespace
}  // namespace pelmor::video
