// The direct door under load and against peers that misbehave: hundreds of attempts at once
// with half of them going silent after the handshake, a viewer that stops reading, and a flood
// of random datagrams. In process, with short idle time-outs and small buffers.
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <random>
#include <thread>

#include "hostile/door_fixture.hpp"
#include "support/test_relay.hpp"
#include "support/udp_proxy.hpp"

namespace pelmor::hostile {
namespace {

// Viewers already streaming must keep at least this pace (the door sends 30 per second). An
// AddressSanitizer build runs the door and this test's own hundreds of clients several times
// slower on the same cores, so there the bound only asks that the viewers keep streaming.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMinRate = 10.0;
#else
constexpr double kMinRate = 20.0;
#endif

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
    stalled.push_back(asio::co_spawn(asio::make_strand(client_pool_),
                                     bare_handshake(stalling, via_proxy), asio::use_future));
    served.push_back(asio::co_spawn(asio::make_strand(client_pool_),
                                    brief_session(complete, door_address()), asio::use_future));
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

// Reads frames until `until`, recording the size of each picture.
asio::awaitable<base::Result<std::vector<std::size_t>>> read_until(WtViewer& viewer,
                                                                   Clock::time_point until) {
  std::vector<std::size_t> sizes;
  while (Clock::now() < until) {
    auto frame = co_await next_frame(viewer);
    if (!frame) {
      co_return base::fail(frame.error());
    }
    if (!testing::jpeg_size(*frame)) {
      co_return base::fail("a picture that is no JPEG");
    }
    sizes.push_back(frame->size());
  }
  co_return sizes;
}

TEST_F(DoorTest, ViewerThatStopsReadingHoldsOnlyItsBuffersAndOthersKeepPace) {
  constexpr std::size_t kSendBuffer = 64 * 1024;
  constexpr std::uint64_t kReceiveWindow = 64 * 1024;
  auto settings = door_settings();
  settings.stream_send_buffer = kSendBuffer;
  start_door(settings);
  auto others = client();
  std::vector<std::shared_ptr<Watch>> watches{watch_viewer(others), watch_viewer(others)};

  auto slow_client = client(kReceiveWindow);
  auto slow = run(connect_viewer(slow_client, door_address(), 20s));
  ASSERT_TRUE(slow.has_value()) << slow.error().report();
  ASSERT_TRUE(run(next_frame(*slow)).has_value());  // the stream description
  auto before = run(read_until(*slow, Clock::now() + 1s));
  ASSERT_TRUE(before.has_value()) << before.error().report();
  ASSERT_FALSE(before->empty());
  const std::size_t smallest = *std::min_element(before->begin(), before->end());

  // The slow viewer reads nothing for a while: its pump fills the send buffer and the
  // window, then waits in its write.
  constexpr auto kStall = 5s;
  const auto stall_start = Clock::now();
  std::this_thread::sleep_for(kStall);
  const auto stall_end = Clock::now();
  for (auto& w : watches) {
    EXPECT_GE(picture_rate(*w, stall_start, stall_end), kMinRate);
  }
  EXPECT_EQ(lines_->count("- [direct]"), 0u) << "the stalled viewer's task must still wait";

  // Reading again: what had piled up is at most the buffers' worth of pictures; a pump that
  // kept encoding into an unbounded queue would deliver the whole stall's 150 pictures.
  constexpr auto kResume = 2s;
  auto after = run(read_until(*slow, Clock::now() + kResume));
  ASSERT_TRUE(after.has_value()) << after.error().report();
  const std::size_t piled_up = (kSendBuffer + kReceiveWindow) / smallest + 2;
  const std::size_t paced = 30 * 2 + 10;
  EXPECT_LE(after->size(), piled_up + paced)
      << "smallest picture " << smallest << " bytes; " << after->size()
      << " pictures in the 2 s after the stall";
  std::printf("stalled viewer: %zu pictures in the 2 s after a 5 s stall (bound %zu)\n",
              after->size(), piled_up + paced);
  for (auto& w : watches) {
    std::lock_guard lock(w->mutex);
    EXPECT_FALSE(w->ended) << *w->ended;
  }
}

TEST_F(DoorTest, FloodOfRandomDatagramsMakesNoConnectionAndLeavesViewersAlone) {
  start_door(door_settings());
  auto streaming = client();
  std::vector<std::shared_ptr<Watch>> watches{watch_viewer(streaming), watch_viewer(streaming)};
  for (auto& w : watches) {
    ASSERT_TRUE(w->wait_for_pictures(5, 20s));
  }

  asio::io_context io;
  std::vector<asio::ip::udp::socket> senders;
  senders.reserve(8);
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back(io, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
  }
  std::minstd_rand random(2026);
  const auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xff); };
  // Kinds: random bytes of any length; long-header Initials of QUIC v1 with random connection
  // IDs and contents, padded to 1200 bytes as real ones are; short-header packets with random
  // connection IDs; long headers of unknown versions.
  const auto make = [&](std::size_t kind) {
    std::vector<std::uint8_t> d;
    switch (kind % 4) {
      case 0:
        d.resize(1 + random() % 1500);
        break;
      case 1:
        d = {0xc3, 0, 0, 0, 1, 8};
        d.resize(1200);
        break;
      case 2:
        d = {0x40};
        d.resize(20 + random() % 1200);
        break;
      default:
        d = {0xc0, byte(), byte(), byte(), byte(), 8};
        d.resize(1200);
        break;
    }
    for (std::size_t i = kind % 4 == 0 ? 0 : 6; i < d.size(); ++i) {
      d[i] = byte();
    }
    if (kind % 4 == 2) {
      d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f));
    }
    return d;
  };

  constexpr std::size_t kDatagrams = 40000;
  const auto flood_start = Clock::now();
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    const auto d = make(i);
    asio::error_code ignored;
    senders[i % senders.size()].send_to(asio::buffer(d), door_address(), 0, ignored);
    if (i % 200 == 199) {
      std::this_thread::sleep_for(10ms);  // a steady flood rather than one socket overrun
    }
  }
  std::this_thread::sleep_for(1s);
  const auto flood_end = Clock::now();

  for (auto& w : watches) {
    EXPECT_GE(picture_rate(*w, flood_start, flood_end), kMinRate);
    std::lock_guard lock(w->mutex);
    EXPECT_FALSE(w->ended) << *w->ended;
    EXPECT_EQ(w->bad_pictures, 0u);
  }
  EXPECT_EQ(lines_->count("+ [direct]"), 2u) << "a datagram of the flood made a connection";
  EXPECT_EQ(lines_->count("- [direct]"), 0u);
  std::printf("%zu random datagrams in %.1f s: viewers at %.1f and %.1f pictures/s\n", kDatagrams,
              std::chrono::duration<double>(flood_end - flood_start).count(),
              picture_rate(*watches[0], flood_start, flood_end),
              picture_rate(*watches[1], flood_start, flood_end));
  // The door still takes new viewers.
  auto late = watch_viewer(client());
  EXPECT_TRUE(late->wait_for_pictures(3, 20s));
}

}  // namespace
}  // namespace pelmor::hostile
