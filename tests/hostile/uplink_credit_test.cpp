// A relay that reads its control stream but never its viewer streams, and grants a small
// connection window: the viewer streams stall, the heartbeat must not. Shortened uplink
// timings (test hook): reconnect 1 s, ping 0.2 s, pong deadline 1 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_relay.hpp"

namespace pelmor::hostile {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestRelay;
using Stream = ChildProcess::Stream;
using Connections = std::vector<TestRelay::Connection>;

TEST(UplinkCredit, HeartbeatOutlivesViewerStreamsThatTakeTheConnectionWindow) {
  TestRelay::Script script;
  script.viewers = 4;
  script.read_viewers = false;
  TestRelay::Options options;
  options.scripts = {script};
  options.settings.connection_receive_window = 256 * 1024;
  TestRelay relay(options);
  // Large pictures: the four pumps fill the window within a few pictures.
  ChildProcess sender(
      PELMOR_EXE,
      {PELMOR_EXE, "--no-direct", "--relay-host", "127.0.0.1", "--relay-uplink-port",
       std::to_string(relay.port()), "--relay-insecure", "--width", "1280", "--height", "720"},
      ChildProcess::Options{.env = {"PELMOR_TEST_UPLINK_TIMINGS_MS=1000,200,1000"}});
  ASSERT_TRUE(sender.wait_for_count(Stream::out, "+ [relay ] viewer via relay", 4, 20s));

  // Eight pong deadlines: a starved ping would end the session after the first.
  std::this_thread::sleep_for(8s);
  const auto records = relay.connections();
  ASSERT_FALSE(records.empty());
  for (const auto& line : sender.lines(Stream::err)) {
    EXPECT_EQ(line.find("uplink ended"), std::string::npos) << line;
  }
  EXPECT_EQ(records.size(), 1u) << "the session must not end";
  EXPECT_FALSE(records[0].control_ended.has_value()) << *records[0].control_ended;
  // A ping every 0.2 s after each reply: dozens in 8 s.
  EXPECT_GE(records[0].replies.size(), 16u);
  std::printf("%zu pongs in 8 s while 4 viewer streams were stuck\n", records[0].replies.size());
  EXPECT_FALSE(sender.wait_exit(0ms).has_value()) << "the sender must keep running";
}

}  // namespace
}  // namespace pelmor::hostile
