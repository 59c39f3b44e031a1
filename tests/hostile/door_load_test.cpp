// The direct door under load and against peers that misbehave: hundreds of attempts at once
// with half of them going silent after the handshake, a viewer that stops reading, and a flood
// of random datagrams. In process, with short idle time-outs and small buffers.
#include <asio/ip/udp.hpp>
#include <random>
#include <thread>

#include "hostile/door_fixture.hpp"
#include "support/udp_proxy.hpp"

namespace pelmor::hostile {
namespace {

// Viewers already streaming must keep at least this pace (the door sends 30 per second).
constexpr double kMinRate = 20.0;

quic::TransportSettings door_settings() {
  quic::TransportSettings settings;
  settings.idle_timeout = 3s;
  settings.keep_alive = 1s;
  return settings;
}

// Opens a session, reads its description and first picture, then closes the connection.
asio::awaitable<base::Result<void>> brief_session(std::shared_ptr<quic::Endpoint> client,
                                                  asio::ip::udp::endpoint door) {
  auto viewer = co_await connect_viewer(client, door, 40s);
  if (!viewer) {
    co_return base::fail(viewer.error());
  }
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await next_frame(*viewer);
    if (!frame) {
      co_return base::fail(frame.error());
    }
  }
  viewer->connection.close(0, "done");
  co_return base::Result<void>{};
}

// Completes the QUIC handshake only, then holds the connection without a word.
asio::awaitable<base::Result<quic::Connection>> bare_handshake(
    std::shared_ptr<quic::Endpoint> client, asio::ip::udp::endpoint door) {
  co_return co_await quic_connect(std::move(client), door, 40s);
}

TEST_F(DoorTest, ThreeHundredAttemptsAtOnceHalfStallingEachGetTheirOwnTask) {
  start_door(door_settings());
  auto streaming = client();
  std::vector<std::shared_ptr<Watch>> watches{watch_viewer(streaming), watch_viewer(streaming)};
  for (auto& w : watches) {
    ASSERT_TRUE(w->wait_for_pictures(5, 20s));
  }

  // The stalling peers reach the door through a proxy that later swallows everything, as a
  // peer that vanished would.
  testing::UdpProxy proxy(door_address());
  const asio::ip::udp::endpoint via_proxy = proxy.endpoint();
  auto stalling = client();
  auto complete = client();

  constexpr int kEach = 150;
  const auto burst_start = Clock::now();
  std::vector<std::future<base::Result<quic::Connection>>> stalled;
  std::vector<std::future<base::Result<void>>> served;
  for (int i = 0; i < kEach; ++i) {
    stalled.push_back(
        asio::co_spawn(client_pool_, bare_handshake(stalling, via_proxy), asio::use_future));
    served.push_back(
        asio::co_spawn(client_pool_, brief_session(complete, door_address()), asio::use_future));
  }
  std::vector<quic::Connection> held;
  for (auto& f : stalled) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto connection = f.get();
    ASSERT_TRUE(connection.has_value()) << connection.error().report();
    held.push_back(std::move(*connection));
  }
  proxy.drop_all();
  const auto stalled_at = Clock::now();
  for (auto& f : served) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto done = f.get();
    EXPECT_TRUE(done.has_value()) << done.error().report();
  }
  // Two streaming viewers and every completed session were taken in.
  EXPECT_TRUE(lines_->wait_for("+ [direct] browser connected", 2 + kEach, 10s));
  // The stalled ones end by the door's idle time-out (3 s), each with its own line.
  EXPECT_TRUE(lines_->wait_for("- [direct] accept failed", kEach, 30s))
      << lines_->count("- [direct] accept failed") << " of " << kEach << " ended";
  const auto all_ended = Clock::now();
  EXPECT_GE(all_ended - stalled_at, 2s) << "stalled attempts ended before the idle time-out";
  EXPECT_EQ(lines_->count("+ [direct] browser connected"), 2u + kEach);

  for (auto& w : watches) {
    EXPECT_GE(picture_rate(*w, burst_start, all_ended), kMinRate);
    std::lock_guard lock(w->mutex);
    EXPECT_FALSE(w->ended) << *w->ended;
    EXPECT_EQ(w->bad_pictures, 0u);
  }
  std::printf("burst of %d + %d attempts: streaming viewers at %.1f and %.1f pictures/s\n", kEach,
              kEach, picture_rate(*watches[0], burst_start, all_ended),
              picture_rate(*watches[1], burst_start, all_ended));
}

}  // namespace
}  // namespace pelmor::hostile
