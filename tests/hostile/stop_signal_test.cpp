// Ctrl-C and SIGTERM against the built sender: every viewer, on the door and on the relay
// uplink, hears of the stop at once (CONNECTION_CLOSE with code 0 and "sender stopped"), and
// the process ends as the signal's default action would end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <string>

#include "hostile/wt_viewer.hpp"
#include "support/child_process.hpp"
#include "support/run_with_deadline.hpp"
#include "support/test_relay.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::hostile {
namespace {

using pelmor::testing::run_with_deadline;

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::TestRelay;

// Well inside the 30 s idle time-out that would end the connection without the close.
constexpr auto kCloseBound = 5s;

struct SignalCase {
  const char* name;
  int signal;
  int status;
};
constexpr SignalCase kSignals[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};

// The event lines a stop must not add: the viewers and the uplink end with the process.
void expect_no_ending_lines(ChildProcess& sender) {
  for (const auto stream : {ChildProcess::Stream::out, ChildProcess::Stream::err}) {
    for (const auto& line : sender.lines(stream)) {
      EXPECT_FALSE(line.starts_with("- ")) << line;
      EXPECT_FALSE(line.starts_with("[relay] uplink ended")) << line;
    }
  }
}

// A viewer that has its first picture, then waits for its connection to end.
asio::awaitable<base::Result<std::string>> watch_until_closed(WtViewer viewer) {
  auto ended = co_await within(
      [](quic::Connection connection) -> asio::awaitable<base::Result<std::string>> {
        co_return (co_await connection.closed()).message();
      }(viewer.connection),
      kCloseBound + 25s, "waiting for the close");
  co_return ended;
}

TEST(StopSignal, DoorViewersSeeTheCloseAndTheStatusIsTheSignals) {
  ASSERT_TRUE(transport::install_crypto_provider().has_value());
  for (const auto& c : kSignals) {
    SCOPED_TRACE(c.name);
    const auto port = testing::free_udp_port();
    ChildProcess sender(PELMOR_EXE, {PELMOR_EXE, "--wt-port", std::to_string(port), "--width", "96",
                                     "--height", "64"});
    ASSERT_TRUE(sender.wait_for_text(ChildProcess::Stream::out, "Serving", 30s));

    asio::thread_pool pool(2);
    auto client = viewer_client_endpoint(pool.get_executor());
    ASSERT_TRUE(client.has_value()) << client.error().report();
    const asio::ip::udp::endpoint door{asio::ip::address_v4::loopback(), port};
    auto viewer = run_with_deadline(pool, connect_viewer(*client, door, 30s), 60s);
    ASSERT_TRUE(viewer.has_value()) << viewer.error().report();
    for (int i = 0; i < 2; ++i) {
      auto frame = run_with_deadline(pool, within(next_frame(*viewer), 30s, "a frame"), 60s);
      ASSERT_TRUE(frame.has_value()) << frame.error().report();
    }

    auto closed = asio::co_spawn(pool, watch_until_closed(std::move(*viewer)), asio::use_future);
    const auto signalled = std::chrono::steady_clock::now();
    sender.kill(c.signal);
    const auto why = closed.get();
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(why.has_value()) << why.error().report();
    EXPECT_THAT(*why, HasSubstr("code 0: sender stopped"));
    EXPECT_LT(took, kCloseBound);
    EXPECT_EQ(sender.wait_exit(30s), c.status);
    expect_no_ending_lines(sender);

    (*client)->close();
    client->reset();
    pool.join();
  }
}

TEST(StopSignal, TheRelayHearsTheCloseOnItsUplink) {
  for (const auto& c : kSignals) {
    SCOPED_TRACE(c.name);
    TestRelay relay(TestRelay::Options{.scripts = {TestRelay::Script{.viewers = 1}}});
    ChildProcess sender(PELMOR_EXE, {PELMOR_EXE, "--no-direct", "--relay-host", "127.0.0.1",
                                     "--relay-uplink-port", std::to_string(relay.port()),
                                     "--relay-insecure", "--width", "96", "--height", "64"});
    ASSERT_TRUE(relay.wait_until(
        [](const auto& all) {
          return !all.empty() && !all[0].viewers.empty() && all[0].viewers[0].pictures >= 2;
        },
        30s));

    const auto signalled = std::chrono::steady_clock::now();
    sender.kill(c.signal);
    ASSERT_TRUE(relay.wait_until([](const auto& all) { return all[0].control_ended.has_value(); },
                                 kCloseBound + 25s));
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_THAT(*relay.connections()[0].control_ended, HasSubstr("code 0: sender stopped"));
    EXPECT_LT(took, kCloseBound);
    EXPECT_EQ(sender.wait_exit(30s), c.status);
    expect_no_ending_lines(sender);
  }
}

}  // namespace
}  // namespace pelmor::hostile
