/*
 * Moves bytes from a writing coroutine to a reading one through a mutex-guarded deque, with waits
 * that end on any state change. The pipe and its two halves share one State, so a half suspended
 * in a wait keeps that state alive after the pipe is gone. Each half checks the state under the
 * lock, remembers the version it saw, releases the lock and only then waits; a wake carries no
 * result, so it loops and checks again. Every control changes the state and calls changed_locked
 * while still holding the lock.
 */
#include "support/memory_stream.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/result.hpp"

namespace pelmor::testing {
namespace {

// Completes one waiting operation: posts its handler, with the given code, to the handler's
// own executor. The pending operation counts as work for that executor until then.
using Waker = std::function<void(std::error_code)>;

template <class Handler>
Waker make_waker(Handler handler) {
  // The executor has to be read before the handler is moved into Pending, since a moved-from
  // handler may no longer report it.
  auto executor = asio::get_associated_executor(handler);
  using Executor = decltype(executor);
  struct Pending {
    Handler handler;
    asio::executor_work_guard<Executor> work;
  };
  // std::function needs a copyable target, while an Asio completion handler may be move-only; the
  // shared pointer makes the waker copyable. A waker is still good for one call only, because that
  // call moves the handler out.
  auto pending =
      std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
  return [pending, executor](std::error_code code) {
    // Posting, unlike dispatching, never runs the handler inside this call. That lets wakers be
    // called with the state's mutex held: the resumed coroutine locks the same mutex and would
    // otherwise deadlock.
    asio::post(executor, [pending, code]() mutable {
      Handler completion = std::move(pending->handler);
      pending->work.reset();
      completion(code);
    });
  };
}

}  // namespace

struct MemoryPipe::State : std::enable_shared_from_this<MemoryPipe::State> {
  enum class Side { writer, reader };
  // A half's single waiting slot. The id tells successive waits on the same side apart, so a late
  // cancellation cannot hit a newer wait.
  struct Waiter {
    std::optional<Waker> waker;
    std::uint64_t id = 0;
  };

  explicit State(Options opts) : options(opts) {}

  Waiter& waiter(Side side) { return side == Side::writer ? writer_waiter : reader_waiter; }

  // Records a change and wakes both halves; they re-check what they wait for.
  void changed_locked() {
    // The version must move even when nobody is waiting, because a half may be between its check
    // and its wait. If it saw version 5 and a feed makes it 6, start_wait finds the mismatch and
    // completes at once instead of missing the wake.
    ++version;
    for (Waiter* w : {&writer_waiter, &reader_waiter}) {
      if (w->waker) {
        Waker waker = std::move(*w->waker);
        // Moving from an optional's value leaves the optional engaged, so it needs an explicit
        // reset. Otherwise writer_waiting would stay true and the next wait would be refused as
        // busy.
        w->waker.reset();
        waker({});
      }
    }
  }

  // Waits until the state changes after `seen` (the version the caller checked under the
  // lock), the wait is cancelled, or the pipe goes away. The outcome lands in `code`.
  asio::awaitable<void> wait(Side side, std::uint64_t seen, std::error_code& code) {
    // A plain function: the operation is built from named objects only (GCC 12 may destroy
    // temporaries inside a co_await expression twice).
    auto initiation = [self = shared_from_this(), side, seen](auto handler) {
      self->start_wait(side, seen, std::move(handler));
    };
    // The error code goes into the caller's variable instead of being thrown, so that variable
    // must outlive the wait; the callers keep it in their own coroutine frame.
    auto token = asio::redirect_error(asio::use_awaitable_t<>{}, code);
    return asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation),
                                                                        token);
  }

  template <class Handler>
  void start_wait(Side side, std::uint64_t seen, Handler handler) {
    // Taken before the handler is moved into the waker, for the same reason as the executor.
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waker waker = make_waker(std::move(handler));
    std::lock_guard lock(mutex);
    if (destroyed) {
      waker(asio::error::operation_aborted);
      return;
    }
    if (version != seen) {
      waker({});
      return;
    }
    Waiter& w = waiter(side);
    // A second wait on an occupied side fails with a busy error and leaves the first one
    // registered.
    if (w.waker) {
      waker(std::make_error_code(std::errc::device_or_resource_busy));
      return;
    }
    w.waker = std::move(waker);
    w.id = ++next_waiter_id;
    if (slot.is_connected()) {
      // The weak pointer keeps a leftover cancellation handler from extending the state's life.
      // The cancellation type is ignored, so every type ends the wait.
      slot.assign([weak = weak_from_this(), side, id = w.id](asio::cancellation_type /*type*/) {
        if (const auto state = weak.lock()) {
          state->cancel_wait(side, id);
        }
      });
    }
  }

  void cancel_wait(Side side, std::uint64_t id) {
    std::optional<Waker> cancelled;
    {
      std::lock_guard lock(mutex);
      Waiter& current = waiter(side);
      // If wait 1 was already woken and wait 2 has taken the slot, a cancellation for id 1 matches
      // nothing and is dropped.
      if (current.waker && current.id == id) {
        cancelled = std::move(current.waker);
        current.waker.reset();
      }
    }
    if (cancelled) {
      (*cancelled)(asio::error::operation_aborted);
    }
  }

  mutable std::mutex mutex;
  Options options;
  std::deque<std::uint8_t> data;
  bool finished = false;
  bool zero_writes = false;
  bool destroyed = false;
  std::optional<base::Error> write_error;
  std::optional<base::Error> read_error;
  std::size_t total_written = 0;
  std::uint64_t version = 0;
  std::uint64_t next_waiter_id = 0;
  Waiter writer_waiter;
  Waiter reader_waiter;
};

namespace {

class PipeWriter final : public base::WriteStream {
 public:
  explicit PipeWriter(std::shared_ptr<MemoryPipe::State> state) : state_(std::move(state)) {}

  asio::awaitable<base::Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override {
    // Only the local copy is used after a wait: the pipe may be gone by then.
    const auto state = state_;
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (state->destroyed) {
          co_return base::fail(asio::error::operation_aborted);
        }
        // The order of checks sets the precedence: a set write error wins over a finished stream,
        // and both win over the zero return, so even an empty write fails after finish.
        if (state->write_error) {
          co_return base::fail(*state->write_error);
        }
        if (state->finished) {
          co_return base::fail("write after the stream was finished");
        }
        if (bytes.empty() || state->zero_writes) {
          co_return 0;
        }
        // feed ignores the capacity, so the buffer can exceed it. With capacity 4 and 6 bytes
        // buffered, the min gives 4 - 4 = 0, where a plain unsigned subtraction would wrap to a
        // huge room.
        const std::size_t room =
            state->options.capacity - std::min(state->options.capacity, state->data.size());
        if (room > 0) {
          // With 10 bytes offered, 5 of 8 buffered and max_chunk 2, the room is 3 and n is 2; the
          // caller must send the rest itself.
          const std::size_t n = std::min({bytes.size(), room, state->options.max_chunk});
          const auto taken = bytes.first(n);
          state->data.insert(state->data.end(), taken.begin(), taken.end());
          state->total_written += n;
          state->changed_locked();
          co_return n;
        }
        seen = state->version;
      }
      std::error_code code;
      co_await state->wait(MemoryPipe::State::Side::writer, seen, code);
      if (code) {
        co_return base::fail(code);
      }
    }
  }

 private:
  std::shared_ptr<MemoryPipe::State> state_;
};

class PipeReader final : public base::ReadStream {
 public:
  explicit PipeReader(std::shared_ptr<MemoryPipe::State> state) : state_(std::move(state)) {}

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    const auto state = state_;
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (state->destroyed) {
          co_return base::fail(asio::error::operation_aborted);
        }
        // Tested before the data, so a read error hides bytes that are still buffered.
        if (state->read_error) {
          co_return base::fail(*state->read_error);
        }
        if (buffer.empty()) {
          co_return 0;
        }
        if (!state->data.empty()) {
          const std::size_t n =
              std::min({buffer.size(), state->data.size(), state->options.max_chunk});
          std::copy_n(state->data.begin(), n, buffer.begin());
          state->data.erase(state->data.begin(), state->data.begin() + static_cast<long>(n));
          state->changed_locked();
          co_return n;
        }
        // Reached only with an empty buffer, which is why bytes left at finish, or fed after it,
        // are delivered before the 0 that marks the end.
        if (state->finished) {
          co_return 0;
        }
        seen = state->version;
      }
      std::error_code code;
      co_await state->wait(MemoryPipe::State::Side::reader, seen, code);
      if (code) {
        co_return base::fail(code);
      }
    }
  }

 private:
  std::shared_ptr<MemoryPipe::State> state_;
};

}  // namespace

MemoryPipe::MemoryPipe() : MemoryPipe(Options{}) {}

MemoryPipe::MemoryPipe(Options options)
    : state_(std::make_shared<State>(options)),
      writer_(std::make_unique<PipeWriter>(state_)),
      reader_(std::make_unique<PipeReader>(state_)) {
  // Zero capacity would leave a writer waiting for room that never comes, and a zero max_chunk
  // would make reads return 0, which looks like the end. Adjusting them after the halves are built
  // works because these read the options from the shared state on each call.
  if (state_->options.capacity == 0) {
    state_->options.capacity = 1;
  }
  if (state_->options.max_chunk == 0) {
    state_->options.max_chunk = 1;
  }
}

// Pending waits are woken with success, then find destroyed set on their next check and fail with
// operation_aborted.
MemoryPipe::~MemoryPipe() {
  std::lock_guard lock(state_->mutex);
  state_->destroyed = true;
  state_->changed_locked();
}

base::WriteStream& MemoryPipe::writer() {
  return *writer_;
}
base::ReadStream& MemoryPipe::reader() {
  return *reader_;
}

void MemoryPipe::finish() {
  std::lock_guard lock(state_->mutex);
  state_->finished = true;
  state_->changed_locked();
}

void MemoryPipe::feed(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  // These bytes do not count towards total_written, which grows only in write_some.
  state_->data.insert(state_->data.end(), bytes.begin(), bytes.end());
  state_->changed_locked();
}

void MemoryPipe::fail_writes(base::Error error) {
  std::lock_guard lock(state_->mutex);
  state_->write_error = std::move(error);
  state_->changed_locked();
}

void MemoryPipe::fail_reads(base::Error error) {
  std::lock_guard lock(state_->mutex);
  state_->read_error = std::move(error);
  state_->changed_locked();
}

void MemoryPipe::accept_zero_bytes(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->zero_writes = on;
  state_->changed_locked();
}

std::vector<std::uint8_t> MemoryPipe::take() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint8_t> out(state_->data.begin(), state_->data.end());
  state_->data.clear();
  // Emptying the buffer opens room, so a writer stalled on a full pipe has to be woken here.
  state_->changed_locked();
  return out;
}

std::vector<std::uint8_t> MemoryPipe::contents() const {
  std::lock_guard lock(state_->mutex);
  return {state_->data.begin(), state_->data.end()};
}

std::size_t MemoryPipe::buffered() const {
  std::lock_guard lock(state_->mutex);
  return state_->data.size();
}

std::size_t MemoryPipe::total_written() const {
  std::lock_guard lock(state_->mutex);
  return state_->total_written;
}

bool MemoryPipe::writer_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer_waiter.waker.has_value();
}

}  // namespace pelmor::testing
