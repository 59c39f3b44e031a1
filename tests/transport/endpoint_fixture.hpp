#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "support/run_with_deadline.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::transport::testing {

using namespace std::chrono_literals;

// What a server's accept loop saw: the connections whose handshake completed (kept open until
// the test ends) and the attempts that failed.
struct Accepted {
  std::mutex mutex;
  std::vector<quic::Connection> connections;
  std::vector<base::Error> failures;
};

// A runtime for endpoint tests: endpoints made through keep() are closed at the end, so that
// every loop and connection ends and the pool can be joined.
class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(install_crypto_provider().has_value()); }

  ~EndpointTest() override {
    for (auto& endpoint : endpoints_) {
      endpoint->close();
    }
    for (auto& accepted : accepted_) {
      std::lock_guard lock(accepted->mutex);
      accepted->connections.clear();
    }
    endpoints_.clear();
    pool_.join();
  }

  // Unwraps a builder's result (failing the test on an error) and closes it at the end.
  std::shared_ptr<quic::Endpoint> keep(base::Result<std::shared_ptr<quic::Endpoint>> endpoint) {
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error().report();
      throw std::runtime_error("endpoint could not be built");
    }
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  // Runs `task` on the pool to its end, waiting at most `limit`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    return pelmor::testing::run_with_deadline(pool_, std::move(task), limit);
  }

  // Accepts every connection attempt on `server` and completes its handshake.
  std::shared_ptr<Accepted> serve(std::shared_ptr<quic::Endpoint> server) {
    auto accepted = std::make_shared<Accepted>();
    accepted_.push_back(accepted);
    asio::co_spawn(pool_, accept_loop(std::move(server), accepted), asio::detached);
    return accepted;
  }

  // Connects through `client` to `remote`, presenting `server_name`; fails after `limit`.
  static asio::awaitable<base::Result<quic::Connection>> connect_within(
      std::shared_ptr<quic::Endpoint> client, asio::ip::udp::endpoint remote,
      std::string server_name, std::chrono::milliseconds limit = 10s) {
    using namespace asio::experimental::awaitable_operators;
    auto connecting = client->connect(remote, server_name);
    if (!connecting) {
      co_return base::fail(connecting.error());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (connecting->wait() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      co_return base::fail("handshake did not finish within the limit");
    }
    co_return std::get<0>(std::move(outcome));
  }

  // `server`'s port on the IPv4 loopback address.
  static asio::ip::udp::endpoint loopback_v4(const quic::Endpoint& server) {
    return {asio::ip::address_v4::loopback(), server.local_endpoint().port()};
  }

  asio::thread_pool pool_{4};

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<quic::Endpoint> server,
                                           std::shared_ptr<Accepted> accepted) {
    for (;;) {
      auto incoming = co_await server->accept();
      if (!incoming) {
        co_return;
      }
      auto handshake = [](quic::Incoming attempt,
                          std::shared_ptr<Accepted> log) -> asio::awaitable<void> {
        auto connection = co_await attempt.accept();
        std::lock_guard lock(log->mutex);
        if (connection) {
          log->connections.push_back(std::move(*connection));
        } else {
          log->failures.push_back(connection.error());
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, handshake(std::move(*incoming), accepted),
                     asio::detached);
    }
  }

  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::vector<std::shared_ptr<Accepted>> accepted_;
};

}  // namespace pelmor::transport::testing
