/*
 * Steady-clock arithmetic that paces pictures; the caller passes in the time and does the sleeping
 * itself.
 */
#include "video/frame_pacer.hpp"

#include <algorithm>

namespace pelmor::video {

std::chrono::nanoseconds FramePacer::interval_for(std::uint32_t fps) {
  // 60 fps gives 1/60 s, cut to 16,666,666 ns; 0 fps is raised to 1 and gives a full second.
  const std::chrono::duration<double> seconds(1.0 / static_cast<double>(std::max(fps, 1U)));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
}

FramePacer::FramePacer(Clock::time_point start, Clock::time_point first,
                       std::chrono::nanoseconds interval)
    : start_(start), next_(first), interval_(interval) {}

std::uint64_t FramePacer::elapsed_ms(Clock::time_point now) const {
  if (now <= start_) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
}

std::optional<FramePacer::Clock::duration> FramePacer::after_picture(Clock::time_point now) {
  next_ += interval_;
  // A deadline exactly at now counts as passed, so a returned wait is always positive.
  if (next_ > now) {
    return next_ - now;
  }
  next_ = now;
  return std::nullopt;
}

}  // namespace pelmor::video
