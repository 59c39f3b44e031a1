#include "quic/clock.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace pelmor::quic {

namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::strand<asio::any_io_executor>& strand)
      : timer_(strand), arming_(std::make_shared<std::uint64_t>(0)) {}

  void arm(ngtcp2_tstamp deadline, std::move_only_function<void()> fire) override {
    const ngtcp2_tstamp now = SteadyClock().now();
    const std::uint64_t arming = ++*arming_;
    // Re-arming cancels the pending wait; its handler may already be queued with success, so
    // the arming number tells a stale one. The handler owns `fire`, so a cancelled wait lets
    // go of it as soon as it completes, and so does a dropped io_context.
    timer_.expires_after(std::chrono::nanoseconds(deadline > now ? deadline - now : 0));
    timer_.async_wait(
        [current = arming_, arming, fire = std::move(fire)](const asio::error_code& ec) mutable {
          if (!ec && *current == arming) {
            fire();
          }
        });
  }

  void cancel() override {
    ++*arming_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::uint64_t> arming_;
};

}  // namespace

ngtcp2_tstamp SteadyClock::now() const {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::unique_ptr<Timer> SteadyClock::make_timer(const asio::strand<asio::any_io_executor>& strand) {
  return std::make_unique<SteadyTimer>(strand);
}

}  // namespace pelmor::quic
