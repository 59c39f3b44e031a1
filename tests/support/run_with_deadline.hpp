#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pelmor::testing {

// A bound against hanging, not a measurement: generous on a loaded machine.
inline constexpr std::chrono::seconds kTaskDeadline{30};

// Thrown when a task run on the test's own thread has not ended by its deadline; the test fails
// with this message instead of hanging.
class DeadlineMissed : public std::runtime_error {
 public:
  DeadlineMissed() : std::runtime_error("asynchronous task did not end before its deadline") {}
};

namespace detail {

// A task on other threads that missed its deadline may still use the test's state, so the
// test cannot go on: report and abort.
[[noreturn]] inline void abort_on_missed_deadline() {
  std::fputs("asynchronous task did not end before its deadline; aborting the test\n", stderr);
  std::abort();
}

template <class T>
T wait_with_deadline(std::future<T>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    abort_on_missed_deadline();
  }
  return future.get();
}

}  // namespace detail

// Whether `Where` names something other threads run: a thread pool, or an executor such as a
// strand of one. An io_context is run by the overloads below, on the test's thread.
template <class Where>
concept RunElsewhere = !std::same_as<std::remove_cvref_t<Where>, asio::io_context>;

// Runs `task` on `where` (a thread pool, or an executor of one) and waits for its result at
// most `limit`.
template <RunElsewhere Where, class T>
T run_with_deadline(Where&& where, asio::awaitable<T> task,
                    std::chrono::milliseconds limit = kTaskDeadline) {
  auto future = asio::co_spawn(std::forward<Where>(where), std::move(task), asio::use_future);
  return detail::wait_with_deadline(future, limit);
}

// The same for a coroutine function (a lambda returning an awaitable), which is kept alive
// until it ends.
template <RunElsewhere Where, std::invocable F>
auto run_with_deadline(Where&& where, F body, std::chrono::milliseconds limit = kTaskDeadline) {
  auto future = asio::co_spawn(std::forward<Where>(where), std::move(body), asio::use_future);
  return detail::wait_with_deadline(future, limit);
}

// Runs `task` on `io`, which nobody else runs, by running `io` on this thread until the task
// ends or `limit` passes. `io` is restarted first, so it may be used for one task after another.
template <class T>
T run_with_deadline(asio::io_context& io, asio::awaitable<T> task,
                    std::chrono::milliseconds limit = kTaskDeadline) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw DeadlineMissed();
    }
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

// Runs `task` on an io_context of its own, on this thread.
template <class T>
T run_with_deadline(asio::awaitable<T> task, std::chrono::milliseconds limit = kTaskDeadline) {
  asio::io_context io;
  return run_with_deadline(io, std::move(task), limit);
}

}  // namespace pelmor::testing
