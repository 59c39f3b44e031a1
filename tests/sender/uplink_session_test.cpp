// The relay uplink in-process, against the test relay on loopback, with shortened timings.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/json_codec.hpp"
#include "sender/uplink.hpp"
#include "support/child_process.hpp"
#include "support/test_relay.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"

namespace pelmor::sender {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::TestRelay;
using Connections = std::vector<TestRelay::Connection>;

// Quick timings for everything but the reconnect delay tests; the pong deadline stays well
// above what a loaded machine needs for a loopback round trip.
constexpr UplinkTimings kQuick{
    .reconnect_delay = 200ms, .ping_delay = 200ms, .pong_deadline = 3000ms};

std::size_t pings_of(const TestRelay::Connection& connection) {
  return static_cast<std::size_t>(std::count_if(
      connection.control.begin(), connection.control.end(),
      [](const auto& m) { return std::holds_alternative<protocol::Ping>(m.message); }));
}

class UplinkSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(transport::install_crypto_provider()); }

  // Winds everything down so that nothing is left running (or leaked) when the pool goes:
  // the loop is cancelled, the relay closes its connections (which ends the relay viewers),
  // and the pool is given time to finish the connections' closing.
  void TearDown() override {
    if (loop_) {
      asio::post(loop_strand_, [this] { stop_loop_.emit(asio::cancellation_type::terminal); });
    }
    relay_.reset();
    if (loop_) {
      EXPECT_EQ(loop_->wait_for(30s), std::future_status::ready) << "loop did not stop";
    }
    config_.reset();
    auto joined = std::async(std::launch::async, [this] { pool_.join(); });
    if (joined.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "work left on the pool";
      pool_.stop();
    }
    joined.wait();
  }

  TestRelay& relay(TestRelay::Options options = {}) {
    relay_.emplace(std::move(options));
    return *relay_;
  }

  std::shared_ptr<quic::Endpoint> client(bool insecure = true) {
    auto endpoint = transport::uplink_client_endpoint(pool_.get_executor(), insecure);
    EXPECT_TRUE(endpoint) << endpoint.error().report();
    return endpoint ? *endpoint : nullptr;
  }

  UplinkConfig config(std::string host = "127.0.0.1", bool insecure = true) {
    return UplinkConfig{
        .relay_host = std::move(host),
        .relay_port = relay_ ? relay_->port() : testing::free_udp_port(),
        .insecure = insecure,
        .name = "cam-1",
        .meta = meta_,
        .picture = {.width = 96, .height = 64, .fps = 30, .quality = 80},
        .viewer_executor = pool_.get_executor(),
    };
  }

  // Runs one session on a strand of the pool, as the loop does.
  std::future<std::optional<base::Error>> start_session(std::shared_ptr<quic::Endpoint> endpoint,
                                                        UplinkConfig config,
                                                        UplinkTimings timings) {
    config_ = std::move(config);
    timings_ = timings;
    auto run = [](std::shared_ptr<quic::Endpoint> ep, const UplinkConfig& cfg,
                  const UplinkTimings& t) -> asio::awaitable<std::optional<base::Error>> {
      co_return co_await uplink_session(std::move(ep), cfg, t);
    };
    return asio::co_spawn(asio::make_strand(pool_.get_executor()),
                          run(std::move(endpoint), *config_, timings_), asio::use_future);
  }

  // Runs the loop until the test ends (TearDown cancels it).
  std::shared_future<void> start_loop(UplinkConfig config, UplinkTimings timings,
                                      UplinkEndpointFactory factory = {}) {
    if (!factory) {
      factory = [](const asio::any_io_executor& executor, bool insecure) {
        return transport::uplink_client_endpoint(executor, insecure);
      };
    }
    loop_ =
        asio::co_spawn(loop_strand_, uplink_loop(std::move(config), timings, std::move(factory)),
                       asio::bind_cancellation_slot(stop_loop_.slot(), asio::use_future))
            .share();
    return *loop_;
  }

  static std::optional<base::Error> finished(std::future<std::optional<base::Error>>& session,
                                             std::chrono::milliseconds timeout) {
    if (session.wait_for(timeout) != std::future_status::ready) {
      return std::nullopt;
    }
    return session.get();
  }

  std::shared_ptr<const protocol::StreamMeta> meta_ =
      std::make_shared<const protocol::StreamMeta>(protocol::StreamMeta{
          .name = "cam-1",
          .started_at = "2026-12-20T10:00:00Z",
          .kind = "video only",
          .width = 96,
          .height = 64,
          .fps = 30,
      });
  asio::thread_pool pool_{2};
  std::optional<TestRelay> relay_;
  std::optional<UplinkConfig> config_;
  UplinkTimings timings_;
  asio::strand<asio::any_io_executor> loop_strand_{asio::make_strand(pool_.get_executor())};
  asio::cancellation_signal stop_loop_;
  std::optional<std::shared_future<void>> loop_;
};

// How a session ends, by its outermost message (what the "uplink ended" line shows).
struct Ending {
  const char* name;
  std::optional<TestRelay::Script> relay;  // none: no relay at all
  std::vector<std::string> alpn{"pelmor-uplink/1"};
  std::string host = "127.0.0.1";
  bool insecure = true;
  // Any of these, with "{port}" standing for the relay port.
  std::vector<std::string> messages;
  std::optional<std::string> cause;
  std::size_t pings = 0;
};

std::string with_port(std::string text, std::uint16_t port) {
  const auto at = text.find("{port}");
  if (at != std::string::npos) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

TEST_F(UplinkSession, EndsWithTheErrorThatStoppedIt) {
  constexpr UplinkTimings timings{
      .reconnect_delay = 200ms, .ping_delay = 200ms, .pong_deadline = 700ms};
  const Ending cases[] = {
      {.name = "unresolvable_host",
       .host = "relay.invalid",
       .messages = {"resolving relay.invalid:{port}"}},
      {.name = "ipv6_first_address",
       .host = "::1",
       .messages = {"connecting uplink to [::1]:{port}"}},
      {.name = "self_signed_relay_verified",
       .relay = TestRelay::Script{},
       .insecure = false,
       .messages = {"uplink handshake"}},
      {.name = "relay_with_another_alpn",
       .relay = TestRelay::Script{},
       .alpn = {"h3"},
       .messages = {"uplink handshake"}},
      {.name = "relay_closes_connection",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::close},
       .messages = {"uplink closed", "uplink ping", "uplink pong"},
       .pings = 1},
      {.name = "relay_finishes_control_stream",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::finish},
       .messages = {"uplink pong"},
       .cause = "stream closed before message",
       .pings = 1},
      {.name = "reply_not_json",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::not_json},
       .messages = {"uplink pong"},
       .pings = 1},
      {.name = "relay_silent_after_two_pongs",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::silent, .pongs_first = 2},
       .messages = {"uplink heartbeat: no pong within 700ms"},
       .pings = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.reset();
    if (c.relay) {
      relay({.scripts = {*c.relay}, .alpn = c.alpn});
    }
    auto endpoint = client(c.insecure);
    ASSERT_TRUE(endpoint);
    auto cfg = config(c.host, c.insecure);
    const auto port = cfg.relay_port;
    auto session = start_session(endpoint, std::move(cfg), timings);
    const auto ended = finished(session, 20s);
    ASSERT_TRUE(ended) << "session did not end";
    std::vector<std::string> expected;
    expected.reserve(c.messages.size());
    for (const auto& m : c.messages) {
      expected.push_back(with_port(m, port));
    }
    EXPECT_THAT(expected, ::testing::Contains(ended->message()));
    if (c.cause) {
      ASSERT_TRUE(ended->cause());
      EXPECT_EQ(ended->cause()->message(), *c.cause);
    }
    if (relay_) {
      const auto seen = relay_->connections();
      if (c.pings > 0) {
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(pings_of(seen[0]), c.pings);
      }
    }
  }
}

TEST_F(UplinkSession, HelloFirstThenOnePingOneDelayAfterEachReply) {
  // The relay takes a while to answer: if pings were spaced from the previous ping rather than
  // from the reply, they would come closer together than delay + reply time.
  constexpr auto reply_delay = 250ms;
  auto& r = relay({.scripts = {{.reply_delay = reply_delay}}});
  constexpr UplinkTimings timings{
      .reconnect_delay = 200ms, .ping_delay = 300ms, .pong_deadline = 5000ms};
  auto session = start_session(client(), config(), timings);

  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) { return !all.empty() && all[0].replies.size() >= 4; }, 30s));
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "session ended";
  const auto seen = r.connections()[0];
  ASSERT_GE(seen.control.size(), 5U);
  EXPECT_EQ(seen.control[0].message, protocol::UplinkMsg(protocol::Hello{"cam-1"}));
  for (std::size_t i = 1; i < seen.control.size(); ++i) {
    EXPECT_EQ(seen.control[i].message, protocol::UplinkMsg(protocol::Ping{})) << i;
  }
  // The first ping one delay after the session began, which is right after the handshake (the
  // hello may reach the relay a little later than it was written, so it is no reference).
  EXPECT_GE(seen.control[1].at - seen.accepted, timings.ping_delay - 50ms);
  // Every later ping at least one delay after the reply to the previous one.
  for (std::size_t i = 2; i < seen.control.size() && i - 2 < seen.replies.size(); ++i) {
    EXPECT_GE(seen.control[i].at - seen.replies[i - 2], timings.ping_delay) << i;
    EXPECT_GE(seen.control[i].at - seen.control[i - 1].at, timings.ping_delay + reply_delay) << i;
  }
  EXPECT_FALSE(seen.control_ended);
}

TEST_F(UplinkSession, UnaskedPongIsTakenAsTheReplyToTheNextPing) {
  // The pong sent after the hello answers the first ping; the second ping then gets nothing.
  auto& r = relay({.scripts = {{.reply = TestRelay::Reply::silent, .pong_after_hello = true}}});
  constexpr UplinkTimings timings{
      .reconnect_delay = 200ms, .ping_delay = 200ms, .pong_deadline = 1500ms};
  auto session = start_session(client(), config(), timings);
  const auto ended = finished(session, 20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "uplink heartbeat: no pong within 1500ms");
  const auto seen = r.connections();
  ASSERT_EQ(seen.size(), 1U);
  ASSERT_EQ(pings_of(seen[0]), 2U);
  // The second ping followed the first without waiting for the deadline.
  EXPECT_LT(seen[0].control[2].at - seen[0].control[1].at, timings.pong_deadline);
}

// Mean absolute difference of two decoded pictures of the same size.
double distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  }
  return sum / static_cast<double>(std::max<std::size_t>(a.size(), 1));
}

TEST_F(UplinkSession, EachRelayStreamGetsItsOwnPump) {
  auto& r = relay({.scripts = {{.viewers = 2, .viewer_spacing = 1200ms}}});
  auto session = start_session(client(), config(), kQuick);

  auto both_streaming = [](const Connections& all) {
    return !all.empty() && all[0].viewers.size() == 2 && all[0].viewers[0].pictures >= 40 &&
           all[0].viewers[1].pictures >= 10;
  };
  ASSERT_TRUE(r.wait_until(both_streaming, 40s));
  auto seen = r.connections()[0];
  const auto expected_meta = protocol::encode_json(*meta_);
  ASSERT_TRUE(expected_meta);
  for (const auto& viewer : seen.viewers) {
    EXPECT_EQ(viewer.meta_json, std::string(expected_meta->begin(), expected_meta->end()));
    EXPECT_EQ(viewer.bad_pictures, 0U);
  }

  // Each pump starts its own timecode and counter: the second stream's first picture looks
  // like the first stream's first picture, not like what the first stream showed meanwhile.
  const auto& a = seen.viewers[0];
  const auto& b = seen.viewers[1];
  const auto a_first = testing::decode_jpeg_rgb(a.first_pictures.front());
  const auto b_first = testing::decode_jpeg_rgb(b.first_pictures.front());
  std::size_t concurrent = 0;
  while (concurrent + 1 < a.picture_times.size() &&
         a.picture_times[concurrent] < b.picture_times.front()) {
    ++concurrent;
  }
  ASSERT_LT(concurrent, a.first_pictures.size());
  const auto a_then = testing::decode_jpeg_rgb(a.first_pictures[concurrent]);
  ASSERT_TRUE(a_first && b_first && a_then);
  EXPECT_LT(distance(*b_first, *a_first), distance(*b_first, *a_then));

  // Stopping one stream ends its pump only; the other and the session go on.
  r.stop_viewer(0, 0);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) { return all[0].viewers[0].ended.has_value(); }, 20s));
  const auto after_stop = r.connections()[0];
  EXPECT_EQ(after_stop.viewers[0].ended, "stopped");
  ASSERT_TRUE(r.wait_until(
      [&](const Connections& all) {
        return all[0].viewers[1].pictures >= after_stop.viewers[1].pictures + 15 &&
               pings_of(all[0]) >= pings_of(after_stop) + 2;
      },
      30s));
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "session ended";
  EXPECT_FALSE(r.connections()[0].viewers[1].ended);
}

TEST_F(UplinkSession, RelayViewerOutlivesItsSessionWhileTheNextOneConnects) {
  // The first connection carries a viewer and stops answering; the second answers.
  auto& r = relay({.scripts = {{.reply = TestRelay::Reply::silent, .viewers = 1},
                               {.reply = TestRelay::Reply::pong}}});
  constexpr UplinkTimings timings{
      .reconnect_delay = 300ms, .ping_delay = 200ms, .pong_deadline = 500ms};
  auto loop = start_loop(config(), timings);

  ASSERT_TRUE(r.wait_until([](const Connections& all) { return all.size() >= 2; }, 30s));
  const auto at_second = r.connections();
  ASSERT_EQ(at_second[0].viewers.size(), 1U);
  // The old connection's control stream is gone with its session, the viewer is not.
  ASSERT_TRUE(r.wait_until(
      [&](const Connections& all) {
        return all[0].viewers[0].pictures >= at_second[0].viewers[0].pictures + 20 &&
               pings_of(all[1]) >= 2;
      },
      30s));
  const auto later = r.connections();
  EXPECT_TRUE(later[0].control_ended);
  EXPECT_FALSE(later[0].viewers[0].ended);
  EXPECT_EQ(later[0].viewers[0].bad_pictures, 0U);
  EXPECT_EQ(later.size(), 2U) << "the answered session should have gone on";
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
}

TEST_F(UplinkSession, LoopMakesAFreshAttemptOneDelayAfterEachEnding) {
  auto& r = relay({.scripts = {{.reply = TestRelay::Reply::close}}});
  constexpr UplinkTimings timings{
      .reconnect_delay = 400ms, .ping_delay = 100ms, .pong_deadline = 3000ms};
  auto loop = start_loop(config(), timings);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) {
        return all.size() >= 4 && std::all_of(all.begin(), all.begin() + 4,
                                              [](const auto& c) { return !c.control.empty(); });
      },
      30s));
  const auto seen = r.connections();
  for (std::size_t i = 1; i < 4; ++i) {
    // Each session lasts one ping delay, then the loop pauses before the next attempt. The
    // relay stamps an accept when the handshake reaches it, a few milliseconds after the sender
    // counts its session as started, so allow that much.
    EXPECT_GE(seen[i].accepted - seen[i - 1].accepted,
              timings.reconnect_delay + timings.ping_delay - 25ms)
        << i;
    EXPECT_EQ(seen[i].control.front().message, protocol::UplinkMsg(protocol::Hello{"cam-1"}));
  }
}

TEST_F(UplinkSession, LoopComesBackAfterTheRelayRestartsOnTheSamePort) {
  auto& r = relay();
  const auto port = r.port();
  auto loop = start_loop(config(), kQuick);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) { return all.size() == 1 && pings_of(all[0]) >= 1; }, 30s));
  r.restart();
  EXPECT_EQ(r.port(), port);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) { return all.size() == 2 && pings_of(all[1]) >= 1; }, 30s));
  EXPECT_EQ(r.connections()[1].control.front().message,
            protocol::UplinkMsg(protocol::Hello{"cam-1"}));
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
}

TEST_F(UplinkSession, RelayThatServedViewersRestartsOnTheSamePort) {
  // Connections that carried viewer streams still drain when the relay stops; the restart
  // must still get the port back.
  auto& r = relay({.scripts = {{.viewers = 2}}});
  const auto port = r.port();
  auto loop = start_loop(config(), kQuick);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) {
        return all.size() == 1 && all[0].viewers.size() == 2 && all[0].viewers[1].pictures >= 3;
      },
      30s));
  r.restart();
  EXPECT_EQ(r.port(), port);
  ASSERT_TRUE(r.wait_until(
      [](const Connections& all) { return all.size() == 2 && pings_of(all[1]) >= 1; }, 30s));
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
}

// Captures what this process writes to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::vector<std::string> lines() {
    restore();
    std::rewind(file_);
    std::vector<std::string> all;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
      }
      all.push_back(line);
    }
    return all;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST_F(UplinkSession, LoopEndsAfterOneLineWhenNoClientEndpointCanBeMade) {
  // A socket that already holds the port stands in for a system that gives no UDP socket.
  asio::io_context io;
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto busy = holder.local_endpoint();
  std::size_t attempts = 0;
  UplinkEndpointFactory factory = [&](const asio::any_io_executor& executor, bool insecure) {
    ++attempts;
    return transport::client_endpoint(executor, busy, {"pelmor-uplink/1"}, {.insecure = insecure});
  };
  std::vector<std::string> lines;
  {
    CapturedStderr captured;
    auto loop = start_loop(config(), kQuick, factory);
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    loop.get();
    std::this_thread::sleep_for(3 * kQuick.reconnect_delay);
    lines = captured.lines();
  }
  EXPECT_EQ(attempts, 1U);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("[relay] client endpoint failed: binding client endpoint"));
}

}  // namespace
}  // namespace pelmor::sender
