/*
 * Builds QUIC endpoints for both roles, lets them meet over loopback and checks what the handshake
 * or the failed build reports. The fixture from endpoint_fixture.hpp carries the work: keep()
 * registers an endpoint for closing, serve() starts its accept loop, and connect_within() tries a
 * handshake with a time limit. A table of server and client pairs covers protocol choice and
 * certificate checks, with a fresh identity or test CA for each test. The remaining tests look at
 * bound addresses and at builders that must fail before any connection is tried, where the error's
 * message tells which step refused.
 */
#include "transport/endpoints.hpp"

#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <system_error>

#include "quic/errors.hpp"
#include "transport/endpoint_fixture.hpp"
#include "transport/identity.hpp"
#include "transport/test_ca.hpp"

namespace pelmor::transport::testing {
namespace {

using asio::ip::udp;

// Port 0 lets the system pick a free port, so tests can run side by side. The real port has to be
// read from local_endpoint() once the endpoint is built.
const udp::endpoint kLoopbackAny{asio::ip::address_v4::loopback(), 0};

// If no identity can be made, the test is marked as failed and gets an empty Identity, so that the
// builder called next reports its own error too.
Identity identity_for(std::string name) {
  const std::vector<std::string> names{std::move(name)};
  auto identity = self_signed(names);
  EXPECT_TRUE(identity.has_value());
  return identity ? *identity : Identity{};
}

// Works out the certificate hash a second time, with GnuTLS alone, so that certhash is compared
// with an independent value. A SHA-256 digest has 32 bytes, which gives 44 base64 characters
// including one padding sign.
std::string base64_sha256(const Der& der) {
  std::array<unsigned char, 32> digest{};
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()), 0);
  const gnutls_datum_t in{digest.data(), static_cast<unsigned>(digest.size())};
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_base64_encode2(&in, &out), 0);
  std::string text(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  // Line ends after the encoded text are cut off, since certhash is compared as a whole string.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Who serves and who connects, for one handshake case.
enum class Server {
  wt_self_signed,           // wt_server_endpoint, self-signed for localhost
  uplink_self_signed,       // server_endpoint("pelmor-uplink/1"), self-signed for localhost
  uplink_ca_relay_example,  // server_endpoint("pelmor-uplink/1"), test CA, relay.example
};
enum class Client {
  h3_insecure,         // client_endpoint("h3"), accepting everything
  uplink_insecure,     // uplink_client_endpoint(insecure)
  uplink_verifying,    // uplink_client_endpoint(verifying), public roots only
  uplink_trusting_ca,  // uplink_client_endpoint(verifying), public roots and the test CA
};

struct HandshakeCase {
  // This is also the name of the generated test, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* label;
  Server server;
  Client client;
  const char* server_name;
  std::optional<const char*> alpn;  // negotiated; none: the handshake must fail
  const char* refusal = "";         // part of the failed handshake's report
};

// GoogleTest finds this overload through the argument's namespace and prints the label; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.label;
}

// GnuTLS's alert texts for the two kinds of refusal.
constexpr const char* kNoAlpn = "No supported application protocol";
// A root that is not trusted and a certificate for another name both end in this text. The report
// does not tell them apart; the table does, by changing one thing at a time.
constexpr const char* kBadCertificate = "Certificate is bad";

class Handshake : public EndpointTest, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  // Both switches name every enumerator and have no default, so a compiler can warn when a new
  // kind is left out. The null return is reached only by a value outside the enum.
  std::shared_ptr<quic::Endpoint> make_server(Server kind) {
    switch (kind) {
      case Server::wt_self_signed: {
        auto id = identity_for("localhost");
        return keep(
            wt_server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8));
      }
      case Server::uplink_self_signed: {
        auto id = identity_for("localhost");
        return keep(server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain,
                                    id.private_key_pkcs8, {std::string(kUplinkAlpn)}));
      }
      case Server::uplink_ca_relay_example: {
        // The certificate comes from this test's own CA, the same one whose root the trusting
        // client is given, so the chain can be verified.
        auto issued = ca_.issue("relay.example");
        return keep(server_endpoint(pool_.get_executor(), kLoopbackAny, issued.chain,
                                    issued.pkcs8_key, {std::string(kUplinkAlpn)}));
      }
    }
    return nullptr;
  }
  std::shared_ptr<quic::Endpoint> make_client(Client kind) {
    switch (kind) {
      case Client::h3_insecure:
        return keep(client_endpoint(pool_.get_executor(), kLoopbackAny,
                                    {std::string(kWebTransportAlpn)}, {.insecure = true}));
      case Client::uplink_insecure:
        // The flag is `insecure`: true takes any certificate, false checks the chain and the name.
        return keep(uplink_client_endpoint(pool_.get_executor(), true));
      case Client::uplink_verifying:
        return keep(uplink_client_endpoint(pool_.get_executor(), false));
      case Client::uplink_trusting_ca:
        // The CA's root is added to the public ones. Without it the same server is refused, as the
        // row with the plain verifying client shows.
        return keep(uplink_client_endpoint(pool_.get_executor(), false, ca_.root_pem()));
    }
    return nullptr;
  }

  // Made anew for each test and shared by make_server() and make_client(), so that issuer and
  // trusted root belong together.
  TestCa ca_;
};

TEST_P(Handshake, CompletesOrIsRefusedAsConfigured) {
  const auto& param = GetParam();
  // The server comes first because the client needs its port, and serve() must be running before
  // the connect, as handshakes complete only when the accept loop takes them.
  auto server = make_server(param.server);
  auto accepted = serve(server);
  auto client = make_client(param.client);

  auto connection = run(connect_within(client, loopback_v4(*server), param.server_name));
  if (param.alpn) {
    ASSERT_TRUE(connection.has_value()) << connection.error().report();
    EXPECT_EQ(connection->alpn(), *param.alpn);
  } else {
    ASSERT_FALSE(connection.has_value()) << "negotiated " << connection->alpn();
    // A connect that runs into its time limit is an error as well. Only the code proves that the
    // handshake was refused, and the report text then proves for which reason.
    EXPECT_EQ(connection.error().any_code(), quic::Errc::handshake_failed)
        << connection.error().report();
    EXPECT_THAT(connection.error().report(), ::testing::HasSubstr(param.refusal))
        << "refused for another reason";
  }
}

// Neighbouring rows differ in one point. The relay.example certificate passes with the trusted CA
// and the right name, is refused when only the name changes to other.example, and is refused again
// when only the CA root is missing. The insecure client gets through in spite of a wrong name, but
// not in spite of a wrong protocol: the h3 server still turns it away.
INSTANTIATE_TEST_SUITE_P(
    Table, Handshake,
    ::testing::Values(
        HandshakeCase{"wt_endpoint_speaks_h3", Server::wt_self_signed, Client::h3_insecure,
                      "localhost", "h3"},
        HandshakeCase{"wt_endpoint_serves_any_server_name", Server::wt_self_signed,
                      Client::h3_insecure, "any.example", "h3"},
        HandshakeCase{"wt_endpoint_refuses_other_alpn", Server::wt_self_signed,
                      Client::uplink_insecure, "localhost", std::nullopt, kNoAlpn},
        HandshakeCase{"server_refuses_h3_when_serving_uplink", Server::uplink_self_signed,
                      Client::h3_insecure, "localhost", std::nullopt, kNoAlpn},
        HandshakeCase{"verifying_uplink_refuses_self_signed", Server::uplink_self_signed,
                      Client::uplink_verifying, "localhost", std::nullopt, kBadCertificate},
        HandshakeCase{"insecure_uplink_accepts_self_signed", Server::uplink_self_signed,
                      Client::uplink_insecure, "localhost", "pelmor-uplink/1"},
        HandshakeCase{"verifying_uplink_accepts_trusted_root_and_name",
                      Server::uplink_ca_relay_example, Client::uplink_trusting_ca, "relay.example",
                      "pelmor-uplink/1"},
        HandshakeCase{"verifying_uplink_refuses_certificate_for_another_name",
                      Server::uplink_ca_relay_example, Client::uplink_trusting_ca, "other.example",
                      std::nullopt, kBadCertificate},
        HandshakeCase{"verifying_uplink_refuses_root_it_does_not_trust",
                      Server::uplink_ca_relay_example, Client::uplink_verifying, "relay.example",
                      std::nullopt, kBadCertificate},
        HandshakeCase{"insecure_uplink_ignores_the_name", Server::uplink_ca_relay_example,
                      Client::uplink_insecure, "other.example", "pelmor-uplink/1"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(EndpointTest, CerthashIsTheDigestOfTheCertificateTheClientSaw) {
  auto id = identity_for("localhost");
  auto server =
      keep(wt_server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8));
  serve(server);
  auto client = keep(client_endpoint(pool_.get_executor(), kLoopbackAny,
                                     {std::string(kWebTransportAlpn)}, {.insecure = true}));

  auto connection = run(connect_within(client, loopback_v4(*server), "localhost"));
  ASSERT_TRUE(connection.has_value()) << connection.error().report();
  const auto chain = connection->peer_certificate_chain();
  // A self-signed certificate is its own issuer, so the chain has just this one entry. The check
  // must stop the test on an empty chain, where front() would be undefined.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(base64_sha256(chain.front()), id.certhash);
}

TEST_F(EndpointTest, ServerGoesOnAfterARefusedHandshake) {
  auto id = identity_for("localhost");
  auto server =
      keep(wt_server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8));
  auto accepted = serve(server);
  // This client offers only the uplink protocol, which an h3 server has to refuse. Its attempt
  // must come first, because the test is about what the accept loop does afterwards.
  auto wrong = keep(uplink_client_endpoint(pool_.get_executor(), true));
  auto right = keep(client_endpoint(pool_.get_executor(), kLoopbackAny,
                                    {std::string(kWebTransportAlpn)}, {.insecure = true}));

  EXPECT_FALSE(run(connect_within(wrong, loopback_v4(*server), "localhost")).has_value());
  auto connection = run(connect_within(right, loopback_v4(*server), "localhost"));
  ASSERT_TRUE(connection.has_value()) << connection.error().report();
  EXPECT_EQ(connection->alpn(), "h3");
}

TEST_F(EndpointTest, WtEndpointOnTheUnspecifiedAddressServesIpv4AndIpv6Loopback) {
  auto id = identity_for("localhost");
  // The address given is the IPv4 wildcard, yet the endpoint is expected to answer on IPv6 as
  // well. Both clients use the one port read back below.
  auto server =
      keep(wt_server_endpoint(pool_.get_executor(), udp::endpoint(asio::ip::address_v4::any(), 0),
                              id.chain, id.private_key_pkcs8));
  serve(server);
  const auto port = server->local_endpoint().port();
  ASSERT_NE(port, 0);

  auto v4_client = keep(client_endpoint(pool_.get_executor(), kLoopbackAny,
                                        {std::string(kWebTransportAlpn)}, {.insecure = true}));
  auto v4 = run(connect_within(v4_client, {asio::ip::address_v4::loopback(), port}, "localhost"));
  EXPECT_TRUE(v4.has_value()) << v4.error().report();

  // Finds out whether this machine has an IPv6 loopback at all. Opening and binding are
  // synchronous, so the context never has to run.
  asio::io_context probe_context;
  udp::socket probe(probe_context);
  std::error_code ec;
  probe.open(udp::v6(), ec);
  // Binding is tried only on an open socket, so that `ec` keeps the first error for the skip
  // message.
  if (!ec) {
    probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
  }
  if (ec) {
    // The IPv4 half has already been checked at this point; only the IPv6 half is skipped.
    GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  // This client needs an IPv6 address of its own, because a socket bound to kLoopbackAny is IPv4
  // and cannot reach the IPv6 loopback.
  auto v6_client =
      keep(client_endpoint(pool_.get_executor(), udp::endpoint(asio::ip::address_v6::loopback(), 0),
                           {std::string(kWebTransportAlpn)}, {.insecure = true}));
  auto v6 = run(connect_within(v6_client, {asio::ip::address_v6::loopback(), port}, "localhost"));
  EXPECT_TRUE(v6.has_value()) << v6.error().report();
}

TEST_F(EndpointTest, WtEndpointOnASpecificAddressBindsOnlyThat) {
  auto id = identity_for("localhost");
  auto server =
      keep(wt_server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8));
  // In contrast to the wildcard case, a specific address is kept exactly as given.
  EXPECT_EQ(server->local_endpoint().address(), asio::ip::address_v4::loopback());
}

TEST_F(EndpointTest, UplinkClientIsBoundToAnIpv4PortTheSystemChose) {
  auto client = keep(uplink_client_endpoint(pool_.get_executor(), false));
  const auto local = client->local_endpoint();
  EXPECT_EQ(local.address(), asio::ip::address_v4::any());
  // A port other than 0 shows that the socket is bound as soon as the endpoint is built, before
  // the first connect.
  EXPECT_NE(local.port(), 0);
}

// A UDP socket holding `address`:0, standing for another program on the port.
struct PortHolder {
  // Declared before the socket, which is built from it and must be destroyed first.
  asio::io_context context;
  udp::socket socket{context};
  // Uses the throwing forms of open and bind, so a holder that exists surely holds its port. The
  // port stays taken until the holder is destroyed.
  explicit PortHolder(const asio::ip::address& address) {
    socket.open(address.is_v4() ? udp::v4() : udp::v6());
    socket.bind({address, 0});
  }
  [[nodiscard]] unsigned short port() const { return socket.local_endpoint().port(); }
};

TEST_F(EndpointTest, BindingAPortInUseFailsWithTheBindError) {
  auto id = identity_for("localhost");
  struct Case {
    const char* label;
    asio::ip::address held;
    // Takes the port as an argument because it is known only after the holder has bound it.
    std::function<base::Result<std::shared_ptr<quic::Endpoint>>(unsigned short)> build;
  };
  const std::vector<Case> cases{
      {"server_endpoint_on_loopback", asio::ip::address_v4::loopback(),
       [&](unsigned short port) {
         return server_endpoint(pool_.get_executor(), {asio::ip::address_v4::loopback(), port},
                                id.chain, id.private_key_pkcs8, {"h3"});
       }},
      {"wt_endpoint_on_every_interface", asio::ip::address_v4::any(),
       [&](unsigned short port) {
         return wt_server_endpoint(pool_.get_executor(), {asio::ip::address_v4::any(), port},
                                   id.chain, id.private_key_pkcs8);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one round of the loop, so each case gets a port of its own and the port stays in
    // use during the whole build.
    PortHolder holder(c.held);
    auto endpoint = c.build(holder.port());
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().message(), "binding server endpoint");
    // The message names the step that failed, and any_code() brings out the system's own error
    // beneath it. A caller can thus tell a busy port from other bind failures.
    EXPECT_EQ(endpoint.error().any_code(),
              asio::error::make_error_code(asio::error::address_in_use))
        << endpoint.error().report();
  }
}

TEST_F(EndpointTest, UnusableCertificateOrKeyFailsInTheSingleCertificateSetUp) {
  auto id = identity_for("localhost");
  // Made for the same host name on purpose: in the last row the key is well-formed and differs
  // from the right one only in belonging to another certificate.
  auto other = identity_for("localhost");
  struct Case {
    const char* label;
    std::vector<Der> chain;
    Der key;
  };
  // Each row spoils either the chain or the key and leaves the other one good, so the failure has
  // a single source.
  const std::vector<Case> cases{
      {"no_certificate", {}, id.private_key_pkcs8},
      {"certificate_not_der", {Der{0x30, 0x03, 0x01, 0x02, 0x03}}, id.private_key_pkcs8},
      {"key_not_pkcs8", id.chain, Der{0x01, 0x02, 0x03}},
      {"empty_key", id.chain, Der{}},
      {"key_of_another_certificate", id.chain, other.private_key_pkcs8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto endpoint = server_endpoint(pool_.get_executor(), kLoopbackAny, c.chain, c.key, {"h3"});
    ASSERT_FALSE(endpoint.has_value());
    // All five rows must fail under the same message; what was wrong in detail is left to the
    // cause, which therefore has to be there.
    EXPECT_EQ(endpoint.error().message(), kSingleCertSetupFailed) << endpoint.error().report();
    EXPECT_TRUE(endpoint.error().cause().has_value());
  }
}

TEST_F(EndpointTest, NoApplicationProtocolFailsTheQuicServerConfig) {
  auto id = identity_for("localhost");
  // The certificate and key are good and only the protocol list is empty, so the failure must come
  // from the later QUIC configuration and not from the certificate step.
  auto endpoint =
      server_endpoint(pool_.get_executor(), kLoopbackAny, id.chain, id.private_key_pkcs8, {});
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().message(), kQuicServerConfig) << endpoint.error().report();
}

TEST_F(EndpointTest, UnusableTrustRootsFailTheQuicClientConfig) {
  // The PEM markers are in order but the text between them is no base64. Bad roots must fail the
  // build itself, instead of being dropped and showing up later as refused handshakes.
  auto endpoint = client_endpoint(pool_.get_executor(), kLoopbackAny, {"pelmor-uplink/1"},
                                  {.extra_roots_pem = "-----BEGIN CERTIFICATE-----\nnot base64!"
                                                      "\n-----END CERTIFICATE-----\n"});
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().message(), kQuicClientConfig) << endpoint.error().report();
}

}  // namespace
}  // namespace pelmor::transport::testing
