#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::testing {

// Runs `task` on `io` until it completes; throws if it has not within `limit` (a stuck
// stream then fails the test instead of hanging it).
template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> task,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("awaitable did not complete in time");
    }
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

template <class T>
T run_awaitable(asio::awaitable<T> task) {
  asio::io_context io;
  return run_awaitable(io, std::move(task));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace pelmor::testing
