#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "quic/steady_timers.hpp"

namespace pelmor::quic::detail {

namespace {

// The timer for when no descriptor is to be had. Two asio timers serve one arming. Cancelling an
// asio wait completes it at once with an error, a handler queued and a thread woken for nothing; a
// connection re-arms after every burst (its probe time-out in place of its keep-alive), so this
// timer re-arms without cancelling where it can: a new deadline goes to none when a wait for an
// earlier time is pending (that one, when it fires, waits on for the deadline then current), and to
// the idle asio timer when the pending wait is far later. Otherwise the later wait is cancelled and
// re-armed.
class QueueTimer final : public Timer {
 public:
  explicit QueueTimer(const asio::strand<asio::any_io_executor>& strand)
      : state_(std::make_shared<State>(strand)) {}
  // Touches only the asio timers: a stale wait's handler may be running on the strand while the
  // timer goes on another thread. The waits hold the asio timers, so they are cancelled rather
  // than dropped; their handlers then end at the error. asio reports a failed cancel by
  // throwing, which its timer queue never does; a wait left pending would end at its deadline.
  ~QueueTimer() override {
    try {
      for (auto& wake : state_->wakes) {
        wake.timer.cancel();
      }
    } catch (const std::system_error&) {
    }
  }
  QueueTimer(const QueueTimer&) = delete;
  QueueTimer& operator=(const QueueTimer&) = delete;

  void arm(ngtcp2_tstamp deadline, std::move_only_function<void()> fire) override {
    state_->deadline = deadline;
    state_->fire = std::move(fire);
    schedule(state_);
  }

  void cancel() override {
    state_->deadline = kNone;
    state_->fire = nullptr;
    for (auto& wake : state_->wakes) {
      ++wake.generation;
      wake.at = kNone;
      wake.timer.cancel();
    }
  }

 private:
  static constexpr ngtcp2_tstamp kNone = UINT64_MAX;
  static constexpr ngtcp2_tstamp kFarBeyond = 100'000'000;  // 100 ms

  // Shared with the waits' handlers, which may outlive the timer. All of it is used on the
  // strand: by arm and cancel, and by the handlers, which the strand runs.
  struct Wake {
    explicit Wake(const asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
    asio::steady_timer timer;
    ngtcp2_tstamp at = kNone;  // what it waits for; kNone when idle
    // Counts its armings: a handler of an earlier one leaves it alone.
    std::uint64_t generation = 0;
  };
  struct State {
    explicit State(const asio::strand<asio::any_io_executor>& strand)
        : wakes{Wake(strand), Wake(strand)} {}
    std::array<Wake, 2> wakes;
    ngtcp2_tstamp deadline = kNone;
    std::move_only_function<void()> fire;
  };

  static void schedule(const std::shared_ptr<State>& state) {
    const ngtcp2_tstamp deadline = state->deadline;
    Wake* idle = nullptr;
    Wake* latest = nullptr;
    for (auto& wake : state->wakes) {
      if (wake.at == kNone) {
        idle = idle != nullptr ? idle : &wake;
      } else if (wake.at <= deadline) {
        return;
      } else if (latest == nullptr || wake.at > latest->at) {
        latest = &wake;
      }
    }
    // A wait far beyond the new deadline (a keep-alive behind a probe time-out) may as well
    // fire, once, as be cancelled; a near one (a probe time-out behind a pacing time) would
    // fire soon for nothing, so it is moved.
    const bool keep_latest = latest == nullptr || latest->at - deadline >= kFarBeyond;
    Wake& wake = idle != nullptr && keep_latest ? *idle : *latest;
    const auto index = static_cast<std::size_t>(&wake - state->wakes.data());
    const std::uint64_t generation = ++wake.generation;
    wake.at = deadline;
    // Absolute, on the clock now() reads: a wait that ends finds its deadline reached.
    wake.timer.expires_at(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    wake.timer.async_wait([state, index, generation](const asio::error_code& ec) {
      Wake& ended = state->wakes[index];
      // Cancelled: by a re-arm or cancel() (a later generation), or by the timer's end.
      if (ec || ended.generation != generation) {
        return;
      }
      ended.at = kNone;
      if (!state->fire) {
        return;
      }
      if (state->deadline <= SteadyClock().now()) {
        auto fire = std::move(state->fire);
        state->fire = nullptr;
        state->deadline = kNone;
        fire();
        return;
      }
      schedule(state);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Timer> make_queue_timer(const asio::strand<asio::any_io_executor>& strand) {
  return std::make_unique<QueueTimer>(strand);
}

}  // namespace pelmor::quic::detail
