#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>

namespace pelmor::quic {

// One pending wake-up of a connection or an endpoint. arm() replaces an earlier arming; an
// arming that was cancelled or replaced never fires; `fire` runs on the strand the timer was
// made for. Dropping the timer cancels it. Used on its strand only.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fire` once the clock reaches `deadline` (at once when it already has).
  virtual void arm(ngtcp2_tstamp deadline, std::move_only_function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// The time a QUIC endpoint and its connections run on, in ngtcp2's nanoseconds. The real one
// is the system's steady clock; tests drive a virtual one. Thread safe.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual ngtcp2_tstamp now() const = 0;
  virtual std::unique_ptr<Timer> make_timer(const asio::strand<asio::any_io_executor>& strand) = 0;
};

// std::chrono::steady_clock; its timers wait on a timerfd each, or on asio's timer queue when
// the process has no descriptor to spare.
class SteadyClock final : public Clock {
 public:
  [[nodiscard]] ngtcp2_tstamp now() const override;
  std::unique_ptr<Timer> make_timer(const asio::strand<asio::any_io_executor>& strand) override;
};

}  // namespace pelmor::quic
