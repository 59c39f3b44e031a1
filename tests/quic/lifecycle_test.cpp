// Connection lifetime: closing, loss, dropped handles, idle time-out and keep-alive.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Lifecycle = QuicTest;

// Waits for `c` to end, at most `limit`; the error or nothing on time-out.
asio::awaitable<std::optional<base::Error>> ended_within(Connection c,
                                                         std::chrono::milliseconds limit) {
  auto r = co_await (c.closed() || sleep_for(limit));
  if (r.index() == 0) {
    co_return std::get<0>(r);
  }
  co_return std::nullopt;
}

TEST_F(Lifecycle, ClosingFailsPendingReadsWritesAndAcceptsOnBothSides) {
  auto settings = test_settings();
  settings.stream_send_buffer = 16 * 1024;
  settings.stream_receive_window = 16 * 1024;
  auto srv = server(settings);
  auto cli = client(settings);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_bi();
    CO_ASSERT_OK(s);
    const std::uint8_t b = 1;
    CO_ASSERT_OK(co_await s->send.write(std::span(&b, 1)));
    auto peer = co_await pair->server.accept_bi();
    CO_ASSERT_OK(peer);

    // Pending on the server: a read, an accept. Pending on the client: a read, a write that
    // waits for buffer space (the server never reads), an accept.
    std::vector<std::uint8_t> big(64 * 1024, 7);
    auto server_read = [&]() -> asio::awaitable<base::Result<std::size_t>> {
      std::uint8_t buf[10];
      auto n = co_await peer->recv.read_some(buf);  // the byte that arrived
      if (!n) {
        co_return n;
      }
      co_return co_await peer->recv.read_some(buf);
    };
    auto client_read = [&]() -> asio::awaitable<base::Result<std::size_t>> {
      std::uint8_t buf[10];
      co_return co_await s->recv.read_some(buf);
    };
    // A stream of its own that the server never reads.
    auto unread = co_await pair->client.open_uni();
    CO_ASSERT_OK(unread);
    auto client_write = [&]() -> asio::awaitable<base::Result<void>> {
      co_return co_await unread->write(big);
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await sleep_for(200ms);
      pair->server.close(5, "bye");
    };
    asio::co_spawn(co_await asio::this_coro::executor, closer(), asio::detached);
    auto [sr, sa, cr, cw, ca] =
        co_await (server_read() && pair->server.accept_bi() && client_read() && client_write() &&
                  pair->client.accept_bi());
    CO_ASSERT(!sr && !sa && !cr && !cw && !ca);
    EXPECT_EQ(sr.error().code(), make_error_code(Errc::closed_locally));
    EXPECT_EQ(sa.error().code(), make_error_code(Errc::closed_locally));
    for (const auto* e : {&cr.error(), &cw.error(), &ca.error()}) {
      EXPECT_EQ(e->code(), make_error_code(Errc::closed_by_peer)) << e->message();
      EXPECT_EQ(e->message(), "connection closed by peer (code 5: bye)");
    }
    // Later operations fail at once with the same error.
    auto late = co_await pair->client.open_bi();
    CO_ASSERT(!late);
    EXPECT_EQ(late.error().code(), make_error_code(Errc::closed_by_peer));
  });
}

TEST_F(Lifecycle, DroppingTheLastHandleClosesAndThePeerSeesCodeZero) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_uni();
    CO_ASSERT_OK(s);
    Connection server_side = pair->server;
    // The stream handle alone keeps the client connection open.
    pair->client = Connection();
    auto early = co_await ended_within(server_side, 300ms);
    EXPECT_FALSE(early.has_value()) << early->message();
    *s = SendStream();
    auto ended = co_await ended_within(server_side, 5000ms);
    CO_ASSERT(ended.has_value());
    EXPECT_EQ(ended->message(), "connection closed by peer (code 0)");
  });
}

TEST_F(Lifecycle, ClosingTheServerEndpointEndsItsClientsReads) {
  auto settings = test_settings();
  settings.idle_timeout = 400ms;
  settings.keep_alive = std::chrono::nanoseconds::zero();
  auto srv = server(settings);
  auto cli = client(settings);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto s = co_await pair->client.open_bi();
    CO_ASSERT_OK(s);
    // The server endpoint closes under a waiting reader: the reader must not hang.
    srv->close();
    std::uint8_t buf[4];
    auto n = co_await s->recv.read_some(buf);
    CO_ASSERT(!n);
    const auto code = n.error().code();
    EXPECT_TRUE(code == make_error_code(Errc::idle_timeout) ||
                code == make_error_code(Errc::closed_by_peer))
        << n.error().message();
  });
}

TEST_F(Lifecycle, ClosingAllConnectionsTellsEachPeerWhyAndKeepsAccepting) {
  auto srv = server();
  auto first = client();
  auto second = client();
  run([&]() -> asio::awaitable<void> {
    auto a = co_await connect_pair(srv, first);
    CO_ASSERT_OK(a);
    auto b = co_await connect_pair(srv, second);
    CO_ASSERT_OK(b);
    // Both close packets are out once the call completes.
    co_await srv->close_connections(7, "going away");
    for (auto* pair : {&*a, &*b}) {
      const auto why = co_await ended_within(pair->client, 5s);
      CO_ASSERT(why.has_value());
      EXPECT_EQ(why->code(), make_error_code(Errc::closed_by_peer)) << why->message();
      EXPECT_EQ(why->message(), "connection closed by peer (code 7: going away)");
    }
    // The endpoint itself is still open: a new attempt is accepted.
    auto again = co_await connect_pair(srv, first);
    CO_ASSERT_OK(again);
  });
}

// Closing and draining periods end on their own and let their connections go: once both
// endpoints' handles are dropped and every connection has ended, each endpoint stops taking
// datagrams after the last period, and not before. Half the connections close from the server
// side (closing there, draining at the client), half from the client side, a few
// milliseconds apart, so their periods end at different times.
TEST_F(Lifecycle, ClosingAndDrainingPeriodsEndAndLetTheConnectionsGo) {
  auto srv = server();
  auto cli = client();
  const auto server_address = srv->local_endpoint();
  const auto client_address = cli->local_endpoint();
  run([&]() -> asio::awaitable<void> {
    std::vector<Pair> pairs;
    for (int i = 0; i < 8; ++i) {
      auto pair = co_await connect_pair(srv, cli);
      CO_ASSERT_OK(pair);
      pairs.push_back(std::move(*pair));
    }
    srv.reset();
    cli.reset();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Connection& closer = i % 2 == 0 ? pairs[i].server : pairs[i].client;
      Connection& peer = i % 2 == 0 ? pairs[i].client : pairs[i].server;
      closer = Connection();
      auto ended = co_await ended_within(peer, 1000ms);
      CO_ASSERT(ended.has_value());
      peer = Connection();
      co_await sleep_for(3ms);
    }
    // The last ones are still in their periods.
    EXPECT_TRUE(net_->attached(server_address));
    EXPECT_TRUE(net_->attached(client_address));
    co_await sleep_for(3000ms);
    EXPECT_FALSE(net_->attached(server_address));
    EXPECT_FALSE(net_->attached(client_address));
  });
}

TEST_F(Lifecycle, SilentPeerIsClosedByIdleTimeout) {
  auto quiet = test_settings();
  quiet.idle_timeout = 500ms;
  quiet.keep_alive = std::chrono::nanoseconds::zero();
  auto srv = server(quiet);
  auto cli = client(quiet);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto ended = co_await ended_within(pair->client, 10000ms);
    CO_ASSERT(ended.has_value());
    EXPECT_EQ(ended->code(), make_error_code(Errc::idle_timeout));
    EXPECT_EQ(ended->message(), "idle timeout");
  });
}

TEST_F(Lifecycle, KeepAliveKeepsAnIdleConnectionOpen) {
  auto lively = test_settings();
  lively.idle_timeout = 500ms;
  lively.keep_alive = 100ms;
  auto srv = server(lively);
  auto cli = client(lively);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto ended = co_await ended_within(pair->client, 2000ms);
    EXPECT_FALSE(ended.has_value()) << ended->message();
    auto s = co_await pair->client.open_uni();
    EXPECT_TRUE(s);
  });
}

TEST_F(Lifecycle, ClosedEndpointFailsAcceptAndDroppedIncomingIsRefused) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto connecting = cli->connect(srv->local_endpoint(), "localhost");
    CO_ASSERT_OK(connecting);
    {
      auto incoming = co_await srv->accept();
      CO_ASSERT_OK(incoming);
      // Dropped without accepting.
    }
    auto conn = co_await connecting->wait();
    if (conn) {
      // The handshake may have finished before the drop; then the connection ends soon.
      auto ended = co_await ended_within(*conn, 5000ms);
      EXPECT_TRUE(ended.has_value());
    }
    auto waiter = [&]() -> asio::awaitable<base::Result<Incoming>> {
      co_return co_await srv->accept();
    };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await sleep_for(100ms);
      srv->close();
    };
    asio::co_spawn(co_await asio::this_coro::executor, closer(), asio::detached);
    auto accepted = co_await waiter();
    CO_ASSERT(!accepted);
    EXPECT_EQ(accepted.error().code(), make_error_code(Errc::endpoint_closed));
  });
}

TEST_F(Lifecycle, CancelledAcceptAndOpenLeaveTheConnectionUsable) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    auto r = co_await (pair->server.accept_bi() || sleep_for(100ms));
    EXPECT_EQ(r.index(), 1u);
    auto s = co_await pair->client.open_bi();
    CO_ASSERT_OK(s);
    const std::uint8_t b = 9;
    CO_ASSERT_OK(co_await s->send.write(std::span(&b, 1)));
    auto got = co_await pair->server.accept_bi();
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->recv.id(), s->send.id());
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
