// Handshakes between our client and server endpoints: ALPN, verification, peer certificate.
#include <gtest/gtest.h>

#include <array>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "quic/errors.hpp"
#include "quic/quic_fixture.hpp"
#include "quic/tls_native.hpp"

namespace pelmor::quic::testing {
namespace {

using Handshake = QuicTest;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The server side is asked for its peer's chain too: the client presents no certificate, so that
// list must be empty, while the client must see exactly the chain held by the server's TLS
// context.
TEST_F(Handshake, CompletesWithAgreedAlpnAndShowsTheServerChain) {
  auto tls = server_tls({"h3"});
  auto srv = server(test_settings(), tls);
  auto cli = client(test_settings(), client_tls({"h3"}));
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(srv, cli);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful pair.
    EXPECT_TRUE(pair) << pair.error().report();
    // EXPECT_TRUE records a failure and carries on, so this exit keeps the lines below from
    // dereferencing an empty result. ASSERT_TRUE could not do it, as its plain return does not
    // compile in a coroutine.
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

// The test never calls accept() on the server: the client's wait() alone gives the outcome, and an
// empty expect selects the refusal branch.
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

// In server_preference both sides know both protocols but list them in opposite orders. The
// expected result is the server's first entry, so a switch to the client's order would yield h3
// and fail the row.
INSTANTIATE_TEST_SUITE_P(Cases, AlpnTable,
                         ::testing::Values(AlpnCase{"same", {"h3"}, {"h3"}, "h3"},
                                           AlpnCase{
                                               "other_refused", {"h3"}, {"pelmor-uplink/1"}, ""},
                                           AlpnCase{"server_preference",
                                                    {"pelmor-uplink/1", "h3"},
                                                    {"h3", "pelmor-uplink/1"},
                                                    "pelmor-uplink/1"}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Handshake, RefusedClientIsAFailedAttemptAndTheServerGoesOn) {
  auto srv = server(test_settings(), server_tls({"h3"}));
  auto wrong = client(test_settings(), client_tls({"other"}));
  auto right = client(test_settings(), client_tls({"h3"}));
  run([&]() -> asio::awaitable<void> {
    // This attempt is awaited to its end and then taken off the server with accept() before the
    // second client starts, so that it is not mistaken for the good client's connection.
    auto refused = co_await wrong->connect(srv->local_endpoint(), "localhost")->wait();
    EXPECT_FALSE(refused);
    // The refused attempt still reaches accept(), failing there with the handshake's reason.
    auto incoming = co_await srv->accept();
    CO_ASSERT_OK(incoming);
    auto failed = co_await incoming->accept();
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().any_code(), make_error_code(Errc::handshake_failed))
        << failed.error().report();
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

// The server's identity and the client's roots are built per row, then a single connect is judged.
// Both ca_signed rows use a certificate for relay.test and trust its issuer, so only the requested
// name separates "trusted" from "other_name".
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
    // The mismatch can go either way, so the message must test conn first: an unexpected success
    // has no error to report.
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
  // Being const, verify() can record what it was given only through the mutable members, which the
  // test reads once run() has returned.
  base::Result<void> verify(std::span<const Der> chain, std::string_view name) const override {
    seen_chain = chain.size();
    // The view is copied into an owned string because the test looks at it after this call has
    // ended.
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
    // A substring search is used because the verifier's message is the cause inside a longer
    // report, not the whole text.
    EXPECT_NE(conn.error().report().find("not this one"), std::string::npos)
        << conn.error().report();
  });
  EXPECT_EQ(refuse->seen_chain, 1u);
  EXPECT_EQ(refuse->seen_name, "relay.example");
}

// The destination connection ID of a version 1 Initial, or nothing.
std::optional<std::vector<std::uint8_t>> initial_dcid(std::span<const std::uint8_t> d) {
  // The mask 0xb0 keeps the long-header bit and the two packet type bits, which header protection
  // leaves readable. A first byte of 0xc3 gives 0x80, an Initial; 0xe3 gives 0xa0, a Handshake
  // packet, and is rejected. Bytes 1 to 4 must spell version 1, and byte 5 is the ID's length. The
  // size test has to stay first, since the later operands index up to d[5].
  if (d.size() < 6 || (d[0] & 0xb0) != 0x80 || d[1] != 0 || d[2] != 0 || d[3] != 0 || d[4] != 1 ||
      d.size() < 6u + d[5]) {
    return std::nullopt;
  }
  // With d[5] equal to 8 the datagram must hold at least 14 bytes, and bytes 6 to 13 are returned.
  // Only the first packet of a datagram is examined.
  return std::vector<std::uint8_t>(d.begin() + 6, d.begin() + 6 + d[5]);
}

struct SplitCase {
  const char* label;
  bool swapped;  // the second Initial arrives first
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.label;
}

class SplitClientHello : public QuicTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitClientHello, ReachesOneConnection) {
  // A finite-field key share of 1024 bytes makes the ClientHello too big for one Initial, so
  // it spans two. The context's priority is swapped for one that offers that group first.
  auto ctls = client_tls();
  gnutls_priority_t big_share = nullptr;
  // The list leaves TLS 1.3 as the only version, as QUIC requires, and turns off the middlebox
  // compatibility mode, which QUIC forbids.
  ASSERT_EQ(gnutls_priority_init(&big_share,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:"
                                 "-GROUP-ALL:+GROUP-FFDHE8192:+GROUP-SECP256R1",
                                 nullptr),
            0);
  // After the swap the context owns the new priority and big_share holds the context's former one,
  // so the deinit below frees the old object. Without the swap it would free the one in use. This
  // has to happen before the client starts its handshake.
  std::swap(const_cast<ClientTlsContext::Native&>(ctls->native()).priority, big_share);
  gnutls_priority_deinit(big_share);
  auto srv = server();
  auto cli = client(test_settings(), ctls);
  // Counts the client's Initial datagrams sent to its original destination connection ID (the
  // first flight: the client switches to the server's ID as soon as anything arrives from it).
  std::vector<std::uint8_t> original_dcid;
  int first_flight_initials = 0;
  auto& way = net_->rule(cli->local_endpoint(), srv->local_endpoint());
  way.tap = [&](std::span<const std::uint8_t> d) {
    auto dcid = initial_dcid(d);
    // The first Initial seen fixes the ID, and later ones count only if they carry the same one.
    // Two Initials to that ID give 2; a later Initial addressed to the server's own ID leaves the
    // count alone.
    if (dcid && original_dcid.empty()) {
      original_dcid = *dcid;
    }
    if (dcid && *dcid == original_dcid) {
      ++first_flight_initials;
    }
  };
  if (GetParam().swapped) {
    way.hold[0] = 500us;  // the second Initial arrives first
  }
  run([&]() -> asio::awaitable<void> {
    auto connecting = cli->connect(srv->local_endpoint(), "localhost");
    CO_ASSERT_OK(connecting);
    auto incoming = co_await srv->accept();
    CO_ASSERT_OK(incoming);
    // Both sides are awaited together. A failed handshake comes back as a result value, not an
    // exception, so it does not cancel the other side and both can be checked.
    auto [server_conn, client_conn] = co_await (incoming->accept() && connecting->wait());
    CO_ASSERT_OK(server_conn);
    CO_ASSERT_OK(client_conn);
    // This guards the test's premise: if the ClientHello fitted one Initial, the rest could pass
    // without testing a split. Retransmissions may raise the count, hence no exact number.
    EXPECT_GE(first_flight_initials, 2);
    // Streams work.
    auto s = co_await client_conn->open_uni();
    CO_ASSERT_OK(s);
    const std::uint8_t b = 5;
    CO_ASSERT_OK(co_await s->write(std::span(&b, 1)));
    auto r = co_await server_conn->accept_uni();
    CO_ASSERT_OK(r);
    // No second attempt shows up.
    auto second = co_await (srv->accept() || sleep_for(300ms));
    EXPECT_EQ(second.index(), 1u) << "a second connection attempt was made";
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitClientHello,
                         ::testing::Values(SplitCase{"in_order", false},
                                           SplitCase{"second_first", true}),
                         [](const ::testing::TestParamInfo<SplitCase>& row) {
                           return std::string(row.param.label);
                         });

// Each call spoils one argument and keeps the others usable, so a failure points to that
// argument's check.
TEST(TlsContext, BadInputsAreErrors) {
  auto id = self_signed_identity();
  EXPECT_FALSE(ServerTlsContext::create(id.chain, id.key, {}));
  EXPECT_FALSE(ServerTlsContext::create(id.chain, Der{1, 2, 3}, {"h3"}));
  // These two bytes are an empty DER sequence: well-formed encoding, but no certificate.
  EXPECT_FALSE(ServerTlsContext::create({Der{0x30, 0x00}}, id.key, {"h3"}));
  EXPECT_FALSE(ServerTlsContext::create({}, id.key, {"h3"}));
  EXPECT_FALSE(ClientTlsContext::with_roots({"h3"}, "not a pem bundle"));
  EXPECT_FALSE(ClientTlsContext::with_verifier({"h3"}, nullptr));
  // ALPN stores a protocol name's length in one byte, so 255 is the longest possible and 256 is
  // the first length that must be refused.
  EXPECT_FALSE(
      ClientTlsContext::with_verifier({std::string(256, 'a')}, std::make_shared<AcceptAnything>()));
}

// These refusals come straight from connect(), with no wait() and no run().
TEST_F(Handshake, ConnectRefusesWhatCannotStart) {
  auto srv = server();
  auto cli = client();
  // An IPv6 remote from an IPv4 socket.
  auto v6 = cli->connect({asio::ip::address_v6::loopback(), 4433}, "localhost");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().any_code(), make_error_code(Errc::refused));
  // A server endpoint does not connect.
  EXPECT_FALSE(srv->connect(cli->local_endpoint(), "localhost"));
  // Closing comes last because the checks above still need this client open and its local address.
  cli->close();
  EXPECT_FALSE(cli->connect(srv->local_endpoint(), "localhost"));
}

// Real sockets: binding, and a dual-stack socket's mapped addresses.
using LoopbackHandshake = LoopbackQuicTest;

// The first server stays alive in srv and so holds the port while the second bind is tried.
TEST_F(LoopbackHandshake, BindingAPortInUseFails) {
  auto srv = server();
  auto again = Endpoint::server(executor(), srv->local_endpoint(), server_tls());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "binding server endpoint");
}

TEST_F(LoopbackHandshake, DualStackServerTakesIpv4Clients) {
  // Port 0 lets the system choose a free port, which the client then reads from local_endpoint().
  // Only the port is taken from there; the address is set to IPv4 loopback to force the mapped
  // path.
  auto ep = Endpoint::dual_stack_server(executor(), 0, server_tls());
  ASSERT_TRUE(ep) << ep.error().report();
  auto srv = *ep;
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto connecting =
        cli->connect({asio::ip::address_v4::loopback(), srv->local_endpoint().port()}, "localhost");
    EXPECT_TRUE(connecting);
    auto incoming = co_await srv->accept();
    EXPECT_TRUE(incoming);
    // The two sides can be awaited one after the other because connect() has already started the
    // client's attempt.
    auto server_conn = co_await incoming->accept();
    auto client_conn = co_await connecting->wait();
    EXPECT_TRUE(server_conn);
    EXPECT_TRUE(client_conn) << client_conn.error().report();
  });
}

}  // namespace
}  // namespace pelmor::quic::testing
