#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

namespace pelmor::testing {

// Runs `task` on `context` and waits for its result, at most `limit` (generous: a bound
// against hanging, not a measurement). Throws when the task did not end in time.
template <class Context, class T>
T run_async(Context& context, asio::awaitable<T> task,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("asynchronous task did not end in time");
  }
  return future.get();
}

}  // namespace pelmor::testing
