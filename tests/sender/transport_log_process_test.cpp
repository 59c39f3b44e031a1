// What SPDLOG_LEVEL=debug adds to the built executable's output: the transport's own story
// of each connection, session and uplink attempt, beside unchanged event lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <string>

#include "support/child_process.hpp"
#include "support/held_viewer.hpp"
#include "transport/crypto_provider.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Stream = ChildProcess::Stream;

// Runs one viewer through the door of a sender started with `env`; returns the sender's
// standard output once the viewer has been seen leaving.
std::vector<std::string> output_around_one_viewer(std::vector<std::string> env) {
  const bool env_has_debug = !env.empty();
  EXPECT_TRUE(transport::install_crypto_provider());
  const auto port = free_udp_port();
  ChildProcess sender(
      PELMOR_EXE,
      {PELMOR_EXE, "--wt-port", std::to_string(port), "--width", "96", "--height", "64"},
      {.env = std::move(env)});
  const auto hash_line = sender.wait_for_text(Stream::out, "[direct] certhash:", 20s);
  EXPECT_TRUE(hash_line);
  if (!hash_line) {
    return {};
  }
  asio::thread_pool pool(2);
  {
    auto client =
        WtTestClient::create(pool.get_executor(), {}, hash_line->substr(hash_line->find(": ") + 2));
    EXPECT_TRUE(client);
    if (client) {
      auto held = hold_viewer(pool, *client, port, 3);
      EXPECT_TRUE(held) << held.error().report();
    }
  }
  EXPECT_TRUE(sender.wait_for_text(Stream::out, "- [direct] browser", 40s));
  pool.join();
  if (!env_has_debug) {
    return sender.lines(Stream::out);
  }
  // The session's end comes with the connection's, just after the event line.
  EXPECT_TRUE(sender.wait_for_text(Stream::out, "webtransport: session 0 ended", 20s));
  return sender.lines(Stream::out);
}

TEST(TransportLog, DebugLevelTellsEachConnectionAndSession) {
  const auto out = output_around_one_viewer({"SPDLOG_LEVEL=debug"});
  for (const char* text : {
           "quic: incoming connection with 127.0.0.1:",
           "quic: handshake with 127.0.0.1:",
           "complete (ALPN h3)",
           "webtransport: session 0 started with 127.0.0.1:",
           "webtransport: session 0 ended",
           "quic: connection with 127.0.0.1:",
       }) {
    EXPECT_THAT(out, Contains(HasSubstr(text))) << text;
  }
  // The event lines are the same whole lines as without the log.
  EXPECT_THAT(out, Contains("+ [direct] browser connected"));
}

TEST(TransportLog, DefaultLevelAddsNothing) {
  const auto out = output_around_one_viewer({});
  EXPECT_THAT(out, Not(Contains(HasSubstr("quic:"))));
  EXPECT_THAT(out, Not(Contains(HasSubstr("webtransport:"))));
  EXPECT_THAT(out, Contains("+ [direct] browser connected"));
}

TEST(TransportLog, UplinkAttemptsNameTheResolvedAddress) {
  // Nothing answers on the relay port: attempts fail after the handshake time-out or sooner.
  const auto port = std::to_string(free_udp_port());
  ChildProcess sender(PELMOR_EXE,
                      {PELMOR_EXE, "--no-direct", "--relay-host", "localhost",
                       "--relay-uplink-port", port, "--relay-insecure"},
                      {.env = {"SPDLOG_LEVEL=debug"}});
  const auto attempt = sender.wait_for_text(Stream::out, "uplink: attempt to", 20s);
  ASSERT_TRUE(attempt);
  EXPECT_THAT(*attempt, ::testing::MatchesRegex(".*uplink: attempt to localhost:" + port +
                                                " at (127\\.0\\.0\\.1|\\[::1\\]):" + port));
  EXPECT_TRUE(sender.wait_for_text(Stream::out, "quic: outgoing connection with", 5s));
}

}  // namespace
}  // namespace pelmor::testing
