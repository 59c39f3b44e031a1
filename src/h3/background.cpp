#include "h3/background.hpp"

#include <spdlog/spdlog.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <exception>

namespace pelmor::h3 {

namespace {

// A background task only drains what the peer sends; what escapes one ends that task alone,
// and is logged rather than dropped.
void log_escaped(const std::exception_ptr& escaped) {
  if (!escaped) {
    return;
  }
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& fault) {
    spdlog::error("h3: background task ended by an exception: {}", fault.what());
  } catch (...) {
    spdlog::error("h3: background task ended by an exception that is no std::exception");
  }
}

}  // namespace

std::shared_ptr<Background> Background::create(const asio::any_io_executor& executor) {
  return std::shared_ptr<Background>(new Background(executor));
}

void Background::spawn(asio::awaitable<void> task) {
  asio::dispatch(strand_, [self = shared_from_this(), task = std::move(task)]() mutable {
    if (self->stopped_) {
      return;
    }
    const std::uint64_t id = self->next_id_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    self->running_.emplace(id, signal);
    // The completion handler keeps the signal alive until the task has ended, and runs on
    // the strand (the coroutine's executor).
    asio::co_spawn(self->strand_, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [self, id, signal](const std::exception_ptr& escaped) {
                         self->running_.erase(id);
                         log_escaped(escaped);
                       }));
  });
}

void Background::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    // Emitting may complete a task inline and erase it from the map: emit from a copy.
    auto running = self->running_;
    for (auto& [id, signal] : running) {
      signal->emit(asio::cancellation_type::terminal);
    }
  });
}

}  // namespace pelmor::h3
