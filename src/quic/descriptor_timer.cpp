#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include "quic/steady_timers.hpp"

namespace pelmor::quic::detail {

namespace {

// A timer on its own timerfd, which the reactor watches. A connection re-arms after every
// burst and every acknowledgement, mostly to a later time (its keep-alive in place of its
// probe time-out); on a timerfd that is one system call, where a wait on asio's queue would
// wake a thread at the earlier time for nothing.
//
// Invariant: the descriptor is set to a time only while a wait on it is queued. The reactor
// watches it edge-triggered and drops an expiry that no wait is queued for, so a wait is
// queued before the descriptor is set, and a wait that completes for a time since moved
// queues again and sets the descriptor anew. A completed wait reads the expiry, so that the
// next wait does not find the descriptor readable still.
class DescriptorTimer final : public Timer {
 public:
  // The timer on `fd`, which it then owns; none when the reactor cannot watch it.
  static std::unique_ptr<Timer> on(const asio::strand<asio::any_io_executor>& strand, int fd) {
    auto state = std::make_shared<State>(strand);
    std::error_code ec;
    state->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Timer>(new DescriptorTimer(std::move(state)));
  }
  // The timer may go on any thread while a completed wait's handler runs on the strand, so
  // the descriptor is closed there.
  ~DescriptorTimer() override {
    asio::post(state_->strand, [state = state_] { state->close(); });
  }
  DescriptorTimer(const DescriptorTimer&) = delete;
  DescriptorTimer& operator=(const DescriptorTimer&) = delete;

  void arm(ngtcp2_tstamp deadline, std::move_only_function<void()> fire) override {
    if (deadline == kNone) {
      cancel();  // never due
      return;
    }
    state_->fire = std::move(fire);
    if (deadline != state_->set_to) {
      state_->wait();
      state_->set(deadline);
    }
  }

  void cancel() override {
    state_->fire = nullptr;
    state_->set(kNone);
    // A queued wait would hold the io_context; cancelled, its handler ends at the error.
    if (state_->waiting) {
      state_->waiting = false;
      ++state_->generation;
      std::error_code ignored;
      state_->descriptor.cancel(ignored);
    }
  }

 private:
  static constexpr ngtcp2_tstamp kNone = UINT64_MAX;

  // Shared with the waits' handlers, which may outlive the timer. Used on the strand only.
  struct State : std::enable_shared_from_this<State> {
    explicit State(const asio::strand<asio::any_io_executor>& s) : strand(s), descriptor(s) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor descriptor;
    // The deadline `fire` waits for, which the descriptor is set to; kNone when disarmed.
    ngtcp2_tstamp set_to = kNone;
    bool waiting = false;          // a wait is queued (or its handler not yet run)
    std::uint64_t generation = 0;  // counts the waits: a cancelled one's handler does nothing
    std::move_only_function<void()> fire;

    // Sets the descriptor to `at`, or disarms it for kNone.
    void set(ngtcp2_tstamp at) {
      if (at == set_to || !descriptor.is_open()) {
        return;
      }
      itimerspec spec{};
      if (at != kNone) {
        // Absolute on CLOCK_MONOTONIC, which steady_clock reads; a zero time would disarm.
        const ngtcp2_tstamp ns = at == 0 ? 1 : at;
        spec.it_value.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      }
      // Fails only for a bad descriptor or time, neither of which this passes.
      ::timerfd_settime(descriptor.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
      set_to = at;
    }

    void wait() {
      if (waiting || !descriptor.is_open()) {
        return;
      }
      waiting = true;
      const std::uint64_t mine = ++generation;
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [self = shared_from_this(), mine](const std::error_code& ec) {
                              self->on_wait(ec, mine);
                            });
    }

    void on_wait(const std::error_code& ec, std::uint64_t mine) {
      if (ec || mine != generation) {
        return;
      }
      waiting = false;
      std::uint64_t expiries = 0;
      // Nothing to read when the descriptor was set again since it expired.
      [[maybe_unused]] const auto read =
          ::read(descriptor.native_handle(), &expiries, sizeof expiries);
      if (set_to == kNone || !fire) {
        return;
      }
      // Woken at the time set, or by an expiry since moved: the kernel does not fire early,
      // so a deadline not yet reached was moved, and the descriptor, set while no wait was
      // queued, is set again.
      const ngtcp2_tstamp at = set_to;
      set_to = kNone;  // a one-shot timerfd that expired disarmed itself; one moved is set again
      if (at <= SteadyClock().now()) {
        auto run = std::move(fire);
        fire = nullptr;
        run();
        return;
      }
      wait();
      set(at);
    }

    void close() {
      fire = nullptr;
      ++generation;
      std::error_code ignored;
      descriptor.close(ignored);
    }
  };

  explicit DescriptorTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Timer> make_descriptor_timer(const asio::strand<asio::any_io_executor>& strand) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // The top quarter of the process's descriptors is left to what cannot work without one (the
  // status server's connections, the directory's requests); a timer can.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) >= limit.rlim_cur - limit.rlim_cur / 4) {
    ::close(fd);
    return nullptr;
  }
  return DescriptorTimer::on(strand, fd);
}

}  // namespace pelmor::quic::detail
