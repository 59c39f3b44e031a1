#include "sender/shutdown.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/console.hpp"
#include "sender/spawn_reporting.hpp"

namespace pelmor::sender {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long the close packets may take to leave before the process ends regardless.
constexpr std::chrono::milliseconds kCloseBound{100};

asio::awaitable<void> close_all(std::vector<std::shared_ptr<quic::Endpoint>> endpoints) {
  for (const auto& endpoint : endpoints) {
    co_await endpoint->close_connections(0, kStopReason);
  }
}

asio::awaitable<void> stop_when_signalled(std::shared_ptr<StopList> list) {
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  const auto [error, number] = co_await signals.async_wait(use_tuple);
  if (error) {
    co_return;
  }
  // From here on the console takes nothing more: the viewers and loops that fail now would
  // print their endings one by one, but it is the process that ends, as a plain signal would
  // end it. Whatever a thread writes from now on goes to /dev/null.
  std::fflush(nullptr);
  if (const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC); sink >= 0) {
    ::dup2(sink, STDOUT_FILENO);
    ::dup2(sink, STDERR_FILENO);
    ::close(sink);
  }
  asio::steady_timer bound(executor, kCloseBound);
  co_await (close_all(list->live()) || bound.async_wait(use_tuple));
  std::signal(number, SIG_DFL);
  std::raise(number);
  std::_Exit(128 + number);  // not reached: the default action of both signals ends the process
}

}  // namespace

void StopList::add(const std::shared_ptr<quic::Endpoint>& endpoint) {
  const std::lock_guard lock(mutex_);
  std::erase_if(endpoints_, [](const auto& weak) { return weak.expired(); });
  endpoints_.push_back(endpoint);
}

std::vector<std::shared_ptr<quic::Endpoint>> StopList::live() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<quic::Endpoint>> alive;
  for (const auto& weak : endpoints_) {
    if (auto endpoint = weak.lock()) {
      alive.push_back(std::move(endpoint));
    }
  }
  return alive;
}

void stop_on_signal(const asio::any_io_executor& executor, std::shared_ptr<StopList> list) {
  spawn_reporting(executor, stop_when_signalled(std::move(list)), [](std::string_view what) {
    base::print_err(fmt::format("stop on signal ended: {}", what));
  });
}

}  // namespace pelmor::sender
