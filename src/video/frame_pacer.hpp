#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pelmor::video {

// The pump's schedule: the first picture at once, later ones one interval apart. A pass that
// overruns its deadline restarts the schedule from the moment that is noticed, so there is no
// burst of pictures to catch up.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // 1 / max(fps, 1) seconds, truncated to whole nanoseconds.
  static std::chrono::nanoseconds interval_for(std::uint32_t fps);

  // `start` is the origin of the time shown; `first` the deadline of the first picture.
  FramePacer(Clock::time_point start, Clock::time_point first, std::chrono::nanoseconds interval);

  // Whole milliseconds from start to now (0 if now is earlier).
  [[nodiscard]] std::uint64_t elapsed_ms(Clock::time_point now) const;

  // After a picture went out: moves the deadline on by one interval and returns how long to
  // sleep until it, or nullopt when it has already passed (the deadline becomes now).
  std::optional<Clock::duration> after_picture(Clock::time_point now);

  [[nodiscard]] Clock::time_point next_deadline() const { return next_; }
  [[nodiscard]] std::chrono::nanoseconds interval() const { return interval_; }

 private:
  Clock::time_point start_;
  Clock::time_point next_;
  std::chrono::nanoseconds interval_;
};

}  // namespace pelmor::video
