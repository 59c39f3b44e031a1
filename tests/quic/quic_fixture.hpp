#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/test_certificate.hpp"
#include "quic/virtual_network.hpp"
#include "support/run_with_deadline.hpp"

// Assertions for test coroutines (gtest's ASSERT_* use a plain return).
#define CO_ASSERT(cond)                             \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }
// `result` must be a base::Result; on failure its report is shown.
#define CO_ASSERT_OK(result)                                              \
  if (!(result)) {                                                        \
    ADD_FAILURE() << #result << " failed: " << (result).error().report(); \
    co_return;                                                            \
  }

namespace pelmor::quic::testing {

// Accepts every server certificate.
class AcceptAnything final : public CertificateVerifier {
 public:
  std::string_view name() const override { return "AcceptAnything"; }
  base::Result<void> verify(std::span<const Der>, std::string_view) const override { return {}; }
};

inline const asio::ip::udp::endpoint kLoopbackAny{asio::ip::address_v4::loopback(), 0};

// Short times so that tests that wait for them stay quick.
inline TransportSettings test_settings() {
  TransportSettings s;
  s.idle_timeout = std::chrono::seconds(10);
  return s;
}

// TLS contexts and a connected pair, for both fixtures below.
class QuicTestBase : public ::testing::Test {
 protected:
  std::shared_ptr<const ServerTlsContext> server_tls(std::vector<std::string> alpn = {"test"}) {
    auto id = self_signed_identity();
    auto tls = ServerTlsContext::create(id.chain, id.key, std::move(alpn));
    EXPECT_TRUE(tls) << tls.error().report();
    return *tls;
  }
  std::shared_ptr<const ClientTlsContext> client_tls(std::vector<std::string> alpn = {"test"}) {
    auto tls = ClientTlsContext::with_verifier(std::move(alpn), std::make_shared<AcceptAnything>());
    EXPECT_TRUE(tls) << tls.error().report();
    return *tls;
  }

  struct Pair {
    Connection server;
    Connection client;
  };
  // Connects `client_ep` to `server_ep` and accepts on the server side.
  static asio::awaitable<base::Result<Pair>> connect_pair(std::shared_ptr<Endpoint> server_ep,
                                                          std::shared_ptr<Endpoint> client_ep) {
    using namespace asio::experimental::awaitable_operators;
    auto connecting = client_ep->connect(server_ep->local_endpoint(), "localhost");
    if (!connecting) {
      co_return base::fail(connecting.error());
    }
    auto accept_one = [server_ep]() -> asio::awaitable<base::Result<Connection>> {
      auto incoming = co_await server_ep->accept();
      if (!incoming) {
        co_return base::fail(incoming.error());
      }
      co_return co_await incoming->accept();
    };
    auto [server_conn, client_conn] = co_await (accept_one() && connecting->wait());
    if (!client_conn) {
      co_return base::fail(client_conn.error());
    }
    if (!server_conn) {
      co_return base::fail(server_conn.error());
    }
    co_return Pair{std::move(*server_conn), std::move(*client_conn)};
  }
};

// Endpoints on a virtual network (see VirtualNetwork) and virtual time: every handler runs on
// the test's thread, and waiting costs no real time. Datagrams take 1 ms each way unless a
// test changes the rules.
class QuicTest : public QuicTestBase {
 protected:
  asio::io_context io_;
  std::shared_ptr<VirtualNetwork> net_ = VirtualNetwork::create(io_);

  ~QuicTest() override {
    // Lets every connection end (closing periods, idle time-outs) before the network goes.
    try {
      net_->settle(std::chrono::minutes(10));
      net_->shutdown();
      io_.restart();
      io_.poll();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "winding the network down: " << e.what();
    }
  }

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

  // A limit of virtual time, not of the machine's.
  template <class F>
  void run(F body, std::chrono::seconds limit = std::chrono::seconds(120)) {
    net_->run(std::move(body), limit);
  }

  std::shared_ptr<Endpoint> server(TransportSettings settings = test_settings(),
                                   const std::shared_ptr<const ServerTlsContext>& tls = nullptr) {
    auto ep = Endpoint::server_on(executor(), net_->port(), tls ? tls : server_tls(), settings);
    EXPECT_TRUE(ep) << ep.error().report();
    return *ep;
  }
  std::shared_ptr<Endpoint> client(TransportSettings settings = test_settings(),
                                   const std::shared_ptr<const ClientTlsContext>& tls = nullptr) {
    auto ep = Endpoint::client_on(executor(), net_->port(), tls ? tls : client_tls(), settings);
    EXPECT_TRUE(ep) << ep.error().report();
    return *ep;
  }
};

// Endpoints on real loopback sockets, run by a thread pool: for what needs the system's UDP
// (offload, binding, foreign peers, relays of real datagrams).
class LoopbackQuicTest : public QuicTestBase {
 protected:
  asio::thread_pool pool_{4};

  ~LoopbackQuicTest() override { pool_.join(); }

  [[nodiscard]] asio::any_io_executor executor() { return pool_.get_executor(); }

  template <class F>
  void run(F body, std::chrono::seconds limit = std::chrono::seconds(45)) {
    // On a strand: test coroutines race operations (awaitable operators), whose completions
    // must not run on two threads at once.
    pelmor::testing::run_with_deadline(asio::make_strand(pool_), std::move(body), limit);
  }

  std::shared_ptr<Endpoint> server(TransportSettings settings = test_settings(),
                                   const std::shared_ptr<const ServerTlsContext>& tls = nullptr) {
    auto ep = Endpoint::server(executor(), kLoopbackAny, tls ? tls : server_tls(), settings);
    EXPECT_TRUE(ep) << ep.error().report();
    return *ep;
  }
  std::shared_ptr<Endpoint> client(TransportSettings settings = test_settings(),
                                   const std::shared_ptr<const ClientTlsContext>& tls = nullptr) {
    auto ep = Endpoint::client(executor(), kLoopbackAny, tls ? tls : client_tls(), settings);
    EXPECT_TRUE(ep) << ep.error().report();
    return *ep;
  }
};

// Sleeps for `d`: on the virtual clock when the coroutine runs on a test network's
// io_context, else on the system's steady clock.
inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  if (auto network = VirtualNetwork::of(executor)) {
    co_await network->clock().sleep_for(d);
    co_return;
  }
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pelmor::quic::testing
