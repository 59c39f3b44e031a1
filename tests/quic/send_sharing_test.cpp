// How streams share a connection's sending: what a stuck reader leaves buffered on the sender,
// the latency a slow reader sees, connection credit kept for a control stream, and a writer
// stopped while the whole connection is out of credit.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// Writes `chunk` again and again until a write fails; returns the failure.
asio::awaitable<base::Error> write_until_failure(SendStream& s, const Bytes& chunk) {
  for (;;) {
    auto n = co_await s.write_some(chunk);
    if (!n) {
      co_return n.error();
    }
  }
}

class SendSharing : public QuicTest {};

// The peer grants the connection little credit and reads nothing, so every stream's writer
// waits with bytes queued behind the others. A stop on one of them still fails its writer.
TEST_F(SendSharing, StopReachesAWriterWhileTheConnectionIsOutOfCredit) {
  auto settings = test_settings();
  settings.connection_receive_window = 64 * 1024;
  settings.stream_receive_window = 1024 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    const std::uint8_t hello = 1;
    std::vector<BiStream> opened;
    std::vector<BiStream> accepted;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await pair->client.open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send.write(std::span(&hello, 1)));
      auto a = co_await pair->server.accept_bi();
      CO_ASSERT_OK(a);
      opened.push_back(std::move(*s));
      accepted.push_back(std::move(*a));
    }
    const Bytes chunk(16 * 1024, 0x5a);
    auto stop_later = [&]() -> asio::awaitable<void> {
      // Long enough for the connection credit to run out and every writer to wait.
      co_await sleep_for(500ms);
      auto stopped = co_await opened[2].recv.stop(5);
      EXPECT_TRUE(stopped) << stopped.error().message();
      co_await sleep_for(60s);
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto write = [&](std::size_t i) { return write_until_failure(accepted[i].send, chunk); };
    // One flat race: the three writers, the stopper, the time limit.
    auto raced = co_await (write(0) || write(1) || write(2) || stop_later() ||
                           limit.async_wait(asio::use_awaitable));
    // The stopped stream's writer is the one to fail, and soon.
    CO_ASSERT(raced.index() == 2);
    const base::Error& error = std::get<2>(raced);
    EXPECT_EQ(error.code(), make_error_code(Errc::stream_stopped)) << error.message();
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
