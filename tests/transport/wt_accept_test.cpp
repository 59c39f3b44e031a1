/*
 * Runs WebTransport handshakes between a real server endpoint and a test client over loopback, and
 * checks what wt_accept accepts, refuses and hands on. The fixture puts both ends on one thread
 * pool; a test spawns a coroutine for each side and then blocks on their futures, so both sides
 * must be started before either result is awaited. A table of client variants covers the
 * handshake. The remaining tests follow the request's subprotocols, stream routing and the ways a
 * session ends.
 */
#include "transport/wt_accept.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "h3/stream_reader.hpp"
#include "h3/wt_stream.hpp"
#include "support/wt_test_client.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"

namespace pelmor::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::WtCase;
using testing::WtTestClient;

// Far above the 1.5 s idle time-out set by WtAcceptShortIdle, so that test gets the connection's
// own error and not this limit.
constexpr auto kWait = 30s;

// Runs `task` on `pool`; the optional makes any result type fit std::future.
template <class T>
std::future<std::optional<T>> spawn(asio::thread_pool& pool, asio::awaitable<T> task) {
  // The lambda owns the task for as long as the spawned coroutine runs. An exception from the task
  // is stored in the future; asio then also needs a default value for the result, which an empty
  // optional provides even if T has no default constructor.
  return asio::co_spawn(
      pool,
      [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(task);
      },
      asio::use_future);
}

// Blocks the calling thread, so it belongs on the test thread and not in a coroutine on the pool.
// It takes the result out of the future, so it works once per future. The optional is filled
// whenever the coroutine returned; if it threw, future.get() rethrows before the dereference.
template <class T>
T get(std::future<std::optional<T>>& future) {
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // a hung peer would otherwise hang the whole test binary
  }
  return std::move(*future.get());
}

class WtAccept : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which therefore has to cope with
  // a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(install_crypto_provider());
    auto identity = self_signed(std::vector<std::string>{"localhost"});
    ASSERT_TRUE(identity) << identity.error().report();
    certhash_ = identity->certhash;
    // Port 0 lets the system pick a free port, which server_address() reads back, so concurrent
    // test runs do not collide.
    auto endpoint =
        wt_server_endpoint(pool_.get_executor(), {asio::ip::address_v4::loopback(), 0},
                           identity->chain, identity->private_key_pkcs8, server_settings_);
    ASSERT_TRUE(endpoint) << endpoint.error().report();
    server_ = *endpoint;
    auto client = WtTestClient::create(pool_.get_executor(), {}, certhash_);
    ASSERT_TRUE(client) << client.error().report();
    client_.emplace(std::move(*client));
  }

  // The order matters: pool_.join() returns only when no work is left on the pool, so the client
  // and the server's endpoint have to go first.
  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->close();
    }
    server_.reset();
    pool_.join();
  }

  asio::ip::udp::endpoint server_address() const {
    return {asio::ip::address_v4::loopback(), server_->local_endpoint().port()};
  }

  // The server's side of one attempt: wt_accept and, when it succeeds, the answer.
  std::future<std::optional<base::Result<Session>>> serve_one() {
    // The endpoint is a parameter and not a capture because a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object, a temporary that is gone once this call
    // returns. The other spawned lambdas follow the same pattern.
    return spawn(
        pool_,
        [](std::shared_ptr<quic::Endpoint> endpoint) -> asio::awaitable<base::Result<Session>> {
          auto incoming = co_await endpoint->accept();
          if (!incoming) {
            co_return base::fail(incoming.error());
          }
          auto pending = co_await wt_accept(std::move(*incoming));
          if (!pending) {
            co_return base::fail(pending.error());
          }
          co_return co_await pending->accept();
        }(server_));
  }

  std::future<std::optional<base::Result<testing::WtClientSession>>> connect(WtCase how) {
    return spawn(pool_, client_->connect(server_address(), std::move(how)));
  }

  // Read once, when SetUp creates the endpoint; a derived fixture must change it before calling
  // WtAccept::SetUp().
  quic::TransportSettings server_settings_;
  // Declared ahead of the server and the client, so it is destroyed after them.
  asio::thread_pool pool_{4};
  std::shared_ptr<quic::Endpoint> server_;
  std::optional<WtTestClient> client_;
  // Kept for tests that build a second client against the same server.
  std::string certhash_;
};

// One row of the table. A default `how` is a client whose session is accepted, and `error` need
// only be a part of the server's message. The name becomes part of the gtest test name, so it must
// be unique and made of letters and digits.
struct HandshakeCase {
  const char* name;
  WtCase how;
  const char* error;  // nullptr: the session is accepted
};

// Lets a row spell out only how its client departs from the default one.
WtCase with(auto change) {
  WtCase how;
  change(how);
  return how;
}

class WtAcceptCases : public WtAccept, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(WtAcceptCases, AcceptOrRefuseWithAClearError) {
  auto served = serve_one();
  auto client = connect(GetParam().how);
  // Both results are collected before anything is asserted, so neither side is still running when
  // an assertion leaves the test.
  auto session = get(served);
  auto client_session = get(client);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(session) << session.error().report();
    ASSERT_TRUE(client_session) << client_session.error().report();
    EXPECT_EQ(client_session->header(":status"), "200");
    EXPECT_EQ(client_session->header("sec-webtransport-http3-draft"), "draft02");
    // Holds for the row that offers subprotocols too: an offer alone selects none.
    EXPECT_EQ(client_session->header("wt-protocol"), std::nullopt);
    EXPECT_EQ(session->request().url(), "https://localhost" + GetParam().how.path);
  } else {
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().message(), HasSubstr(GetParam().error));
    // Nothing was answered: the client saw the connection end, not a status.
    EXPECT_FALSE(client_session);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WtAcceptCases,
    ::testing::Values(
        HandshakeCase{"GoodSession", {}, nullptr},
        HandshakeCase{"AnyPathAndQuery", with([](WtCase& c) { c.path = "/watch/this?x=1&y"; }),
                      nullptr},
        HandshakeCase{"SubprotocolsOfferedNoneChosen", with([](WtCase& c) {
                        c.extra_headers = {{"wt-available-protocols", R"("a", "b")"}};
                      }),
                      nullptr},
        HandshakeCase{"NoDatagramSetting", with([](WtCase& c) {
                        c.settings = {{0x08, 1}, {0x2b603742, 1}, {0xc671706a, 1}};
                      }),
                      "do not announce HTTP datagrams"},
        HandshakeCase{"EarlierDraftSettingsOnly", with([](WtCase& c) {
                        // Settings 0x08 and 0xc671706a from the row above are absent here, and the
                        // session must still be accepted.
                        c.settings = {{0xffd277, 1}, {0x2b603742, 1}, {0x2b603743, 1}};
                      }),
                      nullptr},
        HandshakeCase{"ProtocolNotWebTransport", with([](WtCase& c) { c.protocol = "websocket"; }),
                      R"(:protocol "websocket", expected "webtransport")"},
        HandshakeCase{"PlainConnect", with([](WtCase& c) { c.protocol.reset(); }),
                      "lacks :protocol"},
        HandshakeCase{"MissingAuthority", with([](WtCase& c) { c.with_authority = false; }),
                      "lacks :authority"},
        HandshakeCase{"FirstUniStreamNotControl",
                      with([](WtCase& c) { c.first_uni_not_control = true; }),
                      "is of type 0x2, not a control stream"},
        HandshakeCase{"FirstControlFrameNotSettings",
                      with([](WtCase& c) { c.control_starts_with_headers = true; }),
                      "first frame is HEADERS (0x1), expected SETTINGS (0x4)"},
        HandshakeCase{"OversizedSettings", with([](WtCase& c) { c.oversized_settings = true; }),
                      "exceeds the 65536-byte limit"},
        HandshakeCase{"OversizedHeaders", with([](WtCase& c) { c.oversized_headers = true; }),
                      "exceeds the 65536-byte limit"},
        HandshakeCase{"GreaseFrameAndSettingSkipped", with([](WtCase& c) {
                        // HTTP/3 tells receivers to ignore frame types and settings they do not
                        // know, so neither may fail the handshake.
                        c.grease_frames = true;
                        c.grease_setting = true;
                      }),
                      nullptr},
        HandshakeCase{"WithoutQpackStreams", with([](WtCase& c) { c.qpack_streams = false; }),
                      nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Reads the request from the pending session and ends without answering it, which is why the
// client's outcome is not examined.
TEST_F(WtAccept, KeepsTheOfferedSubprotocols) {
  auto served = spawn(pool_,
                      [](std::shared_ptr<quic::Endpoint> endpoint)
                          -> asio::awaitable<base::Result<std::vector<std::string>>> {
                        auto incoming = co_await endpoint->accept();
                        auto pending = co_await wt_accept(std::move(*incoming));
                        if (!pending) {
                          co_return base::fail(pending.error());
                        }
                        co_return pending->request().protocols;
                      }(server_));
  auto client = connect(with([](WtCase& c) {
    c.extra_headers = {{"wt-available-protocols", R"("moq", "pelmor")"}};
  }));
  const auto protocols = get(served);
  ASSERT_TRUE(protocols) << protocols.error().report();
  // The quotes of the header's string syntax are gone and the client's order is kept.
  EXPECT_EQ(*protocols, (std::vector<std::string>{"moq", "pelmor"}));
}

// The session hands out its own streams with the preamble stripped, and resets streams that
// name another session.
TEST_F(WtAccept, SessionStreamsArriveWithoutPreambleAndForeignOnesAreReset) {
  auto served = serve_one();
  auto client = connect(WtCase{});
  auto session = get(served);
  ASSERT_TRUE(session) << session.error().report();
  auto client_session = get(client);
  ASSERT_TRUE(client_session) << client_session.error().report();

  // Works on the session by reference, so client_session has to outlive this coroutine;
  // get(opened) below waits for it.
  auto opened = spawn(
      pool_, [](testing::WtClientSession& peer) -> asio::awaitable<base::Result<quic::BiStream>> {
        // First a stream for a session that does not exist, then one of ours with a
        // payload.
        auto foreign = co_await peer.connection.open_bi();
        // Ids of client-opened bidirectional streams go up in steps of 4, so this is a well-formed
        // session id that names no session: with a CONNECT stream of 0 it is 4.
        const auto wrong = h3::encode_wt_bidi_preamble(peer.id + 4).value();
        (void)co_await foreign->send.write(wrong);
        auto ours = co_await peer.open_stream();
        if (!ours) {
          co_return base::fail(ours.error());
        }
        const std::vector<std::uint8_t> payload{'p', 'i', 'n', 'g'};
        (void)co_await ours->send.write(payload);
        std::array<std::uint8_t, 16> scratch{};
        // Waits for the server's verdict on the foreign stream; only a failed read counts as the
        // reset.
        auto reset = co_await foreign->recv.read_some(scratch);
        if (reset) {
          co_return base::fail("the foreign stream was not reset");
        }
        co_return std::move(*ours);
      }(*client_session));
  auto accepted = spawn(
      pool_,
      [](Session& served_session) -> asio::awaitable<base::Result<std::vector<std::uint8_t>>> {
        auto stream = co_await served_session.accept_bi();
        if (!stream) {
          co_return base::fail(stream.error());
        }
        // Exactly the payload's size, since the client never finishes this stream and a larger
        // buffer could wait for bytes that do not come. The vector is not cut to the count read,
        // so a short read leaves zeros and fails the comparison.
        std::vector<std::uint8_t> got(4);
        auto read = co_await base::read_up_to(stream->recv, got);
        if (!read) {
          co_return base::fail(read.error());
        }
        co_return got;
      }(*session));
  const auto got = get(accepted);
  ASSERT_TRUE(got) << got.error().report();
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
  const auto client_stream = get(opened);
  EXPECT_TRUE(client_stream) << client_stream.error().report();
}

// Dropping the session releases everything it holds (background readers included), so the
// connection closes: nothing keeps a finished browser's connection alive.
TEST_F(WtAccept, DroppingTheSessionClosesTheConnection) {
  auto served = serve_one();
  auto client = connect(WtCase{});
  // Starts as a failure because it must be declared outside the block: the client's session has to
  // survive the server's, or the client could be the one that ends the connection.
  decltype(get(client)) client_session = base::fail("not connected");
  {
    auto session = get(served);
    ASSERT_TRUE(session) << session.error().report();
    // The client must have the answer before the session goes, or it may see the close first.
    client_session = get(client);
    ASSERT_TRUE(client_session) << client_session.error().report();
  }
  auto closed = spawn(pool_, [](quic::Connection c) -> asio::awaitable<std::string> {
    co_return (co_await c.closed()).message();
  }(client_session->connection));
  const auto reason = get(closed);
  // An idle time-out would end the connection as well, so the reason has to show that it was not
  // that.
  EXPECT_THAT(reason, ::testing::Not(HasSubstr("idle")));
}

// A browser that closes the session finishes the CONNECT stream and may leave the connection
// open; the session's streams must fail then, not at the idle time-out.
TEST_F(WtAccept, PeerEndingTheConnectStreamEndsTheSession) {
  auto served = serve_one();
  auto client = connect(WtCase{});
  auto session = get(served);
  ASSERT_TRUE(session) << session.error().report();
  auto client_session = get(client);
  ASSERT_TRUE(client_session);
  auto finished =
      spawn(pool_, [](testing::WtClientSession& peer) -> asio::awaitable<base::Result<void>> {
        // A close capsule in a DATA frame, as Chromium sends it, then FIN.
        const std::vector<std::uint8_t> close{0x00, 0x07, 0x68, 0x43, 0x04, 0, 0, 0, 0};
        // The frame's length of 7 covers the capsule: two bytes of type, one of length and a
        // four-byte error code of zero.
        if (auto ok = co_await peer.request.send.write(close); !ok) {
          co_return ok;
        }
        co_return co_await peer.request.send.finish();
      }(*client_session));
  ASSERT_TRUE(get(finished));
  // client_session is still held here, so the connection has not been dropped from the client's
  // side and the failure has to come from the ended CONNECT stream.
  auto waited = spawn(pool_, session->accept_bi());
  const auto stream = get(waited);
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error().message(), HasSubstr("waiting for a stream"));
}

class WtAcceptShortIdle : public WtAccept {
 protected:
  void SetUp() override {
    server_settings_.idle_timeout = 1500ms;
    // Keep-alive packets would restart the idle timer, so they are off here and in the silent
    // client.
    server_settings_.keep_alive = std::chrono::nanoseconds::zero();
    WtAccept::SetUp();
  }
};

// A client that finishes the QUIC handshake and then sends nothing: wt_accept fails once the
// connection idles out.
TEST_F(WtAcceptShortIdle, SilentClientFailsAtTheIdleTimeout) {
  // The client's idle time-out can stay at its default, because QUIC applies the smaller of the
  // two sides' values and the server announces 1.5 s.
  quic::TransportSettings quiet;
  quiet.keep_alive = std::chrono::nanoseconds::zero();
  auto silent = WtTestClient::create(pool_.get_executor(), quiet, certhash_);
  ASSERT_TRUE(silent);
  auto served = serve_one();
  auto connection = spawn(pool_, silent->handshake(server_address()));
  const auto held = get(connection);  // kept open, and silent, until the server gives up
  ASSERT_TRUE(held) << held.error().report();
  const auto session = get(served);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().message(), HasSubstr("idle")) << session.error().report();
}

}  // namespace
}  // namespace pelmor::transport
