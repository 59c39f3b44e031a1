// What unvalidated attempts may cost a server: Retry once pending handshakes pass a threshold,
// a cap on pending handshakes, and stateless resets for packets of unknown connections.
#include <gmock/gmock.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <optional>
#include <vector>

#include "quic/connection_id.hpp"
#include "quic/one_way_relay.hpp"
#include "quic/quic_fixture.hpp"
#include "quic/stateless_reset.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// `task`'s result, or nothing when it has not finished after `limit`.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(task) || sleep_for(limit));
  if (outcome.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(outcome));
}

TransportSettings server_settings(std::size_t retry_threshold, std::size_t max_pending) {
  auto s = test_settings();
  s.retry_threshold = retry_threshold;
  s.max_pending_handshakes = max_pending;
  s.idle_timeout = 1500ms;  // held attempts end soon
  return s;
}

// Holds `n` attempts half-way: each client's first Initial reaches the server, its answers
// reach nobody.
std::vector<std::unique_ptr<OneWayRelay>> hold_attempts(VirtualNetwork& network, Endpoint& client,
                                                        Endpoint& server, std::size_t n) {
  std::vector<std::unique_ptr<OneWayRelay>> held;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<OneWayRelay>(network, server.local_endpoint()));
    auto connecting = client.connect(held.back()->endpoint(), "localhost");
    EXPECT_TRUE(connecting.has_value());
    EXPECT_EQ(held.back()->forward_first(2s), Answer::initial) << "attempt " << i;
    held.back()->keep(std::move(*connecting));
  }
  return held;
}

struct RetryCase {
  const char* name;
  std::size_t threshold;
  std::size_t held;  // pending attempts before the probe
  Answer expected;
};

class Admission : public QuicTest, public ::testing::WithParamInterface<RetryCase> {};

// A probe attempt's first Initial, after `held` others are pending: answered with the
// handshake below the threshold, with a Retry at or above it.
TEST_P(Admission, FirstAnswerDependsOnPendingHandshakes) {
  auto srv = server(server_settings(GetParam().threshold, 100));
  auto cli = client();
  auto held = hold_attempts(*net_, *cli, *srv, GetParam().held);
  OneWayRelay probe(*net_, srv->local_endpoint());
  auto connecting = cli->connect(probe.endpoint(), "localhost");
  ASSERT_TRUE(connecting.has_value());
  EXPECT_EQ(probe.forward_first(2s), GetParam().expected);
  cli->close();
  srv->close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(RetryCase{"NoneHeldNoRetry", 2, 0, Answer::initial},
                      RetryCase{"BelowThresholdNoRetry", 2, 1, Answer::initial},
                      RetryCase{"AtThresholdRetry", 2, 2, Answer::retry},
                      RetryCase{"ThresholdZeroAlwaysRetry", 0, 0, Answer::retry}),
    [](const ::testing::TestParamInfo<RetryCase>& param) { return std::string(param.param.name); });

TEST_F(QuicTest, RetryForEveryAttemptStillLetsRealClientsConnectAndTalk) {
  auto srv = server(server_settings(0, 100));
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto pair = co_await connect_pair(srv, cli);
      CO_ASSERT_OK(pair);
      auto out = co_await pair->client.open_uni();
      CO_ASSERT_OK(out);
      const std::vector<std::uint8_t> hello{'h', 'i'};
      CO_ASSERT_OK(co_await out->write(hello));
      auto in = co_await pair->server.accept_uni();
      CO_ASSERT_OK(in);
      std::uint8_t buffer[2];
      auto n = co_await in->read_some(buffer);
      CO_ASSERT_OK(n);
      EXPECT_EQ(*n, 2u);
    }
  });
  cli->close();
  srv->close();
}

TEST_F(QuicTest, AttemptsBeyondTheCapAreDroppedUntilPendingOnesEnd) {
  auto srv = server(server_settings(100, 2));
  auto cli = client();
  {
    auto held = hold_attempts(*net_, *cli, *srv, 2);
    OneWayRelay over(*net_, srv->local_endpoint());
    auto connecting = cli->connect(over.endpoint(), "localhost");
    ASSERT_TRUE(connecting.has_value());
    EXPECT_EQ(over.forward_first(1s), Answer::nothing) << "an attempt beyond the cap was answered";
  }
  // The held attempts end by the idle time-out (1.5 s); then attempts complete again.
  run([&]() -> asio::awaitable<void> {
    const ngtcp2_tstamp deadline = net_->clock().now() + 30'000'000'000;
    for (;;) {
      auto attempt = client();
      auto connecting = attempt->connect(srv->local_endpoint(), "localhost");
      CO_ASSERT_OK(connecting);
      auto connection = co_await within(connecting->wait(), 3s);
      attempt->close();
      if (connection && *connection) {
        break;
      }
      CO_ASSERT(net_->clock().now() < deadline);
    }
  });
  cli->close();
  srv->close();
}

TEST_F(QuicTest, PacketForAForgottenConnectionEarnsAStatelessResetTheClientRecognises) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto connecting = cli->connect(srv->local_endpoint(), "localhost");
    CO_ASSERT_OK(connecting);
    auto incoming = co_await srv->accept();
    CO_ASSERT_OK(incoming);
    auto server_side = co_await incoming->accept();
    CO_ASSERT_OK(server_side);
    auto client_side = co_await connecting->wait();
    CO_ASSERT_OK(client_side);
    // The server forgets the connection while the path is cut, so its close never arrives.
    net_->blackhole(cli->local_endpoint(), srv->local_endpoint(), true);
    server_side->close(0, "");
    *server_side = Connection();
    co_await sleep_for(1500ms);  // past the closing period: the connection is forgotten
    net_->blackhole(cli->local_endpoint(), srv->local_endpoint(), false);
    auto out = co_await client_side->open_uni();
    CO_ASSERT_OK(out);
    const std::vector<std::uint8_t> bytes(200, 7);
    (void)co_await out->write(bytes);
    auto ended = co_await within(client_side->closed(), 10s);
    CO_ASSERT(ended.has_value());
    EXPECT_THAT(ended->message(), HasSubstr("stateless reset"));
  });
  cli->close();
  srv->close();
}

// The reset answering packets of various sizes, and the rate, on virtual time.
TEST(StatelessResets, AlwaysShorterThanThePacketAndAtMostTheRate) {
  std::array<std::uint8_t, 32> secret{};
  detail::StatelessResets resets(secret, 5);
  ngtcp2_cid dcid;
  const std::uint8_t id[16] = {1, 2, 3};
  ngtcp2_cid_init(&dcid, id, sizeof id);
  // The endpoint's clock in nanoseconds.
  constexpr ngtcp2_tstamp t0 = 1'000'000'000;
  const auto at = [](std::chrono::nanoseconds d) {
    return t0 + static_cast<ngtcp2_tstamp>(d.count());
  };
  std::uint8_t out[256];
  struct Size {
    std::size_t packet;
    std::size_t reset;
  };
  for (const auto [packet, reset] :
       {Size{21, 0}, Size{22, 0}, Size{23, 22}, Size{44, 43}, Size{100, 43}, Size{1200, 43}}) {
    std::vector<std::uint8_t> datagram(packet, 0x40);
    detail::StatelessResets fresh(secret, 100);
    EXPECT_EQ(fresh.answer(datagram, dcid, out, t0), reset) << packet << "-byte packet";
  }
  // Five a second: a burst gets five, half a second later two or three more.
  const std::vector<std::uint8_t> datagram(100, 0x40);
  std::size_t sent = 0;
  for (int i = 0; i < 50; ++i) {
    sent += resets.answer(datagram, dcid, out, t0) > 0 ? 1 : 0;
  }
  EXPECT_EQ(sent, 5u);
  std::size_t later = 0;
  for (int i = 0; i < 50; ++i) {
    later += resets.answer(datagram, dcid, out, at(500ms)) > 0 ? 1 : 0;
  }
  EXPECT_EQ(later, 2u);
  // The token at the end is the one announced for that connection ID.
  const auto n = resets.answer(datagram, dcid, out, at(10s));
  ASSERT_GT(n, 16u);
  std::uint8_t token[16];
  ASSERT_EQ(
      ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &dcid), 0);
  EXPECT_TRUE(std::equal(token, token + 16, out + n - 16));
  EXPECT_EQ(out[0] & 0xc0, 0x40) << "a reset looks like a short-header packet";
}

}  // namespace
}  // namespace pelmor::quic::testing
