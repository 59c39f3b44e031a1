// Datagrams that are not a valid start of a connection create nothing and break nothing.
#include <gtest/gtest.h>

#include <random>

#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using namespace std::chrono_literals;
using BadInput = QuicTest;

std::vector<std::uint8_t> initial_like(std::size_t size, std::mt19937& rng, std::uint32_t version) {
  std::vector<std::uint8_t> d(size);
  for (auto& b : d) {
    b = static_cast<std::uint8_t>(rng());
  }
  if (size >= 7) {
    d[0] = 0xc0 | (d[0] & 0x0f);  // long header, Initial
    d[1] = static_cast<std::uint8_t>(version >> 24);
    d[2] = static_cast<std::uint8_t>(version >> 16);
    d[3] = static_cast<std::uint8_t>(version >> 8);
    d[4] = static_cast<std::uint8_t>(version);
    d[5] = 8;  // DCID length
  }
  if (size >= 15) {
    d[14] = 8;  // SCID length
  }
  return d;
}

TEST_F(BadInput, GarbageCreatesNoConnectionAndARealClientStillConnects) {
  auto srv = server();
  run([&]() -> asio::awaitable<void> {
    const auto raw = net_->address();
    std::mt19937 rng(1234);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int i = 0; i < 50; ++i) {  // plain noise of every size class
      std::vector<std::uint8_t> d(rng() % 1500 + 1);
      for (auto& b : d) {
        b = static_cast<std::uint8_t>(rng());
      }
      datagrams.push_back(std::move(d));
    }
    for (int i = 0; i < 50; ++i) {
      datagrams.push_back(initial_like(1200, rng, 1));              // undecryptable Initial
      datagrams.push_back(initial_like(rng() % 1199 + 1, rng, 1));  // truncated Initial
      datagrams.push_back(initial_like(65000, rng, 1));             // oversized Initial
      datagrams.push_back(initial_like(1200, rng, 0x1a2a3a4a));     // unknown version
    }
    datagrams.push_back({});
    for (const auto& d : datagrams) {
      net_->send(raw, srv->local_endpoint(), d);
    }
    // Version Negotiation answers the unknown versions, and noise that looks like a short
    // header gets a stateless reset (short, and never larger than what it answers); nothing
    // else comes back.
    co_await sleep_for(200ms);
    std::size_t negotiations = 0;
    for (const auto& [from, answer] : net_->unclaimed(raw)) {
      const std::size_t n = answer.size();
      const auto& buf = answer;
      if ((buf[0] & 0x80) == 0) {
        EXPECT_GE(n, 21u);
        EXPECT_LE(n, 43u) << "a stateless reset longer than needed";
        continue;
      }
      ++negotiations;
      EXPECT_GE(n, 7u);
      EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0) << "not a Version Negotiation packet";
    }
    EXPECT_GE(negotiations, 50u);  // noise may look like an unknown version too

    // No Incoming came out of it: the next one is the real client's.
    auto cli = client();
    auto pair = co_await connect_pair(srv, cli);
    CO_ASSERT_OK(pair);
    EXPECT_EQ(pair->server.remote_endpoint().port(), cli->local_endpoint().port());
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
