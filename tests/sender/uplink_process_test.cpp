// The relay uplink as an operator sees it: the built executable against the test relay (or a
// foreign QUIC server), and the exact lines it prints.
#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_relay.hpp"
#include "transport/identity.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Stream = ChildProcess::Stream;
using Connections = std::vector<TestRelay::Connection>;

// Real reconnect delay and pong deadline, so the lines show "3s" and "10s"; a short ping delay
// so that heartbeat endings come quickly.
const std::string kQuickPings = "PELMOR_TEST_UPLINK_TIMINGS_MS=3000,200,10000";

// Builds the command line shared by most tests here: relay path only, a small 96x64 picture and
// the name "cam-1", which the relay later sees in the hello. An empty env leaves the timings at
// the executable's own values.
std::unique_ptr<ChildProcess> start_sender(const std::string& host, std::uint16_t port,
                                           bool insecure, std::vector<std::string> env) {
  // The vector is the whole argv, so the executable's path comes first as argument zero and is
  // also passed separately as the program to run.
  std::vector<std::string> args{PELMOR_EXE,
                                "--no-direct",
                                "--name",
                                "cam-1",
                                "--relay-host",
                                host,
                                "--relay-uplink-port",
                                std::to_string(port),
                                "--width",
                                "96",
                                "--height",
                                "64"};
  // Without this flag the sender verifies the relay's certificate, which the self-signed case
  // relies on to make the handshake fail.
  if (insecure) {
    args.emplace_back("--relay-insecure");
  }
  return std::make_unique<ChildProcess>(PELMOR_EXE, std::move(args),
                                        ChildProcess::Options{.env = std::move(env)});
}

// Keeps the lines in printed order, so callers can check the sequence with ElementsAre and notice
// an extra line as well as a missing one.
std::vector<std::string> relay_lines(ChildProcess& sender, Stream stream) {
  std::vector<std::string> found;
  for (const auto& line : sender.lines(stream)) {
    // The bracket is left open on purpose: both "[relay]" and the padded "[relay ]" must match.
    if (line.find("[relay") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// Counts only Ping messages among those the relay recorded on the control stream, so the hello
// that precedes them does not add to the number.
std::size_t pings_of(const TestRelay::Connection& connection) {
  return static_cast<std::size_t>(std::count_if(
      connection.control.begin(), connection.control.end(),
      [](const auto& m) { return std::holds_alternative<protocol::Ping>(m.message); }));
}

// One way for an uplink to end. With no relay script nothing is started, and the sender is pointed
// at a port that was free. Where several texts are listed, any one of them passes.
struct EndedCase {
  const char* name;
  std::optional<TestRelay::Script> relay;
  std::string host = "127.0.0.1";
  bool insecure = true;
  // Allowed texts between "[relay] uplink ended: " and " (reconnecting in 3s)"; "{port}" is
  // the relay port.
  std::vector<std::string> shown;
};

// Runs the executable once per case and compares the first ended line in full, including the
// reconnect delay. The host appears in both the ended line and the banner as it was given, even
// when empty; only the IPv6 address gains brackets, and only in the ended line.
TEST(UplinkProcess, EachEndingPrintsItsLine) {
  const EndedCase cases[] = {
      {.name = "unresolvable_host",
       .host = "relay.invalid",
       .shown = {"resolving relay.invalid:{port}"}},
      {.name = "empty_host", .host = "", .shown = {"resolving :{port}"}},
      {.name = "ipv6_first_address", .host = "::1", .shown = {"connecting uplink to [::1]:{port}"}},
      {.name = "self_signed_without_insecure",
       .relay = TestRelay::Script{},
       .insecure = false,
       .shown = {"uplink handshake"}},
      {.name = "closed_connection",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::close},
       .shown = {"uplink closed", "uplink ping", "uplink pong"}},
      {.name = "finished_control_stream",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::finish},
       .shown = {"uplink pong"}},
      {.name = "reply_not_json",
       .relay = TestRelay::Script{.reply = TestRelay::Reply::not_json},
       .shown = {"uplink pong"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round gets its own relay and sender. The sender is declared later, so it is destroyed
    // before the relay it talks to.
    std::optional<TestRelay> relay;
    if (c.relay) {
      relay.emplace(TestRelay::Options{.scripts = {*c.relay}});
    }
    const std::uint16_t port = relay ? relay->port() : free_udp_port();
    auto sender = start_sender(c.host, port, c.insecure, {kQuickPings});
    const auto ended = sender->wait_for_text(Stream::err, "[relay] uplink ended:", 40s);
    ASSERT_TRUE(ended) << "no uplink-ended line";
    std::vector<std::string> expected;
    // Taken by value because the placeholder is replaced in place while the case table is const.
    for (auto shown : c.shown) {
      // Six is the length of "{port}". With port 40000, "resolving :{port}" becomes "resolving
      // :40000"; a text without the placeholder, such as "uplink pong", stays as it is.
      if (const auto at = shown.find("{port}"); at != std::string::npos) {
        shown.replace(at, 6, std::to_string(port));
      }
      expected.push_back("[relay] uplink ended: " + shown + " (reconnecting in 3s)");
    }
    // The matcher is used the other way round from usual: the list of allowed lines must contain
    // the one line that was printed.
    EXPECT_THAT(expected, Contains(*ended));
    const auto banner =
        "  [relay ] uplink : " + c.host + ":" + std::to_string(port) + " (fallback path)";
    // The banner and the ended line come on two pipes, read apart: the banner may still be on
    // its way when the ended line is seen.
    EXPECT_TRUE(sender->wait_for_text(Stream::out, banner, 10s));
    EXPECT_THAT(sender->lines(Stream::out), Contains(banner));
  }
}

// PEM text of DER bytes, as files for a foreign server.
std::string pem(const char* label, const std::vector<std::uint8_t>& der) {
  // The datum struct has only a non-const data pointer, hence the cast; the input is not modified
  // by the encoding.
  const gnutls_datum_t in{const_cast<unsigned char*>(der.data()),
                          static_cast<unsigned int>(der.size())};
  gnutls_datum_t out{};
  // A failed encoding yields an empty string, not an error, so the file written from it would be
  // empty.
  if (gnutls_pem_base64_encode2(label, &in, &out) != 0) {
    return {};
  }
  // The text is copied before the buffer is released, because GnuTLS allocated that buffer and it
  // has to go back through gnutls_free.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

// Whether something holds UDP port `port` on 127.0.0.1.
bool udp_port_taken(std::uint16_t port) {
  // Probes by trying to bind the port itself. The io_context is never run, since these calls are
  // synchronous, and the socket closes on return, so the probe does not keep the port.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  socket.bind({asio::ip::address_v4::loopback(), port}, error);
  // Only "address in use" counts as taken. Any other failure, such as a socket that could not be
  // opened, reads as not taken.
  return error == asio::error::address_in_use;
}

// A server that speaks QUIC but not the uplink's application protocol must end the attempt in the
// handshake, before any "connected" line is printed.
TEST(UplinkProcess, ForeignServerWithAnotherApplicationProtocolFailsTheHandshake) {
  const std::filesystem::path server = "/usr/sbin/gtlsserver";
  if (!std::filesystem::exists(server)) {
    GTEST_SKIP() << "gtlsserver (Debian's ngtcp2-server) is not installed";
  }
  const std::vector<std::string> names{"localhost"};
  const auto identity = transport::self_signed(names);
  ASSERT_TRUE(identity);
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's key and certificate.
  const auto dir =
      std::filesystem::temp_directory_path() / ("uplink-gtlsserver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that is destroyed at the end of its statement, so both files are
  // flushed and closed before the server starts reading them.
  std::ofstream(dir / "key.pem") << pem("PRIVATE KEY", identity->private_key_pkcs8);
  std::ofstream(dir / "cert.pem") << pem("CERTIFICATE", identity->chain.front());

  const auto port = free_udp_port();
  ChildProcess relay(server, {server, "-q", "127.0.0.1", std::to_string(port),
                              (dir / "key.pem").string(), (dir / "cert.pem").string()});
  // Waits up to about 5 s (100 tries, 50 ms apart) for the server to bind. The port is probed
  // since the server runs with "-q" and no output of it is read here.
  for (int i = 0; i < 100 && !udp_port_taken(port); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(udp_port_taken(port)) << "gtlsserver did not start";

  // Certificate checks are switched off here because a rejected self-signed certificate gives the
  // same "uplink handshake" text, and the two causes could not be told apart.
  auto sender = start_sender("127.0.0.1", port, true, {kQuickPings});
  const auto ended = sender->wait_for_text(Stream::err, "[relay] uplink ended:", 40s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "[relay] uplink ended: uplink handshake (reconnecting in 3s)");
  EXPECT_THAT(
      relay_lines(*sender, Stream::out),
      ElementsAre("  [relay ] uplink : 127.0.0.1:" + std::to_string(port) + " (fallback path)"));
  std::filesystem::remove_all(dir);
}

TEST(UplinkProcess, AnsweringRelayGivesOneConnectedLineAndNothingElse) {
  TestRelay relay;
  auto sender = start_sender("127.0.0.1", relay.port(), true,
                             {"PELMOR_TEST_UPLINK_TIMINGS_MS=3000,150,10000"});
  // Six replies take at least six ping delays of 150 ms, so the session has run for about a second
  // before the output is examined.
  ASSERT_TRUE(relay.wait_until(
      [](const Connections& all) { return !all.empty() && all[0].replies.size() >= 6; }, 30s));
  const auto address = "127.0.0.1:" + std::to_string(relay.port());
  EXPECT_THAT(relay_lines(*sender, Stream::out),
              ElementsAre("  [relay ] uplink : " + address + " (fallback path)",
                          "  [relay ] uplink connected -> " + address));
  // All of standard error is checked, not just the relay lines, so an unrelated warning fails the
  // test too.
  EXPECT_THAT(sender->lines(Stream::err), IsEmpty());
  const auto seen = relay.connections();
  // A single connection shows that the sender did not drop and reconnect during the wait.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].control.front().message, protocol::UplinkMsg(protocol::Hello{"cam-1"}));
}

TEST(UplinkProcess, RelayViewersComeAndGoWhileTheSessionGoesOn) {
  TestRelay relay({.scripts = {{.viewers = 2, .viewer_spacing = 300ms}}});
  auto sender = start_sender("127.0.0.1", relay.port(), true,
                             {"PELMOR_TEST_UPLINK_TIMINGS_MS=3000,200,10000"});
  // Both viewers print the same text, so the wait is for two occurrences.
  ASSERT_TRUE(sender->wait_for_count(Stream::out, "+ [relay ] viewer via relay", 2, 30s));
  ASSERT_TRUE(relay.wait_until(
      [](const Connections& all) {
        return !all.empty() && all[0].viewers.size() == 2 && all[0].viewers[1].pictures >= 5;
      },
      30s));
  relay.stop_viewer(0, 0);
  ASSERT_TRUE(sender->wait_for_text(Stream::out, "- [relay ] relay viewer disconnected", 30s));
  // A copy taken after the disconnect line, used as the baseline for the progress demanded below.
  const auto at_stop = relay.connections()[0];
  ASSERT_TRUE(relay.wait_until(
      [&](const Connections& all) {
        // Growth is measured from the baseline: with 4 pings and 12 pictures at the stop, the wait
        // ends at 7 pings and 22 pictures or more. This proves that heartbeat and second viewer
        // both continued afterwards.
        return pings_of(all[0]) >= pings_of(at_stop) + 3 &&
               all[0].viewers[1].pictures >= at_stop.viewers[1].pictures + 10;
      },
      30s));
  EXPECT_THAT(sender->lines(Stream::err), IsEmpty());
  const auto address = "127.0.0.1:" + std::to_string(relay.port());
  EXPECT_THAT(
      relay_lines(*sender, Stream::out),
      ElementsAre("  [relay ] uplink : " + address + " (fallback path)",
                  "  [relay ] uplink connected -> " + address, "+ [relay ] viewer via relay",
                  "+ [relay ] viewer via relay", "- [relay ] relay viewer disconnected"));
  EXPECT_EQ(relay.connections()[0].viewers[1].bad_pictures, 0U);
}

// An allocation failure must end just the viewer concerned, with a printed reason, and leave the
// process and its uplink running.
TEST(UplinkProcess, RelayViewerWhosePictureCannotBeAllocatedEndsWithItsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit allows";
#endif
  if (!std::filesystem::exists("/usr/bin/prlimit")) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  // The size comes from 20000 x 20000 pixels at three bytes each, 1,200,000,000 bytes, against a
  // limit of 800,000,000.
  TestRelay relay({.scripts = {{.viewers = 2, .viewer_spacing = 100ms}}});
  // 1.2 GB of picture under an 800 MB address space.
  ChildProcess sender("/usr/bin/prlimit",
                      {"prlimit", "--as=800000000", PELMOR_EXE, "--no-direct", "--relay-host",
                       "127.0.0.1", "--relay-uplink-port", std::to_string(relay.port()),
                       "--relay-insecure", "--width", "20000", "--height", "20000"},
                      {.env = {kQuickPings, "PELMOR_WORKER_THREADS=2"}});
  const std::string ended =
      "- [relay ] relay viewer ended: picture of 20000x20000 cannot be allocated";
  // Seeing the line twice means the sender survived the first failure and went on to serve the
  // second viewer.
  EXPECT_TRUE(sender.wait_for_count(Stream::out, ended, 2, 60s));
  const auto out = sender.lines(Stream::out);
  EXPECT_EQ(std::count(out.begin(), out.end(), "+ [relay ] viewer via relay"), 2);
  // The session itself goes on.
  EXPECT_THAT(relay_lines(sender, Stream::err), IsEmpty());
}

TEST(UplinkProcess, SilentRelayIsLeftAfterThePongDeadlineAndRetriedThreeSecondsLater) {
  // The real timings throughout.
  TestRelay relay({.scripts = {{.reply = TestRelay::Reply::silent}}});
  auto sender = start_sender("127.0.0.1", relay.port(), true, {});
  ASSERT_TRUE(relay.wait_until(
      [](const Connections& all) { return !all.empty() && !all[0].control.empty(); }, 30s));
  // Times are counted from the relay's receipt of the hello, the earliest event of the session
  // that the relay records on the control stream.
  const auto hello_at = relay.connections()[0].control.front().at;

  const auto line = sender->wait_for_text(Stream::err, "[relay] uplink ended:", 60s);
  // Stamped once the line has been read from the pipe, so slightly after it was printed. Detection
  // therefore measures a little long and the retry a little short.
  const auto line_at = TestRelay::Clock::now();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "[relay] uplink ended: uplink heartbeat: no pong within 10s (reconnecting in 3s)");
  ASSERT_TRUE(relay.wait_until([](const Connections& all) { return all.size() >= 2; }, 60s));
  const auto seen = relay.connections();
  // No second ping may follow an unanswered one. This also guarantees that control[1] exists
  // below, since the hello is entry 0.
  ASSERT_EQ(pings_of(seen[0]), 1U);

  using ms = std::chrono::milliseconds;
  const auto first_ping = std::chrono::duration_cast<ms>(seen[0].control[1].at - hello_at);
  const auto detection = std::chrono::duration_cast<ms>(line_at - hello_at);
  const auto retry = std::chrono::duration_cast<ms>(seen[1].accepted - line_at);
  std::printf(
      "first ping %lld ms after the hello; silent relay detected %lld ms after the "
      "hello; next connection %lld ms after the ended line\n",
      static_cast<long long>(first_ping.count()), static_cast<long long>(detection.count()),
      static_cast<long long>(retry.count()));
  RecordProperty("detection_ms", std::to_string(detection.count()));
  RecordProperty("reconnect_ms", std::to_string(retry.count()));
  // Lower bounds only where the timers set them; upper bounds are generous.
  EXPECT_GE(first_ping, 4900ms);
  // The sum of the 4900 ms lower bound for the first ping and the 10 s pong deadline.
  EXPECT_GE(detection, 14900ms);
  EXPECT_LT(detection, 30s);
  // The 3 s reconnect delay less 100 ms, because the ended line is stamped late.
  EXPECT_GE(retry, 2900ms);
  EXPECT_LT(retry, 15s);
}

}  // namespace
}  // namespace pelmor::testing
