#include "video/stream_video.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/frame_codec.hpp"
#include "protocol/messages.hpp"
#include "video/change_aware_encoder.hpp"
#include "video/frame_pacer.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {

asio::awaitable<std::error_code> SteadyPumpClock::sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings) {
  SteadyPumpClock clock;
  co_return co_await stream_video(stream, std::move(meta), settings, clock);
}

asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings, PumpClock& clock) {
  if (auto sent = co_await protocol::write_meta(stream, *meta); !sent) {
    co_return sent;
  }
  // The command line does not bound the size; refuse what the encoder would refuse before a
  // picture of that size is allocated.
  if (auto fits = check_jpeg_dimensions(settings.width, settings.height); !fits) {
    co_return fits;
  }
  auto source = TimecodeSource::create(settings.width, settings.height, settings.fps);
  if (!source) {
    co_return base::fail(std::move(source.error()));
  }
  auto encoder = ChangeAwareJpegEncoder::create();
  if (!encoder) {
    co_return base::fail(std::move(encoder.error()));
  }

  const auto start = clock.now();
  FramePacer pacer(start, clock.now(), FramePacer::interval_for(settings.fps));
  while (true) {
    {
      const Frame frame = source->render(pacer.elapsed_ms(clock.now()));
      auto jpeg = encoder->encode(frame, settings.quality);
      if (!jpeg) {
        co_return base::fail(std::move(jpeg.error()));
      }
      if (jpeg->size() > protocol::max_frame_payload) {
        // No reader would take it; reporting it as a disconnection would hide the cause.
        co_return base::fail(
            fmt::format("jpeg encode failed: image of {} bytes exceeds the frame limit of {} bytes",
                        jpeg->size(), protocol::max_frame_payload));
      }
      if (!co_await protocol::write_frame(stream, *jpeg)) {
        co_return base::Result<void>{};
      }
    }
    if (const auto pause = pacer.after_picture(clock.now())) {
      if (const auto error = co_await clock.sleep_for(*pause)) {
        co_return base::fail(error);
      }
    } else {
      // Behind schedule: go on at once, but let the worker run other tasks first. A write
      // that completes without suspending would otherwise keep this pump on its thread for
      // good.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace pelmor::video
