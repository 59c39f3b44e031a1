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

const udp::endpoint kLoopbackAny{asio::ip::address_v4::loopback(), 0};

std::optional<std::string> find_program(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (::access(path, X_OK) == 0) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

Identity localhost_identity() {
  const std::vector<std::string> names{"localhost"};
  auto identity = self_signed(names);
  EXPECT_TRUE(identity.has_value());
  return identity ? *identity : Identity{};
}

// A directory of its own under the test temp dir, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "pelmor-transport-XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    EXPECT_FALSE(path.empty());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path / name;
    std::ofstream(file) << text;
    return file.string();
  }
};

using ForeignPeers = EndpointTest;

TEST_F(ForeignPeers, GtlsclientCompletesAHandshakeWithTheWtEndpoint) {
  const auto gtlsclient = find_program({"/usr/bin/gtlsclient", "/usr/local/bin/gtlsclient"});
  if (!gtlsclient) {
    GTEST_SKIP() << "gtlsclient (Debian package ngtcp2-client) is not installed";
  }
  auto id = localhost_identity();
  auto server =
      keep(wt_server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8));
  auto accepted = serve(server);

  ChildProcess client(*gtlsclient, {*gtlsclient, "--timeout=3s", "--handshake-timeout=5s",
                                    "127.0.0.1", std::to_string(server->local_endpoint().port())});
  EXPECT_TRUE(client.wait_for_text(ChildProcess::Stream::err, "QUIC handshake has completed",
                                   std::chrono::seconds(20)));
  EXPECT_TRUE(client.wait_for_text(ChildProcess::Stream::err, "Negotiated ALPN is h3",
                                   std::chrono::seconds(5)));
  // gtlsclient ends on its own idle time-out.
  EXPECT_TRUE(client.wait_exit(std::chrono::seconds(20)).has_value());

  std::lock_guard lock(accepted->mutex);
  ASSERT_EQ(accepted->connections.size(), 1u);
  EXPECT_EQ(accepted->connections.front().alpn(), "h3");
  EXPECT_THAT(accepted->failures, ::testing::IsEmpty());
}

TEST_F(ForeignPeers, ClientHandshakesWithGtlsserverOnlyWhenOfferingH3) {
  const auto gtlsserver =
      find_program({"/usr/sbin/gtlsserver", "/usr/bin/gtlsserver", "/usr/local/sbin/gtlsserver"});
  if (!gtlsserver) {
    GTEST_SKIP() << "gtlsserver (Debian package ngtcp2-server) is not installed";
  }
  auto id = localhost_identity();
  ScratchDir dir;
  const auto key_file = dir.write("key.pem", to_pem("PRIVATE KEY", id.private_key_pkcs8));
  const auto cert_file = dir.write("cert.pem", to_pem("CERTIFICATE", id.chain.front()));
  const auto port = pelmor::testing::free_udp_port();
  ChildProcess server(*gtlsserver, {*gtlsserver, "-q", "--timeout=5s", "127.0.0.1",
                                    std::to_string(port), key_file, cert_file});
  const udp::endpoint remote{asio::ip::address_v4::loopback(), port};

  // Offering h3, trusting the server's own certificate: retried until the server listens.
  auto h3_client =
      keep(client_endpoint(pool_.get_executor(), kLoopbackAny, {std::string(kWebTransportAlpn)},
                           {.extra_roots_pem = to_pem("CERTIFICATE", id.chain[0])}));
  base::Result<quic::Connection> h3 = base::fail("not tried");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    h3 = run(connect_within(h3_client, remote, "localhost", std::chrono::seconds(1)));
    if (h3 || h3.error().any_code() == quic::Errc::handshake_failed) {
      break;
    }
  }
  ASSERT_TRUE(h3.has_value()) << h3.error().report();
  EXPECT_EQ(h3->alpn(), "h3");

  // The uplink's own protocol is refused in the handshake.
  auto uplink = keep(uplink_client_endpoint(pool_.get_executor(), true));
  auto refused = run(connect_within(uplink, remote, "localhost"));
  ASSERT_FALSE(refused.has_value()) << "negotiated " << refused->alpn();
  EXPECT_EQ(refused.error().any_code(), quic::Errc::handshake_failed) << refused.error().report();
  EXPECT_THAT(refused.error().report(), ::testing::HasSubstr("application protocol"));
}

}  // namespace
}  // namespace pelmor::transport::testing
