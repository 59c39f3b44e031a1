#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/byte_stream.hpp"
#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "video/picture_settings.hpp"
#include "video/pump_counters.hpp"

namespace pelmor::video {

// The pump's time: a monotonic clock and a sleep on the async runtime.
class PumpClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PumpClock() = default;
  virtual Clock::time_point now() = 0;
  // Sleeps for `duration`; a cancelled sleep returns operation_aborted.
  virtual asio::awaitable<std::error_code> sleep_for(Clock::duration duration) = 0;
};

// The steady clock and an Asio timer on the calling coroutine's executor.
class SteadyPumpClock final : public PumpClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  asio::awaitable<std::error_code> sleep_for(Clock::duration duration) override;
};

// Serves one viewer on `stream`: the stream description first, then pictures of its own
// timecode source, JPEG-encoded, one frame each, paced at settings.fps (fps 0 as 1) and
// showing the time since the pump began. Returns success when a picture write fails (the
// viewer went away); fails when the description cannot be sent, when the picture cannot be
// encoded ("jpeg encode failed: ..."; a size above 65535 a side is refused before anything
// is rendered; a picture the memory at hand cannot hold is "picture of WxH cannot be
// allocated"), or when its sleep is cancelled. Never finishes or resets the stream.
// Each picture written whole is added to `counters`, when given.
asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings,
                                                 std::shared_ptr<PumpCounters> counters = {});

// The same on an injected clock.
asio::awaitable<base::Result<void>> stream_video(base::WriteStream& stream,
                                                 std::shared_ptr<const protocol::StreamMeta> meta,
                                                 PictureSettings settings, PumpClock& clock,
                                                 std::shared_ptr<PumpCounters> counters = {});

}  // namespace pelmor::video
