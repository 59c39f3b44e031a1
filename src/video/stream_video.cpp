#include "video/stream_video.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <new>
#include <vector>

#include "protocol/frame_codec.hpp"
#include "protocol/messages.hpp"
#include "video/change_aware_encoder.hpp"
#include "video/frame_pacer.hpp"
#include "video/jpeg_encoder.hpp"
#include "video/timecode_source.hpp"

namespace pelmor::video {

namespace {

base::Error cannot_allocate(const PictureSettings& settings) {
  return base::Error(
      fmt::format("picture of {}x{} cannot be allocated", settings.width, settings.height));
}

// What a pump draws with: its timecode source and the one picture it draws each frame over.
struct Canvas {
  TimecodeSource source;
  Frame frame;
};

// The size is checked against the encoder's limits but not against the memory at hand: a
// picture (or the shared still picture behind it) that cannot be allocated is a failure of
// this pump, not an exception.
base::Result<Canvas> make_canvas(const PictureSettings& settings) {
  try {
    auto source = TimecodeSource::create(settings.width, settings.height, settings.fps);
    if (!source) {
      return base::fail(std::move(source.error()));
    }
    return Canvas{std::move(*source), Frame(settings.width, settings.height)};
  } catch (const std::bad_alloc&) {
    return base::fail(cannot_allocate(settings));
  }
}

// Draws the picture showing t milliseconds over the canvas's previous one.
base::Result<void> render_picture(Canvas& canvas, std::uint64_t t,
                                  const PictureSettings& settings) {
  try {
    canvas.source.render_into(canvas.frame, t);
    return {};
  } catch (const std::bad_alloc&) {
    return base::fail(cannot_allocate(settings));
  }
}

}  // namespace

asio::awaitable<std::error_code> SteadyPumpClock::sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings,
                                                 std::shared_ptr<PumpCounters> counters) {
  SteadyPumpClock clock;
  co_return co_await stream_video(stream, std::move(meta), settings, clock, std::move(counters));
}

asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings, PumpClock& clock,
                                                 std::shared_ptr<PumpCounters> counters) {
  if (auto sent = co_await protocol::write_meta(stream, *meta); !sent) {
    co_return sent;
  }
  // The command line does not bound the size; refuse what the encoder would refuse before a
  // picture of that size is allocated.
  if (auto fits = check_jpeg_dimensions(settings.width, settings.height); !fits) {
    co_return fits;
  }
  auto canvas = make_canvas(settings);
  if (!canvas) {
    co_return base::fail(std::move(canvas.error()));
  }
  // The encoder leaves room for the frame's length field in front of its image, so that the
  // picture goes to the stream as one write of the whole frame without being copied first, and
  // shares its codings with the other pumps' encoders: they all draw the sweep bar at the same
  // places and the same low digits.
  ChangeAwareJpegEncoder::Options options;
  options.room_in_front = protocol::frame_header_size;
  options.share_codings = true;
  auto encoder = ChangeAwareJpegEncoder::create(options);
  if (!encoder) {
    co_return base::fail(std::move(encoder.error()));
  }

  const auto start = clock.now();
  FramePacer pacer(start, clock.now(), FramePacer::interval_for(settings.fps));
  while (true) {
    {
      if (auto drawn = render_picture(*canvas, pacer.elapsed_ms(clock.now()), settings); !drawn) {
        co_return drawn;
      }
      // Only what the render changed is looked at for changes.
      auto jpeg = encoder->encode(canvas->frame, settings.quality, canvas->source.damage());
      if (!jpeg) {
        co_return base::fail(std::move(jpeg.error()));
      }
      if (jpeg->size() > protocol::max_frame_payload) {
        // No reader would take it; reporting it as a disconnection would hide the cause.
        co_return base::fail(
            fmt::format("jpeg encode failed: image of {} bytes exceeds the frame limit of {} bytes",
                        jpeg->size(), protocol::max_frame_payload));
      }
      if (!co_await protocol::write_frame_in_place(stream, encoder->image_with_room())) {
        co_return base::Result<void>{};
      }
      if (counters) {
        counters->pictures.fetch_add(1, std::memory_order_relaxed);
        // The frame as sent: the 4-byte length prefix and the picture.
        counters->bytes.fetch_add(jpeg->size() + 4, std::memory_order_relaxed);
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
