// An established connection with nothing to say must stay nearly silent: keep-alive probes
// and their acknowledgements, not packets answering packets. Counted on a UDP proxy between
// the two endpoints over a two-second window; the bound is far above the keep-alive traffic
// and far below a packet loop.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "h3/stream_reader.hpp"
#include "hostile/wt_viewer.hpp"
#include "support/run_with_deadline.hpp"
#include "support/udp_proxy.hpp"
#include "transport/crypto_provider.hpp"
#include "transport/endpoints.hpp"
#include "transport/identity.hpp"

namespace pelmor::hostile {
namespace {

using pelmor::testing::run_with_deadline;

using namespace std::chrono_literals;

struct QuietCase {
  const char* name;
  // Bytes the client writes on one bidirectional stream and the server reads; 0: no stream.
  std::size_t stream_bytes;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

// Both ends of the connection and of its stream, held while the link is watched.
struct Held {
  quic::Connection server;
  quic::Connection client;
  std::vector<quic::BiStream> streams;
};

asio::awaitable<base::Result<Held>> establish(std::shared_ptr<quic::Endpoint> server,
                                              std::shared_ptr<quic::Endpoint> client,
                                              asio::ip::udp::endpoint via, std::size_t bytes) {
  auto connecting = client->connect(via, "localhost");
  if (!connecting) {
    co_return base::fail(connecting.error());
  }
  auto incoming = co_await server->accept();
  if (!incoming) {
    co_return base::fail(incoming.error());
  }
  auto server_side = co_await incoming->accept();
  if (!server_side) {
    co_return base::fail(server_side.error());
  }
  auto client_side = co_await connecting->wait();
  if (!client_side) {
    co_return base::fail(client_side.error());
  }
  Held held{*server_side, *client_side, {}};
  if (bytes == 0) {
    co_return held;
  }
  auto out = co_await held.client.open_bi();
  if (!out) {
    co_return base::fail(out.error());
  }
  const std::vector<std::uint8_t> payload(bytes, 7);
  if (auto sent = co_await out->send.write(payload); !sent) {
    co_return base::fail(sent.error());
  }
  auto in = co_await held.server.accept_bi();
  if (!in) {
    co_return base::fail(in.error());
  }
  std::vector<std::uint8_t> received(bytes);
  auto got = co_await base::read_up_to(in->recv, received);
  if (!got || *got != bytes) {
    co_return base::fail("stream bytes did not arrive");
  }
  held.streams.push_back(std::move(*out));
  held.streams.push_back(std::move(*in));
  co_return held;
}

class QuietLink : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietLink, IdleConnectionSendsLittleMoreThanKeepAlives) {
  ASSERT_TRUE(transport::install_crypto_provider().has_value());
  asio::thread_pool pool(2);
  auto identity = transport::self_signed(std::vector<std::string>{"localhost"});
  ASSERT_TRUE(identity.has_value());
  quic::TransportSettings settings;
  settings.keep_alive = 1s;
  auto server =
      transport::server_endpoint(pool.get_executor(), {asio::ip::address_v4::loopback(), 0},
                                 identity->chain, identity->private_key_pkcs8, {"h3"}, settings);
  ASSERT_TRUE(server.has_value()) << server.error().report();
  auto client = viewer_client_endpoint(pool.get_executor());
  ASSERT_TRUE(client.has_value());
  {
    testing::UdpProxy proxy({asio::ip::address_v4::loopback(), (*server)->local_endpoint().port()});
    auto held = run_with_deadline(
        pool, establish(*server, *client, proxy.endpoint(), GetParam().stream_bytes), 60s);
    ASSERT_TRUE(held.has_value()) << held.error().report();

    std::this_thread::sleep_for(500ms);  // acknowledgements of the last data settle
    const auto before = proxy.counts();
    std::this_thread::sleep_for(2s);
    const auto after = proxy.counts();
    const auto from_client = after.from_clients - before.from_clients;
    const auto from_server = after.from_target - before.from_target;
    // Keep-alive every second on the server: a PING and its ACK each time, a few a second.
    EXPECT_LE(from_client + from_server, 40u)
        << from_client << " datagrams from the client, " << from_server
        << " from the server in 2 s of an idle connection";
    held->client.close(0, "");
    held->server.close(0, "");
  }
  (*client)->close();
  (*server)->close();
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Streams, QuietLink,
                         ::testing::Values(QuietCase{"no_stream", 0}, QuietCase{"one_byte", 1},
                                           QuietCase{"hundred_kib", 100 * 1024}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pelmor::hostile
