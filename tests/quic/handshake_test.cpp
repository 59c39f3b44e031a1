// Handshakes between our client and server endpoints: ALPN, verification, peer certificate.
#include <gtest/gtest.h>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"

namespace pelmor::quic::testing {
namespace {

using Handshake = QuicTest;

TEST_F(Handshake, CompletesWithAgreedAlpnAndShowsTheServerChain) {
  auto tls = server_tls({"h3"});
  auto srv = server(test_settings(), tls);
  auto cli = client(test_settings(), client_tls({"h3"}));
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    EXPECT_TRUE(pair) << pair.error().report();
    if (!pair) {
      co_return;
    }
    EXPECT_EQ(pair->client.alpn(), "h3");
    EXPECT_EQ(pair->server.alpn(), "h3");
    EXPECT_EQ(pair->client.peer_certificate_chain(), tls->chain());
    EXPECT_TRUE(pair->server.peer_certificate_chain().empty());
    EXPECT_EQ(pair->server.remote_endpoint().port(), cli->local_endpoint().port());
  });
}

struct AlpnCase {
  std::string name;
  std::vector<std::string> server;
  std::vector<std::string> client;
  std::string expect;  // negotiated protocol, empty for refusal
};

class AlpnTable : public QuicTest, public ::testing::WithParamInterface<AlpnCase> {};

TEST_P(AlpnTable, NegotiatesOrRefuses) {
  const auto& c = GetParam();
  auto srv = server(test_settings(), server_tls(c.server));
  auto cli = client(test_settings(), client_tls(c.client));
  run([&]() -> asio::awaitable<void> {
    auto connecting = cli->connect(srv->local_endpoint(), "localhost");
    EXPECT_TRUE(connecting);
    auto conn = co_await connecting->wait();
    if (c.expect.empty()) {
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().any_code(), make_error_code(Errc::handshake_failed))
          << conn.error().report();
    } else {
      CO_ASSERT_OK(conn);
      EXPECT_EQ(conn->alpn(), c.expect);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, AlpnTable,
                         ::testing::Values(AlpnCase{"same", {"h3"}, {"h3"}, "h3"},
                                           AlpnCase{
                                               "other_refused", {"h3"}, {"pelmor-uplink/1"}, ""},
                                           AlpnCase{"server_preference",
                                                    {"pelmor-uplink/1", "h3"},
                                                    {"h3", "pelmor-uplink/1"},
                                                    "pelmor-uplink/1"}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Handshake, ServerGoesOnAfterARefusedClient) {
  auto srv = server(test_settings(), server_tls({"h3"}));
  auto wrong = client(test_settings(), client_tls({"other"}));
  auto right = client(test_settings(), client_tls({"h3"}));
  run([&]() -> asio::awaitable<void> {
    auto refused = co_await wrong->connect(srv->local_endpoint(), "localhost")->wait();
    EXPECT_FALSE(refused);
    auto pair = co_await connect_pair(srv, right);
    EXPECT_TRUE(pair) << pair.error().report();
  });
}

struct VerifyCase {
  std::string name;
  bool ca_signed;          // else self-signed
  std::string connect_to;  // server name the client asks for
  bool ok;
};

class VerifyTable : public QuicTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTable, RootsAndNameDecide) {
  const auto& c = GetParam();
  auto id = c.ca_signed ? ca_signed_identity("relay.test") : self_signed_identity();
  auto tls = ServerTlsContext::create(id.chain, id.key, {"pelmor-uplink/1"});
  ASSERT_TRUE(tls);
  auto srv = server(test_settings(), *tls);
  // Trust only the test CA (or, for the self-signed server, a CA that did not sign it).
  const std::string roots = c.ca_signed ? id.issuer_pem : ca_signed_identity("x").issuer_pem;
  auto ctls = ClientTlsContext::with_roots({"pelmor-uplink/1"}, roots);
  ASSERT_TRUE(ctls) << ctls.error().report();
  auto cli = client(test_settings(), *ctls);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await cli->connect(srv->local_endpoint(), c.connect_to)->wait();
    EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().report());
    if (!conn) {
      EXPECT_EQ(conn.error().any_code(), make_error_code(Errc::handshake_failed));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyTable,
                         ::testing::Values(VerifyCase{"trusted", true, "relay.test", true},
                                           VerifyCase{"other_name", true, "other.test", false},
                                           VerifyCase{"self_signed", false, "localhost", false}),
                         [](const auto& p) { return p.param.name; });

// A verifier's refusal fails the handshake with the verifier's error as the cause.
class Refuse final : public CertificateVerifier {
 public:
  std::string_view name() const override { return "Refuse"; }
  base::Result<void> verify(std::span<const Der> chain, std::string_view name) const override {
    seen_chain = chain.size();
    seen_name = std::string(name);
    return base::fail("not this one");
  }
  mutable std::size_t seen_chain = 0;
  mutable std::string seen_name;
};

TEST_F(Handshake, VerifierSeesChainAndNameAndItsRefusalIsReported) {
  auto refuse = std::make_shared<Refuse>();
  auto ctls = ClientTlsContext::with_verifier({"test"}, refuse);
  ASSERT_TRUE(ctls);
  auto srv = server();
  auto cli = client(test_settings(), *ctls);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await cli->connect(srv->local_endpoint(), "relay.example")->wait();
    CO_ASSERT(!conn);
    EXPECT_NE(conn.error().report().find("not this one"), std::string::npos)
        << conn.error().report();
  });
  EXPECT_EQ(refuse->seen_chain, 1u);
  EXPECT_EQ(refuse->seen_name, "relay.example");
}

TEST(TlsContext, BadInputsAreErrors) {
  auto id = self_signed_identity();
  EXPECT_FALSE(ServerTlsContext::create(id.chain, id.key, {}));
  EXPECT_FALSE(ServerTlsContext::create(id.chain, Der{1, 2, 3}, {"h3"}));
  EXPECT_FALSE(ServerTlsContext::create({Der{0x30, 0x00}}, id.key, {"h3"}));
  EXPECT_FALSE(ServerTlsContext::create({}, id.key, {"h3"}));
  EXPECT_FALSE(ClientTlsContext::with_roots({"h3"}, "not a pem bundle"));
  EXPECT_FALSE(ClientTlsContext::with_verifier({"h3"}, nullptr));
  EXPECT_FALSE(
      ClientTlsContext::with_verifier({std::string(256, 'a')}, std::make_shared<AcceptAnything>()));
}

TEST_F(Handshake, ConnectRefusesWhatCannotStart) {
  auto srv = server();
  auto cli = client();
  // An IPv6 remote from an IPv4 socket.
  auto v6 = cli->connect({asio::ip::address_v6::loopback(), 4433}, "localhost");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().any_code(), make_error_code(Errc::refused));
  // A server endpoint does not connect.
  EXPECT_FALSE(srv->connect(cli->local_endpoint(), "localhost"));
  cli->close();
  EXPECT_FALSE(cli->connect(srv->local_endpoint(), "localhost"));
}

TEST_F(Handshake, BindingAPortInUseFails) {
  auto srv = server();
  auto again = Endpoint::server(pool_.get_executor(), srv->local_endpoint(), server_tls());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "binding server endpoint");
}

TEST_F(Handshake, DualStackServerTakesIpv4Clients) {
  auto ep = Endpoint::dual_stack_server(pool_.get_executor(), 0, server_tls());
  ASSERT_TRUE(ep) << ep.error().report();
  auto srv = *ep;
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto connecting =
        cli->connect({asio::ip::address_v4::loopback(), srv->local_endpoint().port()}, "localhost");
    EXPECT_TRUE(connecting);
    auto incoming = co_await srv->accept();
    EXPECT_TRUE(incoming);
    auto server_conn = co_await incoming->accept();
    auto client_conn = co_await connecting->wait();
    EXPECT_TRUE(server_conn);
    EXPECT_TRUE(client_conn) << client_conn.error().report();
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
