// Idle time-out of established connections whose peers both go silent (keep-alive off): the
// connection ends on both sides with the idle error, and whatever waits on it fails with it.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// What the connection carried before both sides fell silent. Idle but open stream halves are
// what used to keep such a connection busy for ever.
struct IdleCase {
  const char* label;
  bool uni_streams;     // besides one bidirectional stream used both ways, a uni stream each way
  bool blocked_writer;  // a client writer waits on a stream the server never reads
};

void PrintTo(const IdleCase& c, std::ostream* os) {
  *os << c.label;
}

class IdleTimeout : public QuicTest, public ::testing::WithParamInterface<IdleCase> {};

// A result that must be the idle time-out error.
template <class R>
void expect_idle(const R& result, const char* what) {
  ASSERT_FALSE(result) << what << " should have failed";
  EXPECT_EQ(result.error().code(), make_error_code(Errc::idle_timeout))
      << what << ": " << result.error().message();
}

TEST_P(IdleTimeout, SilentPeersEndAtTheIdleTimeoutAndWaitersFail) {
  const IdleCase c = GetParam();
  auto quiet = test_settings();
  quiet.idle_timeout = 600ms;
  quiet.keep_alive = std::chrono::nanoseconds::zero();
  quiet.stream_receive_window = 16 * 1024;
  quiet.stream_send_buffer = 32 * 1024;
  auto srv = server(quiet);
  auto cli = client(quiet);
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    const std::uint8_t byte = 1;
    std::uint8_t got[4];

    auto opened = co_await pair->client.open_bi();
    CO_ASSERT_OK(opened);
    CO_ASSERT_OK(co_await opened->send.write(std::span(&byte, 1)));
    auto accepted = co_await pair->server.accept_bi();
    CO_ASSERT_OK(accepted);
    CO_ASSERT_OK(co_await accepted->recv.read_some(got));
    CO_ASSERT_OK(co_await accepted->send.write(std::span(&byte, 1)));
    CO_ASSERT_OK(co_await opened->recv.read_some(got));

    std::vector<SendStream> held_send;
    std::vector<RecvStream> held_recv;
    if (c.uni_streams) {
      auto to_server = co_await pair->client.open_uni();
      CO_ASSERT_OK(to_server);
      CO_ASSERT_OK(co_await to_server->write(std::span(&byte, 1)));
      auto from_client = co_await pair->server.accept_uni();
      CO_ASSERT_OK(from_client);
      CO_ASSERT_OK(co_await from_client->read_some(got));
      auto to_client = co_await pair->server.open_uni();
      CO_ASSERT_OK(to_client);
      CO_ASSERT_OK(co_await to_client->write(std::span(&byte, 1)));
      auto from_server = co_await pair->client.accept_uni();
      CO_ASSERT_OK(from_server);
      CO_ASSERT_OK(co_await from_server->read_some(got));
      held_send.push_back(std::move(*to_server));
      held_send.push_back(std::move(*to_client));
      held_recv.push_back(std::move(*from_client));
      held_recv.push_back(std::move(*from_server));
    }

    // Waiting when the peers fall silent: a read on each side, an accept on each side, and
    // (in one case) a writer whose peer stopped giving credit.
    const std::vector<std::uint8_t> big(256 * 1024, 7);
    std::optional<SendStream> unread;
    if (c.blocked_writer) {
      auto s = co_await pair->client.open_uni();
      CO_ASSERT_OK(s);
      unread.emplace(std::move(*s));
    }
    auto write_unread = [&]() -> asio::awaitable<base::Result<void>> {
      if (!unread) {
        co_return base::Result<void>{};  // no writer in this case
      }
      co_return co_await unread->write(big);
    };
    auto read_on = [](RecvStream& s) -> asio::awaitable<base::Result<std::size_t>> {
      std::uint8_t buf[16];
      co_return co_await s.read_some(buf);
    };
    auto raced = co_await ((read_on(opened->recv) && read_on(accepted->recv) &&
                            pair->client.accept_bi() && pair->server.accept_bi() &&
                            write_unread() && pair->client.closed() && pair->server.closed()) ||
                           sleep_for(20s));
    CO_ASSERT(raced.index() == 0);
    auto& [client_read, server_read, client_accept, server_accept, writer, client_end, server_end] =
        std::get<0>(raced);
    expect_idle(client_read, "client read");
    expect_idle(server_read, "server read");
    expect_idle(client_accept, "client accept");
    expect_idle(server_accept, "server accept");
    if (c.blocked_writer) {
      expect_idle(writer, "blocked writer");
    }
    EXPECT_EQ(client_end.code(), make_error_code(Errc::idle_timeout)) << client_end.message();
    EXPECT_EQ(server_end.code(), make_error_code(Errc::idle_timeout)) << server_end.message();

    // Ended for good: a later operation fails at once with the same error.
    auto late = co_await pair->server.open_uni();
    expect_idle(late, "open after the time-out");
  });
}

INSTANTIATE_TEST_SUITE_P(Quic, IdleTimeout,
                         ::testing::Values(IdleCase{"bidi_stream_used_both_ways", false, false},
                                           IdleCase{"uni_streams_both_ways", true, false},
                                           IdleCase{"writer_blocked_by_flow_control", false, true}),
                         [](const ::testing::TestParamInfo<IdleCase>& row) {
                           return std::string(row.param.label);
                         });

}  // namespace
}  // namespace pelmor::quic::testing
