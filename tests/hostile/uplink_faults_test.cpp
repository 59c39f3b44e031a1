// Network faults between the built sender and a relay, made by a UDP proxy in between: a
// blackhole, a lossy and slow path, and a relay that goes away and comes back. Shortened
// uplink timings (test hook): reconnect 1 s, ping 0.5 s, pong deadline 1 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_relay.hpp"
#include "support/udp_proxy.hpp"

namespace pelmor::hostile {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestRelay;
using testing::UdpProxy;
using Stream = ChildProcess::Stream;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<TestRelay::Connection>;

constexpr auto kReconnect = 1000ms;
constexpr auto kPing = 500ms;
constexpr auto kPong = 1000ms;
const std::string kTimings = "PELMOR_TEST_UPLINK_TIMINGS_MS=1000,500,1000";

std::unique_ptr<ChildProcess> start_sender(std::uint16_t relay_port) {
  return std::make_unique<ChildProcess>(
      PELMOR_EXE,
      std::vector<std::string>{PELMOR_EXE, "--no-direct", "--relay-host", "127.0.0.1",
                               "--relay-uplink-port", std::to_string(relay_port),
                               "--relay-insecure", "--width", "96", "--height", "64"},
      ChildProcess::Options{.env = {kTimings}});
}

// Pictures the relay received on viewer streams of `connection` from `from` on.
std::size_t pictures_since(const TestRelay& relay, std::size_t connection, Clock::time_point from) {
  const auto all = relay.connections();
  if (connection >= all.size()) {
    return 0;
  }
  std::size_t n = 0;
  for (const auto& viewer : all[connection].viewers) {
    for (const auto at : viewer.picture_times) {
      n += at >= from ? 1 : 0;
    }
  }
  return n;
}

bool replied_at_least(const TestRelay& relay, std::size_t connection, std::size_t replies,
                      std::chrono::milliseconds limit) {
  return relay.wait_until(
      [&](const Connections& all) {
        return all.size() > connection && all[connection].replies.size() >= replies;
      },
      limit);
}

TEST(UplinkFaults, BlackholeIsFoundByThePongDeadlineAndOldRelayViewersEndWhenTheConnectionDies) {
  TestRelay relay({.scripts = {{.viewers = 2}, {.viewers = 1}}});
  UdpProxy proxy({asio::ip::address_v4::loopback(), relay.port()});
  auto sender = start_sender(proxy.port());
  ASSERT_TRUE(sender->wait_for_text(Stream::out, "uplink connected", 20s));
  ASSERT_TRUE(sender->wait_for_count(Stream::out, "+ [relay ] viewer via relay", 2, 20s));
  ASSERT_TRUE(replied_at_least(relay, 0, 2, 20s));

  proxy.drop_all();
  const auto dropped = Clock::now();
  ASSERT_TRUE(sender->wait_for_text(Stream::err, "no pong within", 20s));
  const auto found_at = Clock::now();
  // The last reply that got through was written before the drop. The next ping follows its
  // arrival after the ping delay, and its reply is awaited for the pong deadline.
  Clock::time_point last_reply{};
  const auto records = relay.connections();
  for (const auto at : records[0].replies) {
    if (at < dropped) {
      last_reply = std::max(last_reply, at);
    }
  }
  const auto found = found_at - last_reply;

  EXPECT_LE(found, kPing + kPong + 1500ms);
  // Not before a whole pong deadline (a reply written just before the drop may still have been
  // lost on its way, so the ping it answered may be the last one that counts).
  EXPECT_GE(found, kPong - 100ms);

  // The relay viewers hold the old connection; it dies by its idle time-out (30 s) while the
  // path stays dark, and both pumps end with it.
  EXPECT_TRUE(sender->wait_for_count(Stream::out, "- [relay ] relay viewer", 2, 45s));

  proxy.heal();
  const auto healed = Clock::now();
  // An attempt may be waiting in its handshake; it gets through at its next retransmission, or
  // fails and the next one does.
  EXPECT_TRUE(sender->wait_for_count(Stream::out, "uplink connected", 2, 45s));
  EXPECT_TRUE(relay.wait_until(
      [](const Connections& all) { return all.size() >= 2 && !all.back().viewers.empty(); }, 20s));
  EXPECT_TRUE(sender->wait_for_count(Stream::out, "+ [relay ] viewer via relay", 3, 20s));
  std::printf(
      "blackhole found %lld ms after the last reply; new session %lld ms after healing\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(found).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - healed).count()));
  EXPECT_FALSE(sender->wait_exit(0ms).has_value()) << "the sender must keep running";
}

TEST(UplinkFaults, LossyAndSlowPathKeepsTheSessionAndItsViewer) {
  TestRelay relay({.scripts = {{.viewers = 1}}});
  UdpProxy proxy({asio::ip::address_v4::loopback(), relay.port()});
  auto sender = start_sender(proxy.port());
  ASSERT_TRUE(sender->wait_for_text(Stream::out, "+ [relay ] viewer via relay", 20s));
  ASSERT_TRUE(replied_at_least(relay, 0, 1, 20s));

  const auto clean = proxy.counts();
  proxy.set_faults({.drop_share = 0.15, .delay = 40ms});
  const auto start = Clock::now();
  std::this_thread::sleep_for(6s);
  const auto pictures = pictures_since(relay, 0, start);
  proxy.heal();

  EXPECT_EQ(relay.connections().size(), 1u) << "the session must survive a lossy path";
  for (const auto& line : sender->lines(Stream::err)) {
    EXPECT_EQ(line.find("uplink ended"), std::string::npos) << line;
  }
  // 30 a second are sent; loss and delay slow the stream but do not stop it.
  EXPECT_GE(pictures, 6u * 5) << "pictures in 6 s over the lossy path";
  auto counts = proxy.counts();
  counts.forwarded -= clean.forwarded;
  counts.dropped -= clean.dropped;
  EXPECT_GT(counts.dropped, 0u);
  std::printf("lossy path: %zu pictures in 6 s; %llu datagrams passed, %llu dropped\n", pictures,
              static_cast<unsigned long long>(counts.forwarded),
              static_cast<unsigned long long>(counts.dropped));
}

TEST(UplinkFaults, RelayRestartEndsOldViewersAndANewSessionFollowsQuickly) {
  // The relay's address is the proxy's; the restarted relay listens behind it on a new port.
  auto relay = std::make_unique<TestRelay>(TestRelay::Options{.scripts = {{.viewers = 2}}});
  UdpProxy proxy({asio::ip::address_v4::loopback(), relay->port()});
  auto sender = start_sender(proxy.port());
  ASSERT_TRUE(sender->wait_for_count(Stream::out, "+ [relay ] viewer via relay", 2, 20s));
  ASSERT_TRUE(relay->wait_until(
      [](const Connections& all) {
        return !all.empty() && all[0].viewers.size() == 2 && all[0].viewers[1].pictures > 3;
      },
      20s));

  relay->stop();
  ASSERT_TRUE(sender->wait_for_text(Stream::err, "uplink ended", 10s));
  // The relay closed the connection: both relay viewers end at their next write.
  EXPECT_TRUE(sender->wait_for_count(Stream::out, "- [relay ] relay viewer disconnected", 2, 10s));

  std::this_thread::sleep_for(1500ms);
  relay = std::make_unique<TestRelay>(TestRelay::Options{.scripts = {{.viewers = 1}}});
  proxy.set_target({asio::ip::address_v4::loopback(), relay->port()});
  const auto back = Clock::now();
  ASSERT_TRUE(sender->wait_for_count(Stream::out, "uplink connected", 2, 30s));
  const auto reconnected = Clock::now() - back;
  // One reconnect delay, plus one retransmission of an Initial that went out while the relay
  // was away (the first probe time-out is about a second).
  EXPECT_LE(reconnected, kReconnect + 1500ms);
  EXPECT_TRUE(sender->wait_for_count(Stream::out, "+ [relay ] viewer via relay", 3, 20s));
  EXPECT_TRUE(relay->wait_until(
      [](const Connections& all) { return !all.empty() && !all[0].viewers.empty(); }, 20s));
  std::printf("new session %lld ms after the relay was back\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(reconnected).count()));
}

}  // namespace
}  // namespace pelmor::hostile
