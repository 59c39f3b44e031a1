// Handshakes with Debian's ngtcp2 example peers (packages ngtcp2-client and ngtcp2-server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "quic/errors.hpp"
#include "support/child_process.hpp"
#include "transport/endpoint_fixture.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"
#include "transport/test_ca.hpp"

namespace pelmor::transport::testing {
namespace {

using asio::ip::udp;
using pelmor::testing::ChildProcess;

// Port 0 lets the kernel pick a free port, so a test that needs the number reads it back from
// local_endpoint().
const udp::endpoint kLoopbackAny{asio::ip::address_v4::loopback(), 0};

// Candidates are tried in order and the first one this process may execute wins. An empty result
// is what makes REQUIRE_PROGRAM skip the test.
std::optional<std::string> find_program(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (::access(path, X_OK) == 0) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an empty
// Identity is returned to the member initializer that calls this.
Identity localhost_identity() {
  const std::vector<std::string> names{"localhost"};
  auto identity = self_signed(names);
  EXPECT_TRUE(identity.has_value());
  return identity ? *identity : Identity{};
}

// A directory of its own under the test temp dir, removed at the end.
struct ScratchDir {
  // Empty when the directory could not be made.
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, hence a mutable
    // string passed through data().
    std::string pattern = ::testing::TempDir() + "pelmor-transport-XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    EXPECT_FALSE(path.empty());
  }
  // The error_code overload keeps remove_all from throwing, since an exception leaving a
  // destructor would end the test program.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of its statement,
  // before another process is given the returned path.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path / name;
    std::ofstream(file) << text;
    return file.string();
  }
};

// The program at the first of `candidates` that exists; the test is skipped without one.
#define REQUIRE_PROGRAM(variable, package, ...)                                 \
  const auto variable = find_program({__VA_ARGS__});                            \
  if (!(variable)) {                                                            \
    GTEST_SKIP() << #variable " (Debian package " package ") is not installed"; \
  }

// Only TLS 1.2, in GnuTLS priority syntax, for peers that must be refused.
constexpr const char* kTls12Only = "--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.2";

// One identity serves both directions: wt_server() presents it from our endpoint, and
// start_gtlsserver() hands it to the foreign server as PEM files. start_gtlsserver() must run
// before connect_to_gtlsserver(), which takes the port from port_.
class ForeignPeers : public EndpointTest {
 protected:
  // Our WebTransport endpoint on the IPv4 loopback, accepting every attempt.
  std::shared_ptr<quic::Endpoint> wt_server(std::shared_ptr<Accepted>& accepted) {
    auto server = keep(wt_server_endpoint(pool_.get_executor(), kLoopbackAny, identity_.chain,
                                          identity_.private_key_pkcs8));
    // The results arrive here while the peer is running, so the tests take the mutex of `accepted`
    // before they look at connections or failures.
    accepted = serve(server);
    return server;
  }

  // Starts gtlsserver on a free loopback port with our identity and `extra` options.
  std::unique_ptr<ChildProcess> start_gtlsserver(const std::string& program,
                                                 std::vector<std::string> extra = {}) {
    // The files lie in dir_, a fixture member, so they outlast the child process, which the tests
    // hold in a local variable.
    const auto key = dir_.write("key.pem", to_pem("PRIVATE KEY", identity_.private_key_pkcs8));
    const auto cert = dir_.write("cert.pem", to_pem("CERTIFICATE", identity_.chain.front()));
    // The port has to be known before the start because it goes on the command line; port_ keeps
    // it for the connecting side.
    port_ = pelmor::testing::free_udp_port();
    std::vector<std::string> args{program, "-q", "--timeout=5s"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"127.0.0.1", std::to_string(port_), key, cert});
    return std::make_unique<ChildProcess>(program, std::move(args));
  }

  // Connects to the started gtlsserver, retrying while it does not answer yet: the first
  // outcome that is a connection or a failed handshake.
  base::Result<quic::Connection> connect_to_gtlsserver(
      const std::shared_ptr<quic::Endpoint>& client) {
    const udp::endpoint remote{asio::ip::address_v4::loopback(), port_};
    // Only a starting value: the deadline lies 20 seconds ahead, so the loop replaces it with a
    // real outcome.
    base::Result<quic::Connection> outcome = base::fail("not tried");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // An attempt may take one second, so a silent server is tried about twenty times before the
      // deadline.
      outcome = run(connect_within(client, remote, "localhost", std::chrono::seconds(1)));
      // A failed handshake is a definite answer that a retry would not change. Other errors, such
      // as a time-out while the server is still starting, lead to another attempt, and at the
      // deadline the last one is returned.
      if (outcome || outcome.error().any_code() == quic::Errc::handshake_failed) {
        break;
      }
    }
    return outcome;
  }

  // Declared first and so made first; the server endpoint, the PEM files and the trusted root of
  // the h3 client are taken from it.
  Identity identity_ = localhost_identity();
  ScratchDir dir_;
  // Stays 0 until start_gtlsserver() has chosen a port.
  unsigned short port_ = 0;
};

// Both ends must agree: the client's error output is watched first, then what our server recorded.
TEST_F(ForeignPeers, GtlsclientCompletesAHandshakeWithTheWtEndpoint) {
  REQUIRE_PROGRAM(gtlsclient, "ngtcp2-client", "/usr/bin/gtlsclient", "/usr/local/bin/gtlsclient");
  std::shared_ptr<Accepted> accepted;
  auto server = wt_server(accepted);

  // The program path appears twice because the first entry of the argument list is the child's
  // argv[0].
  ChildProcess client(*gtlsclient, {*gtlsclient, "--timeout=3s", "--handshake-timeout=5s",
                                    "127.0.0.1", std::to_string(server->local_endpoint().port())});
  EXPECT_TRUE(client.wait_for_text(ChildProcess::Stream::err, "QUIC handshake has completed",
                                   std::chrono::seconds(20)));
  EXPECT_TRUE(client.wait_for_text(ChildProcess::Stream::err, "Negotiated ALPN is h3",
                                   std::chrono::seconds(5)));
  // gtlsclient ends on its own idle time-out.
  EXPECT_TRUE(client.wait_exit(std::chrono::seconds(20)).has_value());

  std::lock_guard lock(accepted->mutex);
  // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
  ASSERT_EQ(accepted->connections.size(), 1u);
  EXPECT_EQ(accepted->connections.front().alpn(), "h3");
  EXPECT_THAT(accepted->failures, ::testing::IsEmpty());
}

// QUIC requires TLS 1.3, so a client limited to 1.2 shares no version with our endpoint.
TEST_F(ForeignPeers, GtlsclientLimitedToTls12IsRefusedByTheWtEndpoint) {
  REQUIRE_PROGRAM(gtlsclient, "ngtcp2-client", "/usr/bin/gtlsclient", "/usr/local/bin/gtlsclient");
  std::shared_ptr<Accepted> accepted;
  auto server = wt_server(accepted);

  ChildProcess client(
      *gtlsclient, {*gtlsclient, kTls12Only, "--timeout=3s", "--handshake-timeout=3s", "127.0.0.1",
                    std::to_string(server->local_endpoint().port())});
  // Our answer closes the attempt; gtlsclient then ends by itself.
  const auto closed_by_us = [](const std::string& line) {
    // Both texts must be on one line: "frm rx" marks a received frame, so a CONNECTION_CLOSE that
    // gtlsclient sends itself does not count.
    return line.find("frm rx") != std::string::npos &&
           line.find("CONNECTION_CLOSE") != std::string::npos;
  };
  EXPECT_TRUE(
      client.wait_for_line(ChildProcess::Stream::err, closed_by_us, std::chrono::seconds(20)));
  EXPECT_TRUE(client.wait_exit(std::chrono::seconds(20)).has_value());
  // Looked at after the exit, when the client can print no further lines.
  EXPECT_THAT(client.lines(ChildProcess::Stream::err),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("handshake has completed"))));

  std::lock_guard lock(accepted->mutex);
  EXPECT_THAT(accepted->connections, ::testing::IsEmpty());
  // A refused attempt need not show up here, but one that does must carry handshake_failed.
  for (const auto& failure : accepted->failures) {
    EXPECT_EQ(failure.any_code(), quic::Errc::handshake_failed) << failure.report();
  }
}

// One gtlsserver answers both clients in turn. The h3 connection comes first and proves that the
// server is up, so the later refusal cannot come from a server still starting.
TEST_F(ForeignPeers, ClientHandshakesWithGtlsserverOnlyWhenOfferingH3) {
  REQUIRE_PROGRAM(gtlsserver, "ngtcp2-server", "/usr/sbin/gtlsserver", "/usr/bin/gtlsserver",
                  "/usr/local/sbin/gtlsserver");
  auto server = start_gtlsserver(*gtlsserver);

  // Offering h3 and verifying, with the server's own certificate as a trusted root.
  auto h3_client =
      keep(client_endpoint(pool_.get_executor(), kLoopbackAny, {std::string(kWebTransportAlpn)},
                           {.extra_roots_pem = to_pem("CERTIFICATE", identity_.chain.front())}));
  auto h3 = connect_to_gtlsserver(h3_client);
  ASSERT_TRUE(h3.has_value()) << h3.error().report();
  EXPECT_EQ(h3->alpn(), "h3");

  // The uplink's own protocol is refused in the handshake.
  auto uplink = keep(uplink_client_endpoint(pool_.get_executor(), true));
  auto refused = connect_to_gtlsserver(uplink);
  // The message is evaluated only if the assertion fails, that is, when `refused` holds a
  // connection whose alpn() can be read.
  ASSERT_FALSE(refused.has_value()) << "negotiated " << refused->alpn();
  EXPECT_EQ(refused.error().any_code(), quic::Errc::handshake_failed) << refused.error().report();
  // handshake_failed alone could also mean a certificate problem; the text ties the refusal to the
  // protocol offered.
  EXPECT_THAT(refused.error().report(), ::testing::HasSubstr("application protocol"));
}

// The server cannot offer TLS 1.3, so the handshake has to fail. connect_to_gtlsserver() returns
// at that first handshake_failed instead of trying until its deadline.
TEST_F(ForeignPeers, UplinkClientRefusesGtlsserverLimitedToTls12) {
  REQUIRE_PROGRAM(gtlsserver, "ngtcp2-server", "/usr/sbin/gtlsserver", "/usr/bin/gtlsserver",
                  "/usr/local/sbin/gtlsserver");
  auto server = start_gtlsserver(*gtlsserver, {kTls12Only});

  auto uplink = keep(uplink_client_endpoint(pool_.get_executor(), true));
  auto refused = connect_to_gtlsserver(uplink);
  ASSERT_FALSE(refused.has_value()) << "negotiated " << refused->alpn();
  EXPECT_EQ(refused.error().any_code(), quic::Errc::handshake_failed) << refused.error().report();
}

}  // namespace
}  // namespace pelmor::transport::testing
