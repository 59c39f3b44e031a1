#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace pelmor::quic::detail {

// The value a cancelled operation completes with.
template <class T>
struct Aborted;
template <class T>
struct Aborted<base::Result<T>> {
  static base::Result<T> value() {
    return base::fail("operation aborted", asio::error::operation_aborted);
  }
};
template <>
struct Aborted<base::Error> {
  static base::Error value() {
    return base::Error("operation aborted", asio::error::operation_aborted);
  }
};

// One suspended operation of a connection: completes the awaiting coroutine exactly once, on the
// coroutine's own executor. Owned by the connection's strand: complete() and the cancel hook
// run there only.
template <class T>
class PendingOp {
 public:
  struct State {
    std::move_only_function<void(T)> handler;
    // Runs on the strand after the operation was cancelled and completed aborted (for
    // example to drop the queue entry that holds it).
    std::move_only_function<void()> after_cancel;
    bool done = false;
  };

  PendingOp() = default;
  explicit PendingOp(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] bool done() const { return !state_ || state_->done; }
  void complete(T value) {
    if (done()) {
      return;
    }
    state_->done = true;
    state_->after_cancel = nullptr;
    auto handler = std::move(state_->handler);
    handler(std::move(value));
  }
  template <class F>
  void after_cancel(F f) {
    if (!done()) {
      state_->after_cancel = std::move(f);
    }
  }
  // Completes the operation aborted (whatever the cancellation type: nothing was consumed, so
  // even total cancellation's promise holds), then runs the after-cancel hook.
  void cancel() {
    if (done()) {
      return;
    }
    auto hook = std::move(state_->after_cancel);
    complete(Aborted<T>::value());
    if (hook) {
      hook();
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Makes `handler` the completion of the op held by `state`: it runs on the handler's own
// executor (posted, never inside the strand's code), and cancellation of the awaiting
// coroutine (through its cancellation slot) is forwarded to the strand.
template <class T, class Strand, class Handler>
void await_completion(const std::shared_ptr<typename PendingOp<T>::State>& state,
                      const Strand& strand, Handler handler) {
  using State = typename PendingOp<T>::State;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  // The slot belongs to the awaiting coroutine: it is cleared on the coroutine's executor,
  // just before the handler runs, never on the strand (where it would race with a
  // cancellation being emitted).
  state->handler = [h = std::move(handler), work = std::move(work), slot](T value) mutable {
    auto ex = work;
    asio::post(
        ex, [h = std::move(h), value = std::move(value), work = std::move(work), slot]() mutable {
          if (slot.is_connected()) {
            slot.clear();
          }
          std::move(h)(std::move(value));
        });
  };
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), strand](asio::cancellation_type) {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) {
          PendingOp<T>(s).cancel();
        }
      });
    });
  }
}

// Runs `start(PendingOp<T>)` on `strand` and awaits the op's completion. Cancellation of the
// awaiting coroutine (through its cancellation slot) is forwarded to the strand.
//
// A coroutine that already runs on the strand starts the op in place; an op completed at once
// (a write with room, a read with bytes waiting) then yields its value without the coroutine
// suspending, so nothing is posted and no thread is woken. Only once `start` has returned is
// the coroutine resumed, never from inside the strand's code. An op left pending is awaited
// as from anywhere else; nothing else runs on the strand before its handler is in place.
template <class T, class Strand, class Start>
asio::awaitable<T> run_on(Strand strand, Start start) {
  using State = typename PendingOp<T>::State;
  auto state = std::make_shared<State>();
  if (strand.running_in_this_thread()) {
    std::optional<T> at_once;
    state->handler = [&at_once](T value) { at_once.emplace(std::move(value)); };
    start(PendingOp<T>(state));
    if (at_once) {
      co_return std::move(*at_once);
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&strand](auto handler, const std::shared_ptr<State>& pending) {
          await_completion<T>(pending, strand, std::move(handler));
        },
        asio::use_awaitable, state);
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&strand](auto handler, std::shared_ptr<State> pending, Start begin) {
        await_completion<T>(pending, strand, std::move(handler));
        asio::dispatch(strand, [pending = std::move(pending), begin = std::move(begin)]() mutable {
          begin(PendingOp<T>(std::move(pending)));
        });
      },
      asio::use_awaitable, state, std::move(start));
}

}  // namespace pelmor::quic::detail
