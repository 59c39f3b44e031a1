#include "quic/clock.hpp"

#include <chrono>

#include "quic/steady_timers.hpp"

namespace pelmor::quic {

ngtcp2_tstamp SteadyClock::now() const {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::unique_ptr<Timer> SteadyClock::make_timer(const asio::strand<asio::any_io_executor>& strand) {
  // A descriptor of its own where the process has one to spare.
  if (auto timer = detail::make_descriptor_timer(strand)) {
    return timer;
  }
  return detail::make_queue_timer(strand);
}

}  // namespace pelmor::quic
